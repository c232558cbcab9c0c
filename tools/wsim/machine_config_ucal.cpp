// The "ucal" part of a machine description: the SMM driver that produces UCAL_SERVICE_PROTOCOL
// (sim/platform/services/ucal_service) and the operating system's calls of software SMI 0x9B after the DXE
// phase (sim/platform/callers/ucal_caller). Fields, ranges and defaults: tools/machines/machine.schema.json.
#include <string>

#include "wsim/machine_config_parts.h"

namespace wsim {

namespace {

constexpr size_t kPage = 0x1000;
constexpr unsigned kMaxCpu = 255;

sim::UcalCallPlan ReadCall(MachineReader c) {
  c.ExpectObject({"what", "command", "signature", "arg08", "arg10", "arg14", "arg18", "arg20", "arg28", "arg30",
                  "arg38", "into_smram", "cpu", "carry"});
  sim::UcalCallPlan p;
  p.command = static_cast<uint8_t>(c.Unsigned("command", 0, 0xFF, 0));  // AH
  p.what = c.String("what", "command " + std::to_string(p.command), 200);
  auto &f = p.fields;
  f.signature = static_cast<uint32_t>(c.Unsigned("signature", 0, UINT32_MAX, f.signature));
  f.arg08 = c.Unsigned("arg08", 0, UINT64_MAX, f.arg08);
  f.arg10 = static_cast<uint32_t>(c.Unsigned("arg10", 0, UINT32_MAX, f.arg10));
  f.arg14 = static_cast<uint32_t>(c.Unsigned("arg14", 0, UINT32_MAX, f.arg14));
  f.arg18 = static_cast<uint32_t>(c.Unsigned("arg18", 0, UINT32_MAX, f.arg18));
  f.arg20 = c.Unsigned("arg20", 0, UINT64_MAX, f.arg20);
  f.arg28 = static_cast<uint32_t>(c.Unsigned("arg28", 0, UINT32_MAX, f.arg28));
  f.arg30 = c.Unsigned("arg30", 0, UINT64_MAX, f.arg30);
  f.arg38 = static_cast<uint32_t>(c.Unsigned("arg38", 0, UINT32_MAX, f.arg38));
  p.into_smram = c.Bool("into_smram", false);
  p.cpu = static_cast<unsigned>(c.Unsigned("cpu", 0, kMaxCpu, 0));
  if (c.Bool("carry", false)) p.eflags |= UCAL_EFLAGS_CARRY;
  c.Done();
  return p;
}

}  // namespace

void ReadUcal(MachineReader &root, MachineDescription &d) {
  auto section = root.Optional("ucal");
  if (!section) return;
  MachineReader &r = *section;
  sim::UcalPlatform &ucal = d.platform.ucal;
  r.ExpectObject({"service", "results", "area_output", "buffer", "calls"});
  ucal.service = r.Bool("service", true);
  ucal.area_output =
      static_cast<unsigned>(r.Unsigned("area_output", 0, sim::UcalService::kMaxAreaOutput, ucal.area_output));
  if (const auto results = r.Optional("results")) {
    for (const MachineReader &position : results->Entries()) {
      ucal.results[static_cast<unsigned>(position.KeyUnsigned(0, UCAL_SERVICE_OPERATIONS - 1))] = position.Status();
    }
  }
  // The buffer lies below the last page, so that its 72 bytes end below 4 GiB.
  ucal.buffer = static_cast<uint32_t>(r.Unsigned("buffer", 0, 0xFFFFFFFFull - kPage, ucal.buffer));
  if (const auto calls = r.Optional("calls")) {
    ucal.calls.clear();
    for (const MachineReader &c : calls->Items()) ucal.calls.push_back(ReadCall(c));
  }
  r.Done();
}

void ApplyUcal(const MachineDescription &d, sim::Machine &machine) {
  // The operating system's RAM page holding the buffer (and the buffer's 72 bytes after it).
  const uint32_t buffer = d.platform.ucal.buffer;
  const uint64_t page = buffer & ~uint64_t{kPage - 1};
  if (machine.bus.PhysToPtr(buffer, sizeof(UCAL_CALL_BUFFER)) == nullptr) machine.AddMemory(page, 2 * kPage, 0);
}

}  // namespace wsim
