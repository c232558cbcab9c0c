// The simulated Framework SMM foundation: SMM base protocol, SMM system table, SMRAM pool, the SMM
// core's protocol database and software-SMI dispatch.
#include "sim/foundation/smm/smm_foundation.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace sim {

namespace {

// The innermost live SmmBoot. Each constructor saves the previous one in previous_ and each
// destructor restores it, so boots nest like a stack. Callbacks that get no protocol pointer reach
// this boot through Self().
SmmBoot *mCurrent = nullptr;

const EFI_GUID kSmmBaseGuid = EFI_SMM_BASE_PROTOCOL_GUID;
const EFI_GUID kSwDispatchGuid = EFI_SMM_SW_DISPATCH_PROTOCOL_GUID;
const EFI_GUID kSmmRuntimeGuid = EFI_SMM_RUNTIME_SERVICES_TABLE_GUID;
const EFI_GUID kTriggerGuid = SMI_TRIGGER_RECORD_GUID;
const EFI_GUID kSmmCpuIoGuid = EFI_SMM_CPU_IO_GUID;
const EFI_GUID kSmmAccessGuid = EFI_SMM_ACCESS_PROTOCOL_GUID;

constexpr size_t kSaveStateOffset = 0x1000;  // save states sit at this offset in SMRAM
// The largest software SMI value SwRegister accepts; it is also advertised as MaximumSwiValue.
constexpr uint32_t kMaximumSwiValue = 0xFF;

// Width value w means 1 << w bytes, so widths 0, 1 and 2 mean 1, 2 and 4 bytes.
unsigned WidthBytes(EFI_SMM_IO_WIDTH width) { return 1u << static_cast<unsigned>(width); }

}  // namespace

// Current() gives null when no boot exists; Self() dereferences without a check, so it needs a
// live boot.
SmmBoot *SmmBoot::Current() { return mCurrent; }
SmmBoot &SmmBoot::Self() { return *mCurrent; }
// Recovers the boot from a protocol pointer handed out as &base_.proto, through the owner field of
// its BaseInstance.
SmmBoot &SmmBoot::From(EFI_SMM_BASE_PROTOCOL *proto) { return *reinterpret_cast<BaseInstance *>(proto)->owner; }

// Reuses an existing memory block at smram_base if it is large enough, zeroing all of it so each
// boot starts with cleared SMRAM; otherwise adds a new block of zeroes.
static std::vector<uint8_t> &SmramBlock(Machine &machine, const SmmOptions &options) {
  if (auto *existing = machine.FindMemory(options.smram_base)) {
    if (existing->size() >= options.smram_size) {
      std::fill(existing->begin(), existing->end(), 0);
      return *existing;
    }
  }
  return machine.AddMemory(options.smram_base, options.smram_size, 0);
}

