// HII package lists as readable records: the one walk over the package-list layout (UEFI 2.10, HII
// package lists and the keyboard package) that the simulated HII database, its tests and the report share.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "efi/hii.h"

namespace sim {

struct HiiKeyboardLayoutInfo {
  EFI_GUID guid;
  unsigned descriptors;        // DescriptorCount
  size_t offset;               // from the start of the package list
  size_t length;               // LayoutLength
  std::u16string description;  // the first description string ("en-US US English")
};

struct HiiPackageInfo {
  unsigned type;
  size_t offset;                               // from the start of the package list
  size_t length;                               // the whole package, its header included
  std::vector<HiiKeyboardLayoutInfo> layouts;  // keyboard-layout packages only
};

struct HiiPackageListInfo {
  EFI_GUID guid{};
  uint32_t length = 0;                   // PackageLength
  std::vector<HiiPackageInfo> packages;  // up to and including the end package
};

// Reads a package list. Meant for lists DxeBoot::ValidatePackageList accepted; anything else is
// read as far as it stays inside `size` bytes and stops there.
HiiPackageListInfo DecodePackageList(const uint8_t *bytes, size_t size);
inline HiiPackageListInfo DecodePackageList(const std::vector<uint8_t> &bytes) {
  return DecodePackageList(bytes.data(), bytes.size());
}

}  // namespace sim
