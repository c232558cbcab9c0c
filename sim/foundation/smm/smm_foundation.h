// The simulated Framework SMM foundation of one boot, beside the DXE foundation: an SMRAM region in
// the machine's memory, EFI_SMM_BASE_PROTOCOL (Register loads a second copy of a driver and runs
// its entry point in SMM), the SMM system table with its configuration table and per-processor save
// states, the SMM core's protocol database (reached through the table's word at 0x18), the
// software-SMI dispatch protocol, and software SMIs raised with chosen registers on a chosen
// processor.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "efi/smm.h"
#include "sim/foundation/dxe/dxe_foundation.h"

namespace sim {

// How the Framework SMM services behave where their contracts (Framework SMM CIS, and what the
// drivers rely on) leave a choice. The defaults are one reasonable reading;
// each other value is another that a platform's SMM core may take.
struct SmmPeerReadings {
  // EFI_SMM_ACCESS_PROTOCOL.GetCapabilities: the map of SMRAM regions.
  struct Access {
    bool present = true;            // installed in the boot-services database
    unsigned regions = 1;           // SMRAM described as this many adjacent descriptors
    bool descending = false;        // descriptors from the highest address down
    bool size_on_too_small = true;  // EFI_BUFFER_TOO_SMALL updates *SmramMapSize to the size needed
    enum class TooSmallBuffer { kLeft, kCleared, kFilled } too_small_buffer = TooSmallBuffer::kLeft;
    // kFilled: as many whole descriptors as fit are written; kCleared: the buffer is zeroed.
    enum class Warning { kNone, kWithMap, kForTooSmall } warning = Warning::kNone;
    // kWithMap: the map comes with EFI_WARN_STALE_DATA; kForTooSmall: a short buffer gets
    // EFI_WARN_BUFFER_TOO_SMALL instead of the error EFI_BUFFER_TOO_SMALL.
    int second_call = 0;          // calls after the first describe SMRAM in this many regions more (or fewer)
    bool size_on_success = true;  // success sets *SmramMapSize to the bytes written (false: left as given)
  } access;
  // EFI_SMM_BASE_PROTOCOL.
  struct Base {
    EFI_STATUS in_smm_status = EFI_SUCCESS;  // InSmm's status (the BOOLEAN is right whatever it is)
    bool in_smm_writes_false = true;         // outside SMM InSmm writes FALSE (false: leaves the BOOLEAN)
    // Register returns the SMRAM copy's entry status (false: EFI_SUCCESS once the copy is loaded and run).
    bool register_returns_entry = true;
    EFI_STATUS smst_status = EFI_SUCCESS;  // GetSmstLocation's status when it gives the table
  } base;
  // The SMM core's protocol lookup (the second function of the table at SMST byte 0x18).
  struct Lookup {
    EFI_STATUS found_status = EFI_SUCCESS;  // status when the protocol is found (the pointer is written)
    bool miss_writes_null = true;           // on a miss the interface pointer is set to NULL (false: left)
  } lookup;
  // EFI_SMM_SW_DISPATCH_PROTOCOL.
  struct SwDispatch {
    EFI_STATUS register_status = EFI_SUCCESS;  // Register's status when it registers
    enum class Context { kCopy, kRegistered, kNull } context = Context::kCopy;
    // what the callback receives: a copy of the context, the registered context itself, or NULL
  } sw_dispatch;
};

struct SmmOptions {
  uint64_t smram_base = 0x7F000000;  // TSEG
  size_t smram_size = 0x200000;
  unsigned cpus = 4;
  bool runtime_table = true;   // the SMM runtime-services table in the configuration table
  bool trigger_record = true;  // SMI_TRIGGER_RECORD in the configuration table
  SmmPeerReadings peers;
};

struct SmmFaults {
  std::optional<EFI_STATUS> register_image;  // SMM base Register fails with this status, loading nothing
  std::optional<EFI_STATUS> get_smst;        // GetSmstLocation fails with this status
  std::optional<EFI_STATUS> sw_register;     // software-SMI dispatch Register fails with this status
  bool no_smm_base = false;                  // the SMM base protocol is not installed
  bool no_sw_dispatch = false;               // the software-SMI dispatch protocol is not installed
};

class SmmBoot {
 public:
  explicit SmmBoot(DxeBoot &dxe, SmmOptions options = {}, SmmFaults faults = {});
  ~SmmBoot();
  SmmBoot(const SmmBoot &) = delete;
  SmmBoot &operator=(const SmmBoot &) = delete;

  static SmmBoot *Current();
  SmmFaults faults;

  DxeBoot &dxe() { return dxe_; }
  EFI_SMM_SYSTEM_TABLE *Smst() { return &smst_; }
  EFI_SMM_BASE_PROTOCOL *SmmBase() { return &base_.proto; }
  EFI_SMM_SW_DISPATCH_PROTOCOL *SwDispatch() { return &sw_.proto; }
  // Installed in the boot-services database (unless the readings leave it out): tells drivers
  // where SMRAM lies, in as many descriptors as the readings ask.
  EFI_SMM_ACCESS_PROTOCOL *SmmAccess() { return &access_.proto; }
  const SmmPeerReadings &Peers() const { return options_.peers; }
  EFI_RUNTIME_SERVICES *SmmRuntimeServices() { return &runtime_; }

