// What the DXE foundation's service files share among themselves and nobody else includes.
#pragma once

#include "sim/foundation/dxe/dxe_foundation.h"

namespace sim {

inline constexpr EFI_GUID kDevicePathGuid = EFI_DEVICE_PATH_PROTOCOL_GUID;

// CRC-32 as the boot services' CalculateCrc32 and the table headers use it (UEFI 2.10, 4.2).
uint32_t Crc32(const uint8_t *data, size_t size);

}  // namespace sim
