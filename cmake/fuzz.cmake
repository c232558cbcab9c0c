# The libFuzzer targets (FUZZ=ON), built the way continuous-fuzzing services build them: compiler
# and sanitizer flags come from CMAKE_C(XX)_FLAGS (their $CFLAGS/$CXXFLAGS), the engine from
# FUZZ_ENGINE (their $LIB_FUZZING_ENGINE), one binary per target in FUZZ_OUT with its seed corpus
# beside it as NAME_seed_corpus.zip.
#
#   fw_fuzz_target(NAME SOURCES ... [LIBS ...] [CORPUS dir])
#       a fuzz target linked with the simulated platform (sim_core) and the module libraries it
#       drives; CORPUS is a folder of seed files (relative to the calling folder)
option(FUZZ "Build the libFuzzer targets (clang)" OFF)
set(FUZZ_ENGINE "-fsanitize=fuzzer" CACHE STRING "Link flag or library of the fuzzing engine")
set(FUZZ_OUT "${CMAKE_BINARY_DIR}/out" CACHE PATH "Where the fuzz targets and seed corpora go")

if(FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "FUZZ=ON needs clang (libFuzzer): use the fuzz preset or fuzz/build.sh")
  endif()
  add_custom_target(fuzz_targets)
  # The host images' generated entry forwarder serves the PEIM and the DXE entry types, which take
  # the same two pointers; clang's function-type check would report every image start.
  add_compile_options(-fno-sanitize=function)
  # Host images are loaded and unloaded by the simulated foundations during a run; libFuzzer would
  # keep clearing the coverage counters of an unloaded image. They keep their sanitizers but carry
  # no coverage counters (targets that need the feedback link the module code itself).
  cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL fw_fuzz_plain_images)
endif()

function(fw_fuzz_target NAME)
  # CORPUS: the target's own seed folder. SEEDS: more seed files kept elsewhere (the shipped machine
  # files, say), taken as they are at build time so that no copy of them goes stale.
  cmake_parse_arguments(A "" "CORPUS" "SOURCES;LIBS;SEEDS" ${ARGN})
  if(NOT FUZZ OR FW_ARCH)
    return()
  endif()
  add_executable(${NAME} ${A_SOURCES})
  separate_arguments(engine UNIX_COMMAND "${FUZZ_ENGINE}")
  target_link_libraries(${NAME} PRIVATE ${A_LIBS} sim_core ${engine})
  target_include_directories(${NAME} PRIVATE ${FW_ROOT} ${FW_ROOT}/include)
  # Host images a target loads bind to its hardware-access backend, as in the tests.
  set_target_properties(${NAME} PROPERTIES ENABLE_EXPORTS ON RUNTIME_OUTPUT_DIRECTORY ${FUZZ_OUT})
  add_dependencies(${NAME} host_images)
  add_dependencies(fuzz_targets ${NAME})
  set(seeds)
  if(A_CORPUS AND EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${A_CORPUS})
    file(GLOB seeds CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${A_CORPUS}/*)
  endif()
  foreach(pattern ${A_SEEDS})
    file(GLOB more CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${pattern})
    list(APPEND seeds ${more})
  endforeach()
  if(seeds)
    # Flat archive of the seed files, as the services expect, made from a folder of copies.
    set(stage ${CMAKE_CURRENT_BINARY_DIR}/${NAME}_seeds)
    set(names)
    foreach(s ${seeds})
      get_filename_component(n ${s} NAME)
      list(APPEND names ${n})
    endforeach()
    set(zip ${FUZZ_OUT}/${NAME}_seed_corpus.zip)
    add_custom_command(OUTPUT ${zip}
                       COMMAND ${CMAKE_COMMAND} -E rm -rf ${stage}
                       COMMAND ${CMAKE_COMMAND} -E make_directory ${stage} ${FUZZ_OUT}
                       COMMAND ${CMAKE_COMMAND} -E copy ${seeds} ${stage}
                       COMMAND ${CMAKE_COMMAND} -E chdir ${stage} ${CMAKE_COMMAND} -E tar cf ${zip} --format=zip -- ${names}
                       DEPENDS ${seeds}
                       COMMENT "Seed corpus of ${NAME}")
    add_custom_target(${NAME}_seed_corpus ALL DEPENDS ${zip})
    add_dependencies(fuzz_targets ${NAME}_seed_corpus)
  endif()
endfunction()

function(fw_fuzz_plain_images)
  get_property(images TARGET host_images PROPERTY MANUALLY_ADDED_DEPENDENCIES)
  foreach(image ${images})
    target_compile_options(${image} PRIVATE -fno-sanitize=fuzzer-no-link)
  endforeach()
endfunction()
