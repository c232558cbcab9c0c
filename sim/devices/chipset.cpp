// The chipset's RCRB registers used by the ME interface.
#include "sim/devices/chipset.h"

namespace sim {

namespace {
// Offsets of the four modelled registers within the RCRB, fixed at compile time so they can serve
// as case labels.
constexpr uint32_t kHpetDecode = hw::HpetDecode::Get().Offset();
constexpr uint32_t kFd2 = hw::FunctionDisable2::Get().Offset();
constexpr uint32_t kFdoc = hw::FlashDescriptorControl::Get().Offset();
constexpr uint32_t kFdod = hw::FlashDescriptorData::Get().Offset();
}  // namespace

// Runs OnReset so the registers start with the configured values.
ChipsetDevice::ChipsetDevice(Config c) : config(c) { OnReset(); }

// Reset restores the configured values, clears FDOC and forgets the plain registers. The
// descriptor contents and the logs are kept.
void ChipsetDevice::OnReset() {
  hpet_decode = config.hpet_decode;
  fd2 = config.fd2;
  fdoc = 0;
  other_.clear();
}

uint32_t ChipsetDevice::ReadRegister(uint32_t offset) {
  switch (offset) {
    case kHpetDecode:
      return hpet_decode;
    case kFd2:
      return fd2;
    case kFdoc:
      return fdoc;
    // Returns the descriptor dword selected by the current FDOC, and logs each read.
    case kFdod: {
      const auto control = hw::FlashDescriptorControl::FromValue(fdoc);
      const uint32_t value = Descriptor(control.Section(), control.DwordIndex());
      descriptor_reads.push_back({control.Section(), control.DwordIndex(), value});
      return value;
    }
    default: {
      auto it = other_.find(offset);
      return it == other_.end() ? 0 : it->second;
    }
  }
}

void ChipsetDevice::WriteRegister(uint32_t offset, uint32_t value) {
  switch (offset) {
    case kHpetDecode:
      hpet_decode = value;
      break;
    case kFd2:
      fd2 = value;
      fd2_writes.push_back(value);
      break;
    case kFdoc:
      fdoc = value;
      break;
    case kFdod:
      break;  // read-only
    default:
      other_[offset] = value;
  }
}

// For a narrow read, the containing dword is shifted down to the byte offset and masked. For
// example, width 1 at offset 0x2 shifts by 16 and returns byte 2 of the dword.
uint32_t ChipsetDevice::MmioRead(uint64_t address, unsigned width) {
  const uint32_t offset = static_cast<uint32_t>(address - hw::kRcrbBase);
  const unsigned shift = 8 * (offset & 3);
  const uint32_t word = ReadRegister(offset & ~3u);
  return width >= 4 ? word : (word >> shift) & ((1u << (8 * width)) - 1);
}

void ChipsetDevice::MmioWrite(uint64_t address, unsigned width, uint32_t value) {
  const uint32_t offset = static_cast<uint32_t>(address - hw::kRcrbBase);
  // Checked before the read-modify-write below, since reading FDOD there would log a descriptor
  // read that never happened.
  if ((offset & ~3u) == kFdod) return;  // read-only
  if (width >= 4) {
    WriteRegister(offset & ~3u, value);
    return;
  }
  const unsigned shift = 8 * (offset & 3);
  // For example, width 1 at byte offset 1 gives mask 0xFF00, so only byte 1 of the old value is
  // replaced.
  const uint32_t mask = ((1u << (8 * width)) - 1) << shift;
  const uint32_t old = ReadRegister(offset & ~3u);
  WriteRegister(offset & ~3u, (old & ~mask) | ((value << shift) & mask));
}

}  // namespace sim
