// The chipset's root-complex register block (RCRB) as the ME interface sees it: the HPET decode
// register, the function-disable register FD2 and the flash-descriptor observability pair FDOC/FDOD
// through which the descriptor's soft straps are read (layouts in hw/chipset.h). Every other RCRB
// register is plain storage.
#pragma once

#include <cstdint>
#include <map>
#include <utility>
#include <vector>

#include "hw/chipset.h"
#include "sim/core/machine.h"

namespace sim {

class ChipsetDevice : public Device, public MmioDevice {
 public:
  // Values the registers take at power-on and at every reset.
  struct Config {
    uint32_t hpet_decode = 0;
    uint32_t fd2 = 0;
  };
  ChipsetDevice() : ChipsetDevice(Config{}) {}
  explicit ChipsetDevice(Config config);

  void Attach(Bus &bus) override { bus.MapMmio(hw::kRcrbBase, hw::kRcrbSize, this); }
  void OnReset() override;
  uint32_t MmioRead(uint64_t address, unsigned width) override;
  void MmioWrite(uint64_t address, unsigned width, uint32_t value) override;

  // The HPET registers answer at their base only while the decode register enables that address.
  bool HpetDecoded() const {
    const auto decode = hw::HpetDecode::FromValue(hpet_decode);
    return decode.AddressEnable() && decode.AddressSelect() == hw::HpetDecode::kSelectHpetBase;
  }
  // Whether FD2 hides this function of the ME's PCI device.
  bool FunctionDisabled(unsigned function) const { return (fd2 & hw::FunctionDisable2::DisableMaskOf(function)) != 0; }

  // Flash-descriptor contents: (section, dword index) -> value; absent entries read 0.
  void SetDescriptor(unsigned section, unsigned dword, uint32_t value) { descriptor_[{section, dword}] = value; }
  void SetPchStrap(unsigned dword, uint32_t value) { SetDescriptor(hw::kFlashDescriptorPchStraps, dword, value); }
  uint32_t Descriptor(unsigned section, unsigned dword) const {
    auto it = descriptor_.find({section, dword});
    return it == descriptor_.end() ? 0 : it->second;
  }

  Config config;
  uint32_t hpet_decode = 0;
  uint32_t fd2 = 0;
  uint32_t fdoc = 0;
  std::vector<uint32_t> fd2_writes;  // every value written to FD2, in order

  // One read of FDOD: the descriptor dword FDOC chose and what it held.
  struct DescriptorRead {
    unsigned section, dword;
    uint32_t value;
  };
  std::vector<DescriptorRead> descriptor_reads;  // every FDOD read, in order
  // Forgets what was recorded (the register state stays).
  void ClearLogs() {
    fd2_writes.clear();
    descriptor_reads.clear();
  }

 private:
  uint32_t ReadRegister(uint32_t offset);
  void WriteRegister(uint32_t offset, uint32_t value);
  std::map<std::pair<unsigned, unsigned>, uint32_t> descriptor_;
  std::map<uint32_t, uint32_t> other_;
};

}  // namespace sim