  // ---- SMRAM --------------------------------------------------------------------------------------
  uint64_t SmramBase() const { return options_.smram_base; }
  size_t SmramSize() const { return options_.smram_size; }
  bool OverlapsSmram(uint64_t address, uint64_t length) const;
  // SMRAM split into `regions` adjacent descriptors, in ascending address order, as the access
  // protocol describes it (the last one takes what the division leaves).
  std::vector<EFI_SMRAM_DESCRIPTOR> SmramRegions(unsigned regions) const;
  // Every GetCapabilities call: the size offered, the status, the size it left, regions written.
  struct CapabilitiesCall {
    uint64_t size_in, size_out;
    EFI_STATUS status;
    unsigned described;  // the regions this call's map had
  };
  const std::vector<CapabilitiesCall> &CapabilitiesCalls() const { return capabilities_calls_; }

  // ---- Running in SMM -------------------------------------------------------------------------------
  bool InSmm() const { return smm_depth_ > 0; }
  // Runs code as the SMM core would run it: the SMM base's InSmm answers TRUE meanwhile.
  void RunInSmm(const std::function<void()> &code);

  // ---- SMM core protocol database and configuration table -----------------------------------------------
  EFI_STATUS InstallSmmProtocol(const EFI_GUID &guid, void *interface);
  void *FindSmmProtocol(const EFI_GUID &guid) const;
  EFI_STATUS InstallConfigurationTable(const EFI_GUID &guid, void *table);
  void *FindConfigurationTable(const EFI_GUID &guid) const;
  SMI_TRIGGER_RECORD &TriggerRecord() { return trigger_; }

  // ---- Processors and software SMIs ------------------------------------------------------------------
  unsigned Cpus() const { return options_.cpus; }
  EFI_SMI_CPU_SAVE_STATE &SaveState(unsigned cpu);
  struct Registers {
    uint32_t eax = 0, ebx = 0, ecx = 0, edx = 0, esi = 0, edi = 0, ebp = 0;
    uint32_t eflags = 0x00000002;  // bit 1 is always set
  };
  struct SmiResult {
    unsigned handlers_run = 0;
    Registers registers;  // the raising processor's registers as the SMI returns to it
  };
  // Raises software SMI `value` on processor `cpu` with the given registers (as written to the
  // APM port): the save state of that processor receives them, the trigger record names it, and
  // every handler registered for the value runs in SMM on processor `executing_cpu`.
  SmiResult RaiseSoftwareSmi(uint8_t value, unsigned cpu, const Registers &registers, unsigned executing_cpu = 0);

  struct SwHandler {
    EFI_SMM_SW_DISPATCH function;
    EFI_SMM_SW_DISPATCH_CONTEXT context;
    EFI_HANDLE handle;
    EFI_SMM_SW_DISPATCH_CONTEXT *registered_context;  // the driver's own, as it passed it
  };
  const std::vector<std::unique_ptr<SwHandler>> &SwHandlers() const { return sw_handlers_; }

  // ---- Images registered into SMRAM -------------------------------------------------------------------
  struct SmmImage {
    std::string name;
    std::string path;
    EFI_HANDLE handle;
    EFI_STATUS entry_status;
  };
  const std::vector<SmmImage> &Images() const { return images_; }

  // ---- SMM pool (in SMRAM) ---------------------------------------------------------------------------------
  size_t OutstandingPool() const { return smm_pool_.size(); }
  const std::vector<std::string> &PoolErrors() const { return pool_errors_; }

 private:
  struct BaseInstance {
    EFI_SMM_BASE_PROTOCOL proto;
    SmmBoot *owner;
  };
  struct AccessInstance {
    EFI_SMM_ACCESS_PROTOCOL proto;
    SmmBoot *owner;
  };
  struct SwInstance {
    EFI_SMM_SW_DISPATCH_PROTOCOL proto;
    SmmBoot *owner;
  };
  static SmmBoot &Self();
  static SmmBoot &From(EFI_SMM_BASE_PROTOCOL *proto);
  void UpdateTable();
  EFI_STATUS AllocateSmram(size_t size, VOID **buffer);
  EFI_STATUS FreeSmram(VOID *buffer);

