// The TIS register block of the simulated TPM 1.2 (hw/tis.h), localities 0 to 4: the identifier
// register the firmware reads, and the access, status and FIFO registers through which a command
// reaches the chip (Tpm12::Receive, "via" "TIS") and its response comes back. Every access is
// traced ("tis-read", "tis-write", device kTis). Internal to the Tpm12 model.
//
// Choices of this part where the interface leaves them open: a locality that asks for the TPM while
// another holds it waits (PendingRequest) until the holder gives it up, and the highest waiting
// locality is then granted; Seize is not honoured. The status and FIFO registers of a locality that
// does not hold the TPM read all ones and ignore writes. Command bytes past the command's paramSize
// or past the FIFO's capacity are dropped and counted; Go on a command still expecting bytes is
// ignored. Reads past the response's end read all ones and are counted. Only locality 0's block has
// the identifier register.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "sim/core/bus.h"

namespace sim {

class Tpm12;

class TisRegisters : public MmioDevice {
 public:
  static constexpr size_t kFifoCapacity = 4096;  // the largest command the FIFO takes

  explicit TisRegisters(Tpm12 &tpm) : tpm_(tpm) {}
  uint32_t MmioRead(uint64_t address, unsigned width) override;
  void MmioWrite(uint64_t address, unsigned width, uint32_t value) override;
  // Back to no locality holding the TPM and an idle FIFO (the platform reset line).
  void Reset();

  std::optional<unsigned> active_locality() const { return active_; }
  size_t dropped_command_bytes() const { return dropped_; }
  size_t response_underruns() const { return underruns_; }

 private:
  enum class State { kIdle, kReady, kReception, kCompletion };
  uint32_t Read(unsigned locality, uint32_t offset, unsigned width);
  void Write(unsigned locality, uint32_t offset, unsigned width, uint32_t value);
  uint8_t RegisterByte(unsigned locality, uint32_t offset) const;
  uint32_t Status() const;
  void WriteAccess(unsigned locality, uint8_t value);
  void WriteStatus(uint8_t value);
  void WriteFifo(uint8_t byte);
  uint8_t ReadFifo();
  bool CommandComplete() const;
  void GetReady();

  Tpm12 &tpm_;
  std::optional<unsigned> active_;  // the locality holding the TPM
  unsigned pending_ = 0;            // bit N: locality N waits for the TPM
  State state_ = State::kIdle;
  std::vector<uint8_t> fifo_;  // the command being received, then the response
  size_t read_ = 0;            // response bytes read so far
  size_t dropped_ = 0, underruns_ = 0;
};

}  // namespace sim
