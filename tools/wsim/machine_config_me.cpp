// The ME part of a machine description: the chipset registers and the HPET every workstation has,
// and the HECI function with its simulated ME firmware, healthy or misbehaving as described.
//
//   "me": {
//     "present": true,                      false: no HECI function at all
//     "firmware_status": "0x1E000255",      HFS
//     "host_buffer_depth": 128, "me_buffer_depth": 128, "reply_fragment_max": 0,
//     "ready_after_polls": 0, "drain_after_polls": 0,
//     "misbehaviour": "none",               never_ready, ready_lost_after_fragment, stops_draining,
//                                           zero_length_header, oversized_header, missing_body,
//                                           bar0_zero, bar0_all_ones, soft_strap
//     "replies": "echo",                    echo, none, or {"fixed": "hex bytes"}
//     "rules": [{"me_address": 7, "body_prefix": "FF 02", "reply": "hex bytes"}],
//     "sample_request": {"host_address": 0, "me_address": 7, "body": "FF 02 00 00"},
//     "hpet_start": "0x0", "hpet_step": 1000000, "hpet_decode": "0x0", "fd2": "0x0"
//   }
#include <stdexcept>

#include "hw/chipset.h"
#include "sim/devices/chipset.h"
#include "sim/devices/heci.h"
#include "sim/devices/hpet.h"
#include "wsim/machine_config.h"

