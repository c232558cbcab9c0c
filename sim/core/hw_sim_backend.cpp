// Simulation backend of the hardware-access layer: every access goes to the current machine's bus.
// Host images leave these symbols undefined and bind to the simulator's copy when loaded.
#include <cpuid.h>

#include <map>
#include <mutex>
#include <utility>

#include "hw/hw_access.h"
#include "sim/core/bus.h"
#include "sim/core/host_cpuid.h"

using sim::CurrentBus;

namespace {

// Bits hidden from HwCpuid, per (leaf, sub-leaf): four masks of bits to clear.
struct HiddenBits {
  // Index 0 to 3 is eax, ebx, ecx, edx, the same order as Regs in HwCpuid.
  UINT32 Clear[4] = {0, 0, 0, 0};
};
// This lock guards mHidden, which HideHostCpuidBits, ClearHostCpuidMasks and HwCpuid all touch.
std::mutex mHiddenLock;
std::map<std::pair<UINT32, UINT32>, HiddenBits> mHidden;

}  // namespace

namespace sim {

void HideHostCpuidBits(UINT32 Leaf, UINT32 SubLeaf, UINT32 Register, UINT32 Bits) {
  // A register index outside 0 to 3 is ignored without any error.
  if (Register >= 4) return;
  std::lock_guard<std::mutex> lock(mHiddenLock);
  // operator[] creates a zeroed entry on first use, and the OR makes repeated calls add up their
  // masks.
  mHidden[{Leaf, SubLeaf}].Clear[Register] |= Bits;
}

void ClearHostCpuidMasks() {
  std::lock_guard<std::mutex> lock(mHiddenLock);
  mHidden.clear();
}

}  // namespace sim

extern "C" {

// With no current bus, reads return all ones, the same as an unmapped port, and writes are
// dropped.
UINT8 IoRead8(UINT16 Port) { return CurrentBus() ? (UINT8)CurrentBus()->IoRead(Port, 1) : 0xFF; }
UINT16 IoRead16(UINT16 Port) { return CurrentBus() ? (UINT16)CurrentBus()->IoRead(Port, 2) : 0xFFFF; }
UINT32 IoRead32(UINT16 Port) { return CurrentBus() ? CurrentBus()->IoRead(Port, 4) : 0xFFFFFFFFu; }
VOID IoWrite8(UINT16 Port, UINT8 Value) {
  if (CurrentBus()) CurrentBus()->IoWrite(Port, 1, Value);
}
VOID IoWrite16(UINT16 Port, UINT16 Value) {
  if (CurrentBus()) CurrentBus()->IoWrite(Port, 2, Value);
}
VOID IoWrite32(UINT16 Port, UINT32 Value) {
  if (CurrentBus()) CurrentBus()->IoWrite(Port, 4, Value);
}

UINT8 MmioRead8(UINTN Address) { return CurrentBus() ? (UINT8)CurrentBus()->MmioRead(Address, 1) : 0xFF; }
UINT16 MmioRead16(UINTN Address) { return CurrentBus() ? (UINT16)CurrentBus()->MmioRead(Address, 2) : 0xFFFF; }
UINT32 MmioRead32(UINTN Address) { return CurrentBus() ? CurrentBus()->MmioRead(Address, 4) : 0xFFFFFFFFu; }
VOID MmioWrite8(UINTN Address, UINT8 Value) {
  if (CurrentBus()) CurrentBus()->MmioWrite(Address, 1, Value);
}
VOID MmioWrite16(UINTN Address, UINT16 Value) {
  if (CurrentBus()) CurrentBus()->MmioWrite(Address, 2, Value);
}
VOID MmioWrite32(UINTN Address, UINT32 Value) {
  if (CurrentBus()) CurrentBus()->MmioWrite(Address, 4, Value);
}

// Returns nullptr when there is no bus, or when the range does not lie wholly inside one memory
// block.
VOID *PhysToPtr(UINT64 Address, UINTN Length) {
  return CurrentBus() ? CurrentBus()->PhysToPtr(Address, Length) : nullptr;
}

VOID AsmCpuid(UINT32 Leaf, UINT32 SubLeaf, UINT32 *Eax, UINT32 *Ebx, UINT32 *Ecx, UINT32 *Edx) {
  sim::CpuidResult r;
  if (CurrentBus()) {
    // The exact sub-leaf is tried first. If it is absent, sub-leaf 0 of the same leaf answers; for
    // example, leaf 7 sub-leaf 1 falls back to leaf 7 sub-leaf 0. A leaf that is not present at
    // all answers with zeros.
    auto it = CurrentBus()->cpuid.find({Leaf, SubLeaf});
    if (it == CurrentBus()->cpuid.end()) it = CurrentBus()->cpuid.find({Leaf, 0});
    if (it != CurrentBus()->cpuid.end()) r = it->second;
  }
  // Output pointers that are null are skipped, so a caller can ask for only some of the registers.
  if (Eax) *Eax = r.eax;
  if (Ebx) *Ebx = r.ebx;
  if (Ecx) *Ecx = r.ecx;
  if (Edx) *Edx = r.edx;
}

// The host processor runs module code, so its answer decides which instructions that code may use.
VOID HwCpuid(UINT32 Leaf, UINT32 SubLeaf, UINT32 Regs[4]) {
  unsigned int A = 0, B = 0, C = 0, D = 0;
  // This executes CPUID on the host itself, not from the bus's cpuid table.
  __cpuid_count(Leaf, SubLeaf, A, B, C, D);
  Regs[0] = A;
  Regs[1] = B;
  Regs[2] = C;
  Regs[3] = D;
  std::lock_guard<std::mutex> lock(mHiddenLock);
  auto it = mHidden.find({Leaf, SubLeaf});
  if (it != mHidden.end()) {
    // The masks can only clear bits, never set them, so this cannot report a feature the host
    // lacks.
    for (int Index = 0; Index < 4; Index++) Regs[Index] &= ~it->second.Clear[Index];
  }
}

UINT64 AsmReadMsr64(UINT32 Index) {
  // Unknown MSRs read 0, as do all reads when there is no bus.
  if (!CurrentBus()) return 0;
  auto it = CurrentBus()->msrs.find(Index);
  return it == CurrentBus()->msrs.end() ? 0 : it->second;
}

VOID AsmWriteMsr64(UINT32 Index, UINT64 Value) {
  if (!CurrentBus()) return;
  // The value is stored so that a later AsmReadMsr64 returns it, and every write is traced.
  CurrentBus()->msrs[Index] = Value;
  CurrentBus()->trace().Add("msr-write", sim::Hex(Index, 8) + " <- " + sim::Hex(Value, 16));
}

UINT64 AsmReadTsc(VOID) {
  if (!CurrentBus()) return 0;
  // The TSC advances before it is returned. With the default step of 1000, the first read returns
  // 1000 and the second returns 2000.
  CurrentBus()->tsc += CurrentBus()->tsc_step;
  return CurrentBus()->tsc;
}

VOID CpuPause(VOID) {
  // A pause only counts; no time passes.
  if (CurrentBus()) CurrentBus()->pause_count++;
}

}  // extern "C"