SmmBoot::SmmBoot(DxeBoot &dxe, SmmOptions options, SmmFaults f)
    : faults(std::move(f)),
      dxe_(dxe),
      options_(options),
      previous_(mCurrent),
      smram_(SmramBlock(dxe.machine(), options)) {
  // This boot becomes current before the checks below run.
  mCurrent = this;
  // Each described region must hold at least one byte, so the count must lie between 1 and
  // smram_size.
  if (options_.peers.access.regions == 0 || options_.peers.access.regions > options_.smram_size) {
    throw std::invalid_argument("SMRAM cannot be described in that many regions");
  }
  // The save states, one per CPU starting at offset 0x1000, must fit inside SMRAM; zero CPUs is
  // refused.
  if (options_.cpus == 0 || kSaveStateOffset + options_.cpus * sizeof(EFI_SMM_CPU_SAVE_STATE) > options_.smram_size) {
    throw std::invalid_argument("SMRAM too small for the save states");
  }
  save_states_ = reinterpret_cast<EFI_SMM_CPU_SAVE_STATE *>(smram_.data() + kSaveStateOffset);
  for (unsigned cpu = 0; cpu < options_.cpus; cpu++) {
    auto &s = save_states_[cpu].Ia32SaveState;
    // SMBASE values are spaced 0x400 apart, starting at smram_base + 0x8000. For example, with
    // base 0xA0000, CPU 2 gets 0xA8800.
    s.SMBASE = static_cast<UINT32>(options_.smram_base + 0x8000 + cpu * 0x400);
    s.SMMRevId = 0x00030101;
    s.EFLAGS = 0x00000002;
  }
  // The pool begins at the first 4 KiB boundary at or after the end of the save states. A table
  // ending at 0x1A00 gives 0x2000; one ending at exactly 0x2000 stays there.
  smram_next_ = (kSaveStateOffset + options_.cpus * sizeof(EFI_SMM_CPU_SAVE_STATE) + 0xFFF) & ~size_t{0xFFF};

  core_services_.InstallProtocol = CoreInstallProtocolImpl;
  core_services_.LocateProtocol = CoreLocateProtocolImpl;

  smst_.Hdr.Signature = EFI_SMM_SYSTEM_TABLE_SIGNATURE;
  smst_.Hdr.Revision = 0x00000009;
  smst_.Hdr.HeaderSize = sizeof(EFI_SMM_SYSTEM_TABLE);
  // This SMM core keeps its protocol services where the Framework table has the vendor string.
  smst_.SmmFirmwareVendor = reinterpret_cast<CHAR16 *>(&core_services_);
  smst_.SmmFirmwareRevision = 0x00010000;
  smst_.SmmInstallConfigurationTable = SmstInstallConfigurationTableImpl;
  smst_.EfiSmmCpuIoGuid = kSmmCpuIoGuid;
  smst_.SmmIo.Mem.Read = SmmIoMemRead;
  smst_.SmmIo.Mem.Write = SmmIoMemWrite;
  smst_.SmmIo.Io.Read = SmmIoIoRead;
  smst_.SmmIo.Io.Write = SmmIoIoWrite;
  smst_.SmmAllocatePool = SmstAllocatePoolImpl;
  smst_.SmmFreePool = SmstFreePoolImpl;
  smst_.SmmAllocatePages = SmstAllocatePagesImpl;
  smst_.SmmFreePages = SmstFreePagesImpl;
  smst_.SmmStartupThisAp = SmstStartupThisApImpl;
  smst_.CurrentlyExecutingCpu = 0;
  smst_.NumberOfCpus = options_.cpus;
  smst_.CpuSaveState = save_states_;
  smst_.CpuOptionalFloatingPointState = nullptr;

  // Inside SMM the runtime services are reached through a table of the SMM core's own.
  runtime_ = *dxe_.RuntimeServices();
  if (options_.runtime_table) InstallConfigurationTable(kSmmRuntimeGuid, &runtime_);
  if (options_.trigger_record) InstallConfigurationTable(kTriggerGuid, &trigger_);
  // Needed when neither option installed a table: it sets a zero count and a null pointer.
  UpdateTable();

  base_.proto.Register = RegisterImpl;
  base_.proto.UnRegister = UnRegisterImpl;
  base_.proto.Communicate = CommunicateImpl;
  base_.proto.RegisterCallback = RegisterCallbackImpl;
  base_.proto.InSmm = InSmmImpl;
  base_.proto.SmmAllocatePool = BaseAllocatePoolImpl;
  base_.proto.SmmFreePool = BaseFreePoolImpl;
  base_.proto.GetSmstLocation = GetSmstLocationImpl;
  base_.owner = this;
  // The base protocol is published in the DXE database unless the no_smm_base fault is set;
  // base_.owner is set first so From() works for its callers.
  if (!faults.no_smm_base) dxe_.NewHandle(kSmmBaseGuid, &base_.proto);

  // SMRAM is closed and locked once the SMM core is up, as the platform leaves it for DXE.
  access_.proto.Open = AccessOpenImpl;
  access_.proto.Close = AccessCloseImpl;
  access_.proto.Lock = AccessLockImpl;
  access_.proto.GetCapabilities = AccessGetCapabilitiesImpl;
  access_.proto.LockState = TRUE;
  access_.proto.OpenState = FALSE;
  access_.owner = this;
  // The access protocol is published only when the peer reading says it is present; its state
  // starts closed and locked.
  if (options_.peers.access.present) dxe_.NewHandle(kSmmAccessGuid, &access_.proto);

  sw_.proto.Register = SwRegisterImpl;
  sw_.proto.UnRegister = SwUnRegisterImpl;
  sw_.proto.MaximumSwiValue = kMaximumSwiValue;
  sw_.owner = this;
  if (!faults.no_sw_dispatch) {
    // Framework SMM drivers find the dispatch protocols in the boot-services database while they
    // start; the SMM core's own database has it too.
    dxe_.NewHandle(kSwDispatchGuid, &sw_.proto);
    InstallSmmProtocol(kSwDispatchGuid, &sw_.proto);
  }
}

