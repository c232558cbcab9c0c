// The HII database: package lists checked on entry and kept as the database's own copies, and the
// keyboard-layout services over them; and the one reader of the package-list layout.
#include <algorithm>
#include <cstddef>
#include <cstring>

#include "sim/foundation/dxe/dxe_internal.h"

namespace sim {

namespace {

const EFI_GUID kHiiDatabaseGuid = EFI_HII_DATABASE_PROTOCOL_GUID;

// Little-endian reads byte by byte, so any alignment works.
uint32_t Le32(const uint8_t *p) { return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24); }
uint16_t Le16(const uint8_t *p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }

// Returns an empty string when the keyboard package is sound, otherwise the reason it was refused.
std::string ValidateKeyboardPackage(const uint8_t *pkg, size_t length) {
  if (length < sizeof(EFI_HII_KEYBOARD_PACKAGE_HDR)) return "keyboard package shorter than its header";
  const unsigned count = Le16(pkg + offsetof(EFI_HII_KEYBOARD_PACKAGE_HDR, LayoutCount));
  size_t at = sizeof(EFI_HII_KEYBOARD_PACKAGE_HDR);
  for (unsigned i = 0; i < count; i++) {
    const std::string which = "keyboard layout " + std::to_string(i);
    if (at + sizeof(EFI_HII_KEYBOARD_LAYOUT) > length) return which + " starts past its package";
    const uint8_t *layout = pkg + at;
    const size_t layout_length = Le16(layout);
    const size_t string_offset = Le32(layout + offsetof(EFI_HII_KEYBOARD_LAYOUT, LayoutDescriptorStringOffset));
    const size_t descriptors_end =
        sizeof(EFI_HII_KEYBOARD_LAYOUT) +
        sizeof(EFI_KEY_DESCRIPTOR) * static_cast<size_t>(layout[offsetof(EFI_HII_KEYBOARD_LAYOUT, DescriptorCount)]);
    // A layout must hold its descriptor array and then the 2-byte description count that follows
    // it.
    if (layout_length < descriptors_end + 2) return which + ": LayoutLength too small for its descriptors";
    if (at + layout_length > length) return which + " runs past its package";
    // The strings must start after the descriptors and leave room for their 2-byte count inside
    // the layout.
    if (string_offset < descriptors_end || string_offset + 2 > layout_length) {
      return which + ": description strings outside the layout";
    }
    // Each description: a NUL-terminated CHAR16 string inside the layout.
    size_t s = string_offset + 2;
    // The description count is read at string_offset; each description is a CHAR16 string that
    // must end in NUL before the layout's end.
    for (unsigned d = 0; d < Le16(layout + string_offset); d++) {
      while (true) {
        if (s + 2 > layout_length) return which + ": description string not terminated";
        bool nul = Le16(layout + s) == 0;
        s += 2;
        if (nul) break;
      }
    }
    at += layout_length;
  }
  // Every byte must belong to a layout; 3 bytes left after the last layout give "keyboard package
  // has 3 bytes after its layouts".
  if (at != length) return "keyboard package has " + std::to_string(length - at) + " bytes after its layouts";
  return "";
}

}  // namespace

