# Functions that turn one module source list into what each build needs.
#
#   fw_library(NAME PHASE PEI|DXE [SMM] SOURCES ... [LIBS ...])
#       freestanding static library linked into module images (and into tests on the host)
#   fw_module(NAME PHASE PEI|DXE [SMM] ENTRY symbol [SUBSYSTEM APPLICATION] SOURCES ... [LIBS ...])
#       a deliverable: a UEFI image in the firmware build; in a host build a static library
#       NAME_code (for unit tests) and a host image images/NAME.so exporting _ModuleEntryPoint.
#       Images are boot-service drivers unless SUBSYSTEM APPLICATION makes an EFI application.
#   SMM marks code that runs in system-management mode: it is compiled with general-purpose
#   registers only (the processor saves no SSE/AVX state on SMI entry, so SMM code must not touch
#   it), links the matching runtime, and the image check refuses vector instructions in it.
#   fw_test(NAME SOURCES ... [LIBS ...])
#       a GoogleTest program registered with CTest: every test in the 64-bit host build; in the
#       32-bit host build only the tests named in FW_HOST32_TESTS below
#   fw_benchmark(NAME SOURCES ... [LIBS ...])
#       a Google Benchmark program (64-bit host only)
#
# PEI code takes part in every build; DXE code in the 64-bit host build and the X64 firmware build.

set(FW_IMAGE_DIR "${CMAKE_BINARY_DIR}/images")
set(FW_ROOT "${CMAKE_CURRENT_LIST_DIR}/..")
# Bytes of stack each PEI entry point and PPI member may use (tools/stack_depth.py's budget, and the
# bound the simulator's report shows beside each module's measured stack).
set(FW_PEI_STACK_BUDGET 3072)

if(NOT FW_ARCH)
  # Every host image; tests and the simulator depend on all of them.
  add_custom_target(host_images)
endif()

# Is a phase part of this build?
function(fw_phase_enabled PHASE OUT)
  set(on OFF)
  if(FW_ARCH STREQUAL "IA32" AND PHASE STREQUAL "PEI")
    set(on ON)
  elseif(FW_ARCH STREQUAL "X64" AND PHASE STREQUAL "DXE")
    set(on ON)
  elseif(NOT FW_ARCH AND (PHASE STREQUAL "PEI" OR NOT HOST32))
    set(on ON)
  endif()
  set(${OUT} ${on} PARENT_SCOPE)
endfunction()

# The freestanding rules for module code: no hosted headers (only the compiler's own), no
# exceptions, no RTTI, warnings are errors.
if(FW_ARCH)
  execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-resource-dir OUTPUT_VARIABLE _resdir
                  OUTPUT_STRIP_TRAILING_WHITESPACE)
  set(FW_COMPILER_INCLUDE "${_resdir}/include")
else()
  execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=include OUTPUT_VARIABLE FW_COMPILER_INCLUDE
                  OUTPUT_STRIP_TRAILING_WHITESPACE)
endif()
set(FW_MODULE_FLAGS -ffreestanding -fno-exceptions -fno-rtti -fno-threadsafe-statics -nostdinc
    -isystem ${FW_COMPILER_INCLUDE} -Wall -Wextra -Werror)
if(NOT FW_ARCH)
  # Host images: position-independent, only the entry point visible, unwind tables so that a
  # simulated reset can unwind through module frames.
  list(APPEND FW_MODULE_FLAGS -fPIC -fvisibility=hidden -funwind-tables)
endif()

set(FW_SMM_FLAGS -mgeneral-regs-only)

function(fw_apply_module_flags TARGET)
  target_compile_options(${TARGET} PRIVATE ${FW_MODULE_FLAGS})
  target_include_directories(${TARGET} PUBLIC ${FW_ROOT}/include)
endfunction()

function(fw_apply_smm_flags TARGET SMM)
  if(SMM)
    target_compile_options(${TARGET} PRIVATE ${FW_SMM_FLAGS})
  endif()
endfunction()

