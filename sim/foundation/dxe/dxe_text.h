// Device-path and UTF-16 text helpers of the simulator and its tests (host code; the drivers have
// their own): building and measuring device paths, and readable text for reports.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "efi/device_path.h"

namespace sim {

// The size of a device path including its end node; 0 when the path is NULL or malformed.
size_t DevicePathBytes(const EFI_DEVICE_PATH_PROTOCOL *path);
// A media file-path node (no end node).
std::vector<uint8_t> FilePathNode(const std::u16string &name);
std::vector<uint8_t> EndNode();
// A device path as readable text, for reports: "Fv(...)/Driver.efi", "(none)", "(malformed)".
std::string DevicePathText(const EFI_DEVICE_PATH_PROTOCOL *path);

std::string Utf8(const std::u16string &text);
// A NUL-terminated CHAR16 string (NULL reads as empty).
std::u16string Wide16(const CHAR16 *text);

}  // namespace sim
