// The HECI PCI function and the simulated ME firmware behind its circular buffers.
#include "sim/devices/heci.h"

#include <algorithm>

namespace sim {

namespace {
constexpr uint32_t kCsrIe = 0x01, kCsrIs = 0x02, kCsrIg = 0x04, kCsrRdy = 0x08, kCsrRst = 0x10;
constexpr uint32_t kComplete = 0x80000000u;
constexpr uint32_t kHCbWw = 0x0, kHCsr = 0x4, kMeCbRw = 0x8, kMeCsrHa = 0xC;
uint32_t Ones(unsigned width) { return width >= 4 ? 0xFFFFFFFFu : (1u << (8 * width)) - 1; }
unsigned Slots(uint32_t length) { return (length + 3) / 4; }
}  // namespace

HeciDevice::HeciDevice(HeciConfig c, const ChipsetDevice *chipset) : config(std::move(c)), chipset_(chipset) {
  OnReset();
}

void HeciDevice::Attach(Bus &bus) {
  bus.MapMmio(HeciConfig::kConfigBase, 0x1000, this);
  bus.MapMmio(config.bar, 0x1000, this);
}

void HeciDevice::OnReset() {
  command_ = config.command;
  host_csr_ = config.host_csr_bits & (kCsrIe | kCsrIs | kCsrRdy | kCsrRst);
  me_ready_ = !config.never_ready && config.ready_after_polls == 0;
  ready_countdown_ = config.ready_after_polls;
  drain_countdown_ = -1;
  host_buffer_.clear();
  me_buffer_.clear();
  host_rp_ = host_wp_ = me_rp_ = me_wp_ = 0;
  header_.reset();
  body_.clear();
  assembling_ = {};
  fragments_taken_ = 0;
  outgoing_.clear();
  in_buffer_.clear();
  fragments_read_ = 0;
  host_slots.clear();
  host_fragments.clear();
  requests.clear();
  reply_fragments.clear();
  host_csr_writes.clear();
  interrupts = overflow_writes = underflow_reads = command_writes = me_csr_reads = 0;
}

bool HeciDevice::Hidden() const { return chipset_ != nullptr && chipset_->FunctionDisabled(0); }

uint32_t HeciDevice::HostCsr() const {
  return host_csr_ | static_cast<uint32_t>(host_rp_) << 8 | static_cast<uint32_t>(host_wp_) << 16 |
         (config.host_depth & 0xFFu) << 24;
}

uint32_t HeciDevice::MeCsr() const {
  return (me_ready_ ? kCsrRdy : 0) | static_cast<uint32_t>(me_rp_) << 8 | static_cast<uint32_t>(me_wp_) << 16 |
         (config.me_depth & 0xFFu) << 24;
}

// ---- Configuration space -----------------------------------------------------------------------

uint32_t HeciDevice::ConfigRead(uint32_t offset, unsigned width) {
  if (Hidden()) return Ones(width);
  uint32_t word = 0;
  switch (offset & ~3u) {
    case 0x00:
      word = config.device_id;
      break;
    case 0x04:
      word = command_ | 0x00100000u;  // status: capabilities list
      break;
    case 0x08:
      word = 0x07800000u;  // communication controller
      break;
    case 0x10:
      word = config.bar0_reads ? *config.bar0_reads : (config.bar & ~0xFu) | (config.bar_flags & 0xFu);
      break;
    case 0x40:
      word = config.firmware_status;
      break;
    default:
      break;
  }
  return (word >> (8 * (offset & 3))) & Ones(width);
}

void HeciDevice::ConfigWrite(uint32_t offset, unsigned width, uint32_t value) {
  if (Hidden()) return;
  if (offset == 0x04 && width >= 2) {
    command_ = static_cast<uint16_t>(value);
    command_writes++;
  }
}

// ---- Registers at the BAR ----------------------------------------------------------------------

uint32_t HeciDevice::MmioRead(uint64_t address, unsigned width) {
  if (address >= HeciConfig::kConfigBase && address < HeciConfig::kConfigBase + 0x1000) {
    return ConfigRead(static_cast<uint32_t>(address - HeciConfig::kConfigBase), width);
  }
  if (Hidden() || (command_ & 0x2) == 0) return Ones(width);  // memory space not decoded
  switch (static_cast<uint32_t>(address - config.bar) & ~3u) {
    case kHCsr:
      if (drain_countdown_ > 0 && --drain_countdown_ == 0) {
        drain_countdown_ = -1;
        Drain();
      }
      return HostCsr();
    case kMeCbRw: {
      if (me_buffer_.empty()) {
        underflow_reads++;
        return 0xFFFFFFFFu;
      }
      uint32_t slot = me_buffer_.front();
      me_buffer_.pop_front();
      me_rp_++;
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
      if (ready_countdown_ > 0 && --ready_countdown_ == 0 && !config.never_ready) me_ready_ = true;
      return MeCsr();
    default:
      return 0;
  }
}

void HeciDevice::MmioWrite(uint64_t address, unsigned width, uint32_t value) {
  if (address >= HeciConfig::kConfigBase && address < HeciConfig::kConfigBase + 0x1000) {
    ConfigWrite(static_cast<uint32_t>(address - HeciConfig::kConfigBase), width, value);
    return;
  }
  if (Hidden() || (command_ & 0x2) == 0) return;
  switch (static_cast<uint32_t>(address - config.bar) & ~3u) {
    case kHCbWw:
      host_slots.push_back(value);
      if (host_buffer_.size() >= config.host_depth) {
        overflow_writes++;  // the slot is lost
      } else {
        host_buffer_.push_back(value);
        host_wp_++;
      }
      break;
    case kHCsr:
      host_csr_writes.push_back(value);
      host_csr_ = (host_csr_ & kCsrIs) | (value & (kCsrIe | kCsrRdy | kCsrRst));
      if (value & kCsrIs) host_csr_ &= ~kCsrIs;  // write 1 to clear
      if (value & kCsrIg) {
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
  if (!header_) {
    header_ = slot;
    body_.clear();
  } else {
    body_.push_back(slot);
  }
  const uint32_t length = (*header_ >> 16) & 0x1FF;
  if (body_.size() < Slots(length)) return;

  host_fragments.push_back({*header_, body_});
  fragments_taken_++;
  assembling_.me_address = static_cast<uint8_t>(*header_);
  assembling_.host_address = static_cast<uint8_t>(*header_ >> 8);
  for (uint32_t i = 0; i < length; i++) {
    assembling_.body.push_back(static_cast<uint8_t>(body_[i / 4] >> (8 * (i % 4))));
  }
  const bool complete = (*header_ & kComplete) != 0;
  header_.reset();
  if (config.ready_lost_after_host_fragments >= 0 &&
      fragments_taken_ == static_cast<unsigned>(config.ready_lost_after_host_fragments)) {
    me_ready_ = false;
  }
  if (complete) {
    Message message = std::move(assembling_);
    assembling_ = {};
    requests.push_back(message);
    Answer(message);
  }
}

unsigned HeciDevice::ReplyFragmentMax() const {
  unsigned max = config.me_depth >= 2 ? (config.me_depth - 1) * 4 : 1;
  max = std::min(max, 508u);
  if (config.reply_fragment_max > 0) max = std::min(max, config.reply_fragment_max);
  return std::max(max, 1u);
}

void HeciDevice::Answer(const Message &message) {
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
  const uint32_t addresses = message.me_address | static_cast<uint32_t>(message.host_address) << 8;
  const size_t max = ReplyFragmentMax();
  size_t offset = 0;
  do {
    const size_t n = std::min(max, body.size() - offset);
    const bool last = offset + n == body.size();
    std::vector<uint32_t> slots = {addresses | static_cast<uint32_t>(n) << 16 | (last ? kComplete : 0)};
    for (size_t i = 0; i < n; i++) {
      if (i % 4 == 0) slots.push_back(0);
      slots.back() |= static_cast<uint32_t>(body[offset + i]) << (8 * (i % 4));
    }
    outgoing_.push_back(std::move(slots));
    offset += n;
  } while (offset < body.size());
  Pump();
}

void HeciDevice::Pump() {
  if (outgoing_.empty()) return;
  std::vector<uint32_t> &next = outgoing_.front();
  const size_t room = config.me_depth > me_buffer_.size() ? config.me_depth - me_buffer_.size() : 0;
  if (next.size() > room && !(next.size() > config.me_depth && me_buffer_.empty())) return;
  // A fragment larger than the whole buffer (only a raw answer can be) goes in as far as it fits.
  PushToMe(next);
  outgoing_.pop_front();
}

void HeciDevice::PushToMe(const std::vector<uint32_t> &slots) {
  const size_t room = config.me_depth > me_buffer_.size() ? config.me_depth - me_buffer_.size() : 0;
  const size_t n = std::min(room, slots.size());
  if (n == 0) return;
  for (size_t i = 0; i < n; i++) {
    me_buffer_.push_back(slots[i]);
    me_wp_++;
  }
  in_buffer_.push_back(static_cast<unsigned>(n));
  reply_fragments.push_back({slots[0], std::vector<uint32_t>(slots.begin() + 1, slots.begin() + n)});
  host_csr_ |= kCsrIs;
}

std::vector<uint32_t> HeciDevice::ZeroLengthHeader(uint8_t me_address, uint8_t host_address) {
  return {kComplete | static_cast<uint32_t>(host_address) << 8 | me_address};
}

std::vector<uint32_t> HeciDevice::OversizedHeader(unsigned me_depth) {
  const uint32_t length = std::min(me_depth * 4 - 3, 511u);
  return {kComplete | length << 16, 0x11111111, 0x22222222};
}

std::vector<uint32_t> HeciDevice::MissingBody(uint32_t length, unsigned slots_present) {
  std::vector<uint32_t> slots = {kComplete | (length & 0x1FF) << 16};
  for (unsigned i = 0; i < slots_present; i++) slots.push_back(0x01010101u * (i + 1));
  return slots;
}

}  // namespace sim
