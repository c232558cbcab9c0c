// The simulated PEI foundation for one boot: the PEI services table, the PPI database, the HOB list
// in real HOB memory, never-freed pool, and EFI_PEI_READ_ONLY_VARIABLE_PPI over the machine's
// variables. Fault injection covers what the modules must survive.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "efi/pei.h"
#include "sim/core/machine.h"

namespace sim {

struct PeiFaults {
  std::optional<EFI_STATUS> create_hob;     // CreateHob fails with this status
  std::optional<EFI_STATUS> allocate_pool;  // AllocatePool fails with this status
  std::optional<EFI_STATUS> install_ppi;    // InstallPpi fails with this status
  std::map<std::u16string, EFI_STATUS> variable_read;  // GetVariable of this name fails with this status
  std::vector<EFI_GUID> hidden_ppis;        // LocatePpi of these GUIDs answers EFI_NOT_FOUND
  bool no_variable_ppi = false;             // the read-only variable PPI is not installed
};

// How the read-only variable PPI behaves where its contract with the modules leaves a choice, and,
// past it, where a producer might stray; each default is the plainest reading.
struct VariablePpiReadings {
  // Success: *DataSize becomes the variable's size (true), or stays as the caller gave it.
  bool success_reports_size = true;
  // EFI_BUFFER_TOO_SMALL: *DataSize becomes the size needed (true), or stays as the caller gave it.
  bool too_small_reports_size = true;
  // The caller's buffer after a failed read: left as it was, set to 0, or (for a variable larger
  // than the buffer) holding as many of the variable's first bytes as fit.
  enum class ErrorBuffer { kLeft, kZeroed, kPartial };
  ErrorBuffer error_buffer = ErrorBuffer::kLeft;
  // What a successful read returns: EFI_SUCCESS or a warning.
  EFI_STATUS success_status = EFI_SUCCESS;
};

// One way of reading the variable PPI's contract, named for test names ("Defaults" first).
struct NamedVariablePpiReadings {
  std::string name;
  VariablePpiReadings readings;
};
// Every combination of the readings, with EFI_WARN_BUFFER_TOO_SMALL as the warning status.
std::vector<NamedVariablePpiReadings> AllVariablePpiReadings();

// The platform firmware that produces the read-only variable PPI, as a part of the machine that
// keeps its readings from boot to boot: every PeiBoot of a machine that has one takes its readings.
// It has no registers.
class PeiVariableService : public Device {
 public:
  explicit PeiVariableService(VariablePpiReadings r = {}) : readings(r) {}
  void Attach(Bus &) override {}
  VariablePpiReadings readings;
};

class PeiBoot {
 public:
  // Starts a boot of the machine: the machine's bus becomes current, the HOB list holds the
  // hand-off HOB, and the variable PPI is installed unless faults.no_variable_ppi.
  // hob_capacity: bytes of HOB memory (fuzz targets that start a boot per input choose less).
  explicit PeiBoot(Machine &machine, EFI_BOOT_MODE boot_mode = BOOT_WITH_FULL_CONFIGURATION,
                   PeiFaults faults = {}, size_t hob_capacity = kDefaultHobCapacity);
  // HOB memory owned by someone else (the IA-32 runner's guest memory, 8-byte aligned), and the
  // address at which the modules see it: the hand-off HOB's addresses are given in that space.
  struct HobArena {
    uint8_t *memory = nullptr;
    size_t capacity = 0;
    uint64_t address = 0;
  };
  PeiBoot(Machine &machine, EFI_BOOT_MODE boot_mode, PeiFaults faults, HobArena arena);
  ~PeiBoot();
  PeiBoot(const PeiBoot &) = delete;
  PeiBoot &operator=(const PeiBoot &) = delete;

  // The pointer a PEIM receives as PeiServices.
  const EFI_PEI_SERVICES **Services() { return &table_ptr_; }

  Machine &machine() { return machine_; }
  PeiFaults faults;
  EFI_BOOT_MODE boot_mode;
  // The variable PPI's readings: the machine's PeiVariableService's, or the defaults.
  VariablePpiReadings variable_readings;

  // Calls a module entry point with this boot's services.
  EFI_STATUS RunEntry(EFI_PEIM_ENTRY_POINT entry);

