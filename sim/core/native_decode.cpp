// Decoder of the trapped instruction forms (Intel SDM vol. 2: IN, OUT, MOV 88/89/8A/8B with ModRM
// 0x02 = [RDX] and AL/AX/EAX, CPUID 0F A2, RDMSR 0F 32, WRMSR 0F 30).
#include "sim/core/native_decode.h"

#include <cstdio>

namespace sim {

// Only an operand-size prefix 0x66 may precede the opcode; it turns the 32-bit forms into 16-bit
// ones and adds one byte to the length. Any other prefix, a REX prefix for example, falls to the
// default and gives nullopt, as does a buffer that ends before the opcode.
std::optional<TrapInstruction> DecodeTrap(const uint8_t *code, size_t available) {
  if (code == nullptr || available == 0) return std::nullopt;
  size_t at = 0;
  bool operand16 = false;
  if (code[0] == 0x66) {
    operand16 = true;
    at = 1;
  }
  if (at >= available) return std::nullopt;
  const uint8_t op = code[at];
  const unsigned wide = operand16 ? 2 : 4;
  switch (op) {
    // The byte forms EC and EE have no 16-bit variant, so a 0x66 before them is refused; without a
    // prefix their length is 1.
    case 0xEC:
      if (operand16) return std::nullopt;
      return TrapInstruction{TrapKind::kIn, 1, 1};
    case 0xED:
      // ED and EF move AX when prefixed (length 2) and EAX otherwise (length 1).
      return TrapInstruction{TrapKind::kIn, wide, unsigned(at + 1)};
    case 0xEE:
      if (operand16) return std::nullopt;
      return TrapInstruction{TrapKind::kOut, 1, 1};
    case 0xEF:
      return TrapInstruction{TrapKind::kOut, wide, unsigned(at + 1)};
    case 0x88:
    case 0x89:
    case 0x8A:
    case 0x8B: {
      // The ModRM byte must be exactly 0x02: register field AL/AX/EAX and memory operand [RDX]
      // with no displacement.
      if (at + 1 >= available || code[at + 1] != 0x02) return std::nullopt;  // only [RDX] with AL/AX/EAX
      if (operand16 && (op == 0x88 || op == 0x8A)) return std::nullopt;
      // 88 and 8A move AL; 89 and 8B move AX or EAX. 88 and 89 write memory (a store), 8A and 8B
      // read it (a load). For example, 66 89 02 is a 16-bit store of AX to [RDX] with length 3.
      const unsigned width = (op == 0x88 || op == 0x8A) ? 1 : wide;
      const TrapKind kind = (op == 0x88 || op == 0x89) ? TrapKind::kStore : TrapKind::kLoad;
      return TrapInstruction{kind, width, unsigned(at + 2)};
    }
    case 0x0F: {
      if (operand16 || at + 1 >= available) return std::nullopt;
      // Two-byte opcodes accept no prefix here, so at is 0 and the second byte is code[1]; each
      // form is two bytes long.
      if (code[1] == 0xA2) return TrapInstruction{TrapKind::kCpuid, 0, 2};
      if (code[1] == 0x32) return TrapInstruction{TrapKind::kRdmsr, 0, 2};
      if (code[1] == 0x30) return TrapInstruction{TrapKind::kWrmsr, 0, 2};
      return std::nullopt;
    }
    default:
      return std::nullopt;
  }
}

std::string TrapName(const TrapInstruction &i) {
  // Every width other than 1 and 2 gets 'l', including the 0 of CPUID and the MSR forms, whose
  // names do not use the suffix.
  const char suffix = i.width == 1 ? 'b' : i.width == 2 ? 'w' : 'l';
  switch (i.kind) {
    case TrapKind::kIn:
      return std::string("in") + suffix;
    case TrapKind::kOut:
      return std::string("out") + suffix;
    case TrapKind::kLoad:
      return std::string("mov") + suffix + " load";
    case TrapKind::kStore:
      return std::string("mov") + suffix + " store";
    case TrapKind::kCpuid:
      return "cpuid";
    case TrapKind::kRdmsr:
      return "rdmsr";
    case TrapKind::kWrmsr:
      return "wrmsr";
  }
  return "?";
}

std::string InstructionBytes(const uint8_t *code, size_t available) {
  std::string text;
  // At most the first eight bytes are shown, as space-separated two-digit hex such as "66 89 02".
  for (size_t i = 0; i < available && i < 8; i++) {
    char b[4];
    std::snprintf(b, sizeof(b), "%s%02X", i ? " " : "", code[i]);
    text += b;
  }
  return text;
}

}  // namespace sim
