// GetPolicy with variables shorter than the size it asks for: such a variable reads as missing, so
// the record is the same every time, whatever the stack held before the call.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "guid/variables.h"
#include "hw/cmos.h"
#include "sim/devices/cmos.h"
#include "sim/foundation/pei/pei_foundation.h"
#include "tpm_policy.h"

namespace {

using Bytes = std::vector<uint8_t>;
using Record = std::array<uint8_t, 32>;

const EFI_GUID kMfgGuid = MFG_DATA_VARIABLE_GUID;
const EFI_GUID kSetupGuid = SETUP_VARIABLE_GUID;
const EFI_GUID kPpGuid = PP_VARIABLE_GUID;
const EFI_GUID kTcgGuid = TCG_VARIABLE_GUID;

// Fills a stretch of the stack below the caller's frame with Value, where the next call's frames
// will lie: whatever a module leaves uninitialised there then reads as Value.
[[gnu::noinline]] void PoisonStack(uint8_t value) {
  volatile uint8_t area[32 * 1024];
  for (auto &byte : area) byte = value;
}

// Each variable stored with its full size, and as many bytes of the one under test as given.
struct Variables {
  std::optional<Bytes> mfg = Bytes{1, 1, 0, 0, 0, 0, 0};
  std::optional<Bytes> setup = Bytes(505, 0);
  std::optional<Bytes> pp = Bytes{5, 0, 0, 0, 0};
  std::optional<Bytes> tcg = Bytes{0, 1, 1, 0, 0x02, 0x77};
};

Record PolicyOf(const Variables &v, uint8_t poison) {
  sim::Machine machine;
  auto store = [&](const char16_t *name, const EFI_GUID &guid, const std::optional<Bytes> &bytes) {
    if (bytes) machine.variables.Set(name, guid, EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS, *bytes);
  };
  store(u"OstraMfgData", kMfgGuid, v.mfg);
  store(u"Setup", kSetupGuid, v.setup);
  store(u"ZELTCGPPIVAR", kPpGuid, v.pp);
  store(u"TCG", kTcgGuid, v.tcg);
  machine.cmos().Store(hw::kCmosPpStageRegister, 0x01);
  sim::PeiBoot boot(machine);
  TPM_POLICY_RECORD record;
  PoisonStack(poison);
  EXPECT_EQ(GetPolicy(boot.Services(), &record), EFI_SUCCESS);
  Record out;
  std::memcpy(out.data(), &record, sizeof record);
  return out;
}

struct ShortCase {
  const char *name;
  std::optional<Bytes> Variables::*variable;
  Bytes bytes;
};

const ShortCase kShortCases[] = {
    {"TcgTwoBytes", &Variables::tcg, {0, 1}},
    {"TcgEmpty", &Variables::tcg, {}},
    {"MfgOneByte", &Variables::mfg, {1}},
    {"MfgEmpty", &Variables::mfg, {}},
    {"MfgSixBytes", &Variables::mfg, {1, 1, 0, 0, 0, 0}},
    {"SetupEmpty", &Variables::setup, {}},
    {"SetupOneByteShort", &Variables::setup, Bytes(504, 0x11)},
    {"PpVariableEmpty", &Variables::pp, {}},
    {"PpVariableOneByte", &Variables::pp, {5}},
};

// A short variable gives the record of a missing one, under any stack contents.
TEST(TpmPolicyShortVariables, AShortVariableReadsAsMissing) {
  for (const ShortCase &c : kShortCases) {
    Variables shortened, missing;
    shortened.*c.variable = c.bytes;
    missing.*c.variable = std::nullopt;
    for (uint8_t poison : {0x00, 0xFF, 0x5A}) {
      EXPECT_EQ(PolicyOf(shortened, poison), PolicyOf(missing, 0x00)) << c.name << " poison " << int(poison);
    }
  }
}

// The record of the 2-byte "TCG" case in full: "Setup" and "OstraMfgData" decide bytes 0 and 2,
// requests are not allowed, and "TCG" is flagged missing.
TEST(TpmPolicyShortVariables, TwoByteTcgRecord) {
  Variables v;
  v.tcg = Bytes{0, 1};
  Record expected{};
  expected[0] = 1;   // TrustedBootEnabled: "OstraMfgData" byte 1, "Setup" being read
  expected[2] = 1;   // TpmOnWanted
  expected[18] = 5;  // PendingPpRequest
  expected[19] = 1;  // PpStageRaw
  expected[22] = 1;  // PpStageArmed
  expected[29] = 1;  // TcgVariableMissing
  expected[31] = 1;  // MfgByte0Set
  for (uint8_t poison : {0x00, 0xFF}) EXPECT_EQ(PolicyOf(v, poison), expected) << int(poison);
}

}  // namespace
