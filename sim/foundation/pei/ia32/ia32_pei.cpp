// The IA-32 PEI runner: guest memory layout, image loading, the guest's services table and PPI
// views, and the host views of the guest's PPIs.
#include "sim/foundation/pei/ia32/ia32_pei.h"

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>

#include "hw/flash.h"
#include "hw/pci.h"
#include "ppi/me_interface.h"
#include "ppi/tcg_platform.h"
#include "ppi/tcg_service.h"
#include "ppi/tpm_device.h"
#include "ppi/tpm_policy.h"
#include "ppi/trusted_boot.h"
#include "sim/devices/firmware_flash.h"
#include "sim/foundation/pei/ia32/pe32_image.h"

#ifndef SIM_IA32_IMAGE_DIR
// The image directory used when the build defines none; Ia32ImageDirectory lets the environment
// override it at run time.
#define SIM_IA32_IMAGE_DIR "firmware-ia32/images"
#endif

namespace sim {

namespace {

// The guest's memory below the images: the foundation's tables (bump-allocated from the bottom)
// with per-call scratch above them, the stack (the cache-as-RAM of real PEI) and the HOB list.
constexpr uint32_t kFoundationBase = 0x00100000, kFoundationSize = 0x00040000;
// Allocate hands out table memory from offset 0 up to here, and Scratch from here up to
// kFoundationSize. In the 0x40000-byte region each therefore gets 128 KiB, and the two never
// overlap.
constexpr uint32_t kScratchOffset = 0x00020000;  // scratch: the region's upper half
// Build maps this range and makes it the guest stack: 64 KiB at 2 MiB, below the HOB list at 4
// MiB.
constexpr uint32_t kStackBase = 0x00200000, kStackSize = 0x00010000;
// Arena gives the host foundation these host bytes together with this guest base, so HOB pointers
// the host returns translate back to guest addresses. Images must load at or above kHobBase +
// kHobSize = 0x00500000.
constexpr uint32_t kHobBase = 0x00400000, kHobSize = 0x00100000;
// Loads and stores from here up to the flash part are MMIO on the bus (the PCI configuration
// window, the HECI registers, the chipset, HPET and TIS blocks).
constexpr uint32_t kBusWindowBase = 0xE0000000;
// Images start on 64 KiB boundaries. Build refuses a load address that is not on one, and Load
// rounds next_load_ up to the next one: an image ending at 0x00813000 puts the next image at
// 0x00820000.
constexpr uint32_t kImageAlignment = 0x10000;
// There are three 32-bit words per descriptor, so InstallPpiTrap steps through a guest list 12
// bytes at a time and GuestViewOf writes 12-byte guest descriptors.
constexpr uint32_t kDescriptorSize = 12;  // IA-32 EFI_PEI_PPI_DESCRIPTOR: Flags, Guid, Ppi

// The runner whose traps and views are live. Create refuses a second runner while one exists, and
// the destructor clears this. The view functions handed to the host get no runner argument, so
// they reach it through Active.
Ia32Pei *mActive = nullptr;

// Compares all 16 bytes of the two GUIDs.
bool SameGuid(const EFI_GUID &a, const EFI_GUID &b) { return std::memcmp(&a, &b, sizeof a) == 0; }
// The text form of a GUID, used as the key of latest_guest_ppi_.
std::string Key(const EFI_GUID &g) { return GuidText(&g); }

const EFI_GUID kVariableGuid = EFI_PEI_READ_ONLY_VARIABLE_PPI_GUID;
const EFI_GUID kTpmDeviceGuid = TPM_DEVICE_PPI_GUID;
const EFI_GUID kTcgServiceGuid = TCG_SERVICE_PPI_GUID;
const EFI_GUID kPpOverrideGuid = PP_OVERRIDE_PPI_GUID;
const EFI_GUID kCounterOverrideGuid = COUNTER_CHECK_OVERRIDE_PPI_GUID;
const EFI_GUID kPolicyGuid = TPM_POLICY_PPI_GUID;
const EFI_GUID kTrustedBootGuid = TRUSTED_BOOT_PPI_GUID;
const EFI_GUID kTcgPlatformGuid = TCG_PLATFORM_PPI_GUID;
const EFI_GUID kMeHostGuid = ME_HOST_INTERFACE_PPI_GUID;

// The IA-32 layout of ME_HOST_INTERFACE_PPI and ME_PLATFORM_OPS: one 32-bit word per member.
constexpr unsigned kMePlatformMember = 6;
// Every ME message copy moves this many bytes, the prefix plus the longest body, however short the
// actual message is.
constexpr uint32_t kMeMessageBytes = sizeof(HECI_MESSAGE_PREFIX) + ME_MAX_MESSAGE_LENGTH;

}  // namespace

std::string Ia32ImageDirectory() {
  // A set, non-empty environment variable wins; an empty value falls back to the build's
  // directory.
  const char *env = std::getenv("SIM_IA32_IMAGE_DIR");
  return env && *env ? env : SIM_IA32_IMAGE_DIR;
}

uint32_t Ia32Pei::ToGuest(EFI_STATUS status) {
  // Guest statuses are 32-bit. An error keeps its low 31 bits and moves the error flag from bit 63
  // to bit 31, so EFI_INVALID_PARAMETER (bit 63 | 2) becomes 0x80000002. Success and warnings pass
  // through as their low 32 bits.
  return EFI_ERROR(status) ? 0x80000000u | static_cast<uint32_t>(status & 0x7FFFFFFF) : static_cast<uint32_t>(status);
}

EFI_STATUS Ia32Pei::FromGuest(uint32_t status) {
  // The inverse of ToGuest: bit 31 becomes bit 63, so 0x80000002 comes back as bit 63 | 2, and a
  // warning such as 1 stays 1.
  return (status & 0x80000000u) ? (EFI_STATUS{1} << 63) | (status & 0x7FFFFFFFu) : EFI_STATUS{status};
}

// ---- Host views of guest PPIs ------------------------------------------------------------------

namespace {

// A guest PPI as the platform stand-ins see it: the host layout first (This points there), then
// the guest interface it stands for.
struct HostView {
  // Holds whichever host PPI layout the GUID calls for, at offset 0. The This pointer the host
  // passes back is therefore also the HostView's own address.
  union {
    TPM_POLICY_PPI policy;
    TRUSTED_BOOT_PPI trusted_boot;
    TCG_PLATFORM_PPI tcg_platform;
    ME_HOST_INTERFACE_PPI me;
  };
  // The guest address of the PPI this view stands for; GuestOf reads it back through This.
  uint32_t guest = 0;
};

struct PlatformView {
  ME_PLATFORM_OPS ops;  // first: This points here
  // The guest ME_PLATFORM_OPS table that this view's member calls go to.
  uint32_t guest = 0;
};

uint32_t CallMember(Ia32Pei &pei, uint32_t table, unsigned index, const std::vector<uint32_t> &arguments) {
  // Reads the index-th word of the guest table as a function address and calls it. A missing or
  // unreadable table makes GuestMember throw GuestFaultError.
  return pei.cpu().Call(pei.GuestMember(table, index), arguments);
}

// Copies `size` host bytes into per-call guest memory (0 for a NULL pointer).
uint32_t In(Ia32Pei &pei, const void *host, uint32_t size) {
  // A NULL host pointer stays a NULL guest argument, and nothing is allocated for it.
  if (host == nullptr) return 0;
  // Scratch returns zeroed guest bytes, which the host bytes then overwrite.
  const uint32_t guest = pei.Scratch(size);
  std::memcpy(pei.cpu().Host(guest, size), host, size);
  return guest;
}

void Out(Ia32Pei &pei, void *host, uint32_t guest, uint32_t size) {
  // Copies the guest's result back after the call. It is skipped when either side is NULL, so an
  // argument that In turned into 0 gets no copy back.
  if (host != nullptr && guest != 0) std::memcpy(host, pei.cpu().Host(guest, size), size);
}

EFI_STATUS CallWithServices(const EFI_GUID &guid, unsigned member) {
  Ia32Pei &pei = *Ia32Pei::Active();
  // Calls a member of the table most recently installed by a guest module for this GUID, passing
  // only the guest's services pointer. With no such table, Latest gives 0 and GuestMember throws.
  return Ia32Pei::FromGuest(CallMember(pei, pei.Latest(guid), member, {pei.GuestServices()}));
}

EFI_STATUS EFIAPI GetPolicyView(const EFI_PEI_SERVICES **, TPM_POLICY_RECORD *record) {
  Ia32Pei &pei = *Ia32Pei::Active();
  Ia32Pei::ScratchScope scope(pei);
  // The whole record goes into guest memory and comes back after the call, so the guest's changes
  // reach the host's record.
  const uint32_t guest = In(pei, record, sizeof *record);
  // Member 1 of the guest policy PPI takes the services pointer and the record pointer; word 0 is
  // the revision that HostViewOf reads.
  const uint32_t status = CallMember(pei, pei.Latest(kPolicyGuid), 1, {pei.GuestServices(), guest});
  Out(pei, record, guest, sizeof *record);
  return Ia32Pei::FromGuest(status);
}

EFI_STATUS EFIAPI RunTrustedBootView(const EFI_PEI_SERVICES **) { return CallWithServices(kTrustedBootGuid, 0); }
EFI_STATUS EFIAPI AssertPhysicalPresenceView(const EFI_PEI_SERVICES **) {
  return CallWithServices(kTcgPlatformGuid, 0);
}
EFI_STATUS EFIAPI RecordTpmStateAndMeasureView(const EFI_PEI_SERVICES **) {
  return CallWithServices(kTcgPlatformGuid, 1);
}
EFI_STATUS EFIAPI CheckMonotonicCounterView(const EFI_PEI_SERVICES **) {
  return CallWithServices(kTcgPlatformGuid, 2);
}

// This is the view HostViewOf built, so the guest address sits in the HostView around it. A NULL
// This gives 0.
uint32_t GuestOf(const ME_HOST_INTERFACE_PPI *This) {
  return This ? reinterpret_cast<const HostView *>(This)->guest : 0;
}
uint32_t GuestOf(const ME_PLATFORM_OPS *This) {
  return This ? reinterpret_cast<const PlatformView *>(This)->guest : 0;
}
// The guest platform table is looked up again on each call: word 6 of the latest guest ME
// interface, not necessarily the table the view was built from.
uint32_t LatestPlatform(Ia32Pei &pei) { return pei.GuestMember(pei.Latest(kMeHostGuid), kMePlatformMember); }

// A member taking This and a message buffer: the buffer is carried whole (the prefix and the
// longest reply the interface returns, the room every caller gives), the length word both ways.
EFI_STATUS MessageCall(ME_HOST_INTERFACE_PPI *This, unsigned member, VOID *message, UINT32 *length, bool with_length) {
  Ia32Pei &pei = *Ia32Pei::Active();
  Ia32Pei::ScratchScope scope(pei);
  // The message is copied at full size in both directions, so a caller's buffer needs
  // kMeMessageBytes of room even for a short message.
  const uint32_t guest_message = In(pei, message, kMeMessageBytes);
  // A NULL length becomes a 0 guest pointer, and Out then skips it.
  const uint32_t guest_length = In(pei, length, sizeof(UINT32));
  std::vector<uint32_t> arguments = {GuestOf(This), guest_message};
  // Send takes no length word, so that guest member gets only This and the message.
  if (with_length) arguments.push_back(guest_length);
  // The member index picks the guest function in the table that This stands for: 3 is
  // send-and-receive, 4 is send and 5 is receive.
  const uint32_t status = CallMember(pei, GuestOf(This), member, arguments);
  Out(pei, message, guest_message, kMeMessageBytes);
  Out(pei, length, guest_length, sizeof(UINT32));
  return Ia32Pei::FromGuest(status);
}

EFI_STATUS EFIAPI MeInitializeView(ME_HOST_INTERFACE_PPI *This) {
  Ia32Pei &pei = *Ia32Pei::Active();
  // Members 0 and 2 of the guest interface take only This.
  return Ia32Pei::FromGuest(CallMember(pei, GuestOf(This), 0, {GuestOf(This)}));
}
EFI_STATUS EFIAPI MeEnsureReadyView(ME_HOST_INTERFACE_PPI *This) {
  Ia32Pei &pei = *Ia32Pei::Active();
  return Ia32Pei::FromGuest(CallMember(pei, GuestOf(This), 2, {GuestOf(This)}));
}
EFI_STATUS EFIAPI MeSendAndReceiveView(ME_HOST_INTERFACE_PPI *This, VOID *message, UINT32 *length) {
  return MessageCall(This, 3, message, length, true);
}
EFI_STATUS EFIAPI MeSendView(ME_HOST_INTERFACE_PPI *This, VOID *message) {
  return MessageCall(This, 4, message, nullptr, false);
}
EFI_STATUS EFIAPI MeReceiveView(ME_HOST_INTERFACE_PPI *This, VOID *message, UINT32 *length) {
  return MessageCall(This, 5, message, length, true);
}

// A member taking one UINT32 out-argument, of the latest guest table given.
EFI_STATUS WordCall(uint32_t table, unsigned member, UINT32 *word) {
  Ia32Pei &pei = *Ia32Pei::Active();
  Ia32Pei::ScratchScope scope(pei);
  const uint32_t guest = In(pei, word, sizeof(UINT32));
  // The guest member gets only the word pointer, with no This. The word is copied in and back, so
  // it serves both as input and as result.
  const uint32_t status = CallMember(pei, table, member, {guest});
  Out(pei, word, guest, sizeof(UINT32));
  return Ia32Pei::FromGuest(status);
}

EFI_STATUS EFIAPI MeGetFirmwareStatusView(UINT32 *status) {
  Ia32Pei &pei = *Ia32Pei::Active();
  // Member 1 of the ME interface itself. The other word calls go to the platform table.
  return WordCall(pei.Latest(kMeHostGuid), 1, status);
}
EFI_STATUS EFIAPI MeGetBarView(UINT32 *bar) { return WordCall(LatestPlatform(*Ia32Pei::Active()), 2, bar); }
EFI_STATUS EFIAPI MePlatformFirmwareStatusView(UINT32 *status) {
  return WordCall(LatestPlatform(*Ia32Pei::Active()), 3, status);
}
EFI_STATUS EFIAPI MeStartTimerView(UINT32 *saved) { return WordCall(LatestPlatform(*Ia32Pei::Active()), 4, saved); }
EFI_STATUS EFIAPI MeStopTimerView(UINT32 *saved) { return WordCall(LatestPlatform(*Ia32Pei::Active()), 5, saved); }
UINT32 EFIAPI MeSetDeadlineView(UINT32 *start, UINT32 *end, UINT32 ticks) {
  Ia32Pei &pei = *Ia32Pei::Active();
  Ia32Pei::ScratchScope scope(pei);
  const uint32_t guest_start = In(pei, start, sizeof(UINT32)), guest_end = In(pei, end, sizeof(UINT32));
  // The start and end words are copied in and back, while ticks is passed by value. The guest's
  // EAX is returned as it is, not converted as a status.
  const uint32_t result = CallMember(pei, LatestPlatform(pei), 6, {guest_start, guest_end, ticks});
  Out(pei, start, guest_start, sizeof(UINT32));
  Out(pei, end, guest_end, sizeof(UINT32));
  return result;
}
BOOLEAN EFIAPI MeDeadlinePassedView(UINT32 start, UINT32 end) {
  Ia32Pei &pei = *Ia32Pei::Active();
  // IA-32 returns a BOOLEAN in AL, so only the low byte of EAX counts.
  return static_cast<BOOLEAN>(CallMember(pei, LatestPlatform(pei), 7, {start, end}) & 0xFF);
}
EFI_STATUS EFIAPI MeReserved1View(VOID) {
  Ia32Pei &pei = *Ia32Pei::Active();
  // Platform members 8 and 9 take no arguments.
  return Ia32Pei::FromGuest(CallMember(pei, LatestPlatform(pei), 8, {}));
}
EFI_STATUS EFIAPI MeReserved2View(VOID) {
  Ia32Pei &pei = *Ia32Pei::Active();
  return Ia32Pei::FromGuest(CallMember(pei, LatestPlatform(pei), 9, {}));
}
// Data is the 4-byte word of the request (ME_REQUEST_CONTEXT.DataSize), carried both ways.
EFI_STATUS EFIAPI MeDeviceControlView(ME_PLATFORM_OPS *This, UINT32 code, VOID *data) {
  Ia32Pei &pei = *Ia32Pei::Active();
  Ia32Pei::ScratchScope scope(pei);
  // Only the 4-byte request word is copied in and back.
  const uint32_t guest = In(pei, data, sizeof(UINT32));
  const uint32_t status = CallMember(pei, GuestOf(This), 10, {GuestOf(This), code, guest});
  Out(pei, data, guest, sizeof(UINT32));
  return Ia32Pei::FromGuest(status);
}

}  // namespace

// ---- The runner ---------------------------------------------------------------------------------

std::unique_ptr<Ia32Pei> Ia32Pei::Create(Machine &machine, std::string *error) {
  return Create(machine, error, Options{});
}

std::unique_ptr<Ia32Pei> Ia32Pei::Create(Machine &machine, std::string *error, Options options) {
  // Only one runner may exist at a time, because mActive serves every view function.
  if (mActive != nullptr) {
    if (error) *error = "the IA-32 PEI runner already runs for another boot";
    return nullptr;
  }
  std::unique_ptr<Ia32Pei> pei(new Ia32Pei(machine, options));
  // A failed Build drops the runner before mActive is set, so Active never returns a half-built
  // runner.
  if (!pei->Build(error)) return nullptr;
  mActive = pei.get();
  return pei;
}

Ia32Pei::~Ia32Pei() {
  // Clears the registration only if it is this runner's own.
  if (mActive == this) mActive = nullptr;
}

Ia32Pei *Ia32Pei::Active() { return mActive; }

bool Ia32Pei::Build(std::string *error) {
  // Without the emulator this fails, and Create has already filled in *error.
  cpu_ = Ia32Cpu::Create(machine_.bus, error);
  if (!cpu_) return false;
  cpu_->SetBlockBudget(options_.block_budget);
  auto fail = [&](const std::string &why) {
    if (error) *error = why;
    return false;
  };
  // foundation_ and hobs_ are host pointers to zeroed blocks owned by the CPU object. Allocate and
  // Scratch write through foundation_, and Arena hands hobs_ to the host foundation.
  foundation_ = cpu_->MapRam(kFoundationBase, kFoundationSize, "PEI foundation");
  uint8_t *stack = cpu_->MapRam(kStackBase, kStackSize, "stack");
  hobs_ = cpu_->MapRam(kHobBase, kHobSize, "HOB list");
  if (!foundation_ || !stack || !hobs_) return fail("cannot map the guest's foundation memory");
  cpu_->SetStack(kStackBase, kStackSize);
  // When the machine has a flash part, its host bytes are mapped at its bus address, so the guest
  // reads the device's contents directly.
  if (auto *flash = FindFirmwareFlash(machine_)) {
    if (!cpu_->MapHost(static_cast<uint32_t>(hw::kFlashBase), flash->data(), static_cast<uint32_t>(flash->size()),
                       "flash")) {
      return fail("cannot map the flash part at " + Hex(hw::kFlashBase, 8));
    }
  }
  // Everything from 0xE0000000 up to the flash base goes to the bus as MMIO.
  if (!cpu_->MapBusWindow(kBusWindowBase, hw::kFlashBase - kBusWindowBase)) {
    return fail("cannot map the MMIO window at " + Hex(kBusWindowBase, 8));
  }
  // The load address must be 64 KiB-aligned, at or above 0x00500000 (where the HOB list ends), and
  // below the MMIO window. 0x00800000 passes; 0x00808000 fails the alignment check.
  if (options_.load_address % kImageAlignment != 0 || options_.load_address < kHobBase + kHobSize ||
      options_.load_address >= kBusWindowBase) {
    return fail("load address " + Hex(options_.load_address, 8) + " is not a 64 KiB boundary above the HOB list");
  }
  next_load_ = options_.load_address;
  // Scratch starts at the upper half of the region; table memory starts at offset 0 through
  // allocated_.
  scratch_top_ = kScratchOffset;
  return true;
}

uint32_t Ia32Pei::Allocate(uint32_t size) {
  // Rounds up to 16 bytes: with allocated_ at 0x13 and size 0x70, at is 0x20, allocated_ becomes
  // 0x90 and the guest gets 0x00100020. allocated_ only grows, so each block is fresh zeroed
  // memory from MapRam.
  const uint32_t at = (allocated_ + 15) & ~15u;
  // Table memory ends where scratch begins; running out throws instead of returning a status.
  if (at + size > kScratchOffset) throw std::runtime_error("the IA-32 PEI runner's table memory is full");
  allocated_ = at + size;
  return kFoundationBase + at;
}

uint32_t Ia32Pei::Scratch(uint32_t size) {
  const uint32_t at = (scratch_top_ + 15) & ~15u;
  // Scratch may use space up to the end of the foundation region, offset 0x40000.
  if (at + size > kFoundationSize) throw std::runtime_error("the IA-32 PEI runner's scratch memory is full");
  scratch_top_ = at + size;
  // Zeroed on each request, so the room for an out-argument, or a buffer that is only partly
  // filled, starts as zeros.
  std::memset(foundation_ + at, 0, size);
  return kFoundationBase + at;
}

uint32_t Ia32Pei::Latest(const EFI_GUID &guid) const {
  // Only successful guest InstallPpi calls add entries, and a later install for the same GUID
  // replaces the earlier one.
  auto it = latest_guest_ppi_.find(Key(guid));
  return it == latest_guest_ppi_.end() ? 0 : it->second;
}

uint32_t Ia32Pei::GuestMember(uint32_t table, unsigned index) {
  uint32_t value = 0;
  // Table 0 (no guest PPI) and an unreadable word both become a guest fault at the table address.
  // The message numbers members from 1.
  if (table == 0 || !cpu_->Read32(table + 4 * index, &value)) {
    throw GuestFaultError({cpu_->ModuleAt(table), table, "-",
                           "a PPI's table is outside the guest's memory (member " + std::to_string(index + 1) + ")"});
  }
  return value;
}

// The host foundation builds HOBs in these host bytes, which the guest sees at kHobBase.
PeiBoot::HobArena Ia32Pei::Arena() { return {hobs_, kHobSize, kHobBase}; }

uint8_t *Ia32Pei::HostOrNull(uint32_t guest, uint64_t length, bool *bad) {
  // Guest address 0 is a NULL argument: it yields nullptr without setting *bad, so optional
  // pointers stay optional. A non-zero range that is not fully mapped sets *bad.
  if (guest == 0) return nullptr;
  uint8_t *host = cpu_->Host(guest, length);
  if (host == nullptr) *bad = true;
  return host;
}

void Ia32Pei::Attach(PeiBoot &boot) {
  boot_ = &boot;
  Ia32Cpu &cpu = *cpu_;
  // The host foundation's table, whose header and services the guest table mirrors.
  const EFI_PEI_SERVICES *host = *boot.Services();
  // The guest's services table: the IA-32 layout of PI 1.7, volume 1, 4.1 (a 24-byte header, then
  // one 32-bit pointer per service), with a trap for each service the host table provides.
  constexpr uint32_t kSlots = 28;
  // The table is 24 + 4 * 28 = 136 bytes. Slots not set below stay 0, since Allocate returns
  // untouched zeroed memory.
  services_table_ = Allocate(24 + 4 * kSlots);
  // PEI services arrive as a pointer to a pointer, so the guest gets a word holding the table
  // address. RunEntry passes the address of that word.
  services_pointer_ = Allocate(4);
  cpu.Write32(services_pointer_, services_table_);
  uint8_t *table = cpu.Host(services_table_, 24);
  std::memcpy(table, &host->Hdr.Signature, 8);
  // Revision comes from the host table, HeaderSize is 136, and CRC32 and Reserved are 0.
  const uint32_t header[4] = {host->Hdr.Revision, 24 + 4 * kSlots, 0, 0};
  std::memcpy(table + 8, header, sizeof header);
  auto slot = [&](unsigned index, const std::string &name, Ia32Cpu::TrapHandler handler) {
    // Each slot holds a trap address; a guest call through it runs the handler and gets the
    // handler's result in EAX.
    cpu.Write32(services_table_ + 24 + 4 * index, cpu.AddTrap(name, std::move(handler)));
  };
  slot(0, "InstallPpi", [this] { return InstallPpiTrap(); });
  // ReInstallPpi is not carried to the host; the guest always gets EFI_UNSUPPORTED, which is
  // 0x80000003.
  slot(1, "ReInstallPpi", [this] { return ToGuest(EFI_UNSUPPORTED); });
  slot(2, "LocatePpi", [this] { return LocatePpiTrap(); });
  slot(4, "GetBootMode", [this] {
    bool bad = false;
    // For these services Arg(0) is the services pointer, so their own arguments start at Arg(1). A
    // NULL mode pointer passes to the host as NULL.
    auto *mode = reinterpret_cast<EFI_BOOT_MODE *>(HostOrNull(cpu_->Arg(1), sizeof(EFI_BOOT_MODE), &bad));
    if (bad) return ToGuest(EFI_INVALID_PARAMETER);
    return ToGuest((*HostServices())->GetBootMode(HostServices(), mode));
  });
  slot(5, "SetBootMode", [this] { return ToGuest((*HostServices())->SetBootMode(HostServices(), cpu_->Arg(1))); });
  // Shared by the services that return a pointer. It checks the guest out-word, lets the host
  // write a host pointer, then translates that pointer to its guest address and stores it. A NULL
  // out-word passes NULL to the host, and on failure nothing is written.
  auto pointer_out = [this](uint32_t out, const std::function<EFI_STATUS(VOID **)> &call) {
    if (out != 0 && cpu_->Host(out, 4) == nullptr) return ToGuest(EFI_INVALID_PARAMETER);
    VOID *result = nullptr;
    const EFI_STATUS status = call(out ? &result : nullptr);
    if (!EFI_ERROR(status) && out != 0) {
      const auto guest = cpu_->Guest(result);
      // The host's answer must lie in memory mapped for the guest, such as the HOB arena;
      // otherwise there is no guest address to hand back.
      if (!guest) throw std::runtime_error("the PEI foundation answered with memory the guest cannot see");
      cpu_->Write32(out, *guest);
    }
    return ToGuest(status);
  };
  slot(6, "GetHobList", [this, pointer_out] {
    return pointer_out(cpu_->Arg(1), [this](VOID **list) { return (*HostServices())->GetHobList(HostServices(), list); });
  });
  slot(7, "CreateHob", [this, pointer_out] {
    // Type and length arrive as 32-bit stack words; only their low 16 bits are kept.
    const auto type = static_cast<UINT16>(cpu_->Arg(1)), length = static_cast<UINT16>(cpu_->Arg(2));
    return pointer_out(cpu_->Arg(3), [&](VOID **hob) {
      return (*HostServices())->CreateHob(HostServices(), type, length, hob);
    });
  });
  slot(13, "AllocatePool", [this, pointer_out] {
    const uint32_t size = cpu_->Arg(1);
    return pointer_out(cpu_->Arg(2), [&](VOID **buffer) {
      return (*HostServices())->AllocatePool(HostServices(), size, buffer);
    });
  });
  slot(14, "CopyMem", [this] {
    // CopyMem and SetMem take no services pointer, so their arguments start at Arg(0).
    const uint32_t destination = cpu_->Arg(0), source = cpu_->Arg(1), length = cpu_->Arg(2);
    uint8_t *d = cpu_->Host(destination, length), *s = cpu_->Host(source, length);
    // A zero length is neither checked nor carried out. Otherwise both ranges must be guest
    // memory, and a bad range is a fault of the calling module, not a returned status.
    if (length != 0 && (d == nullptr || s == nullptr)) {
      throw cpu_->CallerFault("CopyMem of " + std::to_string(length) + " bytes from " + Hex(source, 8) + " to " +
                              Hex(destination, 8) + " outside the guest's memory");
    }
    if (length != 0) (*HostServices())->CopyMem(d, s, length);
    // These services return nothing; 0 fills EAX.
    return 0u;
  });
  slot(15, "SetMem", [this] {
    const uint32_t buffer = cpu_->Arg(0), size = cpu_->Arg(1);
    uint8_t *b = cpu_->Host(buffer, size);
    if (size != 0 && b == nullptr) {
      throw cpu_->CallerFault("SetMem of " + std::to_string(size) + " bytes at " + Hex(buffer, 8) +
                              " outside the guest's memory");
    }
    // The fill value is the low byte of the third argument.
    if (size != 0) (*HostServices())->SetMem(b, size, static_cast<UINT8>(cpu_->Arg(2)));
    return 0u;
  });
}

// ---- Services and host PPIs, as the guest calls them -------------------------------------------

uint32_t Ia32Pei::InstallPpiTrap() {
  const uint32_t list = cpu_->Arg(1);
  // A NULL list goes to the host as NULL, so the host decides the status.
  if (list == 0) return ToGuest((*HostServices())->InstallPpi(HostServices(), nullptr));
  std::vector<EFI_PEI_PPI_DESCRIPTOR> descriptors;
  std::vector<std::pair<uint32_t, uint32_t>> guests;
  constexpr size_t kMostDescriptors = 64;  // a list without its terminating entry is refused
  // Reads 12-byte descriptors from the guest until one carries the terminate flag. An unmapped
  // descriptor or a 65th entry fails with EFI_INVALID_PARAMETER before the host installs anything.
  for (uint32_t at = list;; at += kDescriptorSize) {
    uint32_t words[3];
    const uint8_t *d = cpu_->Host(at, sizeof words);
    if (d == nullptr || descriptors.size() == kMostDescriptors) return ToGuest(EFI_INVALID_PARAMETER);
    std::memcpy(words, d, sizeof words);
    EFI_GUID *guid = nullptr;
    if (words[1] != 0) {
      const uint8_t *g = cpu_->Host(words[1], sizeof(EFI_GUID));
      if (g == nullptr) return ToGuest(EFI_INVALID_PARAMETER);
      // Each GUID is copied into guids_, since the host descriptor keeps a pointer to it after
      // this call returns.
      guids_.emplace_back();
      std::memcpy(&guids_.back(), g, sizeof(EFI_GUID));
      guid = &guids_.back();
    }
    // The host descriptor gets the host view of the interface, so host code calling the PPI
    // reaches guest code through the view functions.
    descriptors.push_back({words[0], guid, HostViewOf(guid, words[2])});
    guests.push_back({at, words[2]});
    if (words[0] & EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST) break;
  }
  host_lists_.push_back(std::move(descriptors));
  auto &stored = host_lists_.back();
  // Each stored host descriptor remembers its guest descriptor and interface, so LocatePpi answers
  // a guest with the guest's own originals. These entries are made before the host install and
  // remain if it fails.
  for (size_t i = 0; i < stored.size(); i++) from_guest_[&stored[i]] = guests[i];
  const EFI_STATUS status = (*HostServices())->InstallPpi(HostServices(), stored.data());
  if (!EFI_ERROR(status)) {
    for (size_t i = 0; i < stored.size(); i++) {
      // Only on success does each GUID's latest guest interface move to this list's entry; a
      // descriptor with no GUID records nothing.
      if (stored[i].Guid) latest_guest_ppi_[Key(*stored[i].Guid)] = guests[i].second;
    }
  }
  return ToGuest(status);
}

void *Ia32Pei::HostViewOf(const EFI_GUID *guid, uint32_t guest_ppi) {
  // A NULL interface stays NULL, with no view built.
  if (guest_ppi == 0) return nullptr;
  auto view = std::make_shared<HostView>();
  view->guest = guest_ppi;
  if (guid && SameGuid(*guid, kPolicyGuid)) {
    uint32_t revision = 0;
    // The first word of the guest policy PPI is its revision, copied into the host layout; a
    // failed read leaves it 0.
    cpu_->Read32(guest_ppi, &revision);
    view->policy = {revision, GetPolicyView};
  } else if (guid && SameGuid(*guid, kTrustedBootGuid)) {
    view->trusted_boot = {RunTrustedBootView};
  } else if (guid && SameGuid(*guid, kTcgPlatformGuid)) {
    view->tcg_platform = {AssertPhysicalPresenceView, RecordTpmStateAndMeasureView, CheckMonotonicCounterView};
  } else if (guid && SameGuid(*guid, kMeHostGuid)) {
    auto platform = std::make_shared<PlatformView>();
    uint32_t guest_platform = 0, revision = 0, list = 0;
    // The guest platform table is word 6 of the ME interface, and its words 0 and 1 are the
    // revision and the handler-list pointer. Words that cannot be read stay 0.
    cpu_->Read32(guest_ppi + 4 * kMePlatformMember, &guest_platform);
    cpu_->Read32(guest_platform, &revision);
    cpu_->Read32(guest_platform + 4, &list);
    platform->guest = guest_platform;
    // The handler list is used in place: its host pointer, or NULL for guest 0, goes into the host
    // table. The other members are views that call the guest platform table.
    platform->ops = {revision,
                     reinterpret_cast<ME_HANDLER_LIST *>(list ? cpu_->Host(list, 1) : nullptr),
                     MeGetBarView,
                     MePlatformFirmwareStatusView,
                     MeStartTimerView,
                     MeStopTimerView,
                     MeSetDeadlineView,
                     MeDeadlinePassedView,
                     MeReserved1View,
                     MeReserved2View,
                     MeDeviceControlView};
    // With no guest platform table, the host sees a NULL platform pointer.
    view->me = {MeInitializeView, MeGetFirmwareStatusView, MeEnsureReadyView, MeSendAndReceiveView,
                MeSendView,       MeReceiveView,           guest_platform ? &platform->ops : nullptr};
    // host_views_ holds both views, so the pointers handed to the host stay valid for the runner's
    // lifetime.
    host_views_.push_back(platform);
  } else {
    // A PPI of data alone (ME_INTERFACE_READY_PPI, TPM_PERMANENT_FLAGS_PPI ...): the host reads the
    // guest's bytes in place; its words have the same layout in both.
    return cpu_->Host(guest_ppi, 1);
  }
  host_views_.push_back(view);
  return view.get();
}

uint32_t Ia32Pei::LocatePpiTrap() {
  // Guest LocatePpi arguments: services, GUID, instance, descriptor out-word and PPI out-word.
  const uint32_t guid_at = cpu_->Arg(1), instance = cpu_->Arg(2), descriptor_out = cpu_->Arg(3),
                 ppi_out = cpu_->Arg(4);
  bool bad = false;
  const auto *guid = reinterpret_cast<const EFI_GUID *>(HostOrNull(guid_at, sizeof(EFI_GUID), &bad));
  // The out-words are only checked here. The host fills its own locals, and the answers are
  // translated afterwards.
  HostOrNull(descriptor_out, 4, &bad);
  HostOrNull(ppi_out, 4, &bad);
  if (bad) return ToGuest(EFI_INVALID_PARAMETER);
  EFI_PEI_PPI_DESCRIPTOR *descriptor = nullptr;
  VOID *ppi = nullptr;
  const EFI_STATUS status = (*HostServices())->LocatePpi(HostServices(), guid, instance, &descriptor, &ppi);
  if (!EFI_ERROR(status) && descriptor != nullptr) {
    // Translates the host descriptor into the guest's view. A NULL out-word is skipped.
    const auto [guest_descriptor, guest_ppi] = GuestViewOf(descriptor);
    if (descriptor_out) cpu_->Write32(descriptor_out, guest_descriptor);
    if (ppi_out) cpu_->Write32(ppi_out, guest_ppi);
  }
  return ToGuest(status);
}

// The guest's view of a PPI in the foundation's database: the guest original for a PPI a guest
// module installed; for a host PPI, a guest table of traps built at its first lookup.
std::pair<uint32_t, uint32_t> Ia32Pei::GuestViewOf(const EFI_PEI_PPI_DESCRIPTOR *descriptor) {
  // A guest-installed PPI comes back as its guest descriptor and interface, not as a view. A host
  // PPI seen before comes from the cache, so each gets one guest table however often it is
  // located.
  if (auto it = from_guest_.find(descriptor); it != from_guest_.end()) return it->second;
  if (auto it = guest_views_.find(descriptor); it != guest_views_.end()) return it->second;
  const EFI_GUID guid = descriptor->Guid ? *descriptor->Guid : EFI_GUID{};
  // The GUID is copied into table memory so the guest descriptor can point at it.
  const uint32_t guest_guid = Allocate(sizeof(EFI_GUID));
  std::memcpy(cpu_->Host(guest_guid, sizeof guid), &guid, sizeof guid);
  std::vector<uint32_t> members;
  auto trap = [this](const std::string &name, Ia32Cpu::TrapHandler handler) {
    return cpu_->AddTrap(name, std::move(handler));
  };
  // Traps capture this host interface pointer where they call through it directly.
  void *host_ppi = descriptor->Ppi;
  // Each known GUID gets a guest table of trap addresses in the guest's layout; a 0 word stands
  // for a member that has no trap.
  if (SameGuid(guid, kVariableGuid)) {
    members = {trap("GetVariable", [this] { return GetVariableTrap(); }),
               trap("GetNextVariableName", [this, host_ppi] {
                 bool bad = false;
                 // Arguments: services, size pointer, name buffer and GUID out. The size word is
                 // read first because it bounds the check of the name buffer.
                 const uint32_t size_at = cpu_->Arg(1);
                 uint32_t size32 = 0;
                 if (size_at && !cpu_->Read32(size_at, &size32)) bad = true;
                 // Widened to UINTN for the host, and narrowed back when written to the guest.
                 UINTN size = size32;
                 auto *name = reinterpret_cast<CHAR16 *>(HostOrNull(cpu_->Arg(2), size32, &bad));
                 auto *guid_out = reinterpret_cast<EFI_GUID *>(HostOrNull(cpu_->Arg(3), sizeof(EFI_GUID), &bad));
                 if (bad) return ToGuest(EFI_INVALID_PARAMETER);
                 const EFI_STATUS status = static_cast<EFI_PEI_READ_ONLY_VARIABLE_PPI *>(host_ppi)->GetNextVariableName(
                     HostServices(), size_at ? &size : nullptr, name, guid_out);
                 // The size is written back whatever the status, so a buffer that is too small
                 // reports the size it needs.
                 if (size_at) cpu_->Write32(size_at, static_cast<uint32_t>(size));
                 return ToGuest(status);
               })};
  } else if (SameGuid(guid, kTpmDeviceGuid)) {
    members = {trap("TPM_DEVICE_PPI.Init",
                    [this] {
                      // Arg(0) is This, the guest table address. HostPpiOf maps it back to the
                      // host PPI; any other address gives EFI_INVALID_PARAMETER.
                      auto *ppi = static_cast<TPM_DEVICE_PPI *>(HostPpiOf(cpu_->Arg(0)));
                      if (!ppi || !ppi->Init) return ToGuest(EFI_INVALID_PARAMETER);
                      return ToGuest(ppi->Init(ppi, HostServices()));
                    }),
               trap("TPM_DEVICE_PPI.Close",
                    [this] {
                      auto *ppi = static_cast<TPM_DEVICE_PPI *>(HostPpiOf(cpu_->Arg(0)));
                      if (!ppi || !ppi->Close) return ToGuest(EFI_INVALID_PARAMETER);
                      return ToGuest(ppi->Close(ppi, HostServices()));
                    }),
               0, trap("TPM_DEVICE_PPI.Transmit", [this] { return TransmitTrap(); })};
  } else if (SameGuid(guid, kTcgServiceGuid)) {
    // The TCG service table has a 0 word for member 1.
    members = {trap("TCG_SERVICE_PPI.HashLogExtendEvent", [this] { return HashLogExtendEventTrap(); }), 0,
               trap("TCG_SERVICE_PPI.PassThroughToTpm", [this] { return PassThroughTrap(); })};
  } else if (SameGuid(guid, kPpOverrideGuid) || SameGuid(guid, kCounterOverrideGuid)) {
    // These PPIs are a bare function pointer on the host. The guest table holds one trap that
    // calls it with the host services.
    members = {trap(GuidText(&guid), [this, host_ppi] {
      auto service = *static_cast<TCG_PLATFORM_SERVICE *>(host_ppi);
      return ToGuest(service(HostServices()));
    })};
  }
  uint32_t guest_ppi = 0;
  if (!members.empty()) {
    // Allocated only when the table has members. It is keyed by the table address, which is the
    // This the guest passes to the traps.
    guest_ppi = Allocate(static_cast<uint32_t>(4 * members.size()));
    for (size_t i = 0; i < members.size(); i++) cpu_->Write32(guest_ppi + 4 * static_cast<uint32_t>(i), members[i]);
    host_ppi_of_guest_view_[guest_ppi] = host_ppi;
  }
  // A host PPI of no known layout is seen with a NULL interface: the guest learns it exists.
  const uint32_t guest_descriptor = Allocate(kDescriptorSize);
  // Flags are copied from the host descriptor, narrowed to 32 bits.
  const uint32_t words[3] = {static_cast<uint32_t>(descriptor->Flags), guest_guid, guest_ppi};
  std::memcpy(cpu_->Host(guest_descriptor, sizeof words), words, sizeof words);
  // Cached by host descriptor, so later lookups return the same guest addresses.
  guest_views_[descriptor] = {guest_descriptor, guest_ppi};
  return {guest_descriptor, guest_ppi};
}

void *Ia32Pei::HostPpiOf(uint32_t guest_this) {
  // Returns nullptr for any address that GuestViewOf did not build.
  auto it = host_ppi_of_guest_view_.find(guest_this);
  return it == host_ppi_of_guest_view_.end() ? nullptr : it->second;
}

uint32_t Ia32Pei::GetVariableTrap() {
  EFI_GUID variable_guid = kVariableGuid;
  // Finds the host variable PPI through the boot on each call instead of using the located view;
  // if there is none, the result is EFI_NOT_FOUND.
  auto *ppi = static_cast<EFI_PEI_READ_ONLY_VARIABLE_PPI *>(boot_->FindPpi(variable_guid));
  if (ppi == nullptr) return ToGuest(EFI_NOT_FOUND);
  bool bad = false;
  // The name: NUL-terminated CHAR16 inside one region, read in place.
  const CHAR16 *name = nullptr;
  // Guest arguments: services, name, GUID, attributes out, size pointer and data buffer.
  if (const uint32_t at = cpu_->Arg(1); at != 0) {
    constexpr uint32_t kLongestName = 1024;
    // Checks each character before reading it. L"Ab" at 0x1000 checks 0x1000 and 0x1002, then
    // stops at the NUL at 0x1004. An unmapped character, or 1024 characters without a NUL, fails.
    for (uint32_t i = 0;; i++) {
      const uint8_t *c = cpu_->Host(at + 2 * i, 2);
      if (c == nullptr || i == kLongestName) return ToGuest(EFI_INVALID_PARAMETER);
      if (c[0] == 0 && c[1] == 0) break;
    }
    name = reinterpret_cast<const CHAR16 *>(cpu_->Host(at, 2));
  }
  const auto *guid = reinterpret_cast<const EFI_GUID *>(HostOrNull(cpu_->Arg(2), sizeof(EFI_GUID), &bad));
  auto *attributes = reinterpret_cast<UINT32 *>(HostOrNull(cpu_->Arg(3), 4, &bad));
  const uint32_t size_at = cpu_->Arg(4);
  uint32_t size32 = 0;
  // The size is read before the data check because it is the data buffer's length. A NULL size
  // pointer leaves 0, so data is then checked for 0 bytes.
  if (size_at != 0 && !cpu_->Read32(size_at, &size32)) bad = true;
  VOID *data = HostOrNull(cpu_->Arg(5), size32, &bad);
  if (bad) return ToGuest(EFI_INVALID_PARAMETER);
  UINTN size = size32;
  const EFI_STATUS status =
      ppi->GetVariable(HostServices(), name, guid, attributes, size_at ? &size : nullptr, data);
  // Written back whatever the status, so EFI_BUFFER_TOO_SMALL tells the guest the size it needs.
  if (size_at != 0) cpu_->Write32(size_at, static_cast<uint32_t>(size));
  return ToGuest(status);
}

uint32_t Ia32Pei::TransmitTrap() {
  auto *ppi = static_cast<TPM_DEVICE_PPI *>(HostPpiOf(cpu_->Arg(0)));
  if (!ppi || !ppi->Transmit) return ToGuest(EFI_INVALID_PARAMETER);
  // Arguments: This, services, input count, input list, output count and output list. Guest buffer
  // descriptors are 8 bytes, a pointer then a size.
  const uint32_t counts[2] = {cpu_->Arg(2), cpu_->Arg(4)}, lists[2] = {cpu_->Arg(3), cpu_->Arg(5)};
  std::vector<TPM_BUFFER_DESCRIPTOR> buffers[2];
  constexpr uint32_t kMostBuffers = 16;
  for (int k = 0; k < 2; k++) {
    // More than 16 buffers in either list is refused before any of them is read.
    if (counts[k] > kMostBuffers) return ToGuest(EFI_INVALID_PARAMETER);
    for (uint32_t i = 0; i < counts[k]; i++) {
      uint32_t pointer = 0, size = 0;
      if (!cpu_->Read32(lists[k] + 8 * i, &pointer) || !cpu_->Read32(lists[k] + 8 * i + 4, &size)) {
        return ToGuest(EFI_INVALID_PARAMETER);
      }
      bool bad = false;
      // A NULL buffer pointer passes as NULL; a non-NULL one must have all of its size bytes
      // mapped.
      uint8_t *host = HostOrNull(pointer, size, &bad);
      if (bad) return ToGuest(EFI_INVALID_PARAMETER);
      buffers[k].push_back({host, size});
    }
  }
  const EFI_STATUS status =
      ppi->Transmit(ppi, HostServices(), counts[0], lists[0] ? buffers[0].data() : nullptr, counts[1],
                    lists[1] ? buffers[1].data() : nullptr);
  // The host may change the output sizes, and each goes back to the size word at offset 4 of its
  // guest descriptor. With two outputs these are lists[1]+4 and lists[1]+12.
  for (uint32_t i = 0; i < counts[1]; i++) cpu_->Write32(lists[1] + 8 * i + 4, buffers[1][i].Size);
  return ToGuest(status);
}

uint32_t Ia32Pei::HashLogExtendEventTrap() {
  auto *ppi = static_cast<TCG_SERVICE_PPI *>(HostPpiOf(cpu_->Arg(0)));
  if (!ppi || !ppi->HashLogExtendEvent) return ToGuest(EFI_INVALID_PARAMETER);
  bool bad = false;
  // Arguments: This, services, data, length, event and PCR-number out-word.
  const uint32_t length = cpu_->Arg(3);
  VOID *data = HostOrNull(cpu_->Arg(2), length, &bad);
  const uint32_t event_at = cpu_->Arg(4);
  uint32_t event_size = 0;
  // Offset 28 of a TCG_PCR_EVENT holds EventSize, after the PCR index, the event type and the
  // 20-byte digest. It sizes the check of the whole event.
  if (event_at != 0 && !cpu_->Read32(event_at + 28, &event_size)) bad = true;
  // The header and the event data must all be mapped. The 64-bit sum keeps a huge size from
  // wrapping around.
  auto *event = reinterpret_cast<TCG_PCR_EVENT *>(HostOrNull(event_at, uint64_t{TCG_PCR_EVENT_HDR_SIZE} + event_size, &bad));
  auto *number = reinterpret_cast<UINT32 *>(HostOrNull(cpu_->Arg(5), 4, &bad));
  if (bad) return ToGuest(EFI_INVALID_PARAMETER);
  return ToGuest(ppi->HashLogExtendEvent(ppi, HostServices(), data, length, event, number));
}

uint32_t Ia32Pei::PassThroughTrap() {
  auto *ppi = static_cast<TCG_SERVICE_PPI *>(HostPpiOf(cpu_->Arg(0)));
  if (!ppi || !ppi->PassThroughToTpm) return ToGuest(EFI_INVALID_PARAMETER);
  bool bad = false;
  // Arguments: This, services, input size, input, output size and output.
  const uint32_t input_size = cpu_->Arg(2), output_size = cpu_->Arg(4);
  VOID *input = HostOrNull(cpu_->Arg(3), input_size, &bad);
  VOID *output = HostOrNull(cpu_->Arg(5), output_size, &bad);
  if (bad) return ToGuest(EFI_INVALID_PARAMETER);
  return ToGuest(ppi->PassThroughToTpm(ppi, HostServices(), input_size, input, output_size, output));
}

// ---- Images ---------------------------------------------------------------------------------------

bool Ia32Pei::Load(const std::string &name, std::string *error) {
  // Images are read from <dir>/<name>.efi under Ia32ImageDirectory.
  const std::string path = Ia32ImageDirectory() + "/" + name + ".efi";
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    if (error) *error = "image " + path + " not found";
    return false;
  }
  // The whole file is read into memory before parsing.
  const std::vector<uint8_t> file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return Load(name, file, error);
}

