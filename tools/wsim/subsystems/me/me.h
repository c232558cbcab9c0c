// The "me" section of a machine file, read into these types (me.cpp); the stage takes the sample
// request from it (me_interface_stage.cpp).
#pragma once

#include <optional>
#include <vector>

#include "sim/devices/chipset.h"
#include "sim/devices/heci.h"
#include "sim/devices/hpet.h"
#include "wsim/subsystem.h"

namespace wsim {

// Caps each scripted body in bytes (64 << 10 = 65536): the fixed reply, a rule's prefix and reply,
// and the sample request's body all use it as their max_size.
inline constexpr size_t kMaxMeMessageBytes = 64u << 10;  // one scripted ME message body
// Upper bound for both ready_after_polls and drain_after_polls.
inline constexpr uint64_t kMaxMePolls = 1000000;         // polls before the ME answers

// In me.cpp's ApplyMisbehaviour, the three header and body faults replace every rule and the
// fallback with raw slots built by sim::HeciDevice. soft_strap leaves the HECI config alone and
// instead makes ApplyMe set the ME-disable bit in PCH soft strap 10. The other faults each set one
// HECI config field.
enum class MeMisbehaviour {
  kNone,
  kNeverReady,
  kReadyLostAfterFragment,
  kStopsDraining,
  kZeroLengthHeader,
  kOversizedHeader,
  kMissingBody,
  kBar0Zero,
  kBar0AllOnes,
  kSoftStrap
};
// The spellings a machine file uses for "misbehaviour", one per enumerator.
template <>
struct EnumNames<MeMisbehaviour> {
  static constexpr std::pair<std::string_view, MeMisbehaviour> kNames[] = {
      {"none", MeMisbehaviour::kNone},
      {"never_ready", MeMisbehaviour::kNeverReady},
      {"ready_lost_after_fragment", MeMisbehaviour::kReadyLostAfterFragment},
      {"stops_draining", MeMisbehaviour::kStopsDraining},
      {"zero_length_header", MeMisbehaviour::kZeroLengthHeader},
      {"oversized_header", MeMisbehaviour::kOversizedHeader},
      {"missing_body", MeMisbehaviour::kMissingBody},
      {"bar0_zero", MeMisbehaviour::kBar0Zero},
      {"bar0_all_ones", MeMisbehaviour::kBar0AllOnes},
      {"soft_strap", MeMisbehaviour::kSoftStrap}};
};

// What the ME does with a message it has no fixed answer for.
enum class MeAnswer { kEcho, kNone };
// The strings accepted for "replies" in its string form and for a rule's "action".
template <>
struct EnumNames<MeAnswer> {
  static constexpr std::pair<std::string_view, MeAnswer> kNames[] = {{"echo", MeAnswer::kEcho},
                                                                      {"none", MeAnswer::kNone}};
};

// The object form of "replies". CustomField<MeReplies>::Read parses the object through these
// fields, so "fixed" is required there and limited to kMaxMeMessageBytes.
struct MeFixedReply {
  static constexpr std::string_view kDoc = "A fixed answer.";
  Bytes fixed;
  template <class V, class Self>
  static void Fields(V &v, Self &s) {
    v("fixed", s.fixed,
      {.doc = "The answer's body.", .form = Form::kHexBytes, .max_size = kMaxMeMessageBytes, .required = true});
  }
};

// "replies": "echo", "none" or {"fixed": "hex bytes"}.
struct MeReplies {
  // Used only while `fixed` is empty. The object form leaves it at kEcho.
  MeAnswer answer = MeAnswer::kEcho;
  std::optional<Bytes> fixed;  // set: this answer, whatever `answer` says
};
// Read accepts a string (one MeAnswer name) or an object (MeFixedReply) and fails on anything
// else. Write emits {"fixed": hex} when a fixed body is set and the answer name otherwise. Schema
// offers both forms, with "echo" as the default.
template <>
struct CustomField<MeReplies> {
  static void Read(const MachineReader &r, MeReplies &value, const FieldOptions &);
  static json Write(const MeReplies &value);
  static json Schema(const FieldOptions &);
};

// HeciOf turns each rule, in file order, into a sim::MeRule. A set reply becomes a kReply rule;
// otherwise `action` picks echo or no reply.
struct MeRuleField {
  static constexpr std::string_view kDoc = "A scripted answer: the first rule matching a message answers it.";
  // Left empty, the rule matches every ME address.
  std::optional<uint8_t> me_address;
  Bytes body_prefix;
  std::optional<Bytes> reply;
  MeAnswer action = MeAnswer::kEcho;
  template <class V, class Self>
  static void Fields(V &v, Self &s) {
    v("me_address", s.me_address, {.doc = "Matches messages to this ME address (any when absent)."});
    v("body_prefix", s.body_prefix,
      {.doc = "Matches messages whose body starts with these bytes.", .form = Form::kHexBytes,
       .max_size = kMaxMeMessageBytes});
    v("reply", s.reply, {.doc = "The answer's body.", .form = Form::kHexBytes, .max_size = kMaxMeMessageBytes});
    v("action", s.action, {.doc = "Without \"reply\": echo the message back or send nothing."});
  }
  // Runs after the fields are read. It rejects a rule that has both members and reports the error
  // at the rule's "action" member. A rule with a reply and no "action" passes, because `action`
  // then keeps its default, which is never used.
  static void Check(const MachineReader &object, MeRuleField &value) {
    if (value.reply && object.Has("action")) {
      MachineReader rule = object;
      rule.Optional("action")->Fail("a rule has a \"reply\" or an \"action\", not both");
    }
  }
};

// The message the platform module sends through ME_HOST_INTERFACE_PPI (sim::MeSampleRequest).
struct MeSampleRequestField {
  static constexpr std::string_view kDoc =
      "The message the platform sends through ME_HOST_INTERFACE_PPI after the handshake.";
  // These defaults also serve when the machine has no "me" section (SampleRequestOf in the stage).
  uint8_t host_address = 0, me_address = 7;
  Bytes body = {0xFF, 0x02, 0x00, 0x00};
  template <class V, class Self>
  static void Fields(V &v, Self &s) {
    v("host_address", s.host_address, {.doc = "The host address."});
    v("me_address", s.me_address, {.doc = "The ME address."});
    v("body", s.body, {.doc = "The body.", .form = Form::kHexBytes, .max_size = kMaxMeMessageBytes});
  }
};

// When the section is absent, ApplyMe uses a default-built MeSection: the chipset and HPET still
// get these defaults, but no HECI function is added.
struct MeSection {
  static constexpr std::string_view kDoc =
      "The Management Engine behind the HECI function, and the chipset registers and HPET beside it. Without this "
      "section the machine has no HECI function.";
  // Passed as sim::ChipsetDevice::Config, in this order; the stage checks later whether the HPET
  // decode register is back at hpet_decode.
  uint32_t hpet_decode = 0, fd2 = 0;
  // ApplyMe copies hpet_start into both the HPET's power-on counter and its live counter.
  uint64_t hpet_start = 0, hpet_step = sim::HpetDevice::kDefaultStep;
  uint32_t firmware_status = sim::HeciConfig{}.firmware_status;
  // Any 8-bit depth, so that a module's refusal of a zero or odd depth can be shown.
  uint8_t host_buffer_depth = 128, me_buffer_depth = 128;
  // The cap 0xFF * 4 = 1020 bytes matches the documented range.
  uint16_t reply_fragment_max = 0;
  uint32_t ready_after_polls = 0, drain_after_polls = 0;
  MeReplies replies;
  std::vector<MeRuleField> rules;
  // false still builds the chipset and HPET; only the HECI device is left out.
  bool present = true;
  MeMisbehaviour misbehaviour = MeMisbehaviour::kNone;
  // ApplyMe ignores this field; the stage reads it when it drives the sample exchange.
  MeSampleRequestField sample_request;
  // In the order the fields were always read, so that a file with several faults is refused at the
  // same one.
  template <class V, class Self>
  static void Fields(V &v, Self &s) {
    v("hpet_decode", s.hpet_decode, {.doc = "The chipset's HPET configuration register at power-on."});
    v("fd2", s.fd2, {.doc = "The chipset's function disable 2 register at power-on."});
    v("hpet_start", s.hpet_start, {.doc = "The HPET main counter at power-on."});
    v("hpet_step", s.hpet_step,
      {.doc = "Ticks added to the HPET counter after every read while it runs.", .max = UINT32_MAX});
    v("firmware_status", s.firmware_status,
      {.doc = "The host firmware status register (HFS).", .form = Form::kHexNumber});
    v("host_buffer_depth", s.host_buffer_depth,
      {.doc = "H_CBD, the host circular buffer depth in slots (any 8-bit value, so that a module's refusal can be "
              "shown)."});
    v("me_buffer_depth", s.me_buffer_depth, {.doc = "ME_CBD, the ME circular buffer depth in slots."});
    v("reply_fragment_max", s.reply_fragment_max,
      {.doc = "The largest reply fragment body in bytes; 0: as the ME buffer allows. Range 0\u20131020.",
       .max = 0xFF * 4});
    v("ready_after_polls", s.ready_after_polls,
      {.doc = "Polls of ME_CSR_HA before ME_RDY_HRA appears. Range 0\u20131000000.", .max = kMaxMePolls});
    v("drain_after_polls", s.drain_after_polls,
      {.doc = "Polls of H_CSR after H_IG before the host buffer is drained. Range 0\u20131000000.",
       .max = kMaxMePolls});
    v("replies", s.replies,
      {.doc = "The answer to a message no rule matches: \"echo\", \"none\", or {\"fixed\": \"hex bytes\"}."});
    v("rules", s.rules, {.doc = "Scripted answers, first match first."});
    v("present", s.present, {.doc = "false: no HECI function at all."});
    v("misbehaviour", s.misbehaviour, {.doc = "How the ME firmware goes wrong."});
    v("sample_request", s.sample_request, {.doc = "The message the platform sends through ME_HOST_INTERFACE_PPI after the handshake."});
  }
};

}  // namespace wsim
