// The handle database: handles and the protocols installed on them, and the boot services that
// install, find and remove them.
#include <cstring>

#include "sim/foundation/dxe/dxe_internal.h"

namespace sim {

namespace {
// Walks the GUID/interface pairs of a variadic install or uninstall call (ended by a NULL GUID).
std::vector<std::pair<const EFI_GUID *, void *>> PairsFrom(__builtin_ms_va_list &args) {
  // __builtin_ms_va_arg reads arguments passed in the Microsoft x64 variadic convention; the walk
  // stops at a NULL GUID or after 64 pairs, whichever comes first.
  std::vector<std::pair<const EFI_GUID *, void *>> pairs;
  for (int n = 0; n < 64; n++) {
    auto *guid = __builtin_va_arg(args, const EFI_GUID *);
    if (guid == nullptr) break;
    void *interface = __builtin_va_arg(args, void *);
    pairs.emplace_back(guid, interface);
  }
  return pairs;
}
}  // namespace

// Handle values are opaque to their holders (UEFI 2.10, 7.3): numbers in creation order, not the
// records' host addresses, so that a boot (and what modules store of a handle, such as a variable)
// is the same from run to run.
constexpr uintptr_t kHandleValueBase = 0x48000000, kHandleValueStep = 0x10;

// handle_values_ maps each opaque value to its record; dead records stay in the map but are
// refused here, so a removed handle reads as unknown.
DxeBoot::Handle *DxeBoot::FindHandleRecord(EFI_HANDLE handle) const {
  const auto it = handle_values_.find(handle);
  if (handle == nullptr || it == handle_values_.end() || !it->second->live) return nullptr;
  return it->second;
}

bool DxeBoot::IsHandle(EFI_HANDLE handle) const { return FindHandleRecord(handle) != nullptr; }

// faults.hidden_protocols names GUIDs that the boot-service lookups pretend are absent; the
// host-side helpers below ignore it.
bool DxeBoot::Hidden(const EFI_GUID *guid) const {
  for (const auto &g : faults.hidden_protocols) {
    if (GuidEqual(&g, guid)) return true;
  }
  return false;
}

// With *handle NULL a new handle is made; otherwise the handle must be live and lack the GUID,
// since a duplicate gives EFI_INVALID_PARAMETER. A failure changes nothing.
EFI_STATUS DxeBoot::Install(EFI_HANDLE *handle, const EFI_GUID *guid, void *interface) {
  if (handle == nullptr || guid == nullptr) return EFI_INVALID_PARAMETER;
  Handle *record = nullptr;
  if (*handle != nullptr) {
    record = FindHandleRecord(*handle);
    if (record == nullptr) return EFI_INVALID_PARAMETER;
    for (const auto &p : record->protocols) {
      if (GuidEqual(&p.first, guid)) return EFI_INVALID_PARAMETER;
    }
  }
  if (record == nullptr) {
    handles_.push_back(std::make_unique<Handle>());
    record = handles_.back().get();
    // The value comes from the count of records ever made, dead ones included, so no value
    // repeats: the first handle is 0x48000010 and the third is 0x48000030.
    record->value = reinterpret_cast<EFI_HANDLE>(kHandleValueBase + kHandleValueStep * handles_.size());
    handle_values_.emplace(record->value, record);
    *handle = record->value;
  }
  // Protocols keep their install order, which decides the order ProtocolsOn and ProtocolsPerHandle
  // report.
  record->protocols.emplace_back(*guid, interface);
  return EFI_SUCCESS;
}

// Removal needs both the GUID and the exact interface pointer; the same GUID with another
// interface gives EFI_NOT_FOUND.
EFI_STATUS DxeBoot::Uninstall(EFI_HANDLE handle, const EFI_GUID *guid, void *interface) {
  Handle *record = FindHandleRecord(handle);
  if (record == nullptr || guid == nullptr) return EFI_INVALID_PARAMETER;
  for (auto it = record->protocols.begin(); it != record->protocols.end(); ++it) {
    if (GuidEqual(&it->first, guid) && it->second == interface) {
      record->protocols.erase(it);
      // A handle without protocols is gone; its value is never handed out again.
      if (record->protocols.empty()) record->live = false;
      return EFI_SUCCESS;
    }
  }
  return EFI_NOT_FOUND;
}

// The host-side install: no fault injection and no trace, unlike the InstallProtocolInterface
// service.
EFI_STATUS DxeBoot::InstallProtocol(EFI_HANDLE *handle, const EFI_GUID &guid, void *interface) {
  return Install(handle, &guid, interface);
}

// Install with a NULL handle and a non-null GUID always succeeds, so the status is not needed
// here.
EFI_HANDLE DxeBoot::NewHandle(const EFI_GUID &guid, void *interface) {
  EFI_HANDLE handle = nullptr;
  Install(&handle, &guid, interface);
  return handle;
}

// Returns the interface on the earliest-created live handle that has the GUID, ignoring hidden
// protocols.
void *DxeBoot::FindProtocol(const EFI_GUID &guid) const {
  for (const auto &h : handles_) {
    if (!h->live) continue;
    for (const auto &p : h->protocols) {
      if (GuidEqual(&p.first, &guid)) return p.second;
    }
  }
  return nullptr;
}

bool DxeBoot::HasProtocol(const EFI_GUID &guid) const { return !HandlesWith(guid).empty(); }

void *DxeBoot::HandleInterface(EFI_HANDLE handle, const EFI_GUID &guid) const {
  if (Handle *record = FindHandleRecord(handle)) {
    for (const auto &p : record->protocols) {
      if (GuidEqual(&p.first, &guid)) return p.second;
    }
  }
  return nullptr;
}

// Each live handle appears at most once, in creation order.
std::vector<EFI_HANDLE> DxeBoot::HandlesWith(const EFI_GUID &guid) const {
  std::vector<EFI_HANDLE> out;
  for (const auto &h : handles_) {
    if (!h->live) continue;
    for (const auto &p : h->protocols) {
      if (GuidEqual(&p.first, &guid)) {
        out.push_back(h->value);
        break;
      }
    }
  }
  return out;
}

std::vector<EFI_HANDLE> DxeBoot::Handles() const {
  std::vector<EFI_HANDLE> out;
  for (const auto &h : handles_) {
    if (h->live) out.push_back(h->value);
  }
  return out;
}

std::vector<EFI_GUID> DxeBoot::ProtocolsOn(EFI_HANDLE handle) const {
  std::vector<EFI_GUID> out;
  if (Handle *record = FindHandleRecord(handle)) {
    for (const auto &p : record->protocols) out.push_back(p.first);
  }
  return out;
}

struct HandleServices {
  static EFI_STATUS EFIAPI InstallProtocolInterface(EFI_HANDLE *handle, const EFI_GUID *guid, EFI_INTERFACE_TYPE type,
                                                    VOID *interface) {
    DxeBoot &self = DxeBoot::Self();
    // Only native interfaces are accepted.
    if (handle == nullptr || guid == nullptr || type != EFI_NATIVE_INTERFACE) return EFI_INVALID_PARAMETER;
    // An injected status returns before anything is installed, and the install is traced with it.
    if (self.faults.install_protocol) {
      self.machine_.trace.Add("protocol",
                              "install " + GuidText(guid) + " -> injected " + Hex(*self.faults.install_protocol));
      return *self.faults.install_protocol;
    }
    EFI_STATUS status = self.Install(handle, guid, interface);
    self.machine_.trace.Add("protocol", "install " + GuidText(guid) + (EFI_ERROR(status) ? " failed" : ""));
    return status;
  }

