// Firmware backend of the hardware-access layer: the real port, MMIO and processor instructions.
// This is the only file with inline assembly.
#include "hw/hw_access.h"
#include "phys_range.h"

extern "C" {

// Each port and MMIO accessor is one fixed instruction form (port in DX, address in EDX/RDX, data in
// AL/AX/EAX): a simulator that traps these instructions in user mode decodes exactly these forms.
UINT8 IoRead8(UINT16 Port) {
  UINT8 Value;
  __asm__ __volatile__("inb %%dx, %%al" : "=a"(Value) : "d"(Port));
  return Value;
}

UINT16 IoRead16(UINT16 Port) {
  UINT16 Value;
  __asm__ __volatile__("inw %%dx, %%ax" : "=a"(Value) : "d"(Port));
  return Value;
}

UINT32 IoRead32(UINT16 Port) {
  UINT32 Value;
  __asm__ __volatile__("inl %%dx, %%eax" : "=a"(Value) : "d"(Port));
  return Value;
}

VOID IoWrite8(UINT16 Port, UINT8 Value) { __asm__ __volatile__("outb %%al, %%dx" : : "a"(Value), "d"(Port)); }

VOID IoWrite16(UINT16 Port, UINT16 Value) { __asm__ __volatile__("outw %%ax, %%dx" : : "a"(Value), "d"(Port)); }

VOID IoWrite32(UINT16 Port, UINT32 Value) { __asm__ __volatile__("outl %%eax, %%dx" : : "a"(Value), "d"(Port)); }

UINT8 MmioRead8(UINTN Address) {
  UINT8 Value;
  __asm__ __volatile__("movb (%1), %%al" : "=a"(Value) : "d"(Address) : "memory");
  return Value;
}

UINT16 MmioRead16(UINTN Address) {
  UINT16 Value;
  __asm__ __volatile__("movw (%1), %%ax" : "=a"(Value) : "d"(Address) : "memory");
  return Value;
}

UINT32 MmioRead32(UINTN Address) {
  UINT32 Value;
  __asm__ __volatile__("movl (%1), %%eax" : "=a"(Value) : "d"(Address) : "memory");
  return Value;
}

VOID MmioWrite8(UINTN Address, UINT8 Value) {
  __asm__ __volatile__("movb %%al, (%1)" : : "a"(Value), "d"(Address) : "memory");
}

VOID MmioWrite16(UINTN Address, UINT16 Value) {
  __asm__ __volatile__("movw %%ax, (%1)" : : "a"(Value), "d"(Address) : "memory");
}

VOID MmioWrite32(UINTN Address, UINT32 Value) {
  __asm__ __volatile__("movl %%eax, (%1)" : : "a"(Value), "d"(Address) : "memory");
}

// Firmware runs identity-mapped; a range beyond the address width cannot be viewed.
VOID *PhysToPtr(UINT64 Address, UINTN Length) { return fw::IdentityPhysToPtr(Address, Length); }

VOID AsmCpuid(UINT32 Leaf, UINT32 SubLeaf, UINT32 *Eax, UINT32 *Ebx, UINT32 *Ecx, UINT32 *Edx) {
  UINT32 A, B, C, D;
  __asm__ __volatile__("cpuid" : "=a"(A), "=b"(B), "=c"(C), "=d"(D) : "a"(Leaf), "c"(SubLeaf));
  if (Eax != NULL) *Eax = A;
  if (Ebx != NULL) *Ebx = B;
  if (Ecx != NULL) *Ecx = C;
  if (Edx != NULL) *Edx = D;
}

VOID HwCpuid(UINT32 Leaf, UINT32 SubLeaf, UINT32 Regs[4]) {
  __asm__ __volatile__("cpuid" : "=a"(Regs[0]), "=b"(Regs[1]), "=c"(Regs[2]), "=d"(Regs[3]) : "a"(Leaf), "c"(SubLeaf));
}

UINT64 AsmReadMsr64(UINT32 Index) {
  UINT32 Low, High;
  __asm__ __volatile__("rdmsr" : "=a"(Low), "=d"(High) : "c"(Index));
  return ((UINT64)High << 32) | Low;
}

VOID AsmWriteMsr64(UINT32 Index, UINT64 Value) {
  __asm__ __volatile__("wrmsr" : : "c"(Index), "a"((UINT32)Value), "d"((UINT32)(Value >> 32)));
}

UINT64 AsmReadTsc(VOID) {
  UINT32 Low, High;
  __asm__ __volatile__("rdtsc" : "=a"(Low), "=d"(High));
  return ((UINT64)High << 32) | Low;
}

VOID CpuPause(VOID) { __asm__ __volatile__("pause"); }

}  // extern "C"
