// The simulated TPM's TIS registers: localities, the status register and the FIFO state machine
// (idle, ready, reception, completion) in front of the chip.
#include "sim/devices/tpm12_tis.h"

#include <algorithm>
#include <string>

#include "hw/tis.h"
#include "sim/devices/tpm12.h"
#include "tcg/tpm12_command.h"

namespace sim {

namespace {
// A mask of `width` bytes: width 1 gives 0xFF and 2 gives 0xFFFF. Widths of 4 or more take their
// own branch, because shifting 1u by 32 is undefined.
uint32_t AllOnes(unsigned width) { return width >= 4 ? 0xFFFFFFFFu : (1u << (8 * width)) - 1; }
constexpr uint32_t kStatusBytes = sizeof(hw::TisStatus::ValueType);
}  // namespace

// Also zeroes the dropped and underrun counters, so they count only since the last reset.
void TisRegisters::Reset() {
  active_.reset();
  pending_ = 0;
  state_ = State::kIdle;
  fifo_.clear();
  read_ = 0;
  dropped_ = underruns_ = 0;
}

// The offset within the block is split by the locality stride: with stride S, relative address 2S
// + 0x18 is locality 2, offset 0x18. The value is masked to the access width before it is traced,
// so the trace shows what the bus returns.
uint32_t TisRegisters::MmioRead(uint64_t address, unsigned width) {
  const uint64_t relative = address - hw::kTisLocality0Base;
  const auto locality = static_cast<unsigned>(relative / hw::kTisLocalityStride);
  const auto offset = static_cast<uint32_t>(relative % hw::kTisLocalityStride);
  const uint32_t value = Read(locality, offset, width) & AllOnes(width);
  if (tpm_.trace_) {
    tpm_.trace_->Add(TraceDevice::kTis, "tis-read",
                     Hex(address, 8) + " width " + std::to_string(width) + " -> " + Hex(value, 2 * width),
                     RegisterAccess{address, width, value, false});
  }
  return value;
}

// Bytes above the access width are masked off here, so a narrow write never reaches the bytes of
// the next register.
void TisRegisters::MmioWrite(uint64_t address, unsigned width, uint32_t value) {
  const uint64_t relative = address - hw::kTisLocality0Base;
  const auto locality = static_cast<unsigned>(relative / hw::kTisLocalityStride);
  const auto offset = static_cast<uint32_t>(relative % hw::kTisLocalityStride);
  value &= AllOnes(width);
  if (tpm_.trace_) {
    tpm_.trace_->Add(TraceDevice::kTis, "tis-write",
                     Hex(address, 8) + " width " + std::to_string(width) + " <- " + Hex(value, 2 * width),
                     RegisterAccess{address, width, value, true});
  }
  Write(locality, offset, width, value);
}

// A 4-byte FIFO read takes four response bytes, the first in bits 0 to 7. A locality that does not
// hold the TPM gets all ones without consuming any. Other registers are built byte by byte, so an
// access spanning two registers still reads each one.
uint32_t TisRegisters::Read(unsigned locality, uint32_t offset, unsigned width) {
  // The FIFO gives one response byte for every byte read, lowest address first.
  if (offset >= hw::kTisDataFifoOffset && offset < hw::kTisDataFifoOffset + 4) {
    if (active_ != locality) return AllOnes(width);
    uint32_t value = 0;
    for (unsigned i = 0; i < width; i++) value |= uint32_t{ReadFifo()} << (8 * i);
    return value;
  }
  uint32_t value = 0;
  for (unsigned i = 0; i < width; i++) value |= uint32_t{RegisterByte(locality, offset + i)} << (8 * i);
  return value;
}

// In the access byte, valid and establishment are always set. PendingRequest reflects only other
// localities: with pending_ 0b100, locality 2 sees it clear and locality 0 sees it set.
uint8_t TisRegisters::RegisterByte(unsigned locality, uint32_t offset) const {
  if (offset == hw::kTisAccessOffset) {
    const unsigned others = pending_ & ~(1u << locality);
    return hw::TisAccess::FromValue(0)
        .SetRegValid(1)
        .SetEstablishment(1)
        .SetActiveLocality(active_ == locality ? 1 : 0)
        .SetPendingRequest(others != 0 ? 1 : 0)
        .RegValue();
  }
  if (offset >= hw::kTisStatusOffset && offset < hw::kTisStatusOffset + kStatusBytes) {
    if (active_ != locality) return 0xFF;
    return static_cast<uint8_t>(Status() >> (8 * (offset - hw::kTisStatusOffset)));
  }
  if (locality == 0 && offset >= hw::kTisDidVidOffset && offset < hw::kTisDidVidOffset + 4) {
    const auto did_vid = hw::TisDidVid::FromValue(0).SetDeviceId(tpm_.device_id).SetVendorId(tpm_.vendor_id);
    return static_cast<uint8_t>(did_vid.RegValue() >> (8 * (offset - hw::kTisDidVidOffset)));
  }
  return 0xFF;
}

// The burst count depends on the state. Ready offers the whole capacity. Reception offers the room
// left, until paramSize bytes are in; then expect and burst both read 0. Completion offers the
// bytes left, capped at 0xFFFF: a 10-byte response with 4 bytes read gives 6.
uint32_t TisRegisters::Status() const {
  auto status = hw::TisStatus::FromValue(0).SetValid(1);
  switch (state_) {
    case State::kIdle:
      break;
    case State::kReady:
      status.SetCommandReady(1).SetBurstCount(kFifoCapacity);
      break;
    case State::kReception:
      if (!CommandComplete()) status.SetExpect(1).SetBurstCount(kFifoCapacity - fifo_.size());
      break;
    case State::kCompletion:
      if (read_ < fifo_.size()) {
        const size_t left = fifo_.size() - read_;
        status.SetDataAvailable(1).SetBurstCount(static_cast<uint32_t>(std::min<size_t>(left, 0xFFFF)));
      }
      break;
  }
  return status.RegValue();
}

// Any locality may write the access register; status and FIFO writes from a locality that does not
// hold the TPM are ignored.
void TisRegisters::Write(unsigned locality, uint32_t offset, unsigned width, uint32_t value) {
  if (offset == hw::kTisAccessOffset) {
    WriteAccess(locality, static_cast<uint8_t>(value));
    return;
  }
  if (active_ != locality) return;
  if (offset == hw::kTisStatusOffset) {
    WriteStatus(static_cast<uint8_t>(value));  // the burst count above is read-only
  } else if (offset >= hw::kTisDataFifoOffset && offset < hw::kTisDataFifoOffset + 4) {
    for (unsigned i = 0; i < width; i++) WriteFifo(static_cast<uint8_t>(value >> (8 * i)));
  }
}

// The release is handled before the request, so a holder that writes both bits gives up the TPM,
// then either takes it back or is queued behind the locality just granted.
void TisRegisters::WriteAccess(unsigned locality, uint8_t value) {
  const auto access = hw::TisAccess::FromValue(value);
  if (access.ActiveLocality()) {
    pending_ &= ~(1u << locality);  // a waiting locality withdraws its request
    if (active_ == locality) {
      active_.reset();
      state_ = State::kIdle;
      fifo_.clear();
      read_ = 0;
      // Counts down from the highest locality: pending_ 0b0110 grants locality 2 and leaves
      // locality 1 waiting.
      for (unsigned next = hw::kTisLocalityCount; next-- > 0;) {
        if (pending_ & (1u << next)) {
          pending_ &= ~(1u << next);
          active_ = next;
          break;
        }
      }
    }
  }
  if (access.RequestUse()) {
    if (!active_) {
      active_ = locality;
    } else if (active_ != locality) {
      pending_ |= 1u << locality;
    }
  }
}

void TisRegisters::GetReady() {
  state_ = State::kReady;
  fifo_.clear();
  read_ = 0;
}

// CommandReady wins over Go and ResponseRetry written in the same byte.
void TisRegisters::WriteStatus(uint8_t value) {
  const auto status = hw::TisStatus::FromValue(value);
  if (status.CommandReady()) {
    GetReady();  // from any state: an abort, or the end of a response
    return;
  }
  if (status.Go() && state_ == State::kReception && CommandComplete()) {
    // Copied because fifo_ is about to be replaced by the response.
    const std::vector<uint8_t> command = fifo_;
    fifo_ = tpm_.Receive(command, "TIS");
    read_ = 0;
    state_ = State::kCompletion;
    return;
  }
  if (status.ResponseRetry() && state_ == State::kCompletion) read_ = 0;
}

// The command is complete once the FIFO holds paramSize bytes: a paramSize of 14 needs 14 bytes. A
// paramSize below the header size counts as complete as soon as the header is in.
bool TisRegisters::CommandComplete() const {
  if (fifo_.size() < TPM_HEADER_SIZE) return false;
  return fifo_.size() >= tcg::ReadBe32(fifo_.data() + TPM_HEADER_PARAM_SIZE_OFFSET);
}

// The first byte after CommandReady starts reception. Bytes written while idle or completing, past
// paramSize, or beyond the FIFO's capacity are dropped and counted.
void TisRegisters::WriteFifo(uint8_t byte) {
  if (state_ == State::kReady) state_ = State::kReception;
  if (state_ != State::kReception || CommandComplete() || fifo_.size() >= kFifoCapacity) {
    dropped_++;
    return;
  }
  fifo_.push_back(byte);
}

// Reading before a response exists, or past its end, gives 0xFF and counts an underrun.
uint8_t TisRegisters::ReadFifo() {
  if (state_ != State::kCompletion || read_ >= fifo_.size()) {
    underruns_++;
    return 0xFF;
  }
  return fifo_[read_++];
}

}  // namespace sim
