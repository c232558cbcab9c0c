// The HECI PCI function and the simulated ME firmware behind its circular buffers.
#include "sim/devices/heci.h"

#include <algorithm>

namespace sim {

namespace {
using Csr = hw::HeciCsr;
using Header = hw::HeciMessageHeader;
// Offsets of the registers within the BAR window and within configuration space; MmioRead and
// MmioWrite compare them with the dword-aligned offset of each access.
constexpr uint32_t kHCbWw = hw::HeciHostBufferWindow::Get().Offset();
constexpr uint32_t kHCsr = Csr::Host().Offset();
constexpr uint32_t kMeCbRw = hw::HeciMeBufferWindow::Get().Offset();
constexpr uint32_t kMeCsrHa = Csr::Me().Offset();
constexpr uint32_t kId = hw::PciVendorDeviceId::Get().Offset();
constexpr uint32_t kCommand = hw::PciCommand::Get().Offset();
constexpr uint32_t kClassRevision = hw::PciClassRevision::Get().Offset();
constexpr uint32_t kBar0 = hw::HeciBar0::Get().Offset();
constexpr uint32_t kFirmwareStatus = hw::HeciFirmwareStatus::Get().Offset();
// One function's configuration space, and the window mapped at the BAR.
constexpr uint64_t kConfigSize = hw::kPciConfigSpaceSize;
// The span mapped at config.bar; every access there is decoded by its offset from the BAR.
constexpr uint64_t kRegisterWindow = 0x1000;
// The H_CSR bits the host sets and keeps; the pointers and the depth are the device's.
constexpr uint32_t kHostKeptBits =
    Csr::InterruptEnableMask | Csr::InterruptStatusMask | Csr::ReadyMask | Csr::ResetMask;
// The status half of the command dword: a capabilities list.
constexpr uint32_t kStatusCapabilities = uint32_t{hw::PciStatus::CapabilitiesListMask}
                                         << (8 * (hw::PciStatus::Get().Offset() - hw::PciCommand::Get().Offset()));
// A communication controller of the "other" subclass.
constexpr uint32_t kClassCode = hw::PciClassRevision::FromValue(0)
                                    .SetBaseClass(hw::kPciClassCommunication)
                                    .SetSubClass(hw::kPciSubclassOtherCommunication)
                                    .RegValue();
// Mask of `width` bytes, e.g. width 2 gives 0xFFFF; width 4 is special-cased because shifting 1 by
// 32 bits is undefined.
uint32_t Ones(unsigned width) { return width >= 4 ? 0xFFFFFFFFu : (1u << (8 * width)) - 1; }
// Bytes rounded up to whole 4-byte slots: 5 bytes take 2 slots, 0 bytes take none.
unsigned Slots(uint32_t length) { return (length + 3) / 4; }
// The largest fragment body the ME sends: whole slots within what the length field can announce.
constexpr uint32_t kLargestFragment = hw::kHeciMaxFragmentLength / 4 * 4;
}  // namespace

HeciDevice::HeciDevice(HeciConfig c, const ChipsetDevice *chipset) : config(std::move(c)), chipset_(chipset) {
  // A new device starts in exactly the state a reset leaves.
  OnReset();
}

void HeciDevice::Attach(Bus &bus) {
  trace_ = &bus.trace();
  bus.MapMmio(hw::kHeciConfigBase, kConfigSize, this);
  bus.MapMmio(config.bar, kRegisterWindow, this);
}

void HeciDevice::OnReset() {
  command_ = config.command;
  // Only the host-kept bits survive from the configured value; the pointers and the depth are
  // filled in live by HostCsr.
  host_csr_ = config.host_csr_bits & kHostKeptBits;
  // Ready at once only with no poll delay and never_ready unset; otherwise ME_CSR_HA reads count
  // ready_countdown_ down.
  me_ready_ = !config.never_ready && config.ready_after_polls == 0;
  ready_countdown_ = config.ready_after_polls;
  drain_countdown_ = -1;
  host_buffer_.clear();
  me_buffer_.clear();
  // The pointers are 8-bit counters, so they wrap at 256 as the CSR fields do.
  host_rp_ = host_wp_ = me_rp_ = me_wp_ = 0;
  header_.reset();
  body_.clear();
  assembling_ = {};
  message_span_.reset();
  fragments_taken_ = 0;
  outgoing_.clear();
  in_buffer_.clear();
  fragments_read_ = 0;
  ClearLogs();
}

void HeciDevice::ClearLogs() {
  host_slots.clear();
  host_fragments.clear();
  requests.clear();
  reply_fragments.clear();
  host_csr_writes.clear();
  config_accesses.clear();
  interrupts = overflow_writes = underflow_reads = command_writes = me_csr_reads = me_csr_ready_reads = 0;
}

// Without a chipset the function is never hidden.
bool HeciDevice::Hidden() const { return chipset_ != nullptr && chipset_->FunctionDisabled(hw::kHeciFunction); }

uint32_t HeciDevice::HostCsr() const {
  return Csr::FromValue(host_csr_)
      .SetReadPointer(host_rp_)
      .SetWritePointer(host_wp_)
      .SetDepth(config.host_depth)  // the low 8 bits, as the field holds them
      .RegValue();
}

uint32_t HeciDevice::MeCsr() const {
  return Csr::FromValue(0)
      .SetReady(me_ready_ ? 1 : 0)
      .SetReadPointer(me_rp_)
      .SetWritePointer(me_wp_)
      .SetDepth(config.me_depth)
      .RegValue();
}

// ---- Configuration space -----------------------------------------------------------------------

uint32_t HeciDevice::ConfigRead(uint32_t offset, unsigned width) {
  const bool hidden = Hidden();
  uint32_t word = 0;
  // Switching on the dword offset lets byte and word accesses share one table; unknown offsets
  // read 0.
  switch (offset & ~3u) {
    case kId:
      word = config.device_id;
      break;
    case kCommand:
      word = command_ | kStatusCapabilities;
      break;
    case kClassRevision:
      word = kClassCode;
      break;
    case kBar0:
      // bar0_reads lets a test present an absent or hidden BAR regardless of config.bar.
      word = config.bar0_reads ? *config.bar0_reads
                               : hw::HeciBar0::FromValue(0)
                                     .SetBaseAddress(config.bar >> hw::HeciBar0::BaseAddressShift)
                                     .SetFlags(config.bar_flags)
                                     .RegValue();
      break;
    case kFirmwareStatus:
      word = config.firmware_status;
      break;
    default:
      break;
  }
  // Picks the addressed bytes out of the dword, e.g. offset 0x0A width 1 gives (word >> 16) &
  // 0xFF; a hidden function reads all ones.
  const uint32_t value = hidden ? Ones(width) : (word >> (8 * (offset & 3))) & Ones(width);
  // Every access is logged, hidden or not.
  config_accesses.push_back({offset, width, false, value, hidden});
  return value;
}

void HeciDevice::ConfigWrite(uint32_t offset, unsigned width, uint32_t value) {
  const bool hidden = Hidden();
  config_accesses.push_back({offset, width, true, value & Ones(width), hidden});
  if (hidden) return;
  // Only a write of 2 or more bytes at the command offset itself changes the command; the cast
  // drops the status half of a dword write.
  if (offset == kCommand && width >= 2) {
    command_ = static_cast<uint16_t>(value);
    command_writes++;
  }
}

// ---- Registers at the BAR ----------------------------------------------------------------------

uint32_t HeciDevice::MmioRead(uint64_t address, unsigned width) {
  // Configuration space is decoded first; the BAR registers then answer all ones while the
  // function is hidden or memory decoding is off.
  if (address >= hw::kHeciConfigBase && address < hw::kHeciConfigBase + kConfigSize) {
    return ConfigRead(static_cast<uint32_t>(address - hw::kHeciConfigBase), width);
  }
  if (Hidden() || !MemoryDecoded()) return Ones(width);
  switch (static_cast<uint32_t>(address - config.bar) & ~3u) {
    case kHCsr:
      // A pending drain counts down on H_CSR reads and runs before the read returns, so the read
      // already sees the new read pointer: with drain_after_polls 3, the third read drains.
      if (drain_countdown_ > 0 && --drain_countdown_ == 0) {
        drain_countdown_ = -1;
        Drain();
      }
      return HostCsr();
    case kMeCbRw: {
      // An empty ME buffer reads all ones and is counted.
      if (me_buffer_.empty()) {
        underflow_reads++;
        return 0xFFFFFFFFu;
      }
      uint32_t slot = me_buffer_.front();
      me_buffer_.pop_front();
      me_rp_++;
      // in_buffer_ holds each fragment's slot count; reading the last slot of the front fragment
      // completes one fragment read, which can drop ME readiness.
      if (!in_buffer_.empty() && --in_buffer_.front() == 0) {
        in_buffer_.pop_front();
        fragments_read_++;
        if (config.ready_lost_after_reply_fragments >= 0 &&
            fragments_read_ == static_cast<unsigned>(config.ready_lost_after_reply_fragments)) {
          me_ready_ = false;
        }
      }
      return slot;
    }
    case kMeCsrHa:
      me_csr_reads++;
      // The read that brings the countdown to zero already shows ready: with ready_after_polls 2,
      // the second read does.
      if (ready_countdown_ > 0 && --ready_countdown_ == 0 && !config.never_ready) me_ready_ = true;
      if (me_ready_) me_csr_ready_reads++;
      return MeCsr();
    default:
      return 0;
  }
}

void HeciDevice::MmioWrite(uint64_t address, unsigned width, uint32_t value) {
  if (address >= hw::kHeciConfigBase && address < hw::kHeciConfigBase + kConfigSize) {
    ConfigWrite(static_cast<uint32_t>(address - hw::kHeciConfigBase), width, value);
    return;
  }
  if (Hidden() || !MemoryDecoded()) return;
  switch (static_cast<uint32_t>(address - config.bar) & ~3u) {
    case kHCbWw:
      host_slots.push_back(value);
      // The slot is still logged in host_slots, but the write pointer stays put.
      if (host_buffer_.size() >= config.host_depth) {
        overflow_writes++;  // the slot is lost
      } else {
        host_buffer_.push_back(value);
        host_wp_++;
      }
      break;
    case kHCsr:
      host_csr_writes.push_back(value);
      // IS survives any write, IE, RDY and RST take the written value, and written pointer or
      // depth bits are ignored.
      host_csr_ = (host_csr_ & Csr::InterruptStatusMask) |
                  (value & (Csr::InterruptEnableMask | Csr::ReadyMask | Csr::ResetMask));
      if (Csr::FromValue(value).InterruptStatus()) host_csr_ &= ~Csr::InterruptStatusMask;  // write 1 to clear
      // H_IG drains the host buffer only if the host is ready, yet always lets Pump hand over one
      // more queued reply fragment.
      if (Csr::FromValue(value).InterruptGenerate()) {
        interrupts++;
        if (host_ready()) {
          if (config.drain_after_polls == 0) {
            Drain();
          } else {
            drain_countdown_ = static_cast<int>(config.drain_after_polls);
          }
        }
        Pump();
      }
      break;
    default:
      break;  // the ME's registers are read-only to the host
  }
}

// ---- The ME firmware -----------------------------------------------------------------------------

void HeciDevice::Drain() {
  while (!host_buffer_.empty()) {
    // The stop is checked only between fragments, so a fragment already begun is taken whole;
    // later slots stay in the host buffer.
    if (config.stop_draining_after_fragments >= 0 && !header_ &&
        fragments_taken_ >= static_cast<unsigned>(config.stop_draining_after_fragments)) {
      return;
    }
    uint32_t slot = host_buffer_.front();
    host_buffer_.pop_front();
    host_rp_++;
    TakeSlot(slot);
  }
}

void HeciDevice::TakeSlot(uint32_t slot) {
  // With no header pending the slot is a header and starts a new fragment.
  if (!header_) {
    // The first slot of a message opens its span on the machine's timeline; the ME's answer ends it.
    if (trace_ && !message_span_) {
      message_span_ = trace_->BeginSpan("heci", "message to ME address " + std::to_string(Header::FromValue(slot).MeAddress()));
    }
    header_ = slot;
    body_.clear();
  } else {
    body_.push_back(slot);
  }
  const auto header = Header::FromValue(*header_);
  const uint32_t length = header.Length();
  // Waits for Slots(length) body slots; a zero-length header completes at once.
  if (body_.size() < Slots(length)) return;

  host_fragments.push_back({*header_, body_});
  fragments_taken_++;
  // When a message spans fragments, the addresses of its last fragment are the ones kept.
  assembling_.me_address = static_cast<uint8_t>(header.MeAddress());
  assembling_.host_address = static_cast<uint8_t>(header.HostAddress());
  // Unpacks little-endian and drops the padding: length 5 takes all four bytes of slot 0 and the
  // low byte of slot 1.
  for (uint32_t i = 0; i < length; i++) {
    assembling_.body.push_back(static_cast<uint8_t>(body_[i / 4] >> (8 * (i % 4))));
  }
  const bool complete = header.MessageComplete() != 0;
  header_.reset();
  if (config.ready_lost_after_host_fragments >= 0 &&
      fragments_taken_ == static_cast<unsigned>(config.ready_lost_after_host_fragments)) {
    me_ready_ = false;
  }
  if (complete) {
    // Moving out and then resetting leaves assembling_ empty for the next message.
    Message message = std::move(assembling_);
    assembling_ = {};
    requests.push_back(message);
    Answer(message);
    if (trace_ && message_span_) {
      trace_->EndSpan(*message_span_, std::to_string(message.body.size()) + " bytes answered");
    }
    message_span_.reset();
  }
}

unsigned HeciDevice::ReplyFragmentMax() const {
  // One slot of the ME buffer goes to the header, so me_depth 128 leaves at most 508 body bytes;
  // depth 0 or 1 allows 1 byte.
  unsigned max = config.me_depth >= 2 ? (config.me_depth - 1) * 4 : 1;
  max = std::min(max, kLargestFragment);
  if (config.reply_fragment_max > 0) max = std::min(max, config.reply_fragment_max);
  return std::max(max, 1u);
}

void HeciDevice::Answer(const Message &message) {
  // The first rule whose address (when set) and body prefix both match answers; otherwise the
  // fallback does.
  const MeRule *rule = &config.fallback;
  for (const MeRule &r : config.rules) {
    if (r.me_address && *r.me_address != message.me_address) continue;
    if (r.body_prefix.size() > message.body.size() ||
        !std::equal(r.body_prefix.begin(), r.body_prefix.end(), message.body.begin())) {
      continue;
    }
    rule = &r;
    break;
  }
  std::vector<uint8_t> body;
  switch (rule->action) {
    case MeRule::Action::kNoReply:
      return;
    case MeRule::Action::kRaw:
      // Raw slots are queued as one fragment, never split.
      outgoing_.push_back(rule->raw);
      Pump();
      return;
    case MeRule::Action::kEcho:
      body = message.body;
      break;
    case MeRule::Action::kReply:
      body = rule->reply;
      break;
  }
  const size_t max = ReplyFragmentMax();
  size_t offset = 0;
  // The do-while yields a single zero-length complete fragment for an empty body; 1000 bytes at a
  // maximum of 508 give 508 then 492, the last marked complete.
  do {
    const size_t n = std::min(max, body.size() - offset);
    const bool last = offset + n == body.size();
    std::vector<uint32_t> slots = {Header::FromValue(0)
                                       .SetMeAddress(message.me_address)
                                       .SetHostAddress(message.host_address)
                                       .SetLength(static_cast<uint32_t>(n))
                                       .SetMessageComplete(last ? 1 : 0)
                                       .RegValue()};
    for (size_t i = 0; i < n; i++) {
      // Every fourth byte opens a new slot; the bytes are packed little-endian.
      if (i % 4 == 0) slots.push_back(0);
      slots.back() |= static_cast<uint32_t>(body[offset + i]) << (8 * (i % 4));
    }
    outgoing_.push_back(std::move(slots));
    offset += n;
  } while (offset < body.size());
  // Only the first fragment goes in now; the rest wait for later H_IG signals.
  Pump();
}

void HeciDevice::Pump() {
  if (outgoing_.empty()) return;
  std::vector<uint32_t> &next = outgoing_.front();
  const size_t room = config.me_depth > me_buffer_.size() ? config.me_depth - me_buffer_.size() : 0;
  // A fragment waits until it fits whole, unless it exceeds the entire buffer; then it goes in
  // truncated once the buffer is empty, so the queue cannot stall forever.
  if (next.size() > room && !(next.size() > config.me_depth && me_buffer_.empty())) return;
  // A fragment larger than the whole buffer (only a raw answer can be) goes in as far as it fits.
  PushToMe(next);
  outgoing_.pop_front();
}

void HeciDevice::PushToMe(const std::vector<uint32_t> &slots) {
  // Slots beyond the free room are dropped; with no room nothing is stored, counted or logged.
  const size_t room = config.me_depth > me_buffer_.size() ? config.me_depth - me_buffer_.size() : 0;
  const size_t n = std::min(room, slots.size());
  if (n == 0) return;
  for (size_t i = 0; i < n; i++) {
    me_buffer_.push_back(slots[i]);
    me_wp_++;
  }
  in_buffer_.push_back(static_cast<unsigned>(n));
  reply_fragments.push_back({slots[0], std::vector<uint32_t>(slots.begin() + 1, slots.begin() + n)});
  // Setting IS tells the host there is something to read.
  host_csr_ |= Csr::InterruptStatusMask;
}

std::vector<uint32_t> HeciDevice::ZeroLengthHeader(uint8_t me_address, uint8_t host_address) {
  // The complete bit is set and the length is zero, so no body follows.
  return {
      Header::FromValue(Header::MessageCompleteMask).SetHostAddress(host_address).SetMeAddress(me_address).RegValue()};
}

std::vector<uint32_t> HeciDevice::OversizedHeader(unsigned me_depth) {
  // A buffer of me_depth slots holds (me_depth - 1) * 4 body bytes, so me_depth 128 gives 509, one
  // more than 508; only two body slots follow.
  const uint32_t length = std::min(me_depth * 4 - 3, hw::kHeciMaxFragmentLength);
  return {Header::FromValue(Header::MessageCompleteMask).SetLength(length).RegValue(), 0x11111111, 0x22222222};
}

std::vector<uint32_t> HeciDevice::MissingBody(uint32_t length, unsigned slots_present) {
  std::vector<uint32_t> slots = {Header::FromValue(Header::MessageCompleteMask).SetLength(length).RegValue()};
  // Each filler slot is distinct: 0x01010101, 0x02020202, and so on.
  for (unsigned i = 0; i < slots_present; i++) slots.push_back(0x01010101u * (i + 1));
  return slots;
}

}  // namespace sim