namespace wsim {

using nlohmann::json;

namespace {

// The string forms are "echo" and "none". Any object with a "fixed" key gives a fixed reply, and
// other keys in that object are not looked at.
sim::MeRule ParseReplies(const json &replies) {
  sim::MeRule rule;
  if (replies.is_string()) {
    const std::string kind = replies.get<std::string>();
    if (kind == "echo") {
      rule.action = sim::MeRule::Action::kEcho;
    } else if (kind == "none") {
      rule.action = sim::MeRule::Action::kNoReply;
    } else {
      throw std::runtime_error("me.replies: \"" + kind + "\" is not echo, none or {\"fixed\": ...}");
    }
  } else if (replies.is_object() && replies.contains("fixed")) {
    rule.action = sim::MeRule::Action::kReply;
    rule.reply = ParseHex(replies["fixed"].get<std::string>());
  } else {
    throw std::runtime_error("me.replies: expected echo, none or {\"fixed\": \"hex\"}, got " + replies.dump());
  }
  return rule;
}

// A "reply" key takes precedence over "action". Otherwise "action": "none" gives no reply, and any
// other action, or none given, echoes. For example, {"reply": "01", "action": "none"} still
// replies 01.
sim::MeRule ParseRule(const json &r) {
  sim::MeRule rule;
  if (r.contains("me_address")) rule.me_address = static_cast<uint8_t>(ParseNumber(r["me_address"]));
  if (r.contains("body_prefix")) rule.body_prefix = ParseHex(r["body_prefix"].get<std::string>());
  if (r.contains("reply")) {
    rule.action = sim::MeRule::Action::kReply;
    rule.reply = ParseHex(r["reply"].get<std::string>());
  } else if (r.value("action", "echo") == "none") {
    rule.action = sim::MeRule::Action::kNoReply;
  } else {
    rule.action = sim::MeRule::Action::kEcho;
  }
  return rule;
}

void ApplyMisbehaviour(const std::string &what, sim::HeciConfig &heci, sim::ChipsetDevice &chipset) {
  // The raw kinds drop every rule and any "replies" fallback, so each request gets the same raw
  // slots.
  auto raw = [&](std::vector<uint32_t> slots) {
    heci.rules.clear();
    heci.fallback = {};
    heci.fallback.action = sim::MeRule::Action::kRaw;
    heci.fallback.raw = std::move(slots);
  };
  if (what == "none") {
  } else if (what == "never_ready") {
    heci.never_ready = true;
  } else if (what == "ready_lost_after_fragment") {
    // The setting is a fragment count: 1 here, and 0 for stops_draining below.
    heci.ready_lost_after_reply_fragments = 1;
  } else if (what == "stops_draining") {
    heci.stop_draining_after_fragments = 0;
  } else if (what == "zero_length_header") {
    raw(sim::HeciDevice::ZeroLengthHeader());
  } else if (what == "oversized_header") {
    // This reads the ME buffer depth, which ApplyMeConfig has already set from the file before
    // calling here.
    raw(sim::HeciDevice::OversizedHeader(heci.me_depth));
  } else if (what == "missing_body") {
    raw(sim::HeciDevice::MissingBody(64, 2));
  } else if (what == "bar0_zero") {
    heci.bar0_reads = 0;
  } else if (what == "bar0_all_ones") {
    heci.bar0_reads = 0xFFFFFFFFu;
  } else if (what == "soft_strap") {
    // This kind changes the chipset's soft strap rather than the HECI settings. It is still
    // applied only when a HECI function is present.
    chipset.SetPchStrap(hw::PchSoftStrap10::kDwordIndex, hw::PchSoftStrap10::FromValue(0).SetMeDisable(1).RegValue());
  } else {
    throw std::runtime_error("me.misbehaviour: unknown \"" + what + "\"");
  }
}

}  // namespace

void ApplyMeConfig(const json &config, sim::Machine &machine) {
  const json me = config.value("me", json::object());
  if (!me.is_object()) throw std::runtime_error("\"me\" is an object");

  sim::ChipsetDevice::Config chipset_config;
  chipset_config.hpet_decode = static_cast<uint32_t>(ParseNumber(me.value("hpet_decode", json(0))));
  chipset_config.fd2 = static_cast<uint32_t>(ParseNumber(me.value("fd2", json(0))));
  // The chipset is added first, because both the HPET and the HECI device are given a pointer to
  // it.
  auto &chipset = machine.Add<sim::ChipsetDevice>(chipset_config);
  auto &hpet = machine.Add<sim::HpetDevice>(&chipset);
  // The power-on value and the running counter start equal.
  hpet.power_on_counter = hpet.counter = ParseNumber(me.value("hpet_start", json(0)));
  hpet.step = ParseNumber(me.value("hpet_step", json(sim::HpetDevice::kDefaultStep)));

  // An absent "me" key gives no HECI, while an empty "me": {} gives one with every default,
  // because "present" defaults to true. The chipset and HPET above are added in both cases.
  if (!config.contains("me") || !me.value("present", true)) return;  // no HECI function

  sim::HeciConfig heci;
  if (me.contains("firmware_status")) heci.firmware_status = static_cast<uint32_t>(ParseNumber(me["firmware_status"]));
  heci.host_depth = static_cast<unsigned>(ParseNumber(me.value("host_buffer_depth", json(128))));
  heci.me_depth = static_cast<unsigned>(ParseNumber(me.value("me_buffer_depth", json(128))));
  // The depths are 8-bit, so 255 is accepted and 256 is refused.
  if (heci.host_depth > 255 || heci.me_depth > 255) throw std::runtime_error("me: buffer depths are 8-bit");
  heci.reply_fragment_max = static_cast<unsigned>(ParseNumber(me.value("reply_fragment_max", json(0))));
  heci.ready_after_polls = static_cast<unsigned>(ParseNumber(me.value("ready_after_polls", json(0))));
  heci.drain_after_polls = static_cast<unsigned>(ParseNumber(me.value("drain_after_polls", json(0))));
  // This replaces the default fallback. It is discarded again if a raw misbehaviour kind follows.
  if (me.contains("replies")) heci.fallback = ParseReplies(me["replies"]);
  // Rules keep the order in which they appear in the file.
  for (const auto &r : me.value("rules", json::array())) heci.rules.push_back(ParseRule(r));
  // This must follow the depth settings above, because oversized_header sizes its header from
  // me_depth.
  ApplyMisbehaviour(me.value("misbehaviour", "none"), heci, chipset);
  machine.Add<sim::HeciDevice>(std::move(heci), &chipset);
}

}  // namespace wsim
