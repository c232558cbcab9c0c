# Firmware build for X64: the DXE and SMM drivers as PE32+ images (see firmware-common.cmake).
set(FW_TARGET_TRIPLE x86_64-unknown-windows-msvc)
set(FW_MACHINE x64)
# Interrupt handlers run on the interrupted code's stack in firmware: nothing may live below the
# stack pointer.
set(FW_TARGET_FLAGS "-mno-red-zone")
set(FW_ARCH_NAME X64)
include(${CMAKE_CURRENT_LIST_DIR}/firmware-common.cmake)
