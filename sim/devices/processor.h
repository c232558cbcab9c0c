// The boot processor's identification as CPUID reports it: leaf 1 (hw/cpuid.h) EAX, the signature
// (stepping in bits 3:0, model, family and their extended fields above).
#pragma once

#include <cstdint>

#include "hw/cpuid.h"
#include "sim/core/machine.h"

namespace sim {

class Processor : public Device {
 public:
  explicit Processor(uint32_t signature) : signature_(signature) {}
  void Attach(Bus &bus) override { bus.cpuid[{hw::kCpuidLeafFeatures, 0}].eax = signature_; }
  uint32_t signature() const { return signature_; }

 private:
  uint32_t signature_;
};

}  // namespace sim