  static EFI_STATUS EFIAPI RegisterImpl(EFI_SMM_BASE_PROTOCOL *, EFI_DEVICE_PATH_PROTOCOL *, VOID *, UINTN,
                                        EFI_HANDLE *, BOOLEAN);
  static EFI_STATUS EFIAPI UnRegisterImpl(EFI_SMM_BASE_PROTOCOL *, EFI_HANDLE);
  static EFI_STATUS EFIAPI CommunicateImpl(EFI_SMM_BASE_PROTOCOL *, EFI_HANDLE, VOID *, UINTN *);
  static EFI_STATUS EFIAPI RegisterCallbackImpl(EFI_SMM_BASE_PROTOCOL *, EFI_HANDLE, EFI_SMM_CALLBACK_ENTRY_POINT,
                                                BOOLEAN, BOOLEAN);
  static EFI_STATUS EFIAPI InSmmImpl(EFI_SMM_BASE_PROTOCOL *, BOOLEAN *);
  static EFI_STATUS EFIAPI BaseAllocatePoolImpl(EFI_SMM_BASE_PROTOCOL *, EFI_MEMORY_TYPE, UINTN, VOID **);
  static EFI_STATUS EFIAPI BaseFreePoolImpl(EFI_SMM_BASE_PROTOCOL *, VOID *);
  static EFI_STATUS EFIAPI GetSmstLocationImpl(EFI_SMM_BASE_PROTOCOL *, EFI_SMM_SYSTEM_TABLE **);

  static EFI_STATUS EFIAPI SmstInstallConfigurationTableImpl(EFI_SMM_SYSTEM_TABLE *, const EFI_GUID *, VOID *, UINTN);
  static EFI_STATUS EFIAPI SmstAllocatePoolImpl(EFI_MEMORY_TYPE, UINTN, VOID **);
  static EFI_STATUS EFIAPI SmstFreePoolImpl(VOID *);
  static EFI_STATUS EFIAPI SmstAllocatePagesImpl(EFI_ALLOCATE_TYPE, EFI_MEMORY_TYPE, UINTN, EFI_PHYSICAL_ADDRESS *);
  static EFI_STATUS EFIAPI SmstFreePagesImpl(EFI_PHYSICAL_ADDRESS, UINTN);
  static EFI_STATUS EFIAPI SmstStartupThisApImpl(EFI_AP_PROCEDURE, UINTN, VOID *);
  static EFI_STATUS EFIAPI SmmIoMemRead(EFI_SMM_CPU_IO_INTERFACE *, EFI_SMM_IO_WIDTH, UINT64, UINTN, VOID *);
  static EFI_STATUS EFIAPI SmmIoMemWrite(EFI_SMM_CPU_IO_INTERFACE *, EFI_SMM_IO_WIDTH, UINT64, UINTN, VOID *);
  static EFI_STATUS EFIAPI SmmIoIoRead(EFI_SMM_CPU_IO_INTERFACE *, EFI_SMM_IO_WIDTH, UINT64, UINTN, VOID *);
  static EFI_STATUS EFIAPI SmmIoIoWrite(EFI_SMM_CPU_IO_INTERFACE *, EFI_SMM_IO_WIDTH, UINT64, UINTN, VOID *);
  static EFI_STATUS EFIAPI CoreInstallProtocolImpl(const EFI_GUID *, VOID *, VOID *);
  static EFI_STATUS EFIAPI CoreLocateProtocolImpl(const EFI_GUID *, VOID **, VOID *);

  static EFI_STATUS EFIAPI AccessOpenImpl(EFI_SMM_ACCESS_PROTOCOL *, UINTN);
  static EFI_STATUS EFIAPI AccessCloseImpl(EFI_SMM_ACCESS_PROTOCOL *, UINTN);
  static EFI_STATUS EFIAPI AccessLockImpl(EFI_SMM_ACCESS_PROTOCOL *, UINTN);
  static EFI_STATUS EFIAPI AccessGetCapabilitiesImpl(EFI_SMM_ACCESS_PROTOCOL *, UINTN *, EFI_SMRAM_DESCRIPTOR *);
  static EFI_STATUS EFIAPI SwRegisterImpl(EFI_SMM_SW_DISPATCH_PROTOCOL *, EFI_SMM_SW_DISPATCH,
                                          EFI_SMM_SW_DISPATCH_CONTEXT *, EFI_HANDLE *);
  static EFI_STATUS EFIAPI SwUnRegisterImpl(EFI_SMM_SW_DISPATCH_PROTOCOL *, EFI_HANDLE);

  DxeBoot &dxe_;
  SmmOptions options_;
  SmmBoot *previous_;
  std::vector<uint8_t> &smram_;
  size_t smram_next_;  // bump allocator offset of the SMM pool
  std::vector<std::pair<void *, size_t>> smm_pool_;
  std::vector<void *> smm_freed_;
  std::vector<std::string> pool_errors_;
  int smm_depth_ = 0;

  EFI_SMM_SYSTEM_TABLE smst_{};
  SMM_CORE_PROTOCOL_SERVICES core_services_{};
  EFI_SMM_CPU_SAVE_STATE *save_states_ = nullptr;  // in SMRAM
  std::vector<EFI_CONFIGURATION_TABLE> configuration_;
  std::vector<std::pair<EFI_GUID, void *>> smm_protocols_;
  EFI_RUNTIME_SERVICES runtime_{};
  SMI_TRIGGER_RECORD trigger_{};
  std::u16string vendor_ = u"Workstation simulator SMM core";

  BaseInstance base_{};
  AccessInstance access_{};
  SwInstance sw_{};
  std::vector<std::unique_ptr<SwHandler>> sw_handlers_;
  std::vector<SmmImage> images_;
  std::vector<CapabilitiesCall> capabilities_calls_;
};

}  // namespace sim