  // Swaps the interface pointer in place, and only for the exact old interface; nothing else is
  // told of the change.
  static EFI_STATUS EFIAPI ReinstallProtocolInterface(EFI_HANDLE handle, const EFI_GUID *guid, VOID *old_interface,
                                                      VOID *new_interface) {
    DxeBoot &self = DxeBoot::Self();
    DxeBoot::Handle *record = self.FindHandleRecord(handle);
    if (record == nullptr || guid == nullptr) return EFI_INVALID_PARAMETER;
    for (auto &p : record->protocols) {
      if (GuidEqual(&p.first, guid) && p.second == old_interface) {
        p.second = new_interface;
        return EFI_SUCCESS;
      }
    }
    return EFI_NOT_FOUND;
  }

  static EFI_STATUS EFIAPI UninstallProtocolInterface(EFI_HANDLE handle, const EFI_GUID *guid, VOID *interface) {
    return DxeBoot::Self().Uninstall(handle, guid, interface);
  }

  static EFI_STATUS EFIAPI HandleProtocol(EFI_HANDLE handle, const EFI_GUID *guid, VOID **interface) {
    DxeBoot &self = DxeBoot::Self();
    if (interface == nullptr) return EFI_INVALID_PARAMETER;
    *interface = nullptr;
    DxeBoot::Handle *record = self.FindHandleRecord(handle);
    if (record == nullptr || guid == nullptr) return EFI_INVALID_PARAMETER;
    // A hidden protocol reads as EFI_UNSUPPORTED even when installed; an unknown handle is
    // EFI_INVALID_PARAMETER instead.
    if (self.Hidden(guid)) return EFI_UNSUPPORTED;
    for (const auto &p : record->protocols) {
      if (GuidEqual(&p.first, guid)) {
        *interface = p.second;
        return EFI_SUCCESS;
      }
    }
    return EFI_UNSUPPORTED;
  }

