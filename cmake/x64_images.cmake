# The x64 firmware images inside a 64-bit host build: the DXE foundation's PE32+ loader runs them
# (the preboot test application always; every DXE/SMM deliverable with `wsim --images firmware`).
# A nested firmware-x64 build in <build>/firmware-x64, so the images always match the sources and the
# build's own PrebootAppKey; with ccache it costs little beside the host build.
include(ExternalProject)

set(FW_X64_IMAGE_DIR "${CMAKE_BINARY_DIR}/firmware-x64/images" CACHE INTERNAL "")
set(_x64_args
    -DCMAKE_TOOLCHAIN_FILE=${FW_ROOT}/cmake/firmware-x64.cmake
    -DCMAKE_BUILD_TYPE=Release
    -DPREBOOT_APP_KEY=${PREBOOT_APP_KEY_FILE}
    -DPREBOOT_APP_SIGNING_KEY=${PREBOOT_APP_SIGNING_KEY_FILE})
foreach(_launcher CMAKE_C_COMPILER_LAUNCHER CMAKE_CXX_COMPILER_LAUNCHER)
  if(${_launcher})
    list(APPEND _x64_args -D${_launcher}=${${_launcher}})
  endif()
endforeach()
ExternalProject_Add(x64_images
  SOURCE_DIR ${FW_ROOT}
  BINARY_DIR ${CMAKE_BINARY_DIR}/firmware-x64
  CMAKE_GENERATOR Ninja
  CMAKE_ARGS ${_x64_args}
  INSTALL_COMMAND ""
  BUILD_ALWAYS ON
  USES_TERMINAL_BUILD ON)
add_dependencies(x64_images preboot_app_key)
