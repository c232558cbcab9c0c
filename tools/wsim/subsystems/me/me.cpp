// The Management Engine behind the HECI function, and the chipset registers and the HPET every
// workstation has beside it. Machine file: "me" (the HECI function with its simulated ME firmware,
// healthy or misbehaving as described, and the message the platform sends through
// ME_HOST_INTERFACE_PPI once the handshake is done). Without the section the chipset and the HPET
// are as at power-on and there is no HECI function. MeInterfacePei and MeVersionPei are dispatched
// by default; the stage "ME host interface" reports what they did (me_interface_stage.cpp).
#include "hw/chipset.h"
#include "sim/devices/hpet.h"
#include "wsim/subsystems/me/me.h"

namespace wsim {

Stage MeInterfaceStage();  // me_interface_stage.cpp

namespace {

sim::MeRule::Action ActionOf(MeAnswer answer) {
  return answer == MeAnswer::kEcho ? sim::MeRule::Action::kEcho : sim::MeRule::Action::kNoReply;
}

void ApplyMisbehaviour(MeMisbehaviour what, sim::HeciConfig &heci, bool &soft_strap) {
  auto raw = [&](std::vector<uint32_t> slots) {
    heci.rules.clear();
    heci.fallback = {};
    heci.fallback.action = sim::MeRule::Action::kRaw;
    heci.fallback.raw = std::move(slots);
  };
  switch (what) {
    case MeMisbehaviour::kNone:
      break;
    case MeMisbehaviour::kNeverReady:
      heci.never_ready = true;
      break;
    case MeMisbehaviour::kReadyLostAfterFragment:
      heci.ready_lost_after_reply_fragments = 1;
      break;
    case MeMisbehaviour::kStopsDraining:
      heci.stop_draining_after_fragments = 0;
      break;
    case MeMisbehaviour::kZeroLengthHeader:
      raw(sim::HeciDevice::ZeroLengthHeader());
      break;
    case MeMisbehaviour::kOversizedHeader:
      raw(sim::HeciDevice::OversizedHeader(heci.me_depth));
      break;
    case MeMisbehaviour::kMissingBody:
      raw(sim::HeciDevice::MissingBody(64, 2));
      break;
    case MeMisbehaviour::kBar0Zero:
      heci.bar0_reads = 0;
      break;
    case MeMisbehaviour::kBar0AllOnes:
      heci.bar0_reads = 0xFFFFFFFFu;
      break;
    case MeMisbehaviour::kSoftStrap:
      soft_strap = true;
      break;
  }
}

// The HECI function the section describes, with its ME firmware's answers and misbehaviour.
sim::HeciConfig HeciOf(const MeSection &me, bool &soft_strap) {
  sim::HeciConfig heci;
  heci.firmware_status = me.firmware_status;
  heci.host_depth = me.host_buffer_depth;
  heci.me_depth = me.me_buffer_depth;
  heci.reply_fragment_max = me.reply_fragment_max;
  heci.ready_after_polls = me.ready_after_polls;
  heci.drain_after_polls = me.drain_after_polls;
  if (me.replies.fixed) {
    heci.fallback.action = sim::MeRule::Action::kReply;
    heci.fallback.reply = *me.replies.fixed;
  } else {
    heci.fallback.action = ActionOf(me.replies.answer);
  }
  for (const MeRuleField &r : me.rules) {
    sim::MeRule rule;
    rule.me_address = r.me_address;
    rule.body_prefix = r.body_prefix;
    if (r.reply) {
      rule.action = sim::MeRule::Action::kReply;
      rule.reply = *r.reply;
    } else {
      rule.action = ActionOf(r.action);
    }
    heci.rules.push_back(std::move(rule));
  }
  ApplyMisbehaviour(me.misbehaviour, heci, soft_strap);
  return heci;
}

void ApplyMe(const MachineDescription &d, sim::Machine &machine) {
  static const MeSection kAbsent{};
  const MeSection *found = d.parts.Find<MeSection>();
  const MeSection &me = found ? *found : kAbsent;
  auto &chipset = machine.Add<sim::ChipsetDevice>(sim::ChipsetDevice::Config{me.hpet_decode, me.fd2});
  auto &hpet = machine.Add<sim::HpetDevice>(&chipset);
  hpet.power_on_counter = hpet.counter = me.hpet_start;
  hpet.step = me.hpet_step;
  if (!found || !me.present) return;  // no HECI function
  bool soft_strap = false;
  const sim::HeciConfig heci = HeciOf(me, soft_strap);
  if (soft_strap) {
    chipset.SetPchStrap(hw::PchSoftStrap10::kDwordIndex, hw::PchSoftStrap10::FromValue(0).SetMeDisable(1).RegValue());
  }
  machine.Add<sim::HeciDevice>(heci, &chipset);
}

}  // namespace

void CustomField<MeReplies>::Read(const MachineReader &r, MeReplies &value, const FieldOptions &) {
  if (r.IsString()) {
    ReadValue(r, value.answer, FieldOptions{});
    return;
  }
  if (!r.IsObject()) r.Fail("expected \"echo\", \"none\" or {\"fixed\": \"hex bytes\"}");
  MeFixedReply fixed;
  MachineReader object = r;
  ReadFields(object, fixed);
  value.fixed = std::move(fixed.fixed);
}

json CustomField<MeReplies>::Write(const MeReplies &value) {
  if (value.fixed) return {{"fixed", HexBytes(*value.fixed)}};
  return WriteValue(value.answer);
}

json CustomField<MeReplies>::Schema(const FieldOptions &) {
  return {{"default", "echo"},
          {"oneOf", json::array({{{"type", "string"}, {"enum", SchemaOfValue<MeAnswer>({}, SchemaFor::kMachine)["enum"]}},
                                 SchemaOf<MeFixedReply>(SchemaFor::kMachine)})}};
}

Subsystem MeSubsystem() {
  Subsystem s;
  s.name = "me";
  s.sections = {SectionOf<MeSection>("me")};
  s.apply = ApplyMe;
  s.pei_modules = {"MeInterfacePei", "MeVersionPei"};
  s.stages = {MeInterfaceStage()};
  return s;
}

}  // namespace wsim
