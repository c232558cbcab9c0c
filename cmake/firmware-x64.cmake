# Firmware build for X64: clang for the UEFI (PE/COFF, Microsoft ABI) target, linked by lld-link into
# EFI boot-service driver images.
set(CMAKE_SYSTEM_NAME Generic)
set(CMAKE_SYSTEM_PROCESSOR x64)
set(CMAKE_C_COMPILER clang)
set(CMAKE_CXX_COMPILER clang++)
set(CMAKE_C_COMPILER_TARGET x86_64-unknown-windows-msvc)
set(CMAKE_CXX_COMPILER_TARGET x86_64-unknown-windows-msvc)
set(CMAKE_AR llvm-ar)
set(CMAKE_RANLIB llvm-ranlib)
set(CMAKE_TRY_COMPILE_TARGET_TYPE STATIC_LIBRARY)
set(CMAKE_C_FLAGS_INIT "--target=x86_64-unknown-windows-msvc -fno-stack-protector -mno-stack-arg-probe -fno-asynchronous-unwind-tables -mno-red-zone")
set(CMAKE_CXX_FLAGS_INIT "--target=x86_64-unknown-windows-msvc -fno-stack-protector -mno-stack-arg-probe -fno-asynchronous-unwind-tables -mno-red-zone")
set(CMAKE_CXX_FLAGS_RELEASE_INIT "-Os")
set(CMAKE_C_FLAGS_RELEASE_INIT "-Os")
set(CMAKE_CXX_LINK_EXECUTABLE
    "lld-link /nologo /nodefaultlib /subsystem:efi_boot_service_driver /machine:x64 /dynamicbase /opt:ref <LINK_FLAGS> <OBJECTS> <LINK_LIBRARIES> /out:<TARGET>")
set(FW_ARCH X64 CACHE STRING "" FORCE)