bool Ia32Pei::Load(const std::string &name, const std::vector<uint8_t> &file, std::string *error) {
  PeLayout layout;
  PeError e = ParsePe32Image(file.data(), file.size(), &layout);
  if (e.status == EFI_SUCCESS) {
    // The image size is rounded up to 4 KiB pages: 0x2345 becomes 0x3000.
    const uint32_t size = (layout.size_of_image + 0xFFF) & ~0xFFFu;
    const uint32_t base = next_load_;
    // Computed in 64 bits so a base near the top cannot wrap around.
    if (uint64_t{base} + size > hw::kPciExpressBase) {
      e = {EFI_OUT_OF_RESOURCES, "no room for the image below the MMIO window"};
    } else if (uint8_t *memory = cpu_->MapRam(base, size, name); memory == nullptr) {
      e = {EFI_OUT_OF_RESOURCES, "cannot map the image at " + Hex(base, 8)};
    } else {
      // Sections are laid out at their RVAs, then fixups are applied for the actual base.
      LayOutPeImage(file.data(), layout, memory);
      e = RelocatePe32Image(layout, memory, base);
      if (e.status == EFI_SUCCESS) {
        // Headers read-only; each page-aligned section as its characteristics say.
        cpu_->Protect(base, (layout.size_of_headers + 0xFFFu) & ~0xFFFu, false, false);
        for (const auto &s : layout.sections) {
          const uint32_t span = (s.virtual_size + 0xFFF) & ~0xFFFu;
          // Sections not starting on a page boundary, or of zero size, are left as mapped.
          if (s.rva % 0x1000 != 0 || span == 0) continue;
          cpu_->Protect(base + s.rva, span, (s.characteristics & pe::kSectionWrite) != 0,
                        (s.characteristics & pe::kSectionExecute) != 0);
        }
        // Faults inside this range will name the image, and calls into it are counted against it
        // for stack use.
        cpu_->AddModule(base, base + size, name);
        // The entry point is the base plus the entry RVA.
        images_[name] = {base, size, base + layout.entry_rva};
        // Rounds the next base up to 64 KiB: base 0x00800000 with size 0x3000 gives 0x00810000.
        next_load_ = (base + size + kImageAlignment - 1) & ~(kImageAlignment - 1);
      }
    }
  }
  if (e.status != EFI_SUCCESS) {
    // Errors name the image file, as "<name>.efi: message".
    if (error) *error = name + ".efi: " + e.message;
    return false;
  }
  return true;
}

uint32_t Ia32Pei::LoadAddress(const std::string &name) const {
  auto it = images_.find(name);
  // Gives 0 for a name that was never loaded.
  return it == images_.end() ? 0 : it->second.base;
}

std::map<std::string, uint32_t> Ia32Pei::LoadAddresses() const {
  std::map<std::string, uint32_t> out;
  for (const auto &[name, image] : images_) out[name] = image.base;
  return out;
}

EFI_STATUS Ia32Pei::RunEntry(const std::string &name) {
  // An unknown name throws std::out_of_range from at.
  const Image &image = images_.at(name);
  // PEIM entry arguments are a file handle of 0 and the address of the services pointer; FromGuest
  // widens the guest's status.
  return FromGuest(cpu_->Call(image.entry, {0, services_pointer_}));
}

}  // namespace sim