// Makes the previously current boot current again.
SmmBoot::~SmmBoot() { mCurrent = previous_; }

// A half-open overlap test. With base 0xA0000 and size 0x20000, address 0x9FFF0 with length 0x10
// ends exactly at the base and gives false; with length 0x11 it gives true. A zero length never
// overlaps.
bool SmmBoot::OverlapsSmram(uint64_t address, uint64_t length) const {
  if (length == 0) return false;
  const uint64_t end = address + length;  // callers pass 32-bit addresses; no wrap
  return address < options_.smram_base + options_.smram_size && end > options_.smram_base;
}

// Raises smm_depth_ so InSmm is true while code runs; the depth is restored on return and on a
// thrown exception, and nested calls add up.
void SmmBoot::RunInSmm(const std::function<void()> &code) {
  smm_depth_++;
  try {
    code();
  } catch (...) {
    smm_depth_--;
    throw;
  }
  smm_depth_--;
}

// ---- Configuration table and protocol database -------------------------------------------------

void SmmBoot::UpdateTable() {
  // Has to run after every change, because push_back or erase may move the vector's storage that
  // the SMST points at.
  smst_.NumberOfTableEntries = configuration_.size();
  smst_.SmmConfigurationTable = configuration_.empty() ? nullptr : configuration_.data();
}

// A null table removes the GUID's entry (EFI_NOT_FOUND if there is none), a known GUID gets its
// pointer replaced, and a new GUID is appended.
EFI_STATUS SmmBoot::InstallConfigurationTable(const EFI_GUID &guid, void *table) {
  auto it = std::find_if(configuration_.begin(), configuration_.end(),
                         [&](const EFI_CONFIGURATION_TABLE &e) { return GuidEqual(&e.VendorGuid, &guid); });
  if (table == nullptr) {
    if (it == configuration_.end()) return EFI_NOT_FOUND;
    configuration_.erase(it);
  } else if (it != configuration_.end()) {
    it->VendorTable = table;
  } else {
    configuration_.push_back({guid, table});
  }
  UpdateTable();
  return EFI_SUCCESS;
}

void *SmmBoot::FindConfigurationTable(const EFI_GUID &guid) const {
  for (const auto &e : configuration_) {
    if (GuidEqual(&e.VendorGuid, &guid)) return e.VendorTable;
  }
  return nullptr;
}

EFI_STATUS SmmBoot::InstallSmmProtocol(const EFI_GUID &guid, void *interface) {
  for (const auto &p : smm_protocols_) {
    // A second install of a GUID is refused, and the first interface stays in place.
    if (GuidEqual(&p.first, &guid)) return EFI_INVALID_PARAMETER;
  }
  smm_protocols_.emplace_back(guid, interface);
  dxe_.machine().trace.Add("smm", "protocol installed in SMM " + GuidText(&guid));
  return EFI_SUCCESS;
}

void *SmmBoot::FindSmmProtocol(const EFI_GUID &guid) const {
  for (const auto &p : smm_protocols_) {
    if (GuidEqual(&p.first, &guid)) return p.second;
  }
  return nullptr;
}

EFI_STATUS EFIAPI SmmBoot::CoreInstallProtocolImpl(const EFI_GUID *guid, VOID *interface, VOID *) {
  if (guid == nullptr) return EFI_INVALID_PARAMETER;
  return Self().InstallSmmProtocol(*guid, interface);
}

EFI_STATUS EFIAPI SmmBoot::CoreLocateProtocolImpl(const EFI_GUID *guid, VOID **interface, VOID *) {
  if (guid == nullptr || interface == nullptr) return EFI_INVALID_PARAMETER;
  SmmBoot &self = Self();
  for (const auto &p : self.smm_protocols_) {
    if (GuidEqual(&p.first, guid)) {
      *interface = p.second;
      // A hit returns the found_status reading, which need not be EFI_SUCCESS.
      return self.options_.peers.lookup.found_status;
    }
  }
  // On a miss, *interface is cleared only when miss_writes_null is set; otherwise it keeps the
  // caller's value.
  if (self.options_.peers.lookup.miss_writes_null) *interface = nullptr;
  self.dxe_.machine().trace.Add("smm", "SMM protocol " + GuidText(guid) + " not found");
  return EFI_NOT_FOUND;
}