function(fw_library NAME)
  cmake_parse_arguments(A "SMM" "PHASE" "SOURCES;LIBS" ${ARGN})
  fw_phase_enabled(${A_PHASE} enabled)
  if(NOT enabled)
    return()
  endif()
  add_library(${NAME} STATIC ${A_SOURCES})
  fw_apply_module_flags(${NAME})
  fw_apply_smm_flags(${NAME} "${A_SMM}")
  target_include_directories(${NAME} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
  if(A_LIBS)
    target_link_libraries(${NAME} PUBLIC ${A_LIBS})
  endif()
endfunction()

function(fw_module NAME)
  cmake_parse_arguments(A "SMM" "PHASE;ENTRY;SUBSYSTEM" "SOURCES;LIBS" ${ARGN})
  fw_phase_enabled(${A_PHASE} enabled)
  if(NOT enabled)
    return()
  endif()
  if(A_SUBSYSTEM AND NOT A_SUBSYSTEM STREQUAL "APPLICATION")
    message(FATAL_ERROR "fw_module(${NAME}): SUBSYSTEM must be APPLICATION or left out")
  endif()
  if(FW_ARCH)
    fw_firmware_image(${NAME} ${A_ENTRY} "${A_SMM}" "${A_SOURCES}" "${A_LIBS}" ${FW_IMAGE_DIR})
    if(A_SUBSYSTEM)
      # lld-link takes the last /subsystem, so this overrides the toolchain's driver subsystem.
      target_link_options(${NAME} PRIVATE /subsystem:efi_application)
      set_property(GLOBAL APPEND PROPERTY FW_IMAGES "${NAME}|${A_PHASE}|${A_ENTRY}|APPLICATION")
    elseif(A_SMM)
      set_property(GLOBAL APPEND PROPERTY FW_IMAGES "${NAME}|${A_PHASE}|${A_ENTRY}|SMM")
    else()
      set_property(GLOBAL APPEND PROPERTY FW_IMAGES "${NAME}|${A_PHASE}|${A_ENTRY}")
    endif()
  else()
    add_library(${NAME}_code STATIC ${A_SOURCES})
    fw_apply_module_flags(${NAME}_code)
    fw_apply_smm_flags(${NAME}_code "${A_SMM}")
    target_include_directories(${NAME}_code PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
    if(A_LIBS)
      target_link_libraries(${NAME}_code PUBLIC ${A_LIBS})
    endif()
    # The host image: the same objects, every symbol local but the entry point, which the
    # simulated foundation finds as _ModuleEntryPoint. The hardware-access layer stays undefined
    # and binds to the simulator's backend at load time.
    # Both entry types (PEIM and DXE image) take two pointers, so one forwarder serves both.
    set(fwd "${CMAKE_CURRENT_BINARY_DIR}/${NAME}_host_entry.cpp")
    file(WRITE ${fwd} "// Generated: the host image's exported entry point.\n#include \"efi/types.h\"\n"
         "extern \"C\" EFI_STATUS EFIAPI ${A_ENTRY}(VOID *, VOID *);\n"
         "extern \"C\" __attribute__((visibility(\"default\"))) EFI_STATUS EFIAPI _ModuleEntryPoint(VOID *A, VOID *B) {\n"
         "  return ${A_ENTRY}(A, B);\n}\n")
    add_library(${NAME} SHARED ${A_SOURCES} ${fwd})
    fw_apply_module_flags(${NAME})
    fw_apply_smm_flags(${NAME} "${A_SMM}")
    target_include_directories(${NAME} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
    target_link_libraries(${NAME} PRIVATE ${A_LIBS})
    set(vs "${CMAKE_CURRENT_BINARY_DIR}/${NAME}.version")
    file(WRITE ${vs} "{ global: _ModuleEntryPoint; local: *; };\n")
    target_link_options(${NAME} PRIVATE -Wl,--version-script=${vs} -Wl,-Bsymbolic -Wl,--exclude-libs,ALL)
    set_target_properties(${NAME} PROPERTIES PREFIX "" LIBRARY_OUTPUT_DIRECTORY ${FW_IMAGE_DIR})
    add_dependencies(host_images ${NAME})
  endif()
endfunction()

# The tests the 32-bit host build runs: those of the PEI modules, their libraries and the PEI
# foundation, whose code runs as IA-32 on the platform. Everything else is 64-bit code or tooling.
set(FW_HOST32_TESTS
    pei_base_lib_tests sha1_tests tpm12_command_tests tcg_pei_lib_tests tpm_policy_tests trusted_boot_tests
    trusted_boot_libtpms_tests presence_decision_tests tpm_state_records_tests me_interface_tests
    me_version_tests sim_core_tests firmware_backend_tests)

function(fw_test NAME)
  cmake_parse_arguments(A "" "" "SOURCES;LIBS" ${ARGN})
  if(FW_ARCH OR NOT BUILD_TESTS)
    return()
  endif()
  if(HOST32 AND NOT NAME IN_LIST FW_HOST32_TESTS)
    return()
  endif()
  add_executable(${NAME} ${A_SOURCES})
  target_link_libraries(${NAME} PRIVATE ${A_LIBS} sim_core GTest::gtest GTest::gmock GTest::gtest_main)
  # Host images loaded by a test bind to the test's hardware-access backend.
  set_target_properties(${NAME} PROPERTIES ENABLE_EXPORTS ON)
  add_dependencies(${NAME} host_images)
  add_test(NAME ${NAME} COMMAND ${NAME})
  set_tests_properties(${NAME} PROPERTIES ENVIRONMENT "SIM_IMAGE_DIR=${FW_IMAGE_DIR}")
endfunction()

function(fw_benchmark NAME)
  cmake_parse_arguments(A "" "" "SOURCES;LIBS" ${ARGN})
  if(FW_ARCH OR HOST32 OR NOT BUILD_BENCHMARKS)
    return()
  endif()
  find_package(benchmark REQUIRED)
  add_executable(${NAME} ${A_SOURCES})
  target_link_libraries(${NAME} PRIVATE ${A_LIBS} benchmark::benchmark)
  set_target_properties(${NAME} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
endfunction()

# Firmware build: one UEFI image from its sources (SMM code links the general-register runtime).
function(fw_firmware_image NAME ENTRY SMM SOURCES LIBS DIR)
  add_executable(${NAME} ${SOURCES})
  fw_apply_module_flags(${NAME})
  fw_apply_smm_flags(${NAME} "${SMM}")
  if(SMM)
    target_link_libraries(${NAME} PRIVATE ${LIBS} fw_runtime_smm)
  else()
    target_link_libraries(${NAME} PRIVATE ${LIBS} fw_runtime)
  endif()
  set_target_properties(${NAME} PROPERTIES SUFFIX ".efi" RUNTIME_OUTPUT_DIRECTORY ${DIR})
  target_link_options(${NAME} PRIVATE /entry:${ENTRY} /map:${DIR}/${NAME}.map)
endfunction()

# Firmware build: the compiler-support routines and the real hardware backend, and their copy for
# SMM images.
function(fw_runtime_library)
  set(sources ${FW_ROOT}/firmware/hw_firmware.cpp ${FW_ROOT}/firmware/compiler_rt.cpp)
  add_library(fw_runtime STATIC ${sources})
  fw_apply_module_flags(fw_runtime)
  add_library(fw_runtime_smm STATIC ${sources})
  fw_apply_module_flags(fw_runtime_smm)
  fw_apply_smm_flags(fw_runtime_smm ON)
endfunction()

# Firmware build: an image the image check must refuse as SMM code (it uses vector registers), so
# that the check is known to bite. The image is not a deliverable.
function(fw_image_check_refuses_vector_code NAME ENTRY SOURCE)
  if(NOT FW_ARCH STREQUAL "X64")
    return()
  endif()
  set(dir ${CMAKE_BINARY_DIR}/check_probes)
  fw_firmware_image(${NAME} ${ENTRY} "" "${SOURCE}" "" ${dir})
  add_test(NAME image_check_refuses_vector_code
           COMMAND /usr/bin/python3 ${FW_ROOT}/tools/check_images.py --dir ${dir} --arch ${FW_ARCH}
                   "${NAME}|DXE|${ENTRY}|SMM")
  set_tests_properties(image_check_refuses_vector_code PROPERTIES
                       PASS_REGULAR_EXPRESSION "FAIL +${NAME} .*vector register")
endfunction()

# Firmware build: a test that reads every image back with an independent PE reader, holds each to
# its budget (tools/image_budgets.json) and to the bytes of a second build of the same sources in
# another folder (image_second_build: no compiler cache, the same PrebootAppKey), and a test that
# the check refuses what it must (tools/tests/check_images_test.py, on copies of the first image).
function(fw_image_check_target)
  get_property(images GLOBAL PROPERTY FW_IMAGES)
  set(args)
  foreach(i ${images})
    list(APPEND args "${i}")
  endforeach()
  if(NOT args)
    return()
  endif()
  set(second ${CMAKE_BINARY_DIR}/second_build)
  add_test(NAME image_second_build
           COMMAND /bin/sh -c "\"$0\" -S \"$1\" -B \"$2\" -G \"$3\" --toolchain \"$4\" -DCMAKE_BUILD_TYPE=$5 -DPREBOOT_APP_KEY=\"$6\" >/dev/null && \"$0\" --build \"$2\""
                   ${CMAKE_COMMAND} ${FW_ROOT} ${second} ${CMAKE_GENERATOR} ${CMAKE_TOOLCHAIN_FILE}
                   ${CMAKE_BUILD_TYPE} ${PREBOOT_APP_KEY_FILE})
  set_tests_properties(image_second_build PROPERTIES FIXTURES_SETUP second_build)
  add_test(NAME image_check COMMAND /usr/bin/python3 ${FW_ROOT}/tools/check_images.py --dir ${FW_IMAGE_DIR}
           --arch ${FW_ARCH} --budgets ${FW_ROOT}/tools/image_budgets.json --same-as ${second}/images ${args})
  set_tests_properties(image_check PROPERTIES FIXTURES_REQUIRED second_build)
  if(FW_ARCH STREQUAL "IA32")
    fw_stack_depth_tests(${images})
  endif()
  list(GET args 0 first)
  add_test(NAME image_check_bites COMMAND /usr/bin/python3 ${FW_ROOT}/tools/tests/check_images_test.py
           ${FW_IMAGE_DIR} ${FW_ARCH} "${first}")
endfunction()

# IA-32 firmware build: the deepest stack of every PEI entry point and PPI member, within 3 KiB
# (tools/stack_depth.py), and a probe image it must refuse. The override PPIs that
# PhysicalPresencePei's two services call are the platform's, never this module's own members.
function(fw_stack_depth_tests)
  set(tool /usr/bin/python3 ${FW_ROOT}/tools/stack_depth.py --build ${CMAKE_BINARY_DIR} --budget ${FW_PEI_STACK_BUDGET})
  add_test(NAME stack_depth COMMAND ${tool} --dir ${FW_IMAGE_DIR}
           --foreign-indirect PhysicalPresencePei:AssertPhysicalPresence
           --foreign-indirect PhysicalPresencePei:CheckMonotonicCounter ${ARGN})
  set(dir ${CMAKE_BINARY_DIR}/check_probes)
  fw_firmware_image(StackProbe StackProbeEntry "" ${FW_ROOT}/tools/tests/stack_probe.cpp "" ${dir})
  add_test(NAME stack_depth_refuses_probe COMMAND ${tool} --dir ${dir} StackProbe)
  # Over the budget, recursion direct and through a pointer; the loop of tail jumps stays bounded.
  set_tests_properties(stack_depth_refuses_probe PROPERTIES PASS_REGULAR_EXPRESSION
    "FAIL StackProbe +4[0-9][0-9][0-9] / 3072 bytes from Deep.*Recursive: unbounded \\(recursion: Recursive\\).*ThroughPointer: unbounded \\(recursion: ThroughPointer; recursion: Recursive\\).*roots: Deep 4[0-9]+, TailLoop [0-9]+\n")
endfunction()
