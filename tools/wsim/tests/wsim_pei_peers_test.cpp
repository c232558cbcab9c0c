// The PEI modules against every reading of the outside services they call: each machine below
// boots once with the stand-ins' default readings and once under each other reading of the TPM
// services ("tpm" keys) and of the read-only variable PPI ("variable_ppi" keys), and every outcome
// the modules are responsible for (the TPM commands sent, the policy record, the HOBs, the stage
// register, presence, PCR 0, the PPIs installed, how the boot ended) is the same.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "sim/foundation/pei/pei_foundation.h"
#include "sim/platform/services/tpm_ppis.h"
#include "wsim/boot.h"
#include "wsim/machine_config.h"
#include "wsim/machine_reader.h"

namespace {

using nlohmann::json;

struct PeerMachine {
  const char *name;
  json (*make)();
};

json WithVariable(json machine, const std::string &name, const std::string &data) {
  for (auto &v : machine["variables"]) {
    if (v["name"] == name) v["data"] = data;
  }
  return machine;
}

const PeerMachine kMachines[] = {
    // A normal boot: the policy, the measurement, presence locked, PCR 0 extended.
    {"Default", [] { return wsim::LoadMachineFile("default"); }},
    // A recorded request: presence asserted, after the self-test of the 0x15D1 part.
    {"RecordedRequest", [] { return wsim::LoadMachineFile("pp-pending"); }},
    // Request 14 in stage 1: three commands through Transmit, the result HOB, the reset.
    {"Request14",
     [] {
       json m = wsim::LoadMachineFile("default");
       m["pp_request"] = {{"request", 14}, {"stage", 1}};
       return m;
     }},
    // The vendor-state part, deactivated: its state comes from the vendor ordinal; nothing measured.
    {"VendorPartDeactivated",
     [] {
       json m = wsim::LoadMachineFile("default");
       m["tpm"] = {{"vendor_id", "0x1050"}, {"state", {{"deactivated", true}}}};
       return m;
     }},
    // Variables larger than the modules ask for: each read fails, whatever the service leaves in
    // the buffer.
    {"OversizedVariables",
     [] {
       json m = WithVariable(wsim::LoadMachineFile("default"), "ZELTCGPPIVAR", "05 00 00 00 00 00");
       m = WithVariable(m, "TcgINTPPI", "01 00 00 00 00");
       m = WithVariable(m, "MonotonicCounter", "01 00 00 00 00");
       m = WithVariable(m, "MEMajorVersion", "07 00");
       m = WithVariable(m, "TCG", "00 01 01 00 00 00 00");
       return m;
     }},
    // A one-byte request variable with the stage armed: missing to both modules.
    {"OneByteRequestVariable",
     [] {
       json m = WithVariable(wsim::LoadMachineFile("default"), "ZELTCGPPIVAR", "05");
       m["cmos"]["0x6F"] = 1;
       return m;
     }},
};

// Every "tpm_commands" entry in a stage report, in order, as "name(params)".
void CollectCommands(const json &j, std::vector<std::string> &out) {
  if (j.is_object()) {
    for (auto it = j.begin(); it != j.end(); ++it) {
      if (it.key() == "tpm_commands" && it->is_array()) {
        for (const auto &c : *it) {
          out.push_back(c["command"].get<std::string>() + "(" + c["params"].get<std::string>() + ")");
        }
      } else {
        CollectCommands(*it, out);
      }
    }
  } else if (j.is_array()) {
    for (const auto &e : j) CollectCommands(e, out);
  }
}

const json &Stage(const json &boot, const std::string &name) {
  static const json kNone;
  for (const auto &s : boot["stages"]) {
    if (s["stage"] == name) return s["report"];
  }
  return kNone;
}

json Pick(const json &j, std::initializer_list<const char *> keys) {
  json out = json::object();
  if (!j.is_object()) return out;
  for (const char *k : keys) out[k] = j.contains(k) ? j[k] : json(nullptr);
  return out;
}

// What the modules are answerable for in one boot.
json Outcome(const json &boot) {
  json o;
  o["ended"] = boot["ended"];
  o["cmos_pp_stage"] = boot["cmos_pp_stage"];
  json summary = boot["summary"];
  summary.erase("text");
  summary.erase("problems");
  o["summary"] = summary;
  std::vector<std::string> commands;
  for (const auto &s : boot["stages"]) CollectCommands(s["report"], commands);
  o["tpm_commands"] = commands;
  json ppis = json::array();
  for (const auto &m : Stage(boot, "PEI dispatch")["modules"]) ppis.push_back(m["ppis"]);
  o["pei_ppis"] = ppis;
  o["policy"] = Stage(boot, "TPM policy")["bytes"];
  o["trusted_boot"] = Pick(Stage(boot, "Trusted boot"),
                           {"pp_result_hobs", "tcg_event_log_hobs", "cmos_pp_stage_after", "tpm_flags_after"});
  const json &tcg = Stage(boot, "TCG platform");
  o["tcg_platform"] = {{"hobs", tcg.value("hobs", json())},
                       {"pcr0", Pick(tcg.value("pcr0", json()), {"after", "extends", "matches"})},
                       {"decision", tcg["assert"].is_object() ? tcg["assert"]["decision"] : json()},
                       {"tpm_after", tcg["assert"].is_object() ? tcg["assert"]["tpm_after"] : json()}};
  return o;
}

json BootOutcome(const json &machine) { return Outcome(wsim::Simulate(machine, 1)["boots"][0]); }

const json &DefaultOutcome(size_t machine) {
  static std::map<size_t, json> cache;
  auto it = cache.find(machine);
  if (it == cache.end()) it = cache.emplace(machine, BootOutcome(kMachines[machine].make())).first;
  return it->second;
}

// The machine keys of a reading; keys at their defaults are left out, as a machine file would.
json TpmKeys(const sim::TpmServiceReadings &r) {
  json k = json::object();
  if (!r.transmit_reports_size) k["transmit_reports_size"] = false;
  if (r.transmit_clears_tail) k["transmit_clears_tail"] = true;
  if (r.pass_through_clears_tail) k["pass_through_clears_tail"] = true;
  if (!r.event_number_reported) k["event_number_reported"] = false;
  if (r.success_status != EFI_SUCCESS) k["success_status"] = EFI_WARN_BUFFER_TOO_SMALL;  // a warning is given by number
  return k;
}

json VariableKeys(const sim::VariablePpiReadings &r) {
  json k = json::object();
  if (!r.success_reports_size) k["success_reports_size"] = false;
  if (!r.too_small_reports_size) k["too_small_reports_size"] = false;
  if (r.error_buffer == sim::VariablePpiReadings::ErrorBuffer::kZeroed) k["error_buffer"] = "zeroed";
  if (r.error_buffer == sim::VariablePpiReadings::ErrorBuffer::kPartial) k["error_buffer"] = "partial";
  if (r.success_status != EFI_SUCCESS) k["success_status"] = EFI_WARN_BUFFER_TOO_SMALL;  // a warning is given by number
  return k;
}

std::string MachineName(size_t i) { return kMachines[i].name; }
constexpr size_t kMachineCount = sizeof(kMachines) / sizeof(kMachines[0]);

class TpmReadingsTest : public ::testing::TestWithParam<std::tuple<size_t, sim::NamedTpmReadings>> {};

TEST_P(TpmReadingsTest, OutcomesAreThoseOfTheDefaultReading) {
  const auto &[machine, reading] = GetParam();
  json m = kMachines[machine].make();
  const json keys = TpmKeys(reading.readings);
  for (const auto &[key, value] : keys.items()) m["tpm"][key] = value;
  EXPECT_EQ(BootOutcome(m), DefaultOutcome(machine)) << "tpm: " << TpmKeys(reading.readings).dump();
}

INSTANTIATE_TEST_SUITE_P(Matrix, TpmReadingsTest,
                         ::testing::Combine(::testing::Range<size_t>(0, kMachineCount),
                                            ::testing::ValuesIn(sim::AllTpmServiceReadings())),
                         [](const auto &info) {
                           return MachineName(std::get<0>(info.param)) + "_" + std::get<1>(info.param).name;
                         });

class VariableReadingsTest : public ::testing::TestWithParam<std::tuple<size_t, sim::NamedVariablePpiReadings>> {};

TEST_P(VariableReadingsTest, OutcomesAreThoseOfTheDefaultReading) {
  const auto &[machine, reading] = GetParam();
  // A service that does not report a successful read's size leaves a short variable looking like
  // one of the size asked: no module can tell, and both read it alike (as its byte followed by
  // zeros), so the request in it runs.
  if (std::string(kMachines[machine].name) == "OneByteRequestVariable" && !reading.readings.success_reports_size) {
    GTEST_SKIP() << "a short variable cannot be told from a whole one under this reading";
  }
  json m = kMachines[machine].make();
  m["variable_ppi"] = VariableKeys(reading.readings);
  EXPECT_EQ(BootOutcome(m), DefaultOutcome(machine)) << "variable_ppi: " << m["variable_ppi"].dump();
}

INSTANTIATE_TEST_SUITE_P(Matrix, VariableReadingsTest,
                         ::testing::Combine(::testing::Range<size_t>(0, kMachineCount),
                                            ::testing::ValuesIn(sim::AllVariablePpiReadings())),
                         [](const auto &info) {
                           return MachineName(std::get<0>(info.param)) + "_" + std::get<1>(info.param).name;
                         });

// The outcome compared above holds what the modules did, so that an empty part cannot hide a
// difference.
TEST(WsimPeiPeers, TheOutcomeHoldsWhatItCompares) {
  const json &request = DefaultOutcome(2);  // Request14
  EXPECT_EQ(request["tpm_commands"].size(), 5u);
  EXPECT_EQ(request["trusted_boot"]["pp_result_hobs"].size(), 1u);
  EXPECT_EQ(request["ended"], "reset");
  const json &normal = DefaultOutcome(0);
  EXPECT_TRUE(normal["policy"].is_string());
  EXPECT_EQ(normal["trusted_boot"]["tcg_event_log_hobs"].size(), 1u);
  EXPECT_EQ(normal["tcg_platform"]["decision"], "locked");
  EXPECT_EQ(normal["tcg_platform"]["pcr0"]["extends"], 2);
  EXPECT_TRUE(normal["tcg_platform"]["hobs"]["tpm_flags_hob"]["present"].get<bool>());
}

// The readings are read from the machine file strictly: an error for a success is refused.
TEST(WsimPeiPeers, AnErrorStatusIsNoReadingOfSuccess) {
  for (const char *section : {"tpm", "variable_ppi"}) {
    json m = wsim::LoadMachineFile("default");
    m[section]["success_status"] = "EFI_DEVICE_ERROR";
    EXPECT_THROW(wsim::LoadMachineText(m.dump(), "mine.json"), wsim::MachineFileError) << section;
  }
  json m = wsim::LoadMachineFile("default");
  m["variable_ppi"]["error_buffer"] = "cleared";
  EXPECT_THROW(wsim::LoadMachineText(m.dump(), "mine.json"), wsim::MachineFileError);
}

}  // namespace
