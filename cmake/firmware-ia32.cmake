# Firmware build for IA32: the PEI modules as PE32 images (see firmware-common.cmake).
set(FW_TARGET_TRIPLE i686-unknown-windows-msvc)
set(FW_MACHINE x86)
set(FW_TARGET_FLAGS "")
set(FW_ARCH_NAME IA32)
include(${CMAKE_CURRENT_LIST_DIR}/firmware-common.cmake)
