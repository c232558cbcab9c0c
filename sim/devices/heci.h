// The HECI PCI function and a simulated ME firmware behind it (registers in hw/heci.h).
//
// Configuration space: identifier, command register, BAR0 and the firmware status (HFS). At the BAR:
// the host circular buffer write window (H_CB_WW), host control/status (H_CSR), the ME circular
// buffer read window (ME_CB_RW) and the ME control/status (ME_CSR_HA).
//
// The ME firmware drains the host buffer when the host signals H_IG (once the host is ready),
// reassembles fragments into messages, answers each complete message by its rules (echo, fixed
// answers, no answer, or raw slots placed in its buffer as they are) and hands the answer over in
// fragments no larger than its own buffer, one more each time the host signals H_IG. Every
// misbehaviour the host side must survive can be switched on.
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "hw/heci.h"
#include "sim/core/machine.h"
#include "sim/devices/chipset.h"

namespace sim {

// How the ME answers a message.
struct MeRule {
  enum class Action { kEcho, kReply, kNoReply, kRaw };
  std::optional<uint8_t> me_address;  // matches the message's ME address when set
  std::vector<uint8_t> body_prefix;   // matches messages whose body starts with these bytes
  Action action = Action::kEcho;
  std::vector<uint8_t> reply;  // kReply: the answer's body
  std::vector<uint32_t> raw;   // kRaw: slots placed in the ME buffer as they are (as many as fit)
};

struct HeciConfig {
  static constexpr uint32_t kDefaultBar = 0xF7E1A000;

  uint32_t device_id = 0x1E3A8086;     // identifier dword (device << 16 | vendor)
  uint32_t bar = kDefaultBar;          // register base
  uint32_t bar_flags = 0x4;            // low BAR0 bits (64-bit memory BAR)
  std::optional<uint32_t> bar0_reads;  // BAR0 reads this instead (0 or 0xFFFFFFFF: absent or hidden)
  uint16_t command = 0;                // command register at power-on
  uint32_t firmware_status = 0x1E000255;
  unsigned host_depth = 128;           // H_CBD (any 8-bit value, to test refusal)
  unsigned me_depth = 128;             // ME_CBD
  unsigned reply_fragment_max = 0;     // largest reply fragment body; 0 = as the ME buffer allows
  uint32_t host_csr_bits = hw::HeciCsr::ResetMask;  // H_CSR at power-on (H_RST set, host not ready)

  // Timing of a healthy ME, in polls of its control/status registers.
  unsigned ready_after_polls = 0;  // ME_CSR_HA reads before ME_RDY_HRA appears
  unsigned drain_after_polls = 0;  // H_CSR reads after H_IG before the host buffer is drained

  // Misbehaviours.
  bool never_ready = false;                   // ME_RDY_HRA never set
  int ready_lost_after_reply_fragments = -1;  // ME_RDY_HRA drops once the host has read this many
  int ready_lost_after_host_fragments = -1;   // ME_RDY_HRA drops once the ME has taken this many
  int stop_draining_after_fragments = -1;     // the ME takes no more slots after this many fragments

  std::vector<MeRule> rules;               // first match answers
  MeRule fallback{};                       // when no rule matches (echo by default)
};

class HeciDevice : public Device, public MmioDevice {
 public:
  explicit HeciDevice(HeciConfig config = {}, const ChipsetDevice *chipset = nullptr);

  void Attach(Bus &bus) override;
  void OnReset() override;
  uint32_t MmioRead(uint64_t address, unsigned width) override;
  void MmioWrite(uint64_t address, unsigned width, uint32_t value) override;

  // Canned misbehaving answers (for rules of action kRaw).
  static std::vector<uint32_t> ZeroLengthHeader(uint8_t me_address = 0, uint8_t host_address = 0);
  // A header announcing one byte more than an ME buffer of me_depth slots can hold.
  static std::vector<uint32_t> OversizedHeader(unsigned me_depth);
  // A header announcing `length` bytes followed by only `slots_present` body slots.
  static std::vector<uint32_t> MissingBody(uint32_t length, unsigned slots_present);

