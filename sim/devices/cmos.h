// The CMOS bank behind its index and data ports (hw/cmos.h). The device owns the battery-backed
// bank: it survives resets and power cycles, and nothing outside the model indexes it. Every
// data-port read and write is traced ("cmos-read", "cmos-write", device kCmos) with the register
// and value, so a report can show what a module read from CMOS without touching the bank itself.
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "hw/cmos.h"
#include "sim/core/machine.h"

namespace sim {

class CmosDevice : public Device, public IoDevice {
 public:
  using BankBytes = std::array<uint8_t, hw::kCmosBankSize>;

  // The bank and the index register keep their values across resets and power cycles.
  void Attach(Bus &bus) override;
  uint32_t IoRead(uint16_t port, unsigned width) override;
  void IoWrite(uint16_t port, unsigned width, uint32_t value) override;

  // The bank as the battery kept it, outside any boot and untraced: what a machine description
  // sets before its first boot and what a saved machine state holds. A register past the bank
  // reads 0xFF and its stores are ignored.
  uint8_t Inspect(unsigned reg) const { return reg < bank_.size() ? bank_[reg] : 0xFF; }
  void Store(unsigned reg, uint8_t value) {
    if (reg < bank_.size()) bank_[reg] = value;
  }
  const BankBytes &Bank() const { return bank_; }
  void LoadBank(const BankBytes &bank) { bank_ = bank; }

 private:
  BankBytes bank_{};
  Trace *trace_ = nullptr;
  uint8_t index_ = 0;  // the last value written to the index port, NMI mask bit included
};

}  // namespace sim
