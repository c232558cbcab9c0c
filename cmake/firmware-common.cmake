# What both firmware toolchains share: clang for a UEFI (PE/COFF, Microsoft ABI) target, linked by
# lld-link into EFI boot-service driver images. The including toolchain file sets the inputs:
#   FW_TARGET_TRIPLE  the clang target (i686-unknown-windows-msvc, x86_64-unknown-windows-msvc)
#   FW_MACHINE        the processor, also lld-link's /machine: (x86, x64)
#   FW_TARGET_FLAGS   compile flags only this target needs (may be empty)
#   FW_ARCH_NAME      the firmware architecture the module build reads from FW_ARCH (IA32, X64)
foreach(_input FW_TARGET_TRIPLE FW_MACHINE FW_ARCH_NAME)
  if(NOT DEFINED ${_input})
    message(FATAL_ERROR "firmware-common.cmake: ${_input} is not set by the toolchain file")
  endif()
endforeach()

# The images take their flags from this file alone. CMake would add $CFLAGS, $CXXFLAGS and $LDFLAGS
# from the environment, where continuous-fuzzing services export their sanitizer and coverage flags
# for the host build (and where a nested build started by that host build finds them): instrumented
# objects need runtimes that a UEFI image does not have, and lld-link fails on __asan_* and
# __sanitizer_cov_* symbols.
foreach(_var CFLAGS CXXFLAGS LDFLAGS)
  unset(ENV{${_var}})
endforeach()

set(CMAKE_SYSTEM_NAME Generic)
set(CMAKE_SYSTEM_PROCESSOR ${FW_MACHINE})
set(CMAKE_C_COMPILER clang)
set(CMAKE_CXX_COMPILER clang++)
set(CMAKE_C_COMPILER_TARGET ${FW_TARGET_TRIPLE})
set(CMAKE_CXX_COMPILER_TARGET ${FW_TARGET_TRIPLE})
set(CMAKE_AR llvm-ar)
set(CMAKE_RANLIB llvm-ranlib)
set(CMAKE_TRY_COMPILE_TARGET_TYPE STATIC_LIBRARY)
# No stack protector or stack probes (nothing provides them in firmware), no unwind tables. Every
# function and data object in its own section, so that the linker's /opt:ref drops what no image
# uses; -fstack-usage writes each object's frame sizes (.su) for tools/stack_depth.py.
set(_fw_flags "--target=${FW_TARGET_TRIPLE} -fno-stack-protector -mno-stack-arg-probe -fno-asynchronous-unwind-tables -ffunction-sections -fdata-sections -fstack-usage")
if(FW_TARGET_FLAGS)
  string(APPEND _fw_flags " ${FW_TARGET_FLAGS}")
endif()
set(CMAKE_C_FLAGS_INIT "${_fw_flags}")
set(CMAKE_CXX_FLAGS_INIT "${_fw_flags}")
set(CMAKE_CXX_FLAGS_RELEASE_INIT "-Os")
set(CMAKE_C_FLAGS_RELEASE_INIT "-Os")
# /opt:ref drops unreferenced sections; /Brepro writes a hash of the image in place of the link
# time (PE/COFF 3.3, TimeDateStamp), so two builds of one commit give the same bytes.
# /lldmap lists each input section the image holds, with its object and size (tools/check_images.py
# counts the keyboard catalogue's data apart with it).
set(CMAKE_CXX_LINK_EXECUTABLE
    "lld-link /nologo /nodefaultlib /subsystem:efi_boot_service_driver /machine:${FW_MACHINE} /dynamicbase /opt:ref /Brepro /lldmap:<TARGET>.lldmap <LINK_FLAGS> <OBJECTS> <LINK_LIBRARIES> /out:<TARGET>")
set(FW_ARCH ${FW_ARCH_NAME} CACHE STRING "" FORCE)