EFI_STATUS EFIAPI SmmBoot::SmstInstallConfigurationTableImpl(EFI_SMM_SYSTEM_TABLE *table, const EFI_GUID *guid,
                                                             VOID *vendor_table, UINTN) {
  SmmBoot &self = Self();
  // Only this boot's own SMST is accepted; the size argument is ignored.
  if (table != &self.smst_ || guid == nullptr) return EFI_INVALID_PARAMETER;
  return self.InstallConfigurationTable(*guid, vendor_table);
}

// ---- SMRAM pool ---------------------------------------------------------------------------------

EFI_STATUS SmmBoot::AllocateSmram(size_t size, VOID **buffer) {
  if (buffer == nullptr) return EFI_INVALID_PARAMETER;
  // A bump allocator: a size of zero counts as 1, and every size rounds up to 16, so 0 becomes 16
  // and 17 becomes 32. The record keeps the size asked for, not the rounded one.
  size_t rounded = (std::max<size_t>(size, 1) + 15) & ~size_t{15};
  if (rounded > smram_.size() - smram_next_) return EFI_OUT_OF_RESOURCES;
  void *p = smram_.data() + smram_next_;
  smram_next_ += rounded;
  // New pool memory is filled with DxeBoot::kPoolFill instead of being zeroed.
  std::memset(p, DxeBoot::kPoolFill, rounded);
  smm_pool_.emplace_back(p, size);
  *buffer = p;
  return EFI_SUCCESS;
}

