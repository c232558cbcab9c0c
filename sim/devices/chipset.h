// The chipset registers of the root-complex register block (RCRB) that the ME interface uses: the
// HPET decode register, the function-disable register FD2 and the flash-descriptor observability
// pair FDOC/FDOD through which the descriptor's soft straps are read. Every other RCRB register is
// plain storage.
#pragma once

#include <cstdint>
#include <map>
#include <utility>
#include <vector>

#include "sim/core/machine.h"

namespace sim {

class ChipsetDevice : public Device, public MmioDevice {
 public:
  static constexpr uint64_t kRcrbBase = 0xFED1C000;
  static constexpr uint64_t kRcrbSize = 0x4000;
  static constexpr uint32_t kHpetDecode = 0x3404;  // bit 7 enable, bits 1:0 select
  static constexpr uint32_t kFd2 = 0x3428;         // function disable 2
  static constexpr uint32_t kFdoc = 0x38B0;        // descriptor section in bits 14:12, dword index in 11:2
  static constexpr uint32_t kFdod = 0x38B4;        // the selected descriptor dword
  static constexpr unsigned kPchStrapSection = 4;

  // Values the registers take at power-on and at every reset.
  struct Config {
    uint32_t hpet_decode = 0;
    uint32_t fd2 = 0;
  };
  ChipsetDevice() : ChipsetDevice(Config{}) {}
  explicit ChipsetDevice(Config config);

  void Attach(Bus &bus) override { bus.MapMmio(kRcrbBase, kRcrbSize, this); }
  void OnReset() override;
  uint32_t MmioRead(uint64_t address, unsigned width) override;
  void MmioWrite(uint64_t address, unsigned width, uint32_t value) override;

  // The HPET registers answer at 0xFED00000 only while the decode register enables select 0.
  bool HpetDecoded() const { return (hpet_decode & 0x80) != 0 && (hpet_decode & 0x3) == 0; }
  // A set FD2 bit N (1-4) hides function N-1 of PCI device 22.
  bool FunctionDisabled(unsigned function) const { return (fd2 >> (function + 1)) & 1; }

  // Flash-descriptor contents: (section, dword index) -> value; absent entries read 0.
  void SetDescriptor(unsigned section, unsigned dword, uint32_t value) { descriptor_[{section, dword}] = value; }
  void SetPchStrap(unsigned dword, uint32_t value) { SetDescriptor(kPchStrapSection, dword, value); }
  uint32_t Descriptor(unsigned section, unsigned dword) const {
    auto it = descriptor_.find({section, dword});
    return it == descriptor_.end() ? 0 : it->second;
  }

  Config config;
  uint32_t hpet_decode = 0;
  uint32_t fd2 = 0;
  uint32_t fdoc = 0;
  std::vector<uint32_t> fd2_writes;  // every value written to FD2, in order
  unsigned fdod_reads = 0;

 private:
  uint32_t ReadRegister(uint32_t offset);
  void WriteRegister(uint32_t offset, uint32_t value);
  std::map<std::pair<unsigned, unsigned>, uint32_t> descriptor_;
  std::map<uint32_t, uint32_t> other_;
};

}  // namespace sim