  // Agent and controller handles are ignored and no open records are kept. TEST_PROTOCOL checks
  // presence without writing the caller's pointer, which may be NULL; every other attribute
  // behaves like HandleProtocol.
  static EFI_STATUS EFIAPI OpenProtocol(EFI_HANDLE handle, const EFI_GUID *guid, VOID **interface, EFI_HANDLE,
                                        EFI_HANDLE, UINT32 attributes) {
    if (attributes == EFI_OPEN_PROTOCOL_TEST_PROTOCOL) {
      VOID *ignored = nullptr;
      return HandleProtocol(handle, guid, &ignored);
    }
    return HandleProtocol(handle, guid, interface);
  }

  static EFI_STATUS EFIAPI CloseProtocol(EFI_HANDLE handle, const EFI_GUID *guid, EFI_HANDLE, EFI_HANDLE) {
    // With no open records kept, closing checks only that the handle is live and the GUID is
    // given.
    return DxeBoot::Self().IsHandle(handle) && guid ? EFI_SUCCESS : EFI_INVALID_PARAMETER;
  }

  static EFI_STATUS EFIAPI OpenProtocolInformation(EFI_HANDLE, const EFI_GUID *, EFI_OPEN_PROTOCOL_INFORMATION_ENTRY **,
                                                   UINTN *) {
    return EFI_UNSUPPORTED;
  }

  static EFI_STATUS EFIAPI ProtocolsPerHandle(EFI_HANDLE handle, EFI_GUID ***buffer, UINTN *count) {
    DxeBoot &self = DxeBoot::Self();
    DxeBoot::Handle *record = self.FindHandleRecord(handle);
    if (record == nullptr || buffer == nullptr || count == nullptr) return EFI_INVALID_PARAMETER;
    // A live handle always holds at least one protocol, because the last removal kills it, so the
    // list is never empty. Hidden protocols are listed too.
    auto **list = static_cast<EFI_GUID **>(
        self.AllocateTracked(record->protocols.size() * sizeof(EFI_GUID *), EfiBootServicesData));
    // The pointers point into the record's own protocol vector, so they hold only until that
    // handle's protocols change.
    for (size_t i = 0; i < record->protocols.size(); i++) list[i] = &record->protocols[i].first;
    *buffer = list;
    *count = record->protocols.size();
    return EFI_SUCCESS;
  }

  static EFI_STATUS EFIAPI RegisterProtocolNotify(const EFI_GUID *, EFI_EVENT, VOID **) { return EFI_UNSUPPORTED; }

  // The handles a LocateHandle search names (all, or those with a visible protocol): EFI_NOT_FOUND
  // when there are none, EFI_INVALID_PARAMETER / EFI_UNSUPPORTED for a search it cannot make.
  static EFI_STATUS FindHandles(DxeBoot &self, EFI_LOCATE_SEARCH_TYPE search, const EFI_GUID *guid,
                                std::vector<EFI_HANDLE> &found) {
    // AllHandles lists every live handle, and ByProtocol lists handles with a visible protocol;
    // any other search type, such as by registration, is EFI_UNSUPPORTED.
    if (search == AllHandles) {
      found = self.Handles();
    } else if (search == ByProtocol) {
      if (guid == nullptr) return EFI_INVALID_PARAMETER;
      // A hidden GUID leaves found empty, so the search reports EFI_NOT_FOUND.
      if (!self.Hidden(guid)) found = self.HandlesWith(*guid);
    } else {
      return EFI_UNSUPPORTED;
    }
    return found.empty() ? EFI_NOT_FOUND : EFI_SUCCESS;
  }

