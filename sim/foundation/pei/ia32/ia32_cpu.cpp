// The Unicorn-backed IA-32 processor. Hooks run inside the emulator and never let a C++ exception
// through it: a device model's exception (a machine reset) is kept, the emulation stopped, and the
// exception thrown again once uc_emu_start has returned. Trap addresses lie in an unmapped page, so
// a call to one stops the emulation at a fetch the runner recognises; the host handler then runs
// outside the emulator and may call into the guest again.
#include "sim/foundation/pei/ia32/ia32_cpu.h"

#include <algorithm>
#include <cstring>
#include <deque>

#include "sim/core/native_decode.h"
#include "sim/core/trace.h"

#if SIM_HAVE_UNICORN
#include <dlfcn.h>
#include <unicorn/unicorn.h>

#include <type_traits>
#endif

namespace sim {

// The message joins the fault's text, its address as eight hex digits, " in <module>" only when a
// module is known, and the instruction text, for example "undefined instruction at 0000xxxx in X,
// instruction …".
GuestFaultError::GuestFaultError(GuestFault f)
    : std::runtime_error(f.what + " at " + Hex(f.address, 8) + (f.module.empty() ? "" : " in " + f.module) +
                         ", instruction " + f.instruction),
      fault(std::move(f)) {}

#if !SIM_HAVE_UNICORN

// In a build without Unicorn, this reports why and answers false. Every Ia32Cpu member below then
// does nothing and returns an empty or failing value.
bool Ia32EmulatorAvailable(std::string *why) {
  if (why) *why = "this simulator was built without Unicorn (apt-get install libunicorn-dev, then rebuild)";
  return false;
}
struct Ia32Cpu::Impl {};
Ia32Cpu::Ia32Cpu(Bus &bus) : bus_(bus) {}
Ia32Cpu::~Ia32Cpu() = default;
// The reason goes into *error, and no processor is ever constructed in this build.
std::unique_ptr<Ia32Cpu> Ia32Cpu::Create(Bus &, std::string *error) {
  Ia32EmulatorAvailable(error);
  return nullptr;
}
uint8_t *Ia32Cpu::MapRam(uint32_t, uint32_t, const std::string &) { return nullptr; }
bool Ia32Cpu::MapHost(uint32_t, uint8_t *, uint32_t, const std::string &) { return false; }
void Ia32Cpu::Protect(uint32_t, uint32_t, bool, bool) {}
bool Ia32Cpu::MapBusWindow(uint32_t, uint64_t) { return false; }
uint8_t *Ia32Cpu::Host(uint32_t, uint64_t) { return nullptr; }
std::optional<uint32_t> Ia32Cpu::Guest(const void *, uint64_t) { return std::nullopt; }
bool Ia32Cpu::Read32(uint32_t, uint32_t *) { return false; }
bool Ia32Cpu::Write32(uint32_t, uint32_t) { return false; }
uint32_t Ia32Cpu::AddTrap(const std::string &, TrapHandler) { return 0; }
uint32_t Ia32Cpu::Arg(unsigned) { return 0; }
GuestFaultError Ia32Cpu::CallerFault(const std::string &what) { return GuestFaultError({"", 0, "-", what}); }
uint32_t Ia32Cpu::Call(uint32_t, const std::vector<uint32_t> &) { return 0; }
void Ia32Cpu::AddModule(uint32_t, uint32_t, const std::string &) {}
std::string Ia32Cpu::ModuleAt(uint32_t) const { return {}; }
void Ia32Cpu::SetStack(uint32_t, uint32_t) {}

#else

namespace {
constexpr uint32_t kPage = 0x1000;
// The trap page: never mapped, so the guest's call to one of its addresses stops at the fetch.
constexpr uint32_t kTrapBase = 0x0000F000;
// Trap i lives at kTrapBase + 4 * i. For example, the second trap added by AddTrap (index 2) is at
// kTrapBase + 8.
constexpr uint32_t kTrapStride = 4;
// Index 0 matches the "return to the host" entry that Impl seeds into traps.
constexpr uint32_t kReturnTrap = kTrapBase;  // the return address of every call from the host
// Call fills the unused stack with this byte so that it can later find the deepest byte the guest
// changed.
constexpr uint8_t kStackFill = 0x5A;
// The address uc_emu_start runs "until": inside the unmapped trap page and not a trap, never reached.
constexpr uint32_t kNeverReached = kTrapBase + 1;

// Unicorn is opened the first time a processor is asked for, not linked: its dynamic relocations
// cost a start-up of the simulator more than a whole host-image boot, and only `--images firmware`
// uses it.
struct UnicornApi {
  decltype(&::uc_close) close = nullptr;
  decltype(&::uc_context_alloc) context_alloc = nullptr;
  decltype(&::uc_context_free) context_free = nullptr;
  decltype(&::uc_context_restore) context_restore = nullptr;
  decltype(&::uc_context_save) context_save = nullptr;
  decltype(&::uc_emu_start) emu_start = nullptr;
  decltype(&::uc_emu_stop) emu_stop = nullptr;
  decltype(&::uc_hook_add) hook_add = nullptr;
  decltype(&::uc_mem_map_ptr) mem_map_ptr = nullptr;
  decltype(&::uc_mem_protect) mem_protect = nullptr;
  decltype(&::uc_mem_read) mem_read = nullptr;
  decltype(&::uc_mmio_map) mmio_map = nullptr;
  decltype(&::uc_open) open = nullptr;
  decltype(&::uc_reg_read) reg_read = nullptr;
  decltype(&::uc_reg_write) reg_write = nullptr;
  decltype(&::uc_strerror) strerror = nullptr;
};

// The library's functions, or nullptr when it cannot be opened (the reason in *why).
const UnicornApi *OpenUnicorn(std::string *why) {
  // Static so that a later call, which finds api already null, can still report the first failure.
  static std::string failure;
  // The lambda runs only once, during static initialisation. It tries the soname first and then
  // the library path. The handle is never closed.
  static const UnicornApi *const api = []() -> const UnicornApi * {
    void *library = dlopen(SIM_UNICORN_SONAME, RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) library = dlopen(SIM_UNICORN_LIBRARY, RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) {
      const char *reason = dlerror();
      failure = std::string("cannot open Unicorn (" SIM_UNICORN_SONAME "): ") + (reason ? reason : "not found");
      return nullptr;
    }
    // Static so that the returned pointer stays valid after the lambda ends.
    static UnicornApi loaded;
    bool complete = true;
    // Only the first missing symbol is named in failure, but loading continues through the whole
    // list. Any missing symbol makes the result nullptr.
    auto load = [&](auto &function, const char *name) {
      function = reinterpret_cast<std::remove_reference_t<decltype(function)>>(dlsym(library, name));
      if (function == nullptr && complete) failure = std::string("Unicorn lacks ") + name;
      complete = complete && function != nullptr;
    };
    load(loaded.close, "uc_close");
    load(loaded.context_alloc, "uc_context_alloc");
    load(loaded.context_free, "uc_context_free");
    load(loaded.context_restore, "uc_context_restore");
    load(loaded.context_save, "uc_context_save");
    load(loaded.emu_start, "uc_emu_start");
    load(loaded.emu_stop, "uc_emu_stop");
    load(loaded.hook_add, "uc_hook_add");
    load(loaded.mem_map_ptr, "uc_mem_map_ptr");
    load(loaded.mem_protect, "uc_mem_protect");
    load(loaded.mem_read, "uc_mem_read");
    load(loaded.mmio_map, "uc_mmio_map");
    load(loaded.open, "uc_open");
    load(loaded.reg_read, "uc_reg_read");
    load(loaded.reg_write, "uc_reg_write");
    load(loaded.strerror, "uc_strerror");
    return complete ? &loaded : nullptr;
  }();
  if (api == nullptr && why) *why = failure;
  return api;
}

// Only reached once Create has opened the library.
const UnicornApi &Uc() { return *OpenUnicorn(nullptr); }

}  // namespace

// The first call loads the library; later calls reuse the cached result.
bool Ia32EmulatorAvailable(std::string *why) { return OpenUnicorn(why) != nullptr; }


// State shared between the Ia32Cpu members and the C hooks, which receive a pointer to it as
// Unicorn user data.
struct Ia32Cpu::Impl {
  uc_engine *uc = nullptr;
  Bus *bus = nullptr;
  // host is the memory backing the guest range; owned is set only for blocks MapRam allocated
  // itself.
  struct Region {
    uint32_t base;
    uint64_t size;
    uint8_t *host;
    std::string name;
    std::unique_ptr<uint8_t[]> owned;
  };
  std::vector<Region> regions;
  struct Window {
    Impl *impl;
    uint32_t base;
  };
  // A deque, because push_back never moves existing elements. Each Window's address is handed to
  // mmio_map as user data and must stay valid.
  std::deque<Window> windows;
  struct Trap {
    std::string name;
    TrapHandler handler;
  };
  // Trap 0 has no handler: Call returns on it before it would look a handler up.
  std::vector<Trap> traps{{"return to the host", nullptr}};
  struct Module {
    uint32_t begin, end;
    std::string name;
  };
  std::vector<Module> modules;
  uint32_t stack_base = 0, stack_size = 0;
  std::vector<uint32_t> arg_bases;  // ESP + 4 of each trap being handled, innermost last
  // How many Call frames are active; 0 when no guest code runs.
  unsigned depth = 0;
  // blocks is reset only by the outermost Call, so nested calls draw on the same budget.
  uint64_t blocks = 0, budget = 0;
  // What stopped the emulation.
  std::exception_ptr pending;
  // Exactly one of these is expected to explain a stop: pending is a thrown exception, trap_hit a
  // trap fetch, fault a hook's reason.
  std::optional<uint32_t> trap_hit;
  std::optional<std::string> fault;