// A lenient reader, unlike ValidatePackageList: it reads up to the smaller of size and
// PackageLength and stops quietly at the first package or layout that does not fit.
HiiPackageListInfo DecodePackageList(const uint8_t *bytes, size_t size) {
  HiiPackageListInfo list;
  if (bytes == nullptr || size < sizeof(EFI_HII_PACKAGE_LIST_HEADER)) return list;
  std::memcpy(&list.guid, bytes + offsetof(EFI_HII_PACKAGE_LIST_HEADER, PackageListGuid), sizeof list.guid);
  list.length = Le32(bytes + offsetof(EFI_HII_PACKAGE_LIST_HEADER, PackageLength));
  const size_t end = std::min<size_t>(size, list.length);
  for (size_t at = sizeof(EFI_HII_PACKAGE_LIST_HEADER); at + sizeof(EFI_HII_PACKAGE_HEADER) <= end;) {
    const uint32_t word = Le32(bytes + at);
    // The header word holds the length in its low 24 bits and the type in its top 8; a word of
    // 0x20000010 gives type 0x20 and length 16.
    HiiPackageInfo package{word >> 24, at, word & 0xFFFFFF, {}};
    if (package.length < sizeof(EFI_HII_PACKAGE_HEADER) || package.length > end - at) break;
    const size_t package_end = at + package.length;
    if (package.type == EFI_HII_PACKAGE_KEYBOARD_LAYOUT && package.length >= sizeof(EFI_HII_KEYBOARD_PACKAGE_HDR)) {
      const unsigned count = Le16(bytes + at + offsetof(EFI_HII_KEYBOARD_PACKAGE_HDR, LayoutCount));
      size_t pos = at + sizeof(EFI_HII_KEYBOARD_PACKAGE_HDR);
      for (unsigned i = 0; i < count && sizeof(EFI_HII_KEYBOARD_LAYOUT) <= package_end - pos; i++) {
        EFI_HII_KEYBOARD_LAYOUT header;
        std::memcpy(&header, bytes + pos, sizeof header);
        if (header.LayoutLength < sizeof header || header.LayoutLength > package_end - pos) break;
        HiiKeyboardLayoutInfo layout{header.Guid, header.DescriptorCount, pos, header.LayoutLength, {}};
        // The description count, then the strings; the first is read up to its NUL or the layout's end.
        const size_t strings = header.LayoutDescriptorStringOffset;
        // Only the first description is kept, and only when the description count is not zero.
        if (strings + 2 <= header.LayoutLength && Le16(bytes + pos + strings) != 0) {
          for (size_t s = strings + 2; s + 2 <= header.LayoutLength; s += 2) {
            const char16_t c = Le16(bytes + pos + s);
            if (c == 0) break;
            layout.description.push_back(c);
          }
        }
        package.layouts.push_back(std::move(layout));
        pos += header.LayoutLength;
      }
    }
    list.packages.push_back(std::move(package));
    // The end package is recorded and then stops decoding, even if bytes remain.
    if (list.packages.back().type == EFI_HII_PACKAGE_END) break;
    at = package_end;
  }
  return list;
}

// Strict check used on entry: the empty string means accepted. The list must fit in available,
// leave room for a 4-byte end package, and end with exactly one 4-byte end package at exactly
// PackageLength.
std::string DxeBoot::ValidatePackageList(const uint8_t *bytes, size_t available) {
  if (bytes == nullptr) return "no package list";
  if (available < sizeof(EFI_HII_PACKAGE_LIST_HEADER)) return "shorter than a package list header";
  const size_t total = Le32(bytes + offsetof(EFI_HII_PACKAGE_LIST_HEADER, PackageLength));
  if (total > available) return "PackageLength runs past the buffer";
  if (total < sizeof(EFI_HII_PACKAGE_LIST_HEADER) + 4) return "PackageLength too small for an end package";
  size_t at = sizeof(EFI_HII_PACKAGE_LIST_HEADER);
  while (at + 4 <= total) {
    const uint32_t word = Le32(bytes + at);
    const size_t length = word & 0xFFFFFF;
    const unsigned type = word >> 24;
    const std::string where = "package at byte " + std::to_string(at);
    if (length < 4) return where + " has Length " + std::to_string(length);
    if (at + length > total) return where + " runs past PackageLength";
    if (type == EFI_HII_PACKAGE_END) {
      if (length != 4) return where + ": end package Length " + std::to_string(length);
      if (at + 4 != total) return where + ": end package before the end of the list";
      return "";
    }
    if (type == EFI_HII_PACKAGE_KEYBOARD_LAYOUT) {
      std::string why = ValidateKeyboardPackage(bytes + at, length);
      if (!why.empty()) return where + ": " + why;
    }
    at += length;
  }
  // The packages used up PackageLength without an end package.
  return "no end package";
}

