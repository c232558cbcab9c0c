// The operating-system stand-in for software SMI 0x9B calls.
#include "sim/platform/callers/ucal_caller.h"

#include <cstring>

namespace sim {

// One block starts margin bytes below smram_base and spans smram_size plus two margins. For
// example, base 0xA0000, size 0x20000 and margin 0x1000 give [0x9F000, 0xC1000).
std::vector<uint8_t> &MapRamAroundSmram(Machine &machine, const SmmOptions &smram, size_t margin) {
  return machine.AddMemory(smram.smram_base - margin, smram.smram_size + 2 * margin, 0);
}

namespace {

// Widens value to 64 bits and stores byte i as bits 8i to 8i+7, which is little-endian: a uint32_t
// 0x11223344 becomes 44 33 22 11. The offset plus sizeof(T) must lie inside the buffer, because
// nothing checks it.
template <class T>
void Put(UcalCaller::Buffer &b, size_t offset, T value) {
  for (size_t i = 0; i < sizeof(T); i++) b[offset + i] = static_cast<uint8_t>(static_cast<uint64_t>(value) >> (8 * i));
}

}  // namespace

// Starts from a zeroed buffer, so bytes outside the listed fields stay zero. The reserved fields
// listed here get kReservedFill, and Status gets kStatusUnwritten, so that Raise can tell whether
// a handler stored a status.
UcalCaller::Buffer UcalCaller::Compose(const Fields &f) {
  Buffer b{};
  Put(b, offsetof(UCAL_CALL_BUFFER, Signature), f.signature);
  Put(b, offsetof(UCAL_CALL_BUFFER, Reserved04), kReservedFill);
  Put(b, offsetof(UCAL_CALL_BUFFER, Arg08), f.arg08);
  Put(b, offsetof(UCAL_CALL_BUFFER, Arg10), f.arg10);
  Put(b, offsetof(UCAL_CALL_BUFFER, Arg14), f.arg14);
  Put(b, offsetof(UCAL_CALL_BUFFER, Arg18), f.arg18);
  Put(b, offsetof(UCAL_CALL_BUFFER, Reserved1C), kReservedFill);
  Put(b, offsetof(UCAL_CALL_BUFFER, Arg20), f.arg20);
  Put(b, offsetof(UCAL_CALL_BUFFER, Arg28), f.arg28);
  Put(b, offsetof(UCAL_CALL_BUFFER, Reserved2C), kReservedFill);
  Put(b, offsetof(UCAL_CALL_BUFFER, Arg30), f.arg30);
  Put(b, offsetof(UCAL_CALL_BUFFER, Arg38), f.arg38);
  Put(b, offsetof(UCAL_CALL_BUFFER, Reserved3C), kReservedFill);
  Put(b, offsetof(UCAL_CALL_BUFFER, Status), kStatusUnwritten);
  return b;
}

// Returns an empty vector when the bus cannot map all sizeof(UCAL_CALL_BUFFER) bytes at address.
// Otherwise it returns a copy of those bytes as they are at that moment.
std::vector<uint8_t> UcalCaller::ReadBuffer(uint32_t address) {
  auto *p = static_cast<uint8_t *>(smm_.dxe().machine().bus.PhysToPtr(address, sizeof(UCAL_CALL_BUFFER)));
  if (p == nullptr) return {};
  return std::vector<uint8_t>(p, p + sizeof(UCAL_CALL_BUFFER));
}

UcalCaller::Outcome UcalCaller::Call(uint8_t command, uint32_t address, const Buffer &buffer, unsigned cpu,
                                     uint32_t eflags) {
  // A buffer that would overlap SMRAM is not written, and neither is an unmapped address. The SMI
  // is still raised with EDI pointing there, so the handler finds whatever already lies at that
  // address.
  if (!smm_.OverlapsSmram(address, buffer.size())) {
    if (auto *p = static_cast<uint8_t *>(smm_.dxe().machine().bus.PhysToPtr(address, buffer.size()))) {
      std::memcpy(p, buffer.data(), buffer.size());
    }
  }
  // Only the command bits, shifted by UCAL_COMMAND_SHIFT, are set in EAX; every other bit of EAX
  // is zero.
  return Raise(UCAL_SW_SMI_VALUE, static_cast<uint32_t>(command) << UCAL_COMMAND_SHIFT, address, cpu, eflags);
}

UcalCaller::Outcome UcalCaller::Raise(uint8_t smi_value, uint32_t eax, uint32_t edi, unsigned cpu, uint32_t eflags) {
  Outcome o;
  o.smi_value = smi_value;
  o.cpu = cpu;
  o.eax = eax;
  o.edi = edi;
  o.eflags_before = eflags;
  // Taken after Call's write, so it holds what the handler will see; Status is later compared
  // against this copy.
  o.buffer_before = ReadBuffer(edi);
  // Remembers how many calls the service had already recorded, so that only the ones made during
  // this SMI go into the outcome.
  const size_t calls_before = service_ ? service_->Calls().size() : 0;

  SmmBoot::Registers registers;
  registers.eax = eax;
  registers.edi = edi;
  registers.eflags = eflags;
  SmmBoot::SmiResult result;
  // The SMI always returns to the caller; what it did is in the buffer and the carry flag.
  log_.Call("software SMI " + Hex(smi_value, 2),
            "EAX " + Hex(eax, 8) + ", EDI " + Hex(edi, 8) + " on processor " + std::to_string(cpu), [&] {
              // result is filled by reference inside the logged call. The lambda reports
              // EFI_SUCCESS because the SMI's effect is read afterwards from the registers and the
              // buffer.
              result = smm_.RaiseSoftwareSmi(smi_value, cpu, registers);
              return EFI_SUCCESS;
            });

  o.handlers_run = result.handlers_run;
  o.registers_after = result.registers;
  o.eflags_after = result.registers.eflags;
  o.buffer_after = ReadBuffer(edi);
  // status is set only when the after-read got the whole buffer and the eight Status bytes
  // changed. A handler that stores the value already there leaves status empty.
  if (o.buffer_after.size() == sizeof(UCAL_CALL_BUFFER)) {
    uint64_t status = 0;
    std::memcpy(&status, o.buffer_after.data() + offsetof(UCAL_CALL_BUFFER, Status), sizeof status);
    uint64_t before = 0;
    std::memcpy(&before, o.buffer_before.data() + offsetof(UCAL_CALL_BUFFER, Status), sizeof before);
    if (status != before) o.status = status;
  }
  if (service_) {
    // The entries appended after calls_before are the operations run during this SMI.
    o.service_calls.assign(service_->Calls().begin() + static_cast<std::ptrdiff_t>(calls_before),
                           service_->Calls().end());
  }
  return o;
}

std::vector<UcalCallPlan> DefaultUcalCalls() {
  std::vector<UcalCallPlan> calls;
  UcalCallPlan p;
  p.what = "dispatched call";
  p.command = 0;
  p.fields.arg08 = 0x0000000000001000ULL;
  p.eflags = UcalCaller::kDefaultEflags | UCAL_EFLAGS_CARRY;  // success clears the carry
  calls.push_back(p);

  // Resetting p to its defaults before each plan keeps the previous plan's fields, cpu and eflags
  // from carrying over.
  p = {};
  p.what = "operation answering a warning";
  p.command = 5;
  p.fields.arg08 = 0x20;
  p.fields.arg14 = 0x80000001u;
  p.cpu = 1;
  calls.push_back(p);

  p = {};
  p.what = "bad signature";
  p.command = 0;
  p.fields.signature = 0x4C414355u;  // "UCAL"
  calls.push_back(p);

  p = {};
  p.what = "buffer inside SMRAM";
  p.command = 0;
  p.into_smram = true;
  calls.push_back(p);

  p = {};
  p.what = "command 15";
  p.command = UCAL_COMMAND_DISABLE;
  calls.push_back(p);

  p = {};
  p.what = "call after command 15";
  p.command = 0;
  p.fields.arg08 = 0x2000;
  p.eflags = UcalCaller::kDefaultEflags | UCAL_EFLAGS_CARRY;
  calls.push_back(p);
  return calls;
}

std::map<unsigned, EFI_STATUS> DefaultUcalResults() { return {{13, ENCODE_WARNING(4)}}; }  // EFI_WARN_BUFFER_TOO_SMALL

UcalCaller::Outcome MakeCall(UcalCaller &caller, const UcalCallPlan &plan, uint32_t buffer, uint64_t smram_base) {
  // An address inside SMRAM: the caller cannot write there (SMRAM is closed), it only points at it.
  const uint32_t address = plan.into_smram ? static_cast<uint32_t>(smram_base + 0x100) : buffer;
  // For an into_smram plan, Call skips the write, so the composed buffer is built but never
  // stored.
  return caller.Call(plan.command, address, UcalCaller::Compose(plan.fields), plan.cpu, plan.eflags);
}

}  // namespace sim
