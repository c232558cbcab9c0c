// The instructions a native firmware image may trap on, decoded: the port and MMIO accessors of the
// firmware backend (firmware/hw_firmware.cpp) in their fixed forms, CPUID, RDMSR and WRMSR. Any other
// faulting instruction is refused by name.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace sim {

enum class TrapKind { kIn, kOut, kLoad, kStore, kCpuid, kRdmsr, kWrmsr };

struct TrapInstruction {
  TrapKind kind;
  unsigned width;   // bytes moved (1, 2, 4); 0 for CPUID and the MSR instructions
  unsigned length;  // instruction bytes, to step over
};

// Decodes the instruction at `code` (`available` bytes readable there). Port forms: in/out with the
// port in DX and data in AL/AX/EAX; memory forms: mov between AL/AX/EAX and [RDX].
std::optional<TrapInstruction> DecodeTrap(const uint8_t *code, size_t available);

// "inb", "movl load", "cpuid" ...; and the bytes of an instruction that was not decoded, as hex.
std::string TrapName(const TrapInstruction &instruction);
std::string InstructionBytes(const uint8_t *code, size_t available);

}  // namespace sim