  // PPI database, in install order.
  struct InstalledPpi {
    const EFI_PEI_PPI_DESCRIPTOR *descriptor;
    EFI_GUID guid;
  };
  const std::vector<InstalledPpi> &Ppis() const { return ppis_; }
  // The interface of the first instance of a PPI, or nullptr (also nullptr for a NULL interface).
  void *FindPpi(const EFI_GUID &guid) const;
  bool HasPpi(const EFI_GUID &guid) const;

  // HOB list access for tests and the report.
  const EFI_HOB_GENERIC_HEADER *FirstHob() const;
  std::vector<const EFI_HOB_GENERIC_HEADER *> Hobs() const;
  // Data bytes of every GUID-extension HOB with this name, in creation order.
  std::vector<std::vector<uint8_t>> GuidHobs(const EFI_GUID &name) const;

  // The pattern every new HOB's data is filled with, so code that expects zeroes fails visibly.
  static constexpr uint8_t kHobFill = 0xA5;
  static constexpr size_t kDefaultHobCapacity = 1 << 20;

 private:
  struct ServicesBlock;
  static PeiBoot &From(const EFI_PEI_SERVICES **services);
  static EFI_STATUS EFIAPI InstallPpiImpl(const EFI_PEI_SERVICES **, const EFI_PEI_PPI_DESCRIPTOR *);
  static EFI_STATUS EFIAPI ReInstallPpiImpl(const EFI_PEI_SERVICES **, const EFI_PEI_PPI_DESCRIPTOR *,
                                            const EFI_PEI_PPI_DESCRIPTOR *);
  static EFI_STATUS EFIAPI LocatePpiImpl(const EFI_PEI_SERVICES **, const EFI_GUID *, UINTN,
                                         EFI_PEI_PPI_DESCRIPTOR **, VOID **);
  static EFI_STATUS EFIAPI GetBootModeImpl(const EFI_PEI_SERVICES **, EFI_BOOT_MODE *);
  static EFI_STATUS EFIAPI SetBootModeImpl(const EFI_PEI_SERVICES **, EFI_BOOT_MODE);
  static EFI_STATUS EFIAPI GetHobListImpl(const EFI_PEI_SERVICES **, VOID **);
  static EFI_STATUS EFIAPI CreateHobImpl(const EFI_PEI_SERVICES **, UINT16, UINT16, VOID **);
  static EFI_STATUS EFIAPI AllocatePoolImpl(const EFI_PEI_SERVICES **, UINTN, VOID **);
  static VOID EFIAPI CopyMemImpl(VOID *, VOID *, UINTN);
  static VOID EFIAPI SetMemImpl(VOID *, UINTN, UINT8);
  static EFI_STATUS EFIAPI GetVariableImpl(const EFI_PEI_SERVICES **, const CHAR16 *, const EFI_GUID *, UINT32 *,
                                           UINTN *, VOID *);
  static EFI_STATUS EFIAPI GetNextVariableNameImpl(const EFI_PEI_SERVICES **, UINTN *, CHAR16 *, EFI_GUID *);
  EFI_STATUS AppendHob(UINT16 type, UINT16 length, VOID **hob);

  Machine &machine_;
  BusScope bus_scope_;
  EFI_PEI_SERVICES table_{};
  const EFI_PEI_SERVICES *table_ptr_ = &table_;
  std::vector<InstalledPpi> ppis_;
  struct Free {
    void operator()(void *p) const { std::free(p); }
  };
  // 8-byte aligned HOB storage, unless an arena was given: zeroed by calloc, so that the pages a
  // boot never reaches are never touched.
  std::unique_ptr<uint64_t[], Free> hob_memory_;
  uint8_t *hob_bytes_ = nullptr;      // the HOB list's first byte
  uint64_t hob_address_ = 0;          // where the modules see hob_bytes_
  void InitHobs(bool zeroed = false);  // zeroed: the memory is known to hold zeroes already
  size_t hob_end_ = 0;                // byte offset of the end-of-list HOB
  size_t hob_capacity_;               // bytes of HOB memory, a multiple of 8
  EFI_PEI_READ_ONLY_VARIABLE_PPI variable_ppi_{};
  EFI_PEI_PPI_DESCRIPTOR variable_desc_{};
  EFI_GUID variable_guid_ = EFI_PEI_READ_ONLY_VARIABLE_PPI_GUID;
};

}  // namespace sim
