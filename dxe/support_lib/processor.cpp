// Processor instruction wrappers. Each is one instruction of the hardware-access layer, unchecked.
#include "dxe_support_lib.h"

UINT32 CpuId(UINT32 Leaf, UINT32 *Eax, UINT32 *Ebx, UINT32 *Ecx, UINT32 *Edx) {
  UINT32 A;
  UINT32 B;
  UINT32 C;
  UINT32 D;
  AsmCpuid(Leaf, Ecx != NULL ? *Ecx : 0, &A, &B, &C, &D);
  if (Eax != NULL) *Eax = A;
  if (Ebx != NULL) *Ebx = B;
  if (Ecx != NULL) *Ecx = C;
  if (Edx != NULL) *Edx = D;
  return A;
}

UINT32 GetCpuSignature(VOID) { return CpuId(1, NULL, NULL, NULL, NULL); }

UINT64 ReadTimestamp(VOID) { return AsmReadTsc(); }

UINT64 ReadMsr(UINT32 Index) { return AsmReadMsr64(Index); }

UINT64 WriteMsr(UINT32 Index, UINT64 Value) {
  AsmWriteMsr64(Index, Value);
  return Value;
}

// Address is the caller's pointer into its own memory (or a register block it has mapped); the
// volatile accesses make exactly one 32-bit read and one 32-bit write.
UINT32 UpdateDword(UINT32 *Address, UINT32 OrValue, UINT32 AndMask) {
  volatile UINT32 *Target = Address;
  UINT32 Value = (*Target & AndMask) | OrValue;
  *Target = Value;
  return Value;
}