  static EFI_STATUS EFIAPI LocateHandle(EFI_LOCATE_SEARCH_TYPE search, const EFI_GUID *guid, VOID *, UINTN *buffer_size,
                                        EFI_HANDLE *buffer) {
    DxeBoot &self = DxeBoot::Self();
    if (buffer_size == nullptr) return EFI_INVALID_PARAMETER;
    std::vector<EFI_HANDLE> found;
    const EFI_STATUS status = FindHandles(self, search, guid, found);
    if (EFI_ERROR(status)) return status;
    UINTN needed = found.size() * sizeof(EFI_HANDLE);
    // The size is checked before the buffer, so a size query with a NULL buffer gets
    // EFI_BUFFER_TOO_SMALL and the needed size: three handles need 3 * sizeof(EFI_HANDLE) bytes.
    if (*buffer_size < needed) {
      *buffer_size = needed;
      return EFI_BUFFER_TOO_SMALL;
    }
    if (buffer == nullptr) return EFI_INVALID_PARAMETER;
    std::memcpy(buffer, found.data(), needed);
    *buffer_size = needed;
    return EFI_SUCCESS;
  }

  static EFI_STATUS EFIAPI LocateHandleBuffer(EFI_LOCATE_SEARCH_TYPE search, const EFI_GUID *guid, VOID *, UINTN *count,
                                              EFI_HANDLE **buffer) {
    DxeBoot &self = DxeBoot::Self();
    if (count == nullptr || buffer == nullptr) return EFI_INVALID_PARAMETER;
    *count = 0;
    *buffer = nullptr;
    std::vector<EFI_HANDLE> found;
    const EFI_STATUS status = FindHandles(self, search, guid, found);
    if (EFI_ERROR(status)) return status;
    // An injected pool fault fails here, after a successful search, with *count 0 and *buffer
    // NULL; each allocation that goes ahead is counted in pool_successes_.
    if (self.PoolFaultDue()) {
      return EFI_OUT_OF_RESOURCES;
    }
    auto *list =
        static_cast<EFI_HANDLE *>(self.AllocateTracked(found.size() * sizeof(EFI_HANDLE), EfiBootServicesData));
    self.pool_successes_++;
    std::memcpy(list, found.data(), found.size() * sizeof(EFI_HANDLE));
    *count = found.size();
    *buffer = list;
    return EFI_SUCCESS;
  }

  static EFI_STATUS EFIAPI LocateProtocol(const EFI_GUID *guid, VOID *, VOID **interface) {
    DxeBoot &self = DxeBoot::Self();
    if (interface == nullptr) return EFI_INVALID_PARAMETER;
    *interface = nullptr;
    if (guid == nullptr) return EFI_INVALID_PARAMETER;
    // The registration argument is ignored; the interface comes from the earliest-created handle
    // with a visible protocol.
    auto found = self.Hidden(guid) ? std::vector<EFI_HANDLE>{} : self.HandlesWith(*guid);
    if (found.empty()) {
      self.machine_.trace.Add("protocol", "locate " + GuidText(guid) + " -> not found");
      return EFI_NOT_FOUND;
    }
    *interface = self.HandleInterface(found.front(), *guid);
    return EFI_SUCCESS;
  }

  static EFI_STATUS EFIAPI LocateDevicePath(const EFI_GUID *guid, EFI_DEVICE_PATH_PROTOCOL **path, EFI_HANDLE *device) {
    DxeBoot &self = DxeBoot::Self();
    if (guid == nullptr || path == nullptr || *path == nullptr || device == nullptr) return EFI_INVALID_PARAMETER;
    size_t want = DevicePathBytes(*path);
    if (want == 0) return EFI_INVALID_PARAMETER;
    const auto *bytes = reinterpret_cast<const uint8_t *>(*path);
    size_t best = 0;
    EFI_HANDLE best_handle = nullptr;
    // The winner is the handle whose device path, without its end node, is the longest byte prefix
    // of the request; on equal lengths a later handle replaces an earlier one. Handles with the
    // GUID but no device path give size 0 and are skipped.
    for (EFI_HANDLE h : self.HandlesWith(*guid)) {
      auto *dp = static_cast<const EFI_DEVICE_PATH_PROTOCOL *>(self.HandleInterface(h, kDevicePathGuid));
      size_t size = DevicePathBytes(dp);
      if (size < 4) continue;
      size_t prefix = size - 4;
      // prefix <= want - 4 keeps the match inside the request's nodes, before its end node. A
      // handle path of 24 bytes plus end, against a 40-byte request with the same first 24 bytes,
      // gives best = 24.
      if (prefix <= want - 4 && prefix >= best && std::memcmp(dp, bytes, prefix) == 0) {
        best = prefix;
        best_handle = h;
      }
    }
    if (best_handle == nullptr) return EFI_NOT_FOUND;
    *device = best_handle;
    *path = reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(const_cast<uint8_t *>(bytes + best));
    return EFI_SUCCESS;
  }

