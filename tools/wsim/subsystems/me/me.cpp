// The "me" part of a machine description: the chipset registers and the HPET every workstation
// has, and the HECI function with its simulated ME firmware, healthy or misbehaving as described
// (the fields, their ranges and defaults: tools/machines/machine.schema.json).
#include "hw/chipset.h"
#include "sim/devices/hpet.h"
#include "wsim/machine_config_parts.h"

namespace wsim {

namespace {

constexpr size_t kMaxMessageBytes = 64u << 10;  // one scripted ME message body
constexpr uint64_t kMaxPolls = 1000000;         // polls before the ME answers

enum class Misbehaviour {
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

sim::MeRule ReadReplies(MachineReader r) {
  sim::MeRule rule;
  if (r.IsString()) {
    rule.action =
        r.Enum<sim::MeRule::Action>({{"echo", sim::MeRule::Action::kEcho}, {"none", sim::MeRule::Action::kNoReply}});
    return rule;
  }
  if (!r.IsObject()) r.Fail("expected \"echo\", \"none\" or {\"fixed\": \"hex bytes\"}");
  r.ExpectObject({"fixed"});
  rule.action = sim::MeRule::Action::kReply;
  rule.reply = r.Field("fixed").Hex(kMaxMessageBytes);
  r.Done();
  return rule;
}

sim::MeRule ReadRule(MachineReader r) {
  r.ExpectObject({"me_address", "body_prefix", "reply", "action"});
  sim::MeRule rule;
  if (const auto a = r.Optional("me_address")) rule.me_address = static_cast<uint8_t>(a->Unsigned(0, 0xFF));
  if (const auto p = r.Optional("body_prefix")) rule.body_prefix = p->Hex(kMaxMessageBytes);
  const auto reply = r.Optional("reply");
  const auto action = r.Optional("action");
  if (reply && action) action->Fail("a rule has a \"reply\" or an \"action\", not both");
  if (reply) {
    rule.action = sim::MeRule::Action::kReply;
    rule.reply = reply->Hex(kMaxMessageBytes);
  } else if (action) {
    rule.action = action->Enum<sim::MeRule::Action>(
        {{"echo", sim::MeRule::Action::kEcho}, {"none", sim::MeRule::Action::kNoReply}});
  }
  r.Done();
  return rule;
}

void ApplyMisbehaviour(Misbehaviour what, MachineDescription::Me &me) {
  sim::HeciConfig &heci = *me.heci;
  auto raw = [&](std::vector<uint32_t> slots) {
    heci.rules.clear();
    heci.fallback = {};
    heci.fallback.action = sim::MeRule::Action::kRaw;
    heci.fallback.raw = std::move(slots);
  };
  switch (what) {
    case Misbehaviour::kNone:
      break;
    case Misbehaviour::kNeverReady:
      heci.never_ready = true;
      break;
    case Misbehaviour::kReadyLostAfterFragment:
      heci.ready_lost_after_reply_fragments = 1;
      break;
    case Misbehaviour::kStopsDraining:
      heci.stop_draining_after_fragments = 0;
      break;
    case Misbehaviour::kZeroLengthHeader:
      raw(sim::HeciDevice::ZeroLengthHeader());
      break;
    case Misbehaviour::kOversizedHeader:
      raw(sim::HeciDevice::OversizedHeader(heci.me_depth));
      break;
    case Misbehaviour::kMissingBody:
      raw(sim::HeciDevice::MissingBody(64, 2));
      break;
    case Misbehaviour::kBar0Zero:
      heci.bar0_reads = 0;
      break;
    case Misbehaviour::kBar0AllOnes:
      heci.bar0_reads = 0xFFFFFFFFu;
      break;
    case Misbehaviour::kSoftStrap:
      me.soft_strap = true;
      break;
  }
}

}  // namespace

void CheckMeSampleRequest(MachineReader &me) {
  const auto sample = me.Optional("sample_request");
  if (!sample) return;
  MachineReader s = *sample;
  s.ExpectObject({"host_address", "me_address", "body"});
  s.Unsigned("host_address", 0, 0xFF, 0);
  s.Unsigned("me_address", 0, 0xFF, 7);
  if (const auto body = s.Optional("body")) body->Hex(kMaxMessageBytes);
  s.Done();
}

void ReadMe(MachineReader &root, MachineDescription &d) {
  MachineDescription::Me &me = d.me;
  me.hpet_step = sim::HpetDevice::kDefaultStep;
  const auto section = root.Optional("me");
  if (!section) return;  // no HECI function; the chipset and the HPET as at power-on
  MachineReader r = *section;
  r.ExpectObject({"present", "firmware_status", "host_buffer_depth", "me_buffer_depth", "reply_fragment_max",
                  "ready_after_polls", "drain_after_polls", "misbehaviour", "replies", "rules", "sample_request",
                  "hpet_start", "hpet_step", "hpet_decode", "fd2"});
  me.chipset.hpet_decode = static_cast<uint32_t>(r.Unsigned("hpet_decode", 0, UINT32_MAX, 0));
  me.chipset.fd2 = static_cast<uint32_t>(r.Unsigned("fd2", 0, UINT32_MAX, 0));
  me.hpet_start = r.Unsigned("hpet_start", 0, UINT64_MAX, 0);
  me.hpet_step = r.Unsigned("hpet_step", 0, UINT32_MAX, sim::HpetDevice::kDefaultStep);

  sim::HeciConfig heci;
  heci.firmware_status = static_cast<uint32_t>(r.Unsigned("firmware_status", 0, UINT32_MAX, heci.firmware_status));
  // Any 8-bit depth, so that a module's refusal of a zero or odd depth can be shown.
  heci.host_depth = static_cast<unsigned>(r.Unsigned("host_buffer_depth", 0, 0xFF, heci.host_depth));
  heci.me_depth = static_cast<unsigned>(r.Unsigned("me_buffer_depth", 0, 0xFF, heci.me_depth));
  heci.reply_fragment_max = static_cast<unsigned>(r.Unsigned("reply_fragment_max", 0, 0xFF * 4, 0));
  heci.ready_after_polls = static_cast<unsigned>(r.Unsigned("ready_after_polls", 0, kMaxPolls, 0));
  heci.drain_after_polls = static_cast<unsigned>(r.Unsigned("drain_after_polls", 0, kMaxPolls, 0));
  if (const auto replies = r.Optional("replies")) heci.fallback = ReadReplies(*replies);
  if (const auto rules = r.Optional("rules")) {
    for (const MachineReader &rule : rules->Items()) heci.rules.push_back(ReadRule(rule));
  }
  const bool present = r.Bool("present", true);
  me.heci = std::move(heci);
  Misbehaviour what = Misbehaviour::kNone;
  if (const auto m = r.Optional("misbehaviour")) {
    what = m->Enum<Misbehaviour>({{"none", Misbehaviour::kNone},
                                  {"never_ready", Misbehaviour::kNeverReady},
                                  {"ready_lost_after_fragment", Misbehaviour::kReadyLostAfterFragment},
                                  {"stops_draining", Misbehaviour::kStopsDraining},
                                  {"zero_length_header", Misbehaviour::kZeroLengthHeader},
                                  {"oversized_header", Misbehaviour::kOversizedHeader},
                                  {"missing_body", Misbehaviour::kMissingBody},
                                  {"bar0_zero", Misbehaviour::kBar0Zero},
                                  {"bar0_all_ones", Misbehaviour::kBar0AllOnes},
                                  {"soft_strap", Misbehaviour::kSoftStrap}});
  }
  ApplyMisbehaviour(what, me);
  CheckMeSampleRequest(r);
  r.Done();
  if (!present) {
    me.heci.reset();
    me.soft_strap = false;
  }
}

void ApplyMe(const MachineDescription &d, sim::Machine &machine) {
  auto &chipset = machine.Add<sim::ChipsetDevice>(d.me.chipset);
  auto &hpet = machine.Add<sim::HpetDevice>(&chipset);
  hpet.power_on_counter = hpet.counter = d.me.hpet_start;
  hpet.step = d.me.hpet_step;
  if (!d.me.heci) return;
  if (d.me.soft_strap) {
    chipset.SetPchStrap(hw::PchSoftStrap10::kDwordIndex, hw::PchSoftStrap10::FromValue(0).SetMeDisable(1).RegValue());
  }
  machine.Add<sim::HeciDevice>(*d.me.heci, &chipset);
}

}  // namespace wsim
