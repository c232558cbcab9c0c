// The one way module code reaches hardware: port I/O, MMIO, views of physical memory and the
// processor instructions. Two backends implement it: firmware/hw_firmware.cpp (the real
// instructions) and sim/hw_sim_backend.cpp (the simulated machine's device models).
#pragma once

#include "efi/types.h"

extern "C" {

UINT8 IoRead8(UINT16 Port);
UINT16 IoRead16(UINT16 Port);
UINT32 IoRead32(UINT16 Port);
VOID IoWrite8(UINT16 Port, UINT8 Value);
VOID IoWrite16(UINT16 Port, UINT16 Value);
VOID IoWrite32(UINT16 Port, UINT32 Value);

UINT8 MmioRead8(UINTN Address);
UINT16 MmioRead16(UINTN Address);
UINT32 MmioRead32(UINTN Address);
VOID MmioWrite8(UINTN Address, UINT8 Value);
VOID MmioWrite16(UINTN Address, UINT16 Value);
VOID MmioWrite32(UINTN Address, UINT32 Value);

// Returns a pointer through which Length bytes of physical memory starting at Address can be read
// (and written, for RAM) in place, or NULL when that range is not backed by memory. Used for flash
// contents, firmware regions and buffers that callers hand over by physical address.
VOID *PhysToPtr(UINT64 Address, UINTN Length);

VOID AsmCpuid(UINT32 Leaf, UINT32 SubLeaf, UINT32 *Eax, UINT32 *Ebx, UINT32 *Ecx, UINT32 *Edx);

// CPUID of the processor that executes this code, into Regs (out): EAX, EBX, ECX, EDX. Ask this one
// before using an instruction set extension. In firmware it is the same instruction as AsmCpuid;
// in the simulation AsmCpuid answers as the simulated machine's processor (its signature, its
// leaves), while this answers as the host processor that really runs the code, less any feature
// bits a test has hidden (sim/core/host_cpuid.h). See hw/cpuid.h for the leaves and bits used.
VOID HwCpuid(UINT32 Leaf, UINT32 SubLeaf, UINT32 Regs[4]);
UINT64 AsmReadMsr64(UINT32 Index);
VOID AsmWriteMsr64(UINT32 Index, UINT64 Value);
UINT64 AsmReadTsc(VOID);
VOID CpuPause(VOID);

}  // extern "C"