  uint32_t Reg(int reg) {
    uint32_t v = 0;
    Uc().reg_read(uc, reg, &v);
    return v;
  }
  void SetReg(int reg, uint32_t v) { Uc().reg_write(uc, reg, &v); }
  // The first reason wins. A later hook cannot replace an earlier fault or kept exception.
  void Stop(std::string what) {
    if (!fault && !pending) fault = std::move(what);
    Uc().emu_stop(uc);
  }
  // Like Stop, only the first stop is kept. The exception is rethrown by Call once emu_start
  // returns.
  void Keep(std::exception_ptr e) {
    if (!pending && !fault) pending = e;
    Uc().emu_stop(uc);
  }
};

namespace {

// If the bus throws, the exception is kept and the guest receives all ones as the read value while
// the emulation stops.
uint32_t OnIn(uc_engine *, uint32_t port, int size, void *user) {
  auto *impl = static_cast<Ia32Cpu::Impl *>(user);
  try {
    return impl->bus->IoRead(static_cast<uint16_t>(port), static_cast<unsigned>(size));
  } catch (...) {
    impl->Keep(std::current_exception());
    return 0xFFFFFFFFu;
  }
}

void OnOut(uc_engine *, uint32_t port, int size, uint32_t value, void *user) {
  auto *impl = static_cast<Ia32Cpu::Impl *>(user);
  try {
    impl->bus->IoWrite(static_cast<uint16_t>(port), static_cast<unsigned>(size), value);
  } catch (...) {
    impl->Keep(std::current_exception());
  }
}

// CPUID answers as the simulated processor, in the guest as in the simulation backend's AsmCpuid.
int OnCpuid(uc_engine *, void *user) {
  auto *impl = static_cast<Ia32Cpu::Impl *>(user);
  // The result is looked up by (leaf, subleaf), then by (leaf, 0), otherwise a default-constructed
  // CpuidResult is used. The four registers written here become the instruction's result.
  const uint32_t leaf = impl->Reg(UC_X86_REG_EAX), sub = impl->Reg(UC_X86_REG_ECX);
  CpuidResult r;
  auto it = impl->bus->cpuid.find({leaf, sub});
  if (it == impl->bus->cpuid.end()) it = impl->bus->cpuid.find({leaf, 0});
  if (it != impl->bus->cpuid.end()) r = it->second;
  impl->SetReg(UC_X86_REG_EAX, r.eax);
  impl->SetReg(UC_X86_REG_EBX, r.ebx);
  impl->SetReg(UC_X86_REG_ECX, r.ecx);
  impl->SetReg(UC_X86_REG_EDX, r.edx);
  return 1;
}

// offset is relative to the window's base. An 8-byte access becomes two 4-byte bus reads, the low
// half at address and the high half at address + 4.
uint64_t OnMmioRead(uc_engine *, uint64_t offset, unsigned size, void *user) {
  auto *w = static_cast<Ia32Cpu::Impl::Window *>(user);
  try {
    const uint64_t address = w->base + offset;
    if (size == 8) {
      return w->impl->bus->MmioRead(address, 4) | (uint64_t{w->impl->bus->MmioRead(address + 4, 4)} << 32);
    }
    return w->impl->bus->MmioRead(address, size);
  } catch (...) {
    w->impl->Keep(std::current_exception());
    return ~0ull;
  }
}

void OnMmioWrite(uc_engine *, uint64_t offset, unsigned size, uint64_t value, void *user) {
  auto *w = static_cast<Ia32Cpu::Impl::Window *>(user);
  try {
    const uint64_t address = w->base + offset;
    if (size == 8) {
      w->impl->bus->MmioWrite(address, 4, static_cast<uint32_t>(value));
      w->impl->bus->MmioWrite(address + 4, 4, static_cast<uint32_t>(value >> 32));
      return;
    }
    w->impl->bus->MmioWrite(address, size, static_cast<uint32_t>(value));
  } catch (...) {
    w->impl->Keep(std::current_exception());
  }
}

// Only an unmapped fetch inside the trap page, on a 4-byte boundary and below the number of
// registered traps, counts as a trap. For example, kTrapBase + 8 is index 2. kNeverReached is
// misaligned, so it is reported as a fault. Returning false leaves the access unhandled, so
// emu_start stops.
bool OnInvalidMemory(uc_engine *, uc_mem_type type, uint64_t address, int size, int64_t, void *user) {
  auto *impl = static_cast<Ia32Cpu::Impl *>(user);
  if (type == UC_MEM_FETCH_UNMAPPED && address >= kTrapBase && address < kTrapBase + kPage &&
      (address - kTrapBase) % kTrapStride == 0 && (address - kTrapBase) / kTrapStride < impl->traps.size()) {
    impl->trap_hit = static_cast<uint32_t>(address);
    return false;
  }
  const char *kind = "access";
  switch (type) {
    case UC_MEM_READ_UNMAPPED: kind = "read of unmapped memory"; break;
    case UC_MEM_WRITE_UNMAPPED: kind = "write to unmapped memory"; break;
    case UC_MEM_FETCH_UNMAPPED: kind = "jump to unmapped memory"; break;
    case UC_MEM_WRITE_PROT: kind = "write to read-only memory"; break;
    case UC_MEM_READ_PROT: kind = "read of unreadable memory"; break;
    case UC_MEM_FETCH_PROT: kind = "jump to non-executable memory"; break;
    default: break;
  }
  impl->Stop(std::string(kind) + " at " + Hex(address, 8) + " (" + std::to_string(size) + " bytes)");
  return false;
}

bool OnInvalidInstruction(uc_engine *, void *user) {
  static_cast<Ia32Cpu::Impl *>(user)->Stop("undefined instruction");
  return false;
}

void OnInterrupt(uc_engine *, uint32_t number, void *user) {
  static_cast<Ia32Cpu::Impl *>(user)->Stop("processor exception or interrupt " + std::to_string(number));
}

// Counts every basic block entered and stops the emulation once the count passes the budget.
void OnBlock(uc_engine *, uint64_t, uint32_t, void *user) {
  auto *impl = static_cast<Ia32Cpu::Impl *>(user);
  if (++impl->blocks > impl->budget) {
    impl->Stop("runaway code: more than " + std::to_string(impl->budget) + " basic blocks in one call");
  }
}

}  // namespace

Ia32Cpu::Ia32Cpu(Bus &bus) : bus_(bus), impl_(std::make_unique<Impl>()) { impl_->bus = &bus; }

Ia32Cpu::~Ia32Cpu() {
  // The engine is closed only if Create managed to open it.
  if (impl_ && impl_->uc) Uc().close(impl_->uc);
}

// On any failure, the unique_ptr frees the processor, whose destructor closes an engine already
// opened. Hook handles are discarded. The range 1..0 (begin above end) applies each hook to every
// address.
std::unique_ptr<Ia32Cpu> Ia32Cpu::Create(Bus &bus, std::string *error) {
  if (!Ia32EmulatorAvailable(error)) return nullptr;
  std::unique_ptr<Ia32Cpu> cpu(new Ia32Cpu(bus));
  Impl &impl = *cpu->impl_;
  uc_err err = Uc().open(UC_ARCH_X86, UC_MODE_32, &impl.uc);
  if (err != UC_ERR_OK) {
    if (error) *error = std::string("Unicorn: ") + Uc().strerror(err);
    return nullptr;
  }
  uc_hook hook;
  bool ok = Uc().hook_add(impl.uc, &hook, UC_HOOK_INSN, reinterpret_cast<void *>(OnIn), &impl, 1, 0, UC_X86_INS_IN) ==
                UC_ERR_OK &&
            Uc().hook_add(impl.uc, &hook, UC_HOOK_INSN, reinterpret_cast<void *>(OnOut), &impl, 1, 0, UC_X86_INS_OUT) ==
                UC_ERR_OK &&
            Uc().hook_add(impl.uc, &hook, UC_HOOK_INSN, reinterpret_cast<void *>(OnCpuid), &impl, 1, 0,
                        UC_X86_INS_CPUID) == UC_ERR_OK &&
            Uc().hook_add(impl.uc, &hook, UC_HOOK_MEM_INVALID, reinterpret_cast<void *>(OnInvalidMemory), &impl, 1,
                        0) == UC_ERR_OK &&
            Uc().hook_add(impl.uc, &hook, UC_HOOK_INSN_INVALID, reinterpret_cast<void *>(OnInvalidInstruction), &impl,
                        1, 0) == UC_ERR_OK &&
            Uc().hook_add(impl.uc, &hook, UC_HOOK_INTR, reinterpret_cast<void *>(OnInterrupt), &impl, 1, 0) ==
                UC_ERR_OK &&
            Uc().hook_add(impl.uc, &hook, UC_HOOK_BLOCK, reinterpret_cast<void *>(OnBlock), &impl, 1, 0) == UC_ERR_OK;
  if (!ok) {
    if (error) *error = "Unicorn refused a hook";
    return nullptr;
  }
  return cpu;
}

// The block is zeroed. On success its ownership moves into the region MapHost just appended; on
// failure it is freed and nullptr is returned.
uint8_t *Ia32Cpu::MapRam(uint32_t base, uint32_t size, const std::string &name) {
  auto block = std::make_unique<uint8_t[]>(size);
  std::memset(block.get(), 0, size);
  uint8_t *host = block.get();
  if (!MapHost(base, host, size, name)) return nullptr;
  impl_->regions.back().owned = std::move(block);
  return host;
}

bool Ia32Cpu::MapHost(uint32_t base, uint8_t *host, uint32_t size, const std::string &name) {
  // base and size must be whole, non-empty pages. The memory is mapped with every permission until
  // Protect narrows it.
  if (base % kPage || size % kPage || size == 0 || host == nullptr) return false;
  if (Uc().mem_map_ptr(impl_->uc, base, size, UC_PROT_ALL, host) != UC_ERR_OK) return false;
  impl_->regions.push_back({base, size, host, name, nullptr});
  return true;
}

void Ia32Cpu::Protect(uint32_t base, uint32_t size, bool write, bool execute) {
  // Read access is always kept. The result of mem_protect is ignored.
  uint32_t prot = UC_PROT_READ | (write ? UC_PROT_WRITE : 0) | (execute ? UC_PROT_EXEC : 0);
  Uc().mem_protect(impl_->uc, base, size, prot);
}

bool Ia32Cpu::MapBusWindow(uint32_t base, uint64_t size) {
  // The window is recorded before mmio_map and stays recorded even if the mapping fails.
  impl_->windows.push_back({impl_.get(), base});
  return Uc().mmio_map(impl_->uc, base, size, OnMmioRead, &impl_->windows.back(), OnMmioWrite,
                     &impl_->windows.back()) == UC_ERR_OK;
}

// Returns the first RAM region that holds the whole range, using subtraction rather than guest +
// length so the sum cannot wrap. For a region at 0x1000 of size 0x1000, guest 0x1FFC with length 4
// fits, but length 5 does not. Bus windows are not regions, so MMIO yields nullptr.
uint8_t *Ia32Cpu::Host(uint32_t guest, uint64_t length) {
  for (const auto &r : impl_->regions) {
    if (guest >= r.base && guest - r.base <= r.size && length <= r.size - (guest - r.base)) {
      return r.host + (guest - r.base);
    }
  }
  return nullptr;
}

std::optional<uint32_t> Ia32Cpu::Guest(const void *host, uint64_t length) {
  const auto *p = static_cast<const uint8_t *>(host);
  for (const auto &r : impl_->regions) {
    if (p >= r.host && p <= r.host + r.size && length <= static_cast<uint64_t>(r.host + r.size - p)) {
      return static_cast<uint32_t>(r.base + (p - r.host));
    }
  }
  return std::nullopt;
}

// Copies in host byte order, and only from RAM regions.
bool Ia32Cpu::Read32(uint32_t guest, uint32_t *value) {
  const uint8_t *p = Host(guest, 4);
  if (!p) return false;
  std::memcpy(value, p, 4);
  return true;
}

bool Ia32Cpu::Write32(uint32_t guest, uint32_t value) {
  uint8_t *p = Host(guest, 4);
  if (!p) return false;
  std::memcpy(p, &value, 4);
  return true;
}

uint32_t Ia32Cpu::AddTrap(const std::string &name, TrapHandler handler) {
  impl_->traps.push_back({name, std::move(handler)});
  // The returned address is what the guest calls to reach the handler.
  return kTrapBase + static_cast<uint32_t>(impl_->traps.size() - 1) * kTrapStride;
}

// The n-th 32-bit stack argument of the innermost trap being handled: Arg(0) is at ESP + 4 and
// Arg(1) at ESP + 8. It throws when called outside a handler.
uint32_t Ia32Cpu::Arg(unsigned n) {
  uint32_t v = 0;
  if (impl_->arg_bases.empty() || !Read32(impl_->arg_bases.back() + 4 * n, &v)) {
    throw GuestFaultError({ModuleAt(0), impl_->arg_bases.empty() ? 0 : impl_->arg_bases.back(), "unreadable",
                           "a host service's stack arguments lie outside the guest's memory"});
  }
  return v;
}

GuestFaultError Ia32Cpu::CallerFault(const std::string &what) {
  uint32_t caller = 0;
  // The guest's return address lies just below the first argument. caller stays 0 when no trap is
  // active or the read fails.
  if (!impl_->arg_bases.empty()) Read32(impl_->arg_bases.back() - 4, &caller);
  return GuestFaultError({ModuleAt(caller), caller, "the call before this address", what});
}

void Ia32Cpu::AddModule(uint32_t begin, uint32_t end, const std::string &module) {
  impl_->modules.push_back({begin, end, module});
}

// The first module whose half-open range [begin, end) contains the address; empty when none does.
std::string Ia32Cpu::ModuleAt(uint32_t address) const {
  for (const auto &m : impl_->modules) {
    if (address >= m.begin && address < m.end) return m.name;
  }
  return {};
}

void Ia32Cpu::SetStack(uint32_t base, uint32_t size) {
  impl_->stack_base = base;
  impl_->stack_size = size;
}

uint32_t Ia32Cpu::Call(uint32_t function, const std::vector<uint32_t> &arguments) {
  Impl &impl = *impl_;
  const bool outermost = impl.depth == 0;
  uc_context *saved = nullptr;
  // A nested call, made from a trap handler, saves the interrupted guest's registers. Restore puts
  // them back however this call ends.
  if (!outermost) {
    Uc().context_alloc(impl.uc, &saved);
    Uc().context_save(impl.uc, saved);
  }
  struct Restore {
    Impl &impl;
    uc_context *saved;
    ~Restore() {
      impl.depth--;
      if (saved) {
        Uc().context_restore(impl.uc, saved);
        Uc().context_free(saved);
      }
    }
  } restore{impl, saved};
  impl.depth++;

  // With stack_base 0x80000 and size 0x10000, the outermost call starts at 0x8FFF0. A nested call
  // pushes below the interrupted guest's ESP.
  uint32_t esp = outermost ? impl.stack_base + impl.stack_size - 16 : impl.Reg(UC_X86_REG_ESP);
  esp &= ~3u;
  // Arguments are pushed last to first, so arguments[0] ends lowest. With two arguments from
  // 0x8FFF0: arguments[1] at 0x8FFEC, arguments[0] at 0x8FFE8, and the return trap at 0x8FFE4.
  for (auto it = arguments.rbegin(); it != arguments.rend(); ++it) {
    esp -= 4;
    if (!Write32(esp, *it)) throw GuestFaultError({ModuleAt(function), function, "-", "the guest stack is full"});
  }
  esp -= 4;
  if (!Write32(esp, kReturnTrap)) throw GuestFaultError({ModuleAt(function), function, "-", "the guest stack is full"});
  const uint32_t entry_esp = esp;
  uint8_t *stack = outermost ? Host(impl.stack_base, impl.stack_size) : nullptr;
  // Only the outermost call fills the stack below its entry ESP with the marker byte.
  if (stack) std::memset(stack, kStackFill, esp - impl.stack_base);
  if (outermost) impl.blocks = 0;
  impl.budget = block_budget_;
  impl.SetReg(UC_X86_REG_ESP, esp);
  uint32_t eip = function;

  for (;;) {
    impl.trap_hit.reset();
    impl.fault.reset();
    impl.pending = nullptr;
    const uint64_t blocks_before = impl.blocks;
    // Each run ends at a trap fetch, a hook's stop, or an error, since kNeverReached is never
    // reached.
    const uc_err err = Uc().emu_start(impl.uc, eip, kNeverReached, 0, 0);
    blocks_total_ += impl.blocks - blocks_before;
    // A kept exception takes priority over any trap or fault recorded in the same run.
    if (impl.pending) std::rethrow_exception(impl.pending);
    const uint32_t at = impl.Reg(UC_X86_REG_EIP);
    if (impl.trap_hit) {
      esp = impl.Reg(UC_X86_REG_ESP);
      if (*impl.trap_hit == kReturnTrap) {
        const uint32_t result = impl.Reg(UC_X86_REG_EAX);
        // Scans upward from stack_base for the first byte that is not the marker. With entry_esp
        // 0x8FFE4 and the first changed byte at 0x8F000, used is 0xFE4. Each module keeps its
        // largest figure.
        if (stack) {
          const uint8_t *lowest = stack;
          while (lowest < stack + impl.stack_size && *lowest == kStackFill) lowest++;
          const uint32_t used = entry_esp - (impl.stack_base + static_cast<uint32_t>(lowest - stack));
          uint32_t &mark = stack_high_water_[ModuleAt(function)];
          mark = std::max(mark, used);
        }
        return result;
      }
      // ESP points at the return address that the guest's call pushed, so its arguments start at
      // ESP + 4.
      uint32_t return_address = 0;
      if (!Read32(esp, &return_address)) {
        throw GuestFaultError({ModuleAt(at), *impl.trap_hit, "-", "a call to a host service with no stack"});
      }
      impl.arg_bases.push_back(esp + 4);
      // Removes this trap's argument base whether the handler returns or throws.
      struct Pop {
        std::vector<uint32_t> &bases;
        ~Pop() { bases.pop_back(); }
      } pop{impl.arg_bases};
      const auto &trap = impl.traps[(*impl.trap_hit - kTrapBase) / kTrapStride];
      const uint32_t result = trap.handler();
      impl.SetReg(UC_X86_REG_EAX, result);
      // Emulates the ret: EAX carries the handler's result, and only the return address is popped,
      // leaving the arguments on the guest's stack for the caller.
      impl.SetReg(UC_X86_REG_ESP, esp + 4);
      eip = return_address;
      continue;
    }
    GuestFault f;
    f.address = at;
    f.module = ModuleAt(at);
    uint8_t bytes[15];
    size_t n = 0;
    while (n < sizeof bytes && Uc().mem_read(impl.uc, at + n, bytes + n, 1) == UC_ERR_OK) n++;
    f.instruction = n ? InstructionBytes(bytes, n) : "unreadable";
    // The hook's reason is used first, then Unicorn's error text, then a generic message.
    f.what = impl.fault ? *impl.fault : err != UC_ERR_OK ? std::string(Uc().strerror(err)) : "the emulation stopped";
    throw GuestFaultError(f);
  }
}

#endif

}  // namespace sim