  HeciConfig config;

  struct Fragment {
    uint32_t header;
    std::vector<uint32_t> body;  // whole slots as written
  };
  struct Message {
    uint8_t me_address, host_address;
    std::vector<uint8_t> body;
  };

  // What happened on the wire, for tests and the report.
  std::vector<uint32_t> host_slots;          // every slot the host wrote to H_CB_WW, in order
  std::vector<Fragment> host_fragments;      // fragments the ME took, in order
  std::vector<Message> requests;             // complete messages the ME received
  std::vector<Fragment> reply_fragments;     // fragments the ME placed in its buffer
  std::vector<uint32_t> host_csr_writes;     // every value written to H_CSR
  unsigned interrupts = 0;                   // H_IG signals
  unsigned overflow_writes = 0;              // slots written to a full host buffer (lost)
  unsigned underflow_reads = 0;              // reads of an empty ME buffer
  unsigned command_writes = 0;               // writes to the command register
  unsigned me_csr_reads = 0;
  unsigned me_csr_ready_reads = 0;  // reads of ME_CSR_HA that showed ME_RDY_HRA

  // One access to the configuration space, as the host made it and as it was answered.
  struct ConfigAccess {
    uint32_t offset;
    unsigned width;
    bool write;
    uint32_t value;  // what was written, or what the read returned
    bool hidden;     // FD2 hid the function at the time
  };
  std::vector<ConfigAccess> config_accesses;  // in order
  // Forgets what was recorded on the wire and in configuration space; the device state stays.
  void ClearLogs();

  bool me_ready() const { return me_ready_; }
  bool host_ready() const { return hw::HeciCsr::FromValue(host_csr_).Ready() != 0; }
  uint32_t HostCsr() const;
  uint32_t MeCsr() const;
  uint16_t command() const { return command_; }
  size_t me_buffer_filled() const { return me_buffer_.size(); }
  size_t host_buffer_filled() const { return host_buffer_.size(); }
  // Puts slots in the ME buffer directly (as many as fit), as an unsolicited message would arrive.
  void PushToMe(const std::vector<uint32_t> &slots);

 private:
  bool Hidden() const;
  bool MemoryDecoded() const { return hw::PciCommand::FromValue(command_).MemorySpace() != 0; }
  uint32_t ConfigRead(uint32_t offset, unsigned width);
  void ConfigWrite(uint32_t offset, unsigned width, uint32_t value);
  void Drain();
  void TakeSlot(uint32_t slot);
  void Answer(const Message &message);
  void Pump();
  unsigned ReplyFragmentMax() const;

  const ChipsetDevice *chipset_;
  uint16_t command_ = 0;
  uint32_t host_csr_ = 0;  // IE, IS, RDY, RST as the host left them
  bool me_ready_ = false;
  unsigned ready_countdown_ = 0;
  int drain_countdown_ = -1;  // H_CSR reads left before a pending drain; -1: none pending
  std::deque<uint32_t> host_buffer_, me_buffer_;
  uint8_t host_rp_ = 0, host_wp_ = 0, me_rp_ = 0, me_wp_ = 0;
  // Reassembly of the fragment being taken from the host buffer.
  std::optional<uint32_t> header_;
  Trace *trace_ = nullptr;
  std::optional<size_t> message_span_;  // the trace span of the message being received
  std::vector<uint32_t> body_;
  Message assembling_{};
  unsigned fragments_taken_ = 0;
  // Fragments waiting for room in the ME buffer, and the slot counts of those in it.
  std::deque<std::vector<uint32_t>> outgoing_;
  std::deque<unsigned> in_buffer_;
  unsigned fragments_read_ = 0;
};

}  // namespace sim
