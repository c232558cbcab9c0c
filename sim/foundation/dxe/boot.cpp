// The DXE foundation's life cycle: the system table and its service tables, the configuration
// table, and the services that belong to no other room (TPL, CRC, memory copy, time, reset).
#include <algorithm>
#include <cstring>

#include "sim/foundation/dxe/dxe_internal.h"

namespace sim {

namespace {
// The foundation that the static service functions reach through Current and Self. Each
// constructor installs itself here, and its destructor puts back the one it replaced.
DxeBoot *mCurrent = nullptr;
}  // namespace

// Bitwise CRC-32 of the kind EFI table headers carry: reflected polynomial 0xEDB88320, start value
// all ones, result inverted. An empty input gives 0.
uint32_t Crc32(const uint8_t *data, size_t size) {
  uint32_t crc = 0xFFFFFFFFu;
  for (size_t i = 0; i < size; i++) {
    crc ^= data[i];
    // 0u - (crc & 1u) is all ones when the low bit is set and zero otherwise, so the polynomial is
    // XORed in only for a set bit, without a branch.
    for (int k = 0; k < 8; k++) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  return ~crc;
}

// Null when no foundation exists. Self dereferences the same pointer without a check, so services
// may run only while a foundation is alive.
DxeBoot *DxeBoot::Current() { return mCurrent; }

DxeBoot &DxeBoot::Self() { return *mCurrent; }

DxeBoot::DxeBoot(Machine &machine, DxeOptions options, DxeFaults f)
    : faults(std::move(f)), machine_(machine), options_(options), bus_scope_(machine.bus), previous_(mCurrent) {
  // Made current before any table is filled, so a service reached during construction already
  // resolves to this instance.
  mCurrent = this;

  auto &bs = boot_services_;
  bs.Hdr.Signature = EFI_BOOT_SERVICES_SIGNATURE;
  bs.Hdr.Revision = EFI_2_70_SYSTEM_TABLE_REVISION;
  bs.Hdr.HeaderSize = sizeof(EFI_BOOT_SERVICES);
  auto &rt = runtime_services_;
  rt.Hdr.Signature = EFI_RUNTIME_SERVICES_SIGNATURE;
  rt.Hdr.Revision = EFI_2_70_SYSTEM_TABLE_REVISION;
  rt.Hdr.HeaderSize = sizeof(EFI_RUNTIME_SERVICES);
  // Every Install call has to run before the header CRCs below. Each CRC covers the whole table,
  // function pointers included, so a slot assigned afterwards would not match the stored CRC.
  InstallMiscServices();
  InstallPoolServices();
  InstallHandleServices();
  InstallEventServices();
  InstallImageServices();
  InstallVariableServices();
  // Taken over the full structure, header included, once every slot is set.
  bs.Hdr.CRC32 = Crc32(reinterpret_cast<const uint8_t *>(&bs), sizeof bs);
  rt.Hdr.CRC32 = Crc32(reinterpret_cast<const uint8_t *>(&rt), sizeof rt);

  auto &st = system_table_;
  st.Hdr.Signature = EFI_SYSTEM_TABLE_SIGNATURE;
  st.Hdr.Revision = EFI_2_70_SYSTEM_TABLE_REVISION;
  st.Hdr.HeaderSize = sizeof(EFI_SYSTEM_TABLE);
  // Points into a member, so it stays valid for as long as this foundation does.
  st.FirmwareVendor = vendor_.data();
  st.FirmwareRevision = 0x00010000;
  st.RuntimeServices = &runtime_services_;
  st.BootServices = &boot_services_;
  // InstallConfigurationTable rewrites these two fields each time it changes configuration_.
  st.NumberOfTableEntries = 0;
  st.ConfigurationTable = nullptr;

  // Handles in the order a report lists them: the firmware volume, the consoles, the HII database.
  CreateFirmwareVolume();
  InstallConsole();
  InstallHiiDatabase();

  // Summed last, so the handle and protocol fields set by the console and HII steps are covered.
  st.Hdr.CRC32 = Crc32(reinterpret_cast<const uint8_t *>(&st), sizeof st);
}

// Pool is released before the images, and the previous foundation becomes current again only after
// both are gone.
DxeBoot::~DxeBoot() {
  ReleasePool();
  images_.clear();
  mCurrent = previous_;
}

// Services of no other room.
struct MiscServices {
  // No priority levels are tracked. Raising reports TPL_APPLICATION as the old level, and
  // restoring does nothing.
  static EFI_TPL EFIAPI RaiseTpl(EFI_TPL) { return TPL_APPLICATION; }
  static VOID EFIAPI RestoreTpl(EFI_TPL) {}

  // A null table removes the GUID's entry, giving NOT_FOUND if there is none. A known GUID has its
  // pointer replaced, and a new GUID is appended. Installing A and B and then removing A leaves
  // one entry, B.
  static EFI_STATUS EFIAPI InstallConfigurationTable(const EFI_GUID *guid, VOID *table) {
    DxeBoot &self = DxeBoot::Self();
    if (guid == nullptr) return EFI_INVALID_PARAMETER;
    auto &cfg = self.configuration_;
    auto it = std::find_if(cfg.begin(), cfg.end(),
                           [&](const EFI_CONFIGURATION_TABLE &e) { return GuidEqual(&e.VendorGuid, guid); });
    if (table == nullptr) {
      if (it == cfg.end()) return EFI_NOT_FOUND;
      cfg.erase(it);
    } else if (it != cfg.end()) {
      it->VendorTable = table;
    } else {
      cfg.push_back({*guid, table});
    }
    // ConfigurationTable points into the vector, whose storage can move on push_back or erase, so
    // both fields are rewritten after each change. An empty list gives null.
    self.system_table_.NumberOfTableEntries = cfg.size();
    self.system_table_.ConfigurationTable = cfg.empty() ? nullptr : cfg.data();
    return EFI_SUCCESS;
  }

  static EFI_STATUS EFIAPI CalculateCrc32(VOID *data, UINTN size, UINT32 *crc) {
    // A zero size is refused rather than yielding the CRC of nothing.
    if (data == nullptr || size == 0 || crc == nullptr) return EFI_INVALID_PARAMETER;
    *crc = Crc32(static_cast<const uint8_t *>(data), size);
    return EFI_SUCCESS;
  }

  static VOID EFIAPI CopyMem(VOID *destination, VOID *source, UINTN length) {
    // memmove copies overlapping regions correctly, and a zero length makes no call at all.
    if (length) std::memmove(destination, source, length);
  }

  static VOID EFIAPI SetMem(VOID *buffer, UINTN size, UINT8 value) {
    if (size) std::memset(buffer, value, size);
  }

  // Post-increment, so the first caller gets the counter's starting value and each later call one
  // more.
  static EFI_STATUS EFIAPI GetNextMonotonicCount(UINT64 *count) {
    if (count == nullptr) return EFI_INVALID_PARAMETER;
    *count = DxeBoot::Self().monotonic_count_++;
    return EFI_SUCCESS;
  }

  static EFI_STATUS EFIAPI Stall(UINTN microseconds) {
    // No time passes; the requested delay is only written to the trace.
    DxeBoot::Self().machine_.trace.Add("stall", std::to_string(microseconds) + " us");
    return EFI_SUCCESS;
  }

  // Watchdog settings are accepted and dropped. Controller connection finds nothing, and
  // ExitBootServices is always refused.
  static EFI_STATUS EFIAPI SetWatchdogTimer(UINTN, UINT64, UINTN, CHAR16 *) { return EFI_SUCCESS; }
  static EFI_STATUS EFIAPI ConnectController(EFI_HANDLE, EFI_HANDLE *, EFI_DEVICE_PATH_PROTOCOL *, BOOLEAN) {
    return EFI_NOT_FOUND;
  }
  static EFI_STATUS EFIAPI DisconnectController(EFI_HANDLE, EFI_HANDLE, EFI_HANDLE) { return EFI_NOT_FOUND; }
  static EFI_STATUS EFIAPI ExitBootServices(EFI_HANDLE, UINTN) { return EFI_UNSUPPORTED; }

  // One function stands in for every runtime service that is not simulated. It is cast to each
  // slot's pointer type, so all of those calls return EFI_UNSUPPORTED.
  static EFI_STATUS EFIAPI RuntimeUnsupported() { return EFI_UNSUPPORTED; }

  // Returns the same fixed time on every call; TimeZone 0x07FF is the UEFI value for an
  // unspecified zone. Capabilities, when requested, report resolution 1, accuracy 50000000 and
  // SetsToZero FALSE.
  static EFI_STATUS EFIAPI GetTime(EFI_TIME *time, EFI_TIME_CAPABILITIES *capabilities) {
    if (time == nullptr) return EFI_INVALID_PARAMETER;
    *time = EFI_TIME{2026, 1, 1, 0, 0, 0, 0, 0, 0x07FF, 0, 0};
    if (capabilities) *capabilities = {1, 50000000, FALSE};
    return EFI_SUCCESS;
  }

  // The reset type is traced. Then a MachineReset carrying 0x0E for a cold reset, or 0x06 for any
  // other type, is handed to RaiseFromService.
  static VOID EFIAPI ResetSystem(EFI_RESET_TYPE type, EFI_STATUS, UINTN, VOID *) {
    DxeBoot::Self().machine_.trace.Add("reset", "ResetSystem type " + std::to_string(type));
    // Same path as a reset through port 0xCF9: the boot unwinds and the machine resets.
    DxeBoot::Self().RaiseFromService(
        std::make_exception_ptr(MachineReset{static_cast<uint8_t>(type == EfiResetCold ? 0x0E : 0x06)}));
  }
};

// Fills the slots that belong to these services; the other Install calls in the constructor fill
// the rest of both tables.
void DxeBoot::InstallMiscServices() {
  auto &bs = boot_services_;
  bs.RaiseTPL = MiscServices::RaiseTpl;
  bs.RestoreTPL = MiscServices::RestoreTpl;
  bs.InstallConfigurationTable = MiscServices::InstallConfigurationTable;
  bs.CalculateCrc32 = MiscServices::CalculateCrc32;
  bs.CopyMem = MiscServices::CopyMem;
  bs.SetMem = MiscServices::SetMem;
  bs.GetNextMonotonicCount = MiscServices::GetNextMonotonicCount;
  bs.Stall = MiscServices::Stall;
  bs.SetWatchdogTimer = MiscServices::SetWatchdogTimer;
  bs.ConnectController = MiscServices::ConnectController;
  bs.DisconnectController = MiscServices::DisconnectController;
  bs.ExitBootServices = MiscServices::ExitBootServices;

  auto &rt = runtime_services_;
  rt.GetTime = MiscServices::GetTime;
  rt.SetTime = reinterpret_cast<EFI_SET_TIME>(MiscServices::RuntimeUnsupported);
  rt.GetWakeupTime = reinterpret_cast<EFI_GET_WAKEUP_TIME>(MiscServices::RuntimeUnsupported);
  rt.SetWakeupTime = reinterpret_cast<EFI_SET_WAKEUP_TIME>(MiscServices::RuntimeUnsupported);
  rt.SetVirtualAddressMap = reinterpret_cast<EFI_SET_VIRTUAL_ADDRESS_MAP>(MiscServices::RuntimeUnsupported);
  rt.ConvertPointer = reinterpret_cast<EFI_CONVERT_POINTER>(MiscServices::RuntimeUnsupported);
  rt.GetNextHighMonotonicCount = reinterpret_cast<EFI_GET_NEXT_HIGH_MONO_COUNT>(MiscServices::RuntimeUnsupported);
  rt.ResetSystem = MiscServices::ResetSystem;
  rt.UpdateCapsule = reinterpret_cast<EFI_UPDATE_CAPSULE>(MiscServices::RuntimeUnsupported);
  rt.QueryCapsuleCapabilities = reinterpret_cast<EFI_QUERY_CAPSULE_CAPABILITIES>(MiscServices::RuntimeUnsupported);
}

}  // namespace sim
