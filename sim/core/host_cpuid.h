// Tests hide host processor features from HwCpuid, so that code which picks an instruction set at
// run time takes its other path on this machine too.
#pragma once

#include "efi/types.h"

namespace sim {

// From now on HwCpuid(Leaf, SubLeaf) answers with Bits cleared in register Register (hw/cpuid.h's
// kCpuidEax..kCpuidEdx). Masks add up until ClearHostCpuidMasks.
void HideHostCpuidBits(UINT32 Leaf, UINT32 SubLeaf, UINT32 Register, UINT32 Bits);

// HwCpuid answers as the host processor again.
void ClearHostCpuidMasks();

// Hides bits for the life of a scope.
class HostCpuidMaskScope {
 public:
  HostCpuidMaskScope() = default;
  HostCpuidMaskScope(const HostCpuidMaskScope &) = delete;
  HostCpuidMaskScope &operator=(const HostCpuidMaskScope &) = delete;
  ~HostCpuidMaskScope() { ClearHostCpuidMasks(); }
  HostCpuidMaskScope &Hide(UINT32 Leaf, UINT32 SubLeaf, UINT32 Register, UINT32 Bits) {
    HideHostCpuidBits(Leaf, SubLeaf, Register, Bits);
    return *this;
  }
};

}  // namespace sim