// A referenced list is read from its owner's buffer as long as that is allocated; once freed, the
// database has lost it (reading the poisoned memory would only show the pool's fill).
void DxeBoot::RefreshReferencedLists() const {
  // Only lists kept by reference are refreshed. The pool is looked up by block start, so a buffer
  // that is not the start of a live pool block at least as large as the list counts as freed.
  for (auto &l : package_lists_) {
    if (l.referenced == nullptr || l.referenced_buffer_freed) continue;
    auto block = pool_.find(const_cast<void *>(l.referenced));
    if (block == pool_.end() || block->second.size < l.bytes.size()) {
      l.referenced_buffer_freed = true;
      // Clearing leaves an empty list, which decoding, export and the duplicate check all skip
      // from then on.
      l.bytes.clear();
      continue;
    }
    const auto *now = static_cast<const uint8_t *>(l.referenced);
    std::copy(now, now + l.bytes.size(), l.bytes.begin());
  }
}

// Refreshes first, then returns each layout's GUID and a copy of its bytes, in list order and then
// package order; duplicate GUIDs across lists all appear.
std::vector<std::pair<EFI_GUID, std::vector<uint8_t>>> DxeBoot::KeyboardLayouts() const {
  RefreshReferencedLists();
  std::vector<std::pair<EFI_GUID, std::vector<uint8_t>>> out;
  for (const auto &l : package_lists_) {
    for (const HiiPackageInfo &package : DecodePackageList(l.bytes).packages) {
      for (const HiiKeyboardLayoutInfo &layout : package.layouts) {
        const uint8_t *start = l.bytes.data() + layout.offset;
        out.emplace_back(layout.guid, std::vector<uint8_t>(start, start + layout.length));
      }
    }
  }
  return out;
}

struct HiiServices {
  static EFI_STATUS EFIAPI NewPackageList(const EFI_HII_DATABASE_PROTOCOL *self_proto,
                                          const EFI_HII_PACKAGE_LIST_HEADER *list, EFI_HANDLE driver,
                                          EFI_HII_HANDLE *handle) {
    // The protocol pointer is cast back to its HiiInstance to reach the DxeBoot that owns it.
    DxeBoot &self = *reinterpret_cast<const DxeBoot::HiiInstance *>(self_proto)->owner;
    if (list == nullptr || handle == nullptr) return EFI_INVALID_PARAMETER;
    // An injected status returns before the list is checked or stored.
    if (self.faults.new_package_list) return *self.faults.new_package_list;
    const auto *bytes = reinterpret_cast<const uint8_t *>(list);
    // The list is checked against its own PackageLength.
    std::string why = DxeBoot::ValidatePackageList(bytes, list->PackageLength);
    if (!why.empty()) {
      self.machine_.trace.Add("hii", "package list " + GuidText(&list->PackageListGuid) + " refused: " + why);
      return EFI_INVALID_PARAMETER;
    }
    self.RefreshReferencedLists();
    // A stored copy starts with its header's PackageListGuid, so its first 16 bytes are compared;
    // a lost referenced list is empty and no longer blocks a new one.
    for (const auto &existing : self.package_lists_) {
      if (existing.bytes.size() >= sizeof(EFI_GUID) &&
          std::memcmp(existing.bytes.data(), &list->PackageListGuid, sizeof(EFI_GUID)) == 0) {
        self.machine_.trace.Add("hii",
                                "package list " + GuidText(&list->PackageListGuid) + " refused: already present");
        return EFI_INVALID_PARAMETER;
      }
    }
    const DxeReadings &readings = self.options_.readings;
    // The counter advances by 0x10 before use, so HII handle values never repeat.
    self.next_hii_handle_ += 0x10;
    EFI_HII_HANDLE h = reinterpret_cast<EFI_HII_HANDLE>(self.next_hii_handle_);
    // readings chooses the modelled behaviour: without package_list_copied the caller's buffer is
    // kept for refresh. Without new_package_list_returns_handle, *handle is left untouched. The
    // status returned also comes from readings, even though the list is stored.
    self.package_lists_.push_back({h, driver, std::vector<uint8_t>(bytes, bytes + list->PackageLength),
                                   readings.package_list_copied ? nullptr : list, false});
    if (readings.new_package_list_returns_handle) *handle = h;
    self.machine_.trace.Add("hii", "package list " + GuidText(&list->PackageListGuid) + " added, " +
                                       std::to_string(list->PackageLength) + " bytes" +
                                       (readings.package_list_copied ? "" : ", the caller's buffer referenced"));
    return readings.new_package_list_status;
  }