  static EFI_STATUS EFIAPI InstallMultipleProtocolInterfaces(EFI_HANDLE *handle, ...) {
    DxeBoot &self = DxeBoot::Self();
    if (handle == nullptr) return EFI_INVALID_PARAMETER;
    __builtin_ms_va_list args;
    __builtin_ms_va_start(args, handle);
    auto pairs = PairsFrom(args);
    __builtin_ms_va_end(args);
    // The injected status returns after the arguments are read but before anything is checked or
    // installed.
    if (self.faults.install_protocol) return *self.faults.install_protocol;
    // A device path may sit on one handle only.
    for (const auto &[guid, interface] : pairs) {
      if (!GuidEqual(guid, &kDevicePathGuid)) continue;
      size_t size = DevicePathBytes(static_cast<EFI_DEVICE_PATH_PROTOCOL *>(interface));
      for (EFI_HANDLE h : self.HandlesWith(kDevicePathGuid)) {
        const void *other = self.HandleInterface(h, kDevicePathGuid);
        if (size && DevicePathBytes(static_cast<const EFI_DEVICE_PATH_PROTOCOL *>(other)) == size &&
            std::memcmp(other, interface, size) == 0) {
          return EFI_ALREADY_STARTED;
        }
      }
    }
    EFI_HANDLE original = *handle;
    for (size_t i = 0; i < pairs.size(); i++) {
      // A GUID given twice in one call fails on its second install as a duplicate, which triggers
      // the rollback.
      EFI_STATUS status = self.Install(handle, pairs[i].first, pairs[i].second);
      self.machine_.trace.Add("protocol", "install " + GuidText(pairs[i].first) + (EFI_ERROR(status) ? " failed" : ""));
      if (EFI_ERROR(status)) {
        // Rollback removes the pairs already installed. A handle made by this call loses all its
        // protocols and so ends dead, and *handle gets its caller's value back.
        for (size_t k = 0; k < i; k++) self.Uninstall(*handle, pairs[k].first, pairs[k].second);
        *handle = original;
        return status;
      }
    }
    return EFI_SUCCESS;
  }

  static EFI_STATUS EFIAPI UninstallMultipleProtocolInterfaces(EFI_HANDLE handle, ...) {
    DxeBoot &self = DxeBoot::Self();
    __builtin_ms_va_list args;
    __builtin_ms_va_start(args, handle);
    auto pairs = PairsFrom(args);
    __builtin_ms_va_end(args);
    for (size_t i = 0; i < pairs.size(); i++) {
      // On the first failed removal the earlier pairs are installed again, and the call reports
      // EFI_INVALID_PARAMETER whatever the removal returned.
      if (EFI_ERROR(self.Uninstall(handle, pairs[i].first, pairs[i].second))) {
        for (size_t k = 0; k < i; k++) self.Install(&handle, pairs[k].first, pairs[k].second);
        return EFI_INVALID_PARAMETER;
      }
    }
    return EFI_SUCCESS;
  }
};

void DxeBoot::InstallHandleServices() {
  auto &bs = boot_services_;
  bs.InstallProtocolInterface = HandleServices::InstallProtocolInterface;
  bs.ReinstallProtocolInterface = HandleServices::ReinstallProtocolInterface;
  bs.UninstallProtocolInterface = HandleServices::UninstallProtocolInterface;
  bs.HandleProtocol = HandleServices::HandleProtocol;
  bs.OpenProtocol = HandleServices::OpenProtocol;
  bs.CloseProtocol = HandleServices::CloseProtocol;
  bs.OpenProtocolInformation = HandleServices::OpenProtocolInformation;
  bs.ProtocolsPerHandle = HandleServices::ProtocolsPerHandle;
  bs.RegisterProtocolNotify = HandleServices::RegisterProtocolNotify;
  bs.LocateHandle = HandleServices::LocateHandle;
  bs.LocateHandleBuffer = HandleServices::LocateHandleBuffer;
  bs.LocateProtocol = HandleServices::LocateProtocol;
  bs.LocateDevicePath = HandleServices::LocateDevicePath;
  bs.InstallMultipleProtocolInterfaces = HandleServices::InstallMultipleProtocolInterfaces;
  bs.UninstallMultipleProtocolInterfaces = HandleServices::UninstallMultipleProtocolInterfaces;
}

}  // namespace sim
