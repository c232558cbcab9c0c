// Fuzzes SmmCallDispatcher's software SMI with fuzzed call-buffer contents, commands, processors
// and placements: in the operating system's RAM, straddling either edge of SMRAM, inside it, at
// address 0, across the top of the 4 GiB space or anywhere. A buffer that touches SMRAM must be
// refused without a service call and without changing SMRAM.
#include <algorithm>
#include <cstring>
#include <memory>

#include "fuzz/fuzz_support.h"
#include "sim/foundation/smm/smm_foundation.h"
#include "sim/platform/callers/ucal_caller.h"
#include "sim/platform/services/ucal_service.h"

namespace {

constexpr uint64_t kSmramBase = 0x10000000;
constexpr size_t kSmramSize = 0x4000;
constexpr uint64_t kSmramEnd = kSmramBase + kSmramSize;
constexpr size_t kMargin = 0x1000;
constexpr uint64_t kTopRam = 0xFFFFF000;
constexpr size_t kTopRamSize = 0x2000;
constexpr size_t kLowRamSize = 0x1000;
constexpr uint64_t kBufferSize = sizeof(UCAL_CALL_BUFFER);

// One boot for the whole run: the driver's two copies are loaded once, as firmware loads them.
struct Platform {
  Platform() {
    fuzz::UseImagesBesideTarget();
    sim::SmmOptions options;
    options.smram_base = kSmramBase;
    options.smram_size = kSmramSize;
    around = &sim::MapRamAroundSmram(machine, options, kMargin);
    low = &machine.AddMemory(0, kLowRamSize);
    top = &machine.AddMemory(kTopRam, kTopRamSize);
    dxe = std::make_unique<sim::DxeBoot>(machine);
    smm = std::make_unique<sim::SmmBoot>(*dxe, options);
    smram = static_cast<uint8_t *>(machine.bus.PhysToPtr(kSmramBase, kSmramSize));
    service = std::make_unique<sim::UcalService>(*smm);
    service->Install();
    caller = std::make_unique<sim::UcalCaller>(*smm, service.get());
    if (dxe->RunDriver("SmmCallDispatcher") != EFI_SUCCESS) fuzz::Fail("SmmCallDispatcher did not start");
  }
  // Writes bytes at a physical address wherever memory holds them (even SMRAM: an attacker with
  // another way in could).
  void Plant(uint64_t address, const uint8_t *bytes, size_t length) {
    for (size_t i = 0; i < length; i++) {
      const uint64_t a = address + i;
      if (a >= kSmramBase && a < kSmramEnd) smram[a - kSmramBase] = bytes[i];
      if (a >= kSmramBase - kMargin && a < kSmramEnd + kMargin) (*around)[a - (kSmramBase - kMargin)] = bytes[i];
      if (a < kLowRamSize) (*low)[a] = bytes[i];
      if (a >= kTopRam && a < kTopRam + kTopRamSize) (*top)[a - kTopRam] = bytes[i];
    }
  }
  sim::Machine machine;
  std::vector<uint8_t> *around, *low, *top;
  std::unique_ptr<sim::DxeBoot> dxe;
  std::unique_ptr<sim::SmmBoot> smm;
  uint8_t *smram;
  std::unique_ptr<sim::UcalService> service;
  std::unique_ptr<sim::UcalCaller> caller;
};

uint64_t Placement(FuzzedDataProvider &in) {
  const uint64_t offset = in.ConsumeIntegralInRange<uint64_t>(0, kBufferSize);
  switch (in.ConsumeIntegralInRange<int>(0, 6)) {
    case 0:
      return kSmramBase - kMargin + in.ConsumeIntegralInRange<uint64_t>(0, kMargin - kBufferSize);
    case 1:
      return kSmramBase - offset;  // straddling the start
    case 2:
      return kSmramEnd - offset;  // straddling the end
    case 3:
      return kSmramBase + in.ConsumeIntegralInRange<uint64_t>(0, kSmramSize);
    case 4:
      return in.ConsumeIntegralInRange<uint64_t>(0, kLowRamSize);
    case 5:
      return 0x100000000ULL - offset;  // across 4 GiB
    default:
      return in.ConsumeIntegral<uint32_t>();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static Platform platform;
  FuzzedDataProvider in(data, size);
  const uint32_t address = static_cast<uint32_t>(Placement(in));
  sim::UcalCaller::Fields fields;
  fields.signature = in.ConsumeBool() ? UCAL_CALL_BUFFER_SIGNATURE : in.ConsumeIntegral<uint32_t>();
  fields.arg08 = in.ConsumeIntegral<uint64_t>();
  fields.arg10 = in.ConsumeIntegral<uint32_t>();
  fields.arg14 = in.ConsumeIntegral<uint32_t>();
  fields.arg18 = in.ConsumeIntegral<uint32_t>();
  fields.arg20 = in.ConsumeIntegral<uint64_t>();
  fields.arg28 = in.ConsumeIntegral<uint32_t>();
  fields.arg30 = in.ConsumeIntegral<uint64_t>();
  fields.arg38 = in.ConsumeIntegral<uint32_t>();
  auto buffer = sim::UcalCaller::Compose(fields);
  if (in.ConsumeBool()) {
    std::vector<uint8_t> raw = in.ConsumeBytes<uint8_t>(buffer.size());
    std::copy(raw.begin(), raw.end(), buffer.begin());
  }
  for (size_t i = 0; i < UCAL_SERVICE_OPERATIONS; i++) {
    platform.service->results[i] = in.ConsumeBool() ? EFI_SUCCESS : in.ConsumeIntegral<EFI_STATUS>();
  }
  const uint32_t eax = in.ConsumeIntegral<uint32_t>();
  const unsigned cpu = in.ConsumeIntegralInRange<unsigned>(0, 3);
  const uint32_t eflags = sim::UcalCaller::kDefaultEflags | (in.ConsumeBool() ? UCAL_EFLAGS_CARRY : 0);
  platform.Plant(address, buffer.data(), buffer.size());
  platform.service->ClearCalls();

  // The processor's save state is where raising the SMI writes the registers; the rest of SMRAM
  // belongs to the driver and the foundation.
  std::vector<uint8_t> before(platform.smram, platform.smram + kSmramSize);
  const auto outcome = platform.caller->Raise(UCAL_SW_SMI_VALUE, eax, address, cpu, eflags);
  const uint64_t state = reinterpret_cast<uint8_t *>(&platform.smm->Smst()->CpuSaveState[cpu]) - platform.smram;
  const bool touches_smram = address + kBufferSize > kSmramBase && address < kSmramEnd;
  if (touches_smram) {
    if (!outcome.service_calls.empty()) fuzz::Fail("a buffer touching SMRAM reached the service");
    for (size_t i = 0; i < kSmramSize; i++) {
      const bool registers =
          i >= state + offsetof(EFI_SMI_CPU_SAVE_STATE, EAX) && i < state + offsetof(EFI_SMI_CPU_SAVE_STATE, CR3);
      if (!registers && platform.smram[i] != before[i]) fuzz::Fail("a refused buffer changed SMRAM");
    }
  }
  return 0;
}