  static EFI_STATUS EFIAPI RemovePackageList(const EFI_HII_DATABASE_PROTOCOL *self_proto, EFI_HII_HANDLE handle) {
    DxeBoot &self = *reinterpret_cast<const DxeBoot::HiiInstance *>(self_proto)->owner;
    auto &lists = self.package_lists_;
    auto it =
        std::find_if(lists.begin(), lists.end(), [&](const DxeBoot::HiiPackageList &l) { return l.handle == handle; });
    // An unknown handle is EFI_NOT_FOUND; the list is dropped whether copied or referenced.
    if (it == lists.end()) return EFI_NOT_FOUND;
    lists.erase(it);
    return EFI_SUCCESS;
  }

  static EFI_STATUS EFIAPI UpdatePackageList(const EFI_HII_DATABASE_PROTOCOL *, EFI_HII_HANDLE,
                                             const EFI_HII_PACKAGE_LIST_HEADER *) {
    return EFI_UNSUPPORTED;
  }

  static EFI_STATUS EFIAPI ListPackageLists(const EFI_HII_DATABASE_PROTOCOL *, UINT8, const EFI_GUID *, UINTN *,
                                            EFI_HII_HANDLE *) {
    return EFI_UNSUPPORTED;
  }

  static EFI_STATUS EFIAPI ExportPackageLists(const EFI_HII_DATABASE_PROTOCOL *self_proto, EFI_HII_HANDLE handle,
                                              UINTN *size, EFI_HII_PACKAGE_LIST_HEADER *buffer) {
    DxeBoot &self = *reinterpret_cast<const DxeBoot::HiiInstance *>(self_proto)->owner;
    // *size 0 with a NULL buffer is allowed as a size query.
    if (size == nullptr || (*size != 0 && buffer == nullptr)) return EFI_INVALID_PARAMETER;
    std::vector<uint8_t> out;
    self.RefreshReferencedLists();
    for (const auto &l : self.package_lists_) {
      // A NULL handle exports every list, one after another in insertion order; lost lists add
      // nothing, so with only those the result is EFI_NOT_FOUND.
      if (handle == nullptr || l.handle == handle) out.insert(out.end(), l.bytes.begin(), l.bytes.end());
    }
    if (out.empty()) return EFI_NOT_FOUND;
    if (*size < out.size()) {
      *size = out.size();
      return EFI_BUFFER_TOO_SMALL;
    }
    std::memcpy(buffer, out.data(), out.size());
    *size = out.size();
    return EFI_SUCCESS;
  }

  static EFI_STATUS EFIAPI RegisterPackageNotify(const EFI_HII_DATABASE_PROTOCOL *, UINT8, const EFI_GUID *,
                                                 EFI_HII_DATABASE_NOTIFY, EFI_HII_DATABASE_NOTIFY_TYPE, EFI_HANDLE *) {
    return EFI_UNSUPPORTED;
  }

  static EFI_STATUS EFIAPI UnregisterPackageNotify(const EFI_HII_DATABASE_PROTOCOL *, EFI_HANDLE) {
    return EFI_NOT_FOUND;
  }

  static EFI_STATUS EFIAPI FindKeyboardLayouts(const EFI_HII_DATABASE_PROTOCOL *self_proto, UINT16 *length,
                                               EFI_GUID *guids) {
    DxeBoot &self = *reinterpret_cast<const DxeBoot::HiiInstance *>(self_proto)->owner;
    if (length == nullptr) return EFI_INVALID_PARAMETER;
    auto layouts = self.KeyboardLayouts();
    if (layouts.empty()) return EFI_NOT_FOUND;
    const size_t needed = layouts.size() * sizeof(EFI_GUID);
    // The length is in bytes and is checked before the GUID buffer, so a NULL buffer still learns
    // the needed size.
    if (*length < needed) {
      *length = static_cast<UINT16>(needed);
      return EFI_BUFFER_TOO_SMALL;
    }
    if (guids == nullptr) return EFI_INVALID_PARAMETER;
    for (size_t i = 0; i < layouts.size(); i++) guids[i] = layouts[i].first;
    *length = static_cast<UINT16>(needed);
    return EFI_SUCCESS;
  }

