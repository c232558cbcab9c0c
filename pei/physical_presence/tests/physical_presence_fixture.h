// Shared set-up of the PhysicalPresencePei tests: one machine with a libtpms-backed TPM per test
// program, put into the vendor and state each test asks for, the flash part, a policy PPI that
// answers a chosen record, and helpers that read back what the TPM received and holds.
//
// Starting libtpms is slow (seconds under 32-bit emulation), so the TPM stays powered from test to
// test and its state is set with physical-presence commands; it is power-cycled (TPM_Startup again)
// only when a test needs what only a start-up gives: presence unlocked after an earlier lock, or an
// activation change taking effect.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "physical_presence.h"
#include "ppi/tpm_policy.h"
#include "sim/foundation/pei/pei_foundation.h"
#include "sim/devices/tpm12.h"

namespace pptest {

// The TPM's enable/activation state.
enum class TpmState { kOn, kDeactivated, kDisabled, kOff };
const char *TpmStateName(TpmState state);

// The policy bytes this module reads; the rest of the record is zero.
struct PolicyBytes {
  uint8_t tpm_on_wanted = 1;
  uint8_t keep_presence_open = 0;
  uint8_t lock_even_if_state_differs = 0;
};

using Bytes = std::vector<uint8_t>;
using Digest = std::array<uint8_t, 20>;

constexpr uint16_t kOtherVendor = 0x1014;

// The TPM's STCLEAR flags that matter here.
struct VolatileFlags {
  bool deactivated = false;
  bool physical_presence = false;
  bool physical_presence_lock = false;
};

class PhysicalPresenceFixture : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
  static void TearDownTestSuite();

  // The TPM part and its permanent state (taking effect as after a start-up); physical presence is
  // left not asserted and not locked. Call before StartBoot.
  void SetTpm(uint16_t vendor_id, TpmState state);
  // Power-cycles the TPM when presence is locked, so that this test starts with it unlocked.
  void RequireUnlockedPresence();
  // Power-cycles the TPM when PCR 0 is not at its start-up value (all zero).
  void RequireStartupPcr0();
  // Maps only [base, base + length) of the flash address space (filled with `fill`) until the test
  // ends; the rest of the flash part reads as unmapped.
  std::vector<uint8_t> &MapOnly(uint64_t base, size_t length, uint8_t fill);
  void SetVariable(const char16_t *name, const EFI_GUID &guid, const Bytes &data);
  // Starts a boot with the TPM's services installed; the policy PPI unless policy is empty.
  void StartBoot(std::optional<PolicyBytes> policy = PolicyBytes{}, EFI_BOOT_MODE mode = BOOT_WITH_FULL_CONFIGURATION,
                 sim::PeiFaults faults = {});
  const EFI_PEI_SERVICES **Services() { return boot_->Services(); }

  // Commands of this boot as short tokens: "GetCapability", "VendorState", "ContinueSelfTest",
  // "CmdEnable", "Present", "Lock", "Extend", or the ordinal in hex.
  std::vector<std::string> CommandTokens() const;
  // Sends TSC_PhysicalPresence PRESENT as the platform (unrecorded); the TPM's return code.
  uint32_t TryAssertPresence();
  VolatileFlags Volatile();
  Digest Pcr(uint32_t index);  // through TPM_PCRRead
  // Flash bytes as the machine holds them.
  const uint8_t *Flash(uint64_t address) const;

  static sim::Machine *machine_;
  static sim::Tpm12 *tpm_;
  static std::vector<uint8_t> *flash_;
  std::unique_ptr<sim::PeiBoot> boot_;

 private:
  void PowerCycle();
  std::vector<std::unique_ptr<std::vector<uint8_t>>> partial_;
};

Digest Sha1(const uint8_t *data, size_t size);
// PCR extend: SHA-1(old || digest).
Digest Extend(const Digest &pcr, const Digest &digest);
std::string HexOf(const uint8_t *data, size_t size);

}  // namespace pptest
