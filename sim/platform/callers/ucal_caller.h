// Stand-in for the operating system's side of software SMI 0x9B: it writes "ucal" call buffers
// into its RAM, raises the SMI on a chosen processor with chosen EAX and EDI, and observes what it
// can observe afterwards: its buffer, its registers (the carry flag) and, through the service
// stand-in, which operations ran.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "protocol/ucal_service.h"
#include "sim/foundation/smm/smm_foundation.h"
#include "sim/platform/callers/module_call.h"
#include "sim/platform/services/ucal_service.h"

namespace sim {

// RAM that the operating system owns on both sides of SMRAM: one block covering
// [smram_base - margin, smram_base + smram_size + margin), mapped before the SMM foundation puts
// SMRAM over its middle, so a buffer can start below SMRAM and run into it or start inside and run
// out of it.
std::vector<uint8_t> &MapRamAroundSmram(Machine &machine, const SmmOptions &smram, size_t margin);

class UcalCaller {
 public:
  using Buffer = std::array<uint8_t, sizeof(UCAL_CALL_BUFFER)>;

  // What the caller puts in a call buffer. The reserved fields are filled too (with a pattern),
  // so a dispatcher that reads them passes them on visibly.
  struct Fields {
    uint32_t signature = UCAL_CALL_BUFFER_SIGNATURE;
    uint64_t arg08 = 0;
    uint32_t arg10 = 0, arg14 = 0, arg18 = 0;
    uint64_t arg20 = 0;
    uint32_t arg28 = 0;
    uint64_t arg30 = 0;
    uint32_t arg38 = 0;
  };
  // The status field before the call: a value no dispatcher stores, so a store is visible.
  static constexpr uint64_t kStatusUnwritten = 0x5A5A5A5A5A5A5A5AULL;
  static constexpr uint32_t kReservedFill = 0xEEEEEEEEu;
  static Buffer Compose(const Fields &fields);

  struct Outcome {
    uint8_t smi_value = 0;
    unsigned cpu = 0;
    uint32_t eax = 0, edi = 0;
    uint32_t eflags_before = 0, eflags_after = 0;
    unsigned handlers_run = 0;
    SmmBoot::Registers registers_after;
    std::vector<uint8_t> buffer_before, buffer_after;  // empty when EDI's 72 bytes are not RAM
    std::optional<uint64_t> status;                    // the status field, when it was written
    std::vector<UcalService::Call> service_calls;      // operations run during this SMI
    bool carry_after() const { return (eflags_after & UCAL_EFLAGS_CARRY) != 0; }
  };

  // The service stand-in may be NULL (no calls are then observed).
  UcalCaller(SmmBoot &smm, UcalService *service) : smm_(smm), service_(service) {}

  // Writes the buffer at `address` unless that would touch SMRAM (closed to the operating
  // system), then raises software SMI 0x9B with AH = command and EDI = address.
  Outcome Call(uint8_t command, uint32_t address, const Buffer &buffer, unsigned cpu = 0,
               uint32_t eflags = kDefaultEflags);
  // Raises any software SMI with the given EAX and EDI, writing nothing.
  Outcome Raise(uint8_t smi_value, uint32_t eax, uint32_t edi, unsigned cpu = 0, uint32_t eflags = kDefaultEflags);

  static constexpr uint32_t kDefaultEflags = 0x00000202;  // IF and the always-set bit 1

  // Every SMI raised is also a call in this log ("operating system"), told to the observer.
  void set_observer(CallObserver *observer) { log_.set_observer(observer); }
  const std::vector<ModuleCall> &calls() const { return log_.calls(); }

 private:
  std::vector<uint8_t> ReadBuffer(uint32_t address);
  SmmBoot &smm_;
  UcalService *service_;
  CallLog log_{"operating system"};
};

// One call the operating-system stand-in makes once the DXE phase is over.
struct UcalCallPlan {
  std::string what;  // why the call is made, for the report
  uint8_t command = 0;
  UcalCaller::Fields fields;
  bool into_smram = false;  // EDI names an address inside SMRAM instead of the caller's buffer
  unsigned cpu = 0;
  uint32_t eflags = UcalCaller::kDefaultEflags;
};

// The operating system's calls in the simulated boot: a dispatched call, an operation answering a
// warning, a bad signature, a buffer inside SMRAM, command 15, and a call after it.
std::vector<UcalCallPlan> DefaultUcalCalls();
// The statuses the service answers in that boot, by position (the others answer EFI_SUCCESS).
std::map<unsigned, EFI_STATUS> DefaultUcalResults();

// What a machine asks of the service stand-in and the operating system at every boot.
struct UcalPlatform {
  bool service = true;  // the SMM driver producing UCAL_SERVICE_PROTOCOL is present
  std::map<unsigned, EFI_STATUS> results = DefaultUcalResults();
  unsigned area_output = 0;      // UcalService::area_output: bytes an operation writes into its argument area
  uint32_t buffer = 0x00100000;  // where the operating system keeps its call buffer (in its RAM)
  std::vector<UcalCallPlan> calls = DefaultUcalCalls();
};

// Makes one planned call with the caller's buffer at `buffer` (in the operating system's RAM).
UcalCaller::Outcome MakeCall(UcalCaller &caller, const UcalCallPlan &plan, uint32_t buffer, uint64_t smram_base);

}  // namespace sim
