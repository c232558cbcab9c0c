// The PEI modules run from their IA-32 images behind the simulated PEI foundation. The foundation
// (PeiBoot) keeps its PPI database and HOB list; this runner gives the guest IA-32 views of them:
//   - the PEI services table and the PPIs installed by the host (the variable PPI, the TPM and TCG
//     services, the override PPIs) as guest tables whose entries are trap addresses: the call's
//     stack arguments are carried to the host service and its status returned in EAX;
//   - the PPIs a guest module installs enter the foundation's database with a host view of the
//     same PPI, whose members call into the guest, so the platform stand-ins call them unchanged;
//     a guest module that locates another's PPI gets the guest original (guest to guest);
//   - the HOB list lives in guest memory, the flash part is mapped at its address, and port, MMIO
//     and CPUID instructions reach the machine's bus.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "sim/core/machine.h"
#include "sim/foundation/pei/ia32/ia32_cpu.h"
#include "sim/foundation/pei/pei_foundation.h"

namespace sim {

// The folder of the IA-32 images: $SIM_IA32_IMAGE_DIR when set, else the build's own.
std::string Ia32ImageDirectory();

class Ia32Pei {
 public:
  struct Options {
    uint32_t load_address = 0x00800000;  // where the first image goes; each next one 64 KiB-aligned after it
    uint64_t block_budget = 1ull << 28;  // basic blocks one call from the host may run
  };
  // nullptr with *error where the emulator is missing. One runner at a time.
  static std::unique_ptr<Ia32Pei> Create(Machine &machine, std::string *error);
  static std::unique_ptr<Ia32Pei> Create(Machine &machine, std::string *error, Options options);
  ~Ia32Pei();
  Ia32Pei(const Ia32Pei &) = delete;
  Ia32Pei &operator=(const Ia32Pei &) = delete;

  // The HOB memory to start the boot with (PeiBoot's arena constructor).
  PeiBoot::HobArena Arena();
  // Builds the guest's services table over `boot`, which must use Arena() and outlive the calls.
  void Attach(PeiBoot &boot);

  // Loads <Ia32ImageDirectory()>/<name>.efi (or the given bytes) at the next load address.
  bool Load(const std::string &name, std::string *error);
  bool Load(const std::string &name, const std::vector<uint8_t> &file, std::string *error);
  // Runs a loaded image's entry point (FileHandle NULL, the guest's PeiServices).
  EFI_STATUS RunEntry(const std::string &name);
  uint32_t LoadAddress(const std::string &name) const;  // 0: not loaded
  std::map<std::string, uint32_t> LoadAddresses() const;

  Ia32Cpu &cpu() { return *cpu_; }
  // The guest's PeiServices pointer.
  uint32_t GuestServices() const { return services_pointer_; }

  // IA-32 status words and the host's: the error bit is bit 31 on IA-32.
  static uint32_t ToGuest(EFI_STATUS status);
  static EFI_STATUS FromGuest(uint32_t status);

 // For the host views of guest PPIs (ia32_pei.cpp): the runner of this process, the guest
  // interface last installed under a GUID, a member of a guest table, and per-call guest memory.
  static Ia32Pei *Active();
  uint32_t Latest(const EFI_GUID &guid) const;
  uint32_t GuestMember(uint32_t table, unsigned index);
  uint32_t Scratch(uint32_t size);  // released when the enclosing ScratchScope ends
  struct ScratchScope {
    explicit ScratchScope(Ia32Pei &pei) : pei_(pei), mark_(pei.scratch_top_) {}
    ~ScratchScope() { pei_.scratch_top_ = mark_; }
    Ia32Pei &pei_;
    uint32_t mark_;
  };

 private:
  Ia32Pei(Machine &machine, Options options) : machine_(machine), options_(options) {}
  bool Build(std::string *error);
  uint32_t Allocate(uint32_t size);  // permanent guest memory for tables
  void *HostViewOf(const EFI_GUID *guid, uint32_t guest_ppi);
  std::pair<uint32_t, uint32_t> GuestViewOf(const EFI_PEI_PPI_DESCRIPTOR *descriptor);
  const EFI_PEI_SERVICES **HostServices() { return boot_->Services(); }
  uint8_t *HostOrNull(uint32_t guest, uint64_t length, bool *bad);
  void *HostPpiOf(uint32_t guest_this);
  uint32_t InstallPpiTrap();
  uint32_t LocatePpiTrap();
  uint32_t GetVariableTrap();
  uint32_t TransmitTrap();
  uint32_t HashLogExtendEventTrap();
  uint32_t PassThroughTrap();

  Machine &machine_;
  Options options_;
  std::unique_ptr<Ia32Cpu> cpu_;
  PeiBoot *boot_ = nullptr;
  uint8_t *foundation_ = nullptr;
  uint32_t allocated_ = 0, scratch_top_ = 0;  // offsets into the foundation region
  uint8_t *hobs_ = nullptr;
  uint32_t services_pointer_ = 0, services_table_ = 0;
  uint32_t next_load_ = 0;
  struct Image {
    uint32_t base = 0, size = 0, entry = 0;
  };
  std::map<std::string, Image> images_;
  std::deque<std::vector<EFI_PEI_PPI_DESCRIPTOR>> host_lists_;
  std::deque<EFI_GUID> guids_;
  std::map<const EFI_PEI_PPI_DESCRIPTOR *, std::pair<uint32_t, uint32_t>> from_guest_, guest_views_;
  std::map<uint32_t, void *> host_ppi_of_guest_view_;
  std::map<std::string, uint32_t> latest_guest_ppi_;
  std::vector<std::shared_ptr<void>> host_views_;  // the host views of guest PPIs (ia32_pei.cpp)
};

}  // namespace sim
