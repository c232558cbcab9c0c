# The IA-32 firmware images inside a 64-bit host build: the IA-32 PEI runner (sim/foundation/pei/ia32)
# runs the PEI modules from them under Unicorn with `wsim --images firmware`. A nested firmware-ia32
# build in <build>/firmware-ia32, so the images always match the sources; with ccache it costs
# little beside the host build.
include(ExternalProject)

set(FW_IA32_IMAGE_DIR "${CMAKE_BINARY_DIR}/firmware-ia32/images" CACHE INTERNAL "")
set(_ia32_args
    -DCMAKE_TOOLCHAIN_FILE=${FW_ROOT}/cmake/firmware-ia32.cmake
    -DCMAKE_BUILD_TYPE=Release
    -DPREBOOT_APP_KEY=${PREBOOT_APP_KEY_FILE}
    -DPREBOOT_APP_SIGNING_KEY=${PREBOOT_APP_SIGNING_KEY_FILE})
foreach(_launcher CMAKE_C_COMPILER_LAUNCHER CMAKE_CXX_COMPILER_LAUNCHER)
  if(${_launcher})
    list(APPEND _ia32_args -D${_launcher}=${${_launcher}})
  endif()
endforeach()
ExternalProject_Add(ia32_images
  SOURCE_DIR ${FW_ROOT}
  BINARY_DIR ${CMAKE_BINARY_DIR}/firmware-ia32
  CMAKE_GENERATOR Ninja
  CMAKE_ARGS ${_ia32_args}
  INSTALL_COMMAND ""
  BUILD_ALWAYS ON
  USES_TERMINAL_BUILD ON)
add_dependencies(ia32_images preboot_app_key)

# The same images with the planted fault of firmware/phys_range.h (FW_PLANTED_FAULT), which only the
# comparison test runs: it must find the reports differ.
set(FW_IA32_PLANTED_IMAGE_DIR "${CMAKE_BINARY_DIR}/firmware-ia32-planted/images" CACHE INTERNAL "")
ExternalProject_Add(ia32_planted_images
  SOURCE_DIR ${FW_ROOT}
  BINARY_DIR ${CMAKE_BINARY_DIR}/firmware-ia32-planted
  CMAKE_GENERATOR Ninja
  CMAKE_ARGS ${_ia32_args} -DFW_PLANTED_FAULT=ON
  INSTALL_COMMAND ""
  BUILD_ALWAYS ON
  EXCLUDE_FROM_ALL ON
  USES_TERMINAL_BUILD ON)
add_dependencies(ia32_planted_images preboot_app_key)