// Freed memory is never handed out again. A pointer not found in the live list is refused and
// recorded in pool_errors_; smm_freed_ tells a second free apart from one that was never
// allocated.
EFI_STATUS SmmBoot::FreeSmram(VOID *buffer) {
  auto it = std::find_if(smm_pool_.begin(), smm_pool_.end(), [&](const auto &b) { return b.first == buffer; });
  if (it == smm_pool_.end()) {
    bool twice = std::find(smm_freed_.begin(), smm_freed_.end(), buffer) != smm_freed_.end();
    pool_errors_.push_back(std::string("SMM pool free of ") + Hex(reinterpret_cast<uintptr_t>(buffer)) +
                           (twice ? ", freed a second time" : ", which was never allocated"));
    return EFI_INVALID_PARAMETER;
  }
  smm_pool_.erase(it);
  smm_freed_.push_back(buffer);  // SMRAM pool is not reused, so a second free stays recognisable
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI SmmBoot::BaseAllocatePoolImpl(EFI_SMM_BASE_PROTOCOL *proto, EFI_MEMORY_TYPE, UINTN size,
                                                VOID **buffer) {
  return From(proto).AllocateSmram(size, buffer);
}
EFI_STATUS EFIAPI SmmBoot::BaseFreePoolImpl(EFI_SMM_BASE_PROTOCOL *proto, VOID *buffer) {
  return From(proto).FreeSmram(buffer);
}
EFI_STATUS EFIAPI SmmBoot::SmstAllocatePoolImpl(EFI_MEMORY_TYPE, UINTN size, VOID **buffer) {
  return Self().AllocateSmram(size, buffer);
}
EFI_STATUS EFIAPI SmmBoot::SmstFreePoolImpl(VOID *buffer) { return Self().FreeSmram(buffer); }
EFI_STATUS EFIAPI SmmBoot::SmstAllocatePagesImpl(EFI_ALLOCATE_TYPE, EFI_MEMORY_TYPE, UINTN, EFI_PHYSICAL_ADDRESS *) {
  // Page allocation and freeing always return EFI_UNSUPPORTED.
  return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI SmmBoot::SmstFreePagesImpl(EFI_PHYSICAL_ADDRESS, UINTN) { return EFI_UNSUPPORTED; }

// Runs the procedure at once on the calling thread. CurrentlyExecutingCpu is set to cpu for the
// call and put back when it returns.
EFI_STATUS EFIAPI SmmBoot::SmstStartupThisApImpl(EFI_AP_PROCEDURE procedure, UINTN cpu, VOID *arguments) {
  SmmBoot &self = Self();
  if (procedure == nullptr || cpu >= self.options_.cpus) return EFI_INVALID_PARAMETER;
  UINTN was = self.smst_.CurrentlyExecutingCpu;
  self.smst_.CurrentlyExecutingCpu = cpu;
  procedure(arguments);
  self.smst_.CurrentlyExecutingCpu = was;
  return EFI_SUCCESS;
}

// ---- SMM CPU I/O through the machine's bus ---------------------------------------------------------

EFI_STATUS EFIAPI SmmBoot::SmmIoMemRead(EFI_SMM_CPU_IO_INTERFACE *, EFI_SMM_IO_WIDTH width, UINT64 address,
                                        UINTN count, VOID *buffer) {
  // Only widths up to 32 bits are accepted. Element i uses address + i·n, and the first n bytes of
  // the 32-bit bus value are stored.
  if (buffer == nullptr || width > SMM_IO_UINT32) return EFI_INVALID_PARAMETER;
  const unsigned n = WidthBytes(width);
  for (UINTN i = 0; i < count; i++) {
    uint32_t v = Self().dxe_.machine().bus.MmioRead(address + i * n, n);
    std::memcpy(static_cast<uint8_t *>(buffer) + i * n, &v, n);
  }
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI SmmBoot::SmmIoMemWrite(EFI_SMM_CPU_IO_INTERFACE *, EFI_SMM_IO_WIDTH width, UINT64 address,
                                         UINTN count, VOID *buffer) {
  if (buffer == nullptr || width > SMM_IO_UINT32) return EFI_INVALID_PARAMETER;
  const unsigned n = WidthBytes(width);
  for (UINTN i = 0; i < count; i++) {
    uint32_t v = 0;
    std::memcpy(&v, static_cast<uint8_t *>(buffer) + i * n, n);
    Self().dxe_.machine().bus.MmioWrite(address + i * n, n, v);
  }
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI SmmBoot::SmmIoIoRead(EFI_SMM_CPU_IO_INTERFACE *, EFI_SMM_IO_WIDTH width, UINT64 port, UINTN count,
                                       VOID *buffer) {
  // Every element reads the same port; the port does not advance. Ports above 0xFFFF are refused.
  if (buffer == nullptr || width > SMM_IO_UINT32 || port > 0xFFFF) return EFI_INVALID_PARAMETER;
  const unsigned n = WidthBytes(width);
  for (UINTN i = 0; i < count; i++) {
    uint32_t v = Self().dxe_.machine().bus.IoRead(static_cast<uint16_t>(port), n);
    std::memcpy(static_cast<uint8_t *>(buffer) + i * n, &v, n);
  }
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI SmmBoot::SmmIoIoWrite(EFI_SMM_CPU_IO_INTERFACE *, EFI_SMM_IO_WIDTH width, UINT64 port, UINTN count,
                                        VOID *buffer) {
  if (buffer == nullptr || width > SMM_IO_UINT32 || port > 0xFFFF) return EFI_INVALID_PARAMETER;
  const unsigned n = WidthBytes(width);
  for (UINTN i = 0; i < count; i++) {
    uint32_t v = 0;
    std::memcpy(&v, static_cast<uint8_t *>(buffer) + i * n, n);
    Self().dxe_.machine().bus.IoWrite(static_cast<uint16_t>(port), n, v);
  }
  return EFI_SUCCESS;
}

// ---- SMM base protocol --------------------------------------------------------------------------

EFI_STATUS EFIAPI SmmBoot::RegisterImpl(EFI_SMM_BASE_PROTOCOL *proto, EFI_DEVICE_PATH_PROTOCOL *file_path,
                                        VOID *source, UINTN size, EFI_HANDLE *image_handle, BOOLEAN legacy) {
  SmmBoot &self = From(proto);
  Trace &trace = self.dxe_.machine().trace;
  const std::string path = DevicePathText(file_path);
  // Checks run in order: a null image_handle, then legacy (EFI_UNSUPPORTED), then the injected
  // fault, then the image source. A given buffer takes precedence over looking the file up by
  // device path.
  if (image_handle == nullptr) return EFI_INVALID_PARAMETER;
  if (legacy) return EFI_UNSUPPORTED;
  if (self.faults.register_image) {
    trace.Add("smm", "register " + path + " -> injected " + Hex(*self.faults.register_image));
    return *self.faults.register_image;
  }
  std::vector<uint8_t> file;
  if (source != nullptr) {
    file.assign(static_cast<uint8_t *>(source), static_cast<uint8_t *>(source) + size);
  } else if (const auto *f = self.dxe_.FindFile(file_path)) {
    file = *f;
  } else {
    trace.Add("smm", "register " + path + " -> no such file");
    return EFI_NOT_FOUND;
  }
  // A second, separate copy of the driver: its globals are its own.
  EFI_HANDLE handle = nullptr;
  // Loads a separate image from the bytes, then marks it as runtime code and data.
  EFI_STATUS status = self.dxe_.LoadImageFromFile(file, nullptr, file_path, &handle);
  if (EFI_ERROR(status)) return status;
  DxeBoot::Image *image = self.dxe_.FindImage(handle);
  image->loaded.ImageCodeType = EfiRuntimeServicesCode;
  image->loaded.ImageDataType = EfiRuntimeServicesData;
  *image_handle = handle;
  trace.Add("smm", "register " + path + ": running the SMRAM copy of " + image->name);
  // The entry point runs with smm_depth_ raised, so inside it InSmm reports TRUE and
  // GetSmstLocation gives the SMST; the depth is restored if it throws.
  self.smm_depth_++;
  try {
    status = self.dxe_.CallEntry(*image);
  } catch (...) {
    self.smm_depth_--;
    throw;
  }
  self.smm_depth_--;
  self.images_.push_back({image->name, path, handle, status});
  trace.Add("smm", "SMRAM copy of " + image->name + " returned " + Hex(status));
  // By default the entry point's status is the registration's; another SMM core reports only
  // that the image was loaded and started.
  return self.options_.peers.base.register_returns_entry ? status : EFI_SUCCESS;
}

EFI_STATUS EFIAPI SmmBoot::UnRegisterImpl(EFI_SMM_BASE_PROTOCOL *, EFI_HANDLE) { return EFI_UNSUPPORTED; }
EFI_STATUS EFIAPI SmmBoot::CommunicateImpl(EFI_SMM_BASE_PROTOCOL *, EFI_HANDLE, VOID *, UINTN *) {
  return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI SmmBoot::RegisterCallbackImpl(EFI_SMM_BASE_PROTOCOL *, EFI_HANDLE, EFI_SMM_CALLBACK_ENTRY_POINT,
                                                BOOLEAN, BOOLEAN) {
  return EFI_UNSUPPORTED;
}

EFI_STATUS EFIAPI SmmBoot::InSmmImpl(EFI_SMM_BASE_PROTOCOL *proto, BOOLEAN *in_smm) {
  if (in_smm == nullptr) return EFI_INVALID_PARAMETER;
  SmmBoot &self = From(proto);
  // Outside SMM, *in_smm is written FALSE only when in_smm_writes_false is set; otherwise it keeps
  // the caller's value. The status comes from the peer reading in both cases.
  if (self.InSmm()) {
    *in_smm = TRUE;
  } else if (self.options_.peers.base.in_smm_writes_false) {
    *in_smm = FALSE;
  }
  return self.options_.peers.base.in_smm_status;
}

EFI_STATUS EFIAPI SmmBoot::GetSmstLocationImpl(EFI_SMM_BASE_PROTOCOL *proto, EFI_SMM_SYSTEM_TABLE **smst) {
  SmmBoot &self = From(proto);
  if (smst == nullptr) return EFI_INVALID_PARAMETER;
  // The injected fault comes before the SMM check, so it applies outside SMM too; the SMST is
  // given only while smm_depth_ is above 0.
  if (self.faults.get_smst) return *self.faults.get_smst;
  if (!self.InSmm()) return EFI_UNSUPPORTED;
  *smst = &self.smst_;
  return self.options_.peers.base.smst_status;
}

// ---- SMM access ---------------------------------------------------------------------------------

EFI_STATUS EFIAPI SmmBoot::AccessOpenImpl(EFI_SMM_ACCESS_PROTOCOL *proto, UINTN index) {
  // Only region index 0 is accepted. Lock has no undo, so once locked, Open always returns
  // EFI_DEVICE_ERROR, while Close still succeeds.
  if (index != 0) return EFI_INVALID_PARAMETER;
  if (proto->LockState) return EFI_DEVICE_ERROR;  // a locked SMRAM stays closed until reset
  proto->OpenState = TRUE;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI SmmBoot::AccessCloseImpl(EFI_SMM_ACCESS_PROTOCOL *proto, UINTN index) {
  if (index != 0) return EFI_INVALID_PARAMETER;
  proto->OpenState = FALSE;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI SmmBoot::AccessLockImpl(EFI_SMM_ACCESS_PROTOCOL *proto, UINTN index) {
  if (index != 0) return EFI_INVALID_PARAMETER;
  proto->LockState = TRUE;
  return EFI_SUCCESS;
}

// Splits SMRAM evenly and gives the remainder to the last region: 0x20000 in 3 regions gives
// 0xAAAA, 0xAAAA and 0xAAAC. CPU and physical starts are equal, and RegionState is filled in by
// the caller.
std::vector<EFI_SMRAM_DESCRIPTOR> SmmBoot::SmramRegions(unsigned regions) const {
  std::vector<EFI_SMRAM_DESCRIPTOR> map;
  if (regions == 0) return map;
  const uint64_t piece = options_.smram_size / regions;
  for (unsigned i = 0; i < regions; i++) {
    const uint64_t start = options_.smram_base + i * piece;
    const uint64_t size = i + 1 == regions ? options_.smram_size - i * piece : piece;
    map.push_back({start, start, size, 0});
  }
  return map;
}

EFI_STATUS EFIAPI SmmBoot::AccessGetCapabilitiesImpl(EFI_SMM_ACCESS_PROTOCOL *proto, UINTN *size,
                                                     EFI_SMRAM_DESCRIPTOR *map) {
  SmmBoot &self = *reinterpret_cast<AccessInstance *>(proto)->owner;
  const SmmPeerReadings::Access &reading = self.options_.peers.access;
  if (size == nullptr) return EFI_INVALID_PARAMETER;
  // A map that changes after the first answer: SMRAM is the same, its description is not.
  long regions = reading.regions;
  if (!self.capabilities_calls_.empty()) regions += reading.second_call;
  regions = std::clamp<long>(regions, 1, static_cast<long>(self.options_.smram_size));
  std::vector<EFI_SMRAM_DESCRIPTOR> described = self.SmramRegions(static_cast<unsigned>(regions));
  const UINT32 state = EFI_ALLOCATED | EFI_CACHEABLE | (proto->OpenState ? EFI_SMRAM_OPEN : EFI_SMRAM_CLOSED) |
                       (proto->LockState ? EFI_SMRAM_LOCKED : 0);
  for (auto &d : described) d.RegionState = state;
  if (reading.descending) std::reverse(described.begin(), described.end());
  const UINTN needed = described.size() * sizeof(EFI_SMRAM_DESCRIPTOR);
  const UINTN offered = *size;
  EFI_STATUS status;
  // For example, 2 regions need 2 × 32 = 64 bytes. An offer of 40 is too small: kCleared zeroes
  // all 40 bytes, kFilled copies the 1 whole descriptor that fits, and *size becomes 64 only if
  // size_on_too_small is set.
  if (offered < needed) {
    if (map != nullptr && reading.too_small_buffer == SmmPeerReadings::Access::TooSmallBuffer::kCleared) {
      std::memset(map, 0, offered);
    }
    if (map != nullptr && reading.too_small_buffer == SmmPeerReadings::Access::TooSmallBuffer::kFilled) {
      std::copy_n(described.begin(), offered / sizeof(EFI_SMRAM_DESCRIPTOR), map);
    }
    if (reading.size_on_too_small) *size = needed;
    status = reading.warning == SmmPeerReadings::Access::Warning::kForTooSmall ? EFI_WARN_BUFFER_TOO_SMALL
                                                                               : EFI_BUFFER_TOO_SMALL;
  } else if (map == nullptr) {
    status = EFI_INVALID_PARAMETER;
  } else {
    std::copy(described.begin(), described.end(), map);
    if (reading.size_on_success) *size = needed;
    status = reading.warning == SmmPeerReadings::Access::Warning::kWithMap ? EFI_WARN_STALE_DATA : EFI_SUCCESS;
  }
  // Every call is recorded, failures included; this is what makes later calls add second_call. The
  // recorded size is *size after the call.
  self.capabilities_calls_.push_back({offered, *size, status, static_cast<unsigned>(described.size())});
  self.dxe_.machine().trace.Add("smm", "SMM access GetCapabilities(size " + Hex(offered) + ") -> " + Hex(status) +
                                           ", size " + Hex(*size) + ", " + std::to_string(described.size()) +
                                           " regions");
  return status;
}

// ---- Software-SMI dispatch ----------------------------------------------------------------------

EFI_STATUS EFIAPI SmmBoot::SwRegisterImpl(EFI_SMM_SW_DISPATCH_PROTOCOL *proto, EFI_SMM_SW_DISPATCH function,
                                          EFI_SMM_SW_DISPATCH_CONTEXT *context, EFI_HANDLE *handle) {
  // Arguments are checked before the injected fault; then a value already registered is refused.
  // The handle is the SwHandler's own heap address, which stays fixed as the vector grows. Both a
  // copy of the context and the caller's pointer are kept. The register_status reading is returned
  // even though the handler is registered.
  SmmBoot &self = *reinterpret_cast<SwInstance *>(proto)->owner;
  if (function == nullptr || context == nullptr || handle == nullptr) return EFI_INVALID_PARAMETER;
  if (context->SwSmiInputValue > kMaximumSwiValue) return EFI_INVALID_PARAMETER;
  if (self.faults.sw_register) return *self.faults.sw_register;
  for (const auto &h : self.sw_handlers_) {
    if (h->context.SwSmiInputValue == context->SwSmiInputValue) return EFI_INVALID_PARAMETER;
  }
  self.sw_handlers_.push_back(std::make_unique<SwHandler>(SwHandler{function, *context, nullptr, context}));
  self.sw_handlers_.back()->handle = self.sw_handlers_.back().get();
  *handle = self.sw_handlers_.back()->handle;
  self.dxe_.machine().trace.Add("smm", "software SMI " + Hex(context->SwSmiInputValue, 2) + " handler registered");
  return self.options_.peers.sw_dispatch.register_status;
}

EFI_STATUS EFIAPI SmmBoot::SwUnRegisterImpl(EFI_SMM_SW_DISPATCH_PROTOCOL *proto, EFI_HANDLE handle) {
  SmmBoot &self = *reinterpret_cast<SwInstance *>(proto)->owner;
  auto &list = self.sw_handlers_;
  auto it = std::find_if(list.begin(), list.end(), [&](const auto &h) { return h->handle == handle; });
  // An unknown handle is refused with EFI_INVALID_PARAMETER.
  if (it == list.end()) return EFI_INVALID_PARAMETER;
  list.erase(it);
  return EFI_SUCCESS;
}

EFI_SMI_CPU_SAVE_STATE &SmmBoot::SaveState(unsigned cpu) {
  // Throws std::out_of_range for a processor the boot does not have.
  if (cpu >= options_.cpus) throw std::out_of_range("no processor " + std::to_string(cpu));
  return save_states_[cpu].Ia32SaveState;
}

// Loads the registers into cpu's save state and sets the trigger record's CpuIndex to cpu.
// CurrentlyExecutingCpu becomes executing, which may differ from cpu, and is not reset afterwards.
// Handlers for value run in registration order. The result holds the save-state registers as the
// handlers left them, so a handler's write to EAX is returned.
SmmBoot::SmiResult SmmBoot::RaiseSoftwareSmi(uint8_t value, unsigned cpu, const Registers &r, unsigned executing) {
  if (executing >= options_.cpus) throw std::out_of_range("no processor " + std::to_string(executing));
  auto &s = SaveState(cpu);
  s.EAX = r.eax;
  s.EBX = r.ebx;
  s.ECX = r.ecx;
  s.EDX = r.edx;
  s.ESI = r.esi;
  s.EDI = r.edi;
  s.EBP = r.ebp;
  s.EFLAGS = r.eflags;
  trigger_.CpuIndex = cpu;
  smst_.CurrentlyExecutingCpu = executing;
  dxe_.machine().trace.Add("smi", "software SMI " + Hex(value, 2) + " on processor " + std::to_string(cpu) +
                                      ", EAX " + Hex(r.eax, 8) + " EDI " + Hex(r.edi, 8));
  SmiResult result;
  // Copy the list first: a handler may unregister itself.
  std::vector<SwHandler *> run;
  for (const auto &h : sw_handlers_) {
    if (h->context.SwSmiInputValue == value) run.push_back(h.get());
  }
  smm_depth_++;
  try {
    for (SwHandler *h : run) {
      // Depending on the peer reading, a handler gets a fresh copy of its context on each call,
      // the pointer it registered with, or null.
      EFI_SMM_SW_DISPATCH_CONTEXT context = h->context;
      EFI_SMM_SW_DISPATCH_CONTEXT *passed = &context;
      switch (options_.peers.sw_dispatch.context) {
        case SmmPeerReadings::SwDispatch::Context::kCopy:
          break;
        case SmmPeerReadings::SwDispatch::Context::kRegistered:
          passed = h->registered_context;
          break;
        case SmmPeerReadings::SwDispatch::Context::kNull:
          passed = nullptr;
          break;
      }
      h->function(h->handle, passed);
      // handlers_run counts only handlers that returned; an exception restores smm_depth_ and
      // propagates.
      result.handlers_run++;
    }
  } catch (...) {
    smm_depth_--;
    throw;
  }
  smm_depth_--;
  result.registers = {s.EAX, s.EBX, s.ECX, s.EDX, s.ESI, s.EDI, s.EBP, s.EFLAGS};
  return result;
}

}  // namespace sim
