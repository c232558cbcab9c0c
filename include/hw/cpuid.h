// The CPUID leaves, registers and feature bits the modules test before using an instruction set
// extension (Intel SDM Vol. 2A, CPUID; AMD64 APM Vol. 3, Appendix E).
#pragma once

#include "efi/types.h"

namespace hw {

// Index of each register in the Regs array that HwCpuid fills.
enum CpuidRegister : UINT32 { kCpuidEax = 0, kCpuidEbx = 1, kCpuidEcx = 2, kCpuidEdx = 3 };

// Leaf 0: EAX holds the highest basic leaf. A leaf above it answers with another leaf's data.
constexpr UINT32 kCpuidLeafMaxBasic = 0;

// Leaf 1, ECX.
constexpr UINT32 kCpuidLeafFeatures = 1;
constexpr UINT32 kCpuidFeaturesSsse3 = 1u << 9;
constexpr UINT32 kCpuidFeaturesSse41 = 1u << 19;

// Leaf 7 sub-leaf 0, EBX.
constexpr UINT32 kCpuidLeafExtendedFeatures = 7;
constexpr UINT32 kCpuidExtendedFeaturesSha = 1u << 29;

}  // namespace hw
