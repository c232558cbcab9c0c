# 32-bit host build: the PEI side as IA-32 code, with Debian's i386 multiarch libraries.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR i686)
set(CMAKE_C_COMPILER gcc)
set(CMAKE_CXX_COMPILER g++)
set(CMAKE_C_FLAGS_INIT "-m32")
set(CMAKE_CXX_FLAGS_INIT "-m32")
set(CMAKE_EXE_LINKER_FLAGS_INIT "-m32")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-m32")
set(CMAKE_LIBRARY_ARCHITECTURE i386-linux-gnu)
set(HOST32 ON CACHE BOOL "" FORCE)
# Run 32-bit programs through user-mode emulation where the kernel cannot run them itself.
execute_process(COMMAND sh -c "printf 'int main(void){return 0;}' | ${CMAKE_C_COMPILER} -m32 -x c - -o ${CMAKE_BINARY_DIR}/probe32 && ${CMAKE_BINARY_DIR}/probe32"
                RESULT_VARIABLE _native32 OUTPUT_QUIET ERROR_QUIET)
if(NOT _native32 EQUAL 0)
  find_program(QEMU_I386 qemu-i386 REQUIRED)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${QEMU_I386})
endif()
# Libraries come from the i386 multiarch folder only (pkg-config would offer the 64-bit ones).
set(CMAKE_IGNORE_PATH /usr/lib/x86_64-linux-gnu /lib/x86_64-linux-gnu)
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/i386-linux-gnu/pkgconfig:/usr/share/pkgconfig)
