// The "ucal" part of a machine description: the SMM driver that produces UCAL_SERVICE_PROTOCOL
// (sim/platform/ucal_service) and the operating system's calls of software SMI 0x9B after the DXE
// phase (sim/platform/ucal_caller). Every key is optional; without the section the service is
// present, position 13 answers a warning and the default calls are made.
//
//   "ucal": {
//     "service": true,                      false: no SMM driver produces the service
//     "results": {"13": "0x4", "11": "EFI_DEVICE_ERROR"},   status per service position
//     "buffer": "0x00100000",               the caller's call buffer, in its RAM (a page is mapped)
//     "calls": [                             replaces the default calls
//       {"what": "...", "command": 0, "arg08": "0x1000", "arg10": 0, "arg14": 0, "arg18": 0,
//        "arg20": 0, "arg28": 0, "arg30": 0, "arg38": 0, "signature": "0x6C616375",
//        "into_smram": false, "cpu": 0, "carry": false}
//     ]
//   }
#include <stdexcept>
#include <string>

#include "wsim/machine_config.h"

namespace wsim {

using nlohmann::json;

namespace {

constexpr size_t kPage = 0x1000;

sim::UcalCallPlan ParseCall(const json &c) {
  if (!c.is_object()) throw std::runtime_error("ucal.calls: each call is an object");
  sim::UcalCallPlan p;
  for (const auto &[key, value] : c.items()) {
    if (key == "what") {
      p.what = value.get<std::string>();
    } else if (key == "command") {
      const uint64_t command = ParseNumber(value);
      if (command > 0xFF)
        throw std::runtime_error("ucal.calls: command " + std::to_string(command) + " is no AH value");
      p.command = static_cast<uint8_t>(command);
    } else if (key == "signature") {
      p.fields.signature = static_cast<uint32_t>(ParseNumber(value));
    } else if (key == "arg08") {
      p.fields.arg08 = ParseNumber(value);
    } else if (key == "arg10") {
      p.fields.arg10 = static_cast<uint32_t>(ParseNumber(value));
    } else if (key == "arg14") {
      p.fields.arg14 = static_cast<uint32_t>(ParseNumber(value));
    } else if (key == "arg18") {
      p.fields.arg18 = static_cast<uint32_t>(ParseNumber(value));
    } else if (key == "arg20") {
      p.fields.arg20 = ParseNumber(value);
    } else if (key == "arg28") {
      p.fields.arg28 = static_cast<uint32_t>(ParseNumber(value));
    } else if (key == "arg30") {
      p.fields.arg30 = ParseNumber(value);
    } else if (key == "arg38") {
      p.fields.arg38 = static_cast<uint32_t>(ParseNumber(value));
    } else if (key == "into_smram") {
      p.into_smram = value.get<bool>();
    } else if (key == "cpu") {
      p.cpu = static_cast<unsigned>(ParseNumber(value));
    } else if (key == "carry") {
      if (value.get<bool>()) p.eflags |= UCAL_EFLAGS_CARRY;
    } else {
      throw std::runtime_error("ucal.calls: unknown key \"" + key + "\"");
    }
  }
  if (p.what.empty()) p.what = "command " + std::to_string(p.command);
  return p;
}

}  // namespace

void ApplyUcalConfig(const json &config, sim::Machine &machine, PlatformSettings &platform) {
  const json section = config.value("ucal", json::object());
  if (!section.is_object()) throw std::runtime_error("ucal: expected an object");
  sim::UcalPlatform &ucal = platform.ucal;
  for (const auto &[key, value] : section.items()) {
    if (key == "service") {
      ucal.service = value.get<bool>();
    } else if (key == "results") {
      if (!value.is_object()) throw std::runtime_error("ucal.results: expected an object");
      for (const auto &[position, status] : value.items()) {
        const unsigned p = static_cast<unsigned>(std::stoul(position));
        if (p >= UCAL_SERVICE_OPERATIONS) throw std::runtime_error("ucal.results: no position " + position);
        ucal.results[p] = ParseStatus(status);
      }
    } else if (key == "buffer") {
      const uint64_t buffer = ParseNumber(value);
      if (buffer > 0xFFFFFFFFull - kPage) throw std::runtime_error("ucal.buffer: below 4 GiB less a page");
      ucal.buffer = static_cast<uint32_t>(buffer);
    } else if (key == "calls") {
      if (!value.is_array()) throw std::runtime_error("ucal.calls: expected an array");
      ucal.calls.clear();
      for (const auto &c : value) ucal.calls.push_back(ParseCall(c));
    } else {
      throw std::runtime_error("ucal: unknown key \"" + key + "\"");
    }
  }
  // The operating system's RAM page holding the buffer (and the buffer's 72 bytes after it).
  const uint64_t page = ucal.buffer & ~uint64_t{kPage - 1};
  if (machine.bus.PhysToPtr(ucal.buffer, sizeof(UCAL_CALL_BUFFER)) == nullptr) machine.AddMemory(page, 2 * kPage, 0);
}

}  // namespace wsim