  static EFI_STATUS EFIAPI GetKeyboardLayout(const EFI_HII_DATABASE_PROTOCOL *self_proto, const EFI_GUID *guid,
                                             UINT16 *length, EFI_HII_KEYBOARD_LAYOUT *layout) {
    DxeBoot &self = *reinterpret_cast<const DxeBoot::HiiInstance *>(self_proto)->owner;
    if (length == nullptr) return EFI_INVALID_PARAMETER;
    if (guid == nullptr) return EFI_NOT_FOUND;  // no current layout is ever selected here
    // The first layout with the GUID wins, in the order KeyboardLayouts gives.
    for (const auto &[g, bytes] : self.KeyboardLayouts()) {
      if (!GuidEqual(&g, guid)) continue;
      if (*length < bytes.size()) {
        *length = static_cast<UINT16>(bytes.size());
        return EFI_BUFFER_TOO_SMALL;
      }
      if (layout == nullptr) return EFI_INVALID_PARAMETER;
      std::memcpy(layout, bytes.data(), bytes.size());
      *length = static_cast<UINT16>(bytes.size());
      return EFI_SUCCESS;
    }
    return EFI_NOT_FOUND;
  }

  static EFI_STATUS EFIAPI SetKeyboardLayout(const EFI_HII_DATABASE_PROTOCOL *self_proto, const EFI_GUID *guid) {
    DxeBoot &self = *reinterpret_cast<const DxeBoot::HiiInstance *>(self_proto)->owner;
    if (guid == nullptr) return EFI_INVALID_PARAMETER;
    // Only checks that the layout exists; nothing is recorded as the current layout.
    for (const auto &[g, bytes] : self.KeyboardLayouts()) {
      if (GuidEqual(&g, guid)) return EFI_SUCCESS;
    }
    return EFI_NOT_FOUND;
  }

  static EFI_STATUS EFIAPI GetPackageListHandle(const EFI_HII_DATABASE_PROTOCOL *self_proto, EFI_HII_HANDLE handle,
                                                EFI_HANDLE *driver) {
    DxeBoot &self = *reinterpret_cast<const DxeBoot::HiiInstance *>(self_proto)->owner;
    if (driver == nullptr) return EFI_INVALID_PARAMETER;
    for (const auto &l : self.package_lists_) {
      if (l.handle == handle) {
        *driver = l.driver;
        return EFI_SUCCESS;
      }
    }
    // An unknown HII handle is EFI_INVALID_PARAMETER here, not EFI_NOT_FOUND.
    return EFI_INVALID_PARAMETER;
  }
};

void DxeBoot::InstallHiiDatabase() {
  auto &h = hii_.proto;
  h.NewPackageList = HiiServices::NewPackageList;
  h.RemovePackageList = HiiServices::RemovePackageList;
  h.UpdatePackageList = HiiServices::UpdatePackageList;
  h.ListPackageLists = HiiServices::ListPackageLists;
  h.ExportPackageLists = HiiServices::ExportPackageLists;
  h.RegisterPackageNotify = HiiServices::RegisterPackageNotify;
  h.UnregisterPackageNotify = HiiServices::UnregisterPackageNotify;
  h.FindKeyboardLayouts = HiiServices::FindKeyboardLayouts;
  h.GetKeyboardLayout = HiiServices::GetKeyboardLayout;
  h.SetKeyboardLayout = HiiServices::SetKeyboardLayout;
  h.GetPackageListHandle = HiiServices::GetPackageListHandle;
  // Every service reaches the DxeBoot through owner, so it is set before the protocol is published
  // on its new handle.
  hii_.owner = this;
  NewHandle(kHiiDatabaseGuid, &hii_.proto);
}

}  // namespace sim
