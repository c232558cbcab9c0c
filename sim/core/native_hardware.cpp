// Fixed mappings and the trap handler for native images. The handler decodes only the fixed forms
// of firmware/hw_firmware.cpp (native_decode), runs the access through the simulation backend of
// the hardware-access layer and steps over the instruction.
#include "sim/core/native_hardware.h"

#include <signal.h>
#include <sys/mman.h>
#include <ucontext.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstdlib>
#include <cstring>

#include "hw/hw_access.h"
#include "sim/core/native_decode.h"
#include "sim/core/trace.h"

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
// AddressSanitizer is detected both through clang's __has_feature and through GCC's
// __SANITIZE_ADDRESS__.
#define SIM_ASAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define SIM_ASAN 1
#endif

namespace sim {

namespace {

struct CodeRange {
  uintptr_t begin = 0, end = 0;
};
// Fixed tables: the signal handler reads them and must not allocate.
std::array<CodeRange, 256> mCode;
// Addresses of UD2 patches that stand for CPUID; 0 marks a free slot.
std::array<uintptr_t, 256> mCpuidSites{};
struct sigaction mPreviousIllegal;
// The one live instance; the tables here are process-wide, so Create refuses a second one.
NativeHardware *mActive = nullptr;
// Set by SetEscape; called with a device model's exception thrown during a trapped access.
NativeHardware::Escape mEscape = nullptr;
struct sigaction mPreviousAction;
struct sigaction mPreviousBus, mPreviousArithmetic;
// Consumed by Recover: cleared before each jump so that one sigsetjmp serves for one fault only.
sigjmp_buf *mRecovery = nullptr;
NativeHardware::Fault mLastFault;
// One counter per trap kind and width slot (1, 2, 4 bytes): 7 kinds times 3 slots; CountIndex
// gives the position.
std::array<std::atomic<uint64_t>, 7 * 3> mCounts{};

// Empty slots have begin == end == 0 and never match, since no address is below 0.
const CodeRange *FindCode(uintptr_t address) {
  for (const auto &r : mCode) {
    if (address >= r.begin && address < r.end) return &r;
  }
  return nullptr;
}

// Builds the message, writes it straight to descriptor 2 with write and ends the process with
// abort.
[[noreturn]] void Refuse(const char *what, uintptr_t rip, const uint8_t *bytes, size_t available, uintptr_t address) {
  std::string text = std::string("wsim: native image stopped: ") + what;
  char where[96];
  std::snprintf(where, sizeof(where), " at %#lx (fault address %#lx), bytes ", static_cast<unsigned long>(rip),
                static_cast<unsigned long>(address));
  text += where;
  text += bytes ? InstructionBytes(bytes, available) : "unreadable";
  text += "\n";
  (void)!write(2, text.data(), text.size());
  std::abort();
}

// Leaves the handler for the recovery point, when one is set; returns otherwise.
void Recover(int signal, uintptr_t rip, uintptr_t address, bool in_image) {
  // Without a recovery point this returns, and the caller then hands the signal on to the previous
  // handler.
  sigjmp_buf *recovery = mRecovery;
  if (recovery == nullptr) return;
  mRecovery = nullptr;
  mLastFault = {signal, rip, address, in_image};
  siglongjmp(*recovery, 1);
}

size_t CountIndex(const TrapInstruction &i) {
  // The kind selects a group of three and the width a slot in it; width 1 or 0 both use slot 0.
  // Example: a 4-byte store is kStore (3), so 3 * 3 + 2 = 11.
  return static_cast<size_t>(i.kind) * 3 + (i.width == 2 ? 1 : i.width == 4 ? 2 : 0);
}

void Carry(const TrapInstruction &i, greg_t *r) {
  auto &rax = r[REG_RAX];
  const auto merge = [&](uint64_t value) {
    // Byte and word results replace only AL or AX and keep the rest of RAX, as the processor does.
    if (i.width == 1) rax = static_cast<greg_t>((static_cast<uint64_t>(rax) & ~0xFFull) | (value & 0xFF));
    if (i.width == 2) rax = static_cast<greg_t>((static_cast<uint64_t>(rax) & ~0xFFFFull) | (value & 0xFFFF));
    if (i.width == 4) rax = static_cast<greg_t>(value & 0xFFFFFFFF);  // a 32-bit write clears the top half
  };
  // Port forms use only DX, the low 16 bits; memory forms use the full RDX as the address.
  const auto port = static_cast<UINT16>(r[REG_RDX]);
  const auto address = static_cast<UINTN>(r[REG_RDX]);
  const auto value = static_cast<uint64_t>(rax);
  switch (i.kind) {
    case TrapKind::kIn:
      merge(i.width == 1 ? IoRead8(port) : i.width == 2 ? IoRead16(port) : IoRead32(port));
      break;
    case TrapKind::kOut:
      if (i.width == 1) IoWrite8(port, static_cast<UINT8>(value));
      if (i.width == 2) IoWrite16(port, static_cast<UINT16>(value));
      if (i.width == 4) IoWrite32(port, static_cast<UINT32>(value));
      break;
    case TrapKind::kLoad:
      merge(i.width == 1 ? MmioRead8(address) : i.width == 2 ? MmioRead16(address) : MmioRead32(address));
      break;
    case TrapKind::kStore:
      if (i.width == 1) MmioWrite8(address, static_cast<UINT8>(value));
      if (i.width == 2) MmioWrite16(address, static_cast<UINT16>(value));
      if (i.width == 4) MmioWrite32(address, static_cast<UINT32>(value));
      break;
    case TrapKind::kCpuid: {
      UINT32 a, b, c, d;
      // CPUID takes the leaf from EAX and the subleaf from ECX and returns all four registers;
      // assigning a to RAX clears its top half, as a 32-bit register write does on hardware.
      AsmCpuid(static_cast<UINT32>(rax), static_cast<UINT32>(r[REG_RCX]), &a, &b, &c, &d);
      rax = a;
      r[REG_RBX] = b;
      r[REG_RCX] = c;
      r[REG_RDX] = d;
      break;
    }
    case TrapKind::kRdmsr: {
      const UINT64 v = AsmReadMsr64(static_cast<UINT32>(r[REG_RCX]));
      // RDMSR splits the 64-bit value into EDX:EAX; WRMSR below joins them back, taking the MSR
      // number from ECX.
      rax = static_cast<greg_t>(v & 0xFFFFFFFF);
      r[REG_RDX] = static_cast<greg_t>(v >> 32);
      break;
    }
    case TrapKind::kWrmsr:
      AsmWriteMsr64(static_cast<UINT32>(r[REG_RCX]),
                    (static_cast<uint64_t>(r[REG_RDX]) << 32) | (static_cast<uint64_t>(rax) & 0xFFFFFFFF));
      break;
  }
}

void OnIllegal(int, siginfo_t *info, void *context) {
  auto *r = static_cast<ucontext_t *>(context)->uc_mcontext.gregs;
  const auto rip = static_cast<uintptr_t>(r[REG_RIP]);
  // A SIGILL at a registered CPUID site is carried out as CPUID and stepped over by the two bytes
  // of UD2.
  for (uintptr_t site : mCpuidSites) {
    if (site != 0 && site == rip) {
      const TrapInstruction cpuid{TrapKind::kCpuid, 0, 2};
      Carry(cpuid, r);
      mCounts[CountIndex(cpuid)]++;
      r[REG_RIP] += 2;
      return;
    }
  }
  Recover(SIGILL, rip, reinterpret_cast<uintptr_t>(info->si_addr), FindCode(rip) != nullptr);
  // With the previous handler back in place, returning re-executes the faulting instruction, so
  // the signal reaches that handler.
  sigaction(SIGILL, &mPreviousIllegal, nullptr);
}

// SIGBUS and SIGFPE: never a trap, a fault to recover from or to leave to the previous handler.
void OnOtherFault(int signal, siginfo_t *info, void *context) {
  const auto rip = static_cast<uintptr_t>(static_cast<ucontext_t *>(context)->uc_mcontext.gregs[REG_RIP]);
  Recover(signal, rip, reinterpret_cast<uintptr_t>(info->si_addr), FindCode(rip) != nullptr);
  // The previous handler of the very signal is restored before returning, so the re-executed
  // instruction reaches it.
  sigaction(signal, signal == SIGBUS ? &mPreviousBus : &mPreviousArithmetic, nullptr);
}

void OnFault(int, siginfo_t *info, void *context) {
  auto *r = static_cast<ucontext_t *>(context)->uc_mcontext.gregs;
  const auto rip = static_cast<uintptr_t>(r[REG_RIP]);
  const auto fault_address = reinterpret_cast<uintptr_t>(info->si_addr);
  const CodeRange *code = FindCode(rip);
  if (code == nullptr) {
    // Not an image's instruction: a service an image called with a wild pointer, while a boot can
    // recover; else the fault of the simulator itself goes to whoever handled it before.
    Recover(SIGSEGV, rip, fault_address, false);
    sigaction(SIGSEGV, &mPreviousAction, nullptr);
    return;
  }
  const auto *bytes = reinterpret_cast<const uint8_t *>(rip);
  // Decoding is limited to the bytes left in the image's code range, so an instruction at the end
  // of the image cannot be read past it.
  const size_t available = code->end - rip;
  const auto decoded = DecodeTrap(bytes, available);
  if (!decoded) {
    Recover(SIGSEGV, rip, fault_address, true);
    Refuse("an instruction that is not a trapped form", rip, bytes, available, fault_address);
  }
  // A trapped memory access must hit a mapped page that denies access (SEGV_ACCERR, a PROT_NONE
  // trap window) at exactly RDX, the operand of the [RDX] forms; an unmapped address or any other
  // fault address is refused.
  if ((decoded->kind == TrapKind::kLoad || decoded->kind == TrapKind::kStore) &&
      (info->si_code != SEGV_ACCERR || fault_address != static_cast<uintptr_t>(r[REG_RDX]))) {
    Recover(SIGSEGV, rip, fault_address, true);
    Refuse("a memory access outside the trapped windows", rip, bytes, available, fault_address);
  }
  try {
    Carry(*decoded, r);
  } catch (...) {
    r[REG_RIP] += decoded->length;
    // The escape is expected not to return; Refuse ends the process when none is set or it does
    // return.
    if (mEscape) mEscape(std::current_exception());
    Refuse("a device model error with no image to return it through", rip, bytes, available, fault_address);
  }
  mCounts[CountIndex(*decoded)]++;
  // Only a completed access is counted; then RIP moves past the instruction, and execution resumes
  // there when the handler returns.
  r[REG_RIP] += decoded->length;
}

}  // namespace

// Under AddressSanitizer this is false with the reason; otherwise it is always true and why is
// untouched.
bool NativeImagesAvailable(std::string *why) {
#ifdef SIM_ASAN
  if (why) {
    *why = "this simulator is built with AddressSanitizer, whose shadow memory takes the addresses firmware images "
           "use (0xF0000000 ...); use a build without it (the release preset's build/release/wsim, which scripts/simulate.sh runs)";
  }
  return false;
#else
  (void)why;
  return true;
#endif
}

std::unique_ptr<NativeHardware> NativeHardware::Create(Bus &bus, std::string *error) {
  if (!NativeImagesAvailable(error)) return nullptr;
  if (mActive != nullptr) {
    if (error) *error = "native images already run for another machine";
    return nullptr;
  }
  // Handlers are installed only after the instance exists; on failure the unique_ptr destroys it,
  // and its destructor restores the four previous handlers and clears mActive.
  std::unique_ptr<NativeHardware> self(new NativeHardware(bus));
  struct sigaction action {};
  action.sa_sigaction = OnFault;
  // No mask: an error returned through the image's StartImage leaves the handler by longjmp.
  action.sa_flags = SA_SIGINFO | SA_NODEFER;
  sigemptyset(&action.sa_mask);
  struct sigaction illegal = action;
  illegal.sa_sigaction = OnIllegal;
  struct sigaction other = action;
  other.sa_sigaction = OnOtherFault;
  // The previous actions are saved so that unexplained faults can be passed on and the destructor
  // can put them back.
  if (sigaction(SIGSEGV, &action, &mPreviousAction) != 0 || sigaction(SIGILL, &illegal, &mPreviousIllegal) != 0 ||
      sigaction(SIGBUS, &other, &mPreviousBus) != 0 || sigaction(SIGFPE, &other, &mPreviousArithmetic) != 0) {
    if (error) *error = "cannot install the SIGSEGV, SIGILL, SIGBUS and SIGFPE handlers";
    return nullptr;
  }
  // Counters start from zero for each instance, since they outlive any one of them.
  for (auto &c : mCounts) c = 0;
  mActive = self.get();
  return self;
}

NativeHardware::~NativeHardware() {
  for (const Placed &p : placed_) {
    void *fixed = reinterpret_cast<void *>(p.base);
    // The placed copy is written back to the bus's original before the bus is pointed away from it
    // and the mapping disappears; the order matters, since after munmap the copy is gone.
    std::memcpy(p.original, fixed, p.size);
    bus_.Unmap(fixed);
    munmap(fixed, p.size);
  }
  for (const auto &[base, size] : windows_) munmap(reinterpret_cast<void *>(base), size);
  sigaction(SIGSEGV, &mPreviousAction, nullptr);
  sigaction(SIGILL, &mPreviousIllegal, nullptr);
  sigaction(SIGBUS, &mPreviousBus, nullptr);
  sigaction(SIGFPE, &mPreviousArithmetic, nullptr);
  mActive = nullptr;
}

namespace {

void *MapFixed(uint64_t base, uint64_t size, int prot, std::string *error) {
  void *want = reinterpret_cast<void *>(base);
  // MAP_FIXED_NOREPLACE fails rather than replacing an existing mapping; MAP_NORESERVE avoids
  // reserving swap for large windows.
  void *got = mmap(want, size, prot, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE | MAP_NORESERVE, -1, 0);
  if (got == want) return got;
  if (got != MAP_FAILED) munmap(got, size);  // an old kernel that ignores the flag placed it elsewhere
  if (error) {
    char text[128];
    std::snprintf(text, sizeof(text), "cannot map %#llx-%#llx at its own address: %s",
                  static_cast<unsigned long long>(base), static_cast<unsigned long long>(base + size - 1),
                  got == MAP_FAILED ? std::strerror(errno) : "the range is taken");
    *error = text;
  }
  return nullptr;
}

}  // namespace

bool NativeHardware::TrapWindow(uint64_t base, uint64_t size, std::string *error) {
  if (!MapFixed(base, size, PROT_NONE, error)) return false;
  windows_.push_back({base, size});
  return true;
}

bool NativeHardware::PlaceMemory(uint64_t base, uint64_t size, std::string *error) {
  // PhysToPtr yields the bus's own storage for the range, or nullptr when none backs all of it.
  auto *original = static_cast<uint8_t *>(bus_.PhysToPtr(base, size));
  if (original == nullptr) {
    if (error) *error = "no memory on the bus at " + Hex(base, 8);
    return false;
  }
  auto *fixed = static_cast<uint8_t *>(MapFixed(base, size, PROT_READ | PROT_WRITE, error));
  if (fixed == nullptr) return false;
  // Once the bus is redirected to the copy, devices and the native image see the same bytes; the
  // original is kept for the copy-back in the destructor.
  std::memcpy(fixed, original, size);
  bus_.MapMemory(base, fixed, size);
  placed_.push_back({base, size, original});
  return true;
}

std::map<std::string, uint64_t> NativeHardware::Counts() const {
  std::map<std::string, uint64_t> counts;
  for (size_t k = 0; k < 7; k++) {
    for (unsigned w = 0; w < 3; w++) {
      // Only nonzero counters are named; CPUID and the MSR forms use slot 0, whose width TrapName
      // ignores.
      const uint64_t n = mCounts[k * 3 + w];
      if (n == 0) continue;
      const TrapInstruction i{static_cast<TrapKind>(k), w == 0 ? 1u : w == 1 ? 2u : 4u, 0};
      counts[TrapName(i)] += n;
    }
  }
  return counts;
}

void NativeHardware::AddCode(const void *begin, size_t size) {
  for (auto &r : mCode) {
    // The first free slot takes the range; when all 256 are taken the range is not recorded, and
    // faults in it are treated as outside any image.
    if (r.end == 0) {
      r.begin = reinterpret_cast<uintptr_t>(begin);
      r.end = r.begin + size;
      return;
    }
  }
}

void NativeHardware::RemoveCode(const void *begin) {
  for (auto &r : mCode) {
    // Every range that begins at begin is cleared, together with the CPUID sites inside it, so a
    // later image at the same address starts with none.
    if (r.begin != reinterpret_cast<uintptr_t>(begin)) continue;
    for (auto &site : mCpuidSites) {
      if (site >= r.begin && site < r.end) site = 0;
    }
    r = {};
  }
}

void NativeHardware::AddCpuidSite(uintptr_t address) {
  for (auto &site : mCpuidSites) {
    // Like AddCode, the address goes into the first free slot and is not recorded when all 256 are
    // in use.
    if (site == 0) {
      site = address;
      return;
    }
  }
}

void NativeHardware::SetEscape(Escape escape) { mEscape = escape; }

void NativeHardware::SetRecovery(sigjmp_buf *recovery) { mRecovery = recovery; }

NativeHardware::Fault NativeHardware::LastFault() { return mLastFault; }

}  // namespace sim
