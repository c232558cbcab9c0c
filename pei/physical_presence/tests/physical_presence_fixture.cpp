// Set-up shared by the PhysicalPresencePei tests.
#include "physical_presence_fixture.h"

#include <openssl/evp.h>

#include <cstring>

#include "sim/devices/firmware_flash.h"
#include "tcg/tpm12.h"

namespace pptest {

namespace {

// The policy the fake TPM_POLICY_PPI answers with.
TPM_POLICY_RECORD mPolicyRecord;

EFI_STATUS EFIAPI FakeGetPolicy(CONST EFI_PEI_SERVICES **, TPM_POLICY_RECORD *record) {
  *record = mPolicyRecord;
  return EFI_SUCCESS;
}

TPM_POLICY_PPI mPolicyPpi = {1, FakeGetPolicy};
EFI_GUID mPolicyGuid = TPM_POLICY_PPI_GUID;
EFI_PEI_PPI_DESCRIPTOR mPolicyDescriptor = {EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST,
                                              &mPolicyGuid, &mPolicyPpi};

Bytes Be16(uint16_t v) { return {static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)}; }
Bytes Be32(uint32_t v) {
  return {static_cast<uint8_t>(v >> 24), static_cast<uint8_t>(v >> 16), static_cast<uint8_t>(v >> 8),
          static_cast<uint8_t>(v)};
}
uint32_t ReturnCode(const Bytes &response) {
  if (response.size() < 10) return 0xFFFFFFFF;
  return (uint32_t{response[6]} << 24) | (uint32_t{response[7]} << 16) | (uint32_t{response[8]} << 8) | response[9];
}

}  // namespace

sim::Machine *PhysicalPresenceFixture::machine_ = nullptr;
sim::Tpm12 *PhysicalPresenceFixture::tpm_ = nullptr;
std::vector<uint8_t> *PhysicalPresenceFixture::flash_ = nullptr;

const char *TpmStateName(TpmState state) {
  switch (state) {
    case TpmState::kOn: return "on";
    case TpmState::kDeactivated: return "deactivated";
    case TpmState::kDisabled: return "disabled";
    case TpmState::kOff: return "disabled+deactivated";
  }
  return "?";
}

void PhysicalPresenceFixture::SetUp() {
  if (machine_ == nullptr) {
    machine_ = new sim::Machine;
    tpm_ = &machine_->Add<sim::Tpm12>(kOtherVendor);
    flash_ = &sim::AddFirmwareFlash(*machine_);
    ASSERT_EQ(tpm_->PowerOn(), TPM_SUCCESS);
  }
  // What one test changed must not reach the next.
  machine_->variables = sim::VariableStore();
  machine_->trace.Clear();
  tpm_->faults = {};
  tpm_->vendor_id = kOtherVendor;
  tpm_->ClearLogs();
  if (!tpm_->powered()) ASSERT_EQ(tpm_->PowerOn(), TPM_SUCCESS);
}

void PhysicalPresenceFixture::TearDown() {
  boot_.reset();
  tpm_->faults = {};
  if (!partial_.empty()) {
    for (auto &block : partial_) machine_->bus.Unmap(block->data());
    partial_.clear();
    machine_->bus.MapMemory(sim::kFlashBase, flash_->data(), flash_->size());
  }
}

void PhysicalPresenceFixture::TearDownTestSuite() {
  delete machine_;
  machine_ = nullptr;
  tpm_ = nullptr;
  flash_ = nullptr;
}

void PhysicalPresenceFixture::PowerCycle() {
  tpm_->PowerOff();
  ASSERT_EQ(tpm_->PowerOn(), TPM_SUCCESS);
  tpm_->ClearLogs();
}

void PhysicalPresenceFixture::RequireUnlockedPresence() {
  if (Volatile().physical_presence_lock) PowerCycle();
}

void PhysicalPresenceFixture::RequireStartupPcr0() {
  if (Pcr(0) != Digest{}) {
    PowerCycle();
    tpm_->Execute(sim::Tpm12::Command(TSC_ORD_PhysicalPresence, Be16(TPM_PHYSICAL_PRESENCE_NOTPRESENT)), false);
  }
}

void PhysicalPresenceFixture::SetTpm(uint16_t vendor_id, TpmState state) {
  tpm_->vendor_id = vendor_id;
  const bool disabled = state == TpmState::kDisabled || state == TpmState::kOff;
  const bool deactivated = state == TpmState::kDeactivated || state == TpmState::kOff;
  RequireUnlockedPresence();
  std::vector<Bytes> commands = {
      sim::Tpm12::Command(TPM_ORD_PhysicalEnable),
      sim::Tpm12::Command(TPM_ORD_PhysicalSetDeactivated, {static_cast<uint8_t>(deactivated)}),
  };
  if (disabled) commands.push_back(sim::Tpm12::Command(TPM_ORD_PhysicalDisable));
  ASSERT_EQ(tpm_->SetupWithPresence(commands), 0u) << TpmStateName(state);
  // Activation reaches the TPM's volatile state only at start-up.
  if (Volatile().deactivated != deactivated) PowerCycle();
  // Presence neither asserted nor locked: what the module does is then visible in the TPM.
  tpm_->Execute(sim::Tpm12::Command(TSC_ORD_PhysicalPresence, Be16(TPM_PHYSICAL_PRESENCE_NOTPRESENT)), false);
  const auto flags = tpm_->ReadPermanentFlags();
  ASSERT_EQ(flags.disable, disabled);
  ASSERT_EQ(flags.deactivated, deactivated);
  ASSERT_FALSE(Volatile().physical_presence);
  tpm_->ClearLogs();
}

std::vector<uint8_t> &PhysicalPresenceFixture::MapOnly(uint64_t base, size_t length, uint8_t fill) {
  machine_->bus.Unmap(flash_->data());
  partial_.push_back(std::make_unique<std::vector<uint8_t>>(length, fill));
  machine_->bus.MapMemory(base, partial_.back()->data(), length);
  return *partial_.back();
}

const uint8_t *PhysicalPresenceFixture::Flash(uint64_t address) const {
  return flash_->data() + (address - sim::kFlashBase);
}

void PhysicalPresenceFixture::SetVariable(const char16_t *name, const EFI_GUID &guid, const Bytes &data) {
  machine_->variables.Set(name, guid, EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS, data);
}

void PhysicalPresenceFixture::StartBoot(std::optional<PolicyBytes> policy, EFI_BOOT_MODE mode, sim::PeiFaults faults) {
  boot_.reset();
  boot_ = std::make_unique<sim::PeiBoot>(*machine_, mode, std::move(faults));
  tpm_->InstallPpis(*boot_);
  if (policy) {
    std::memset(&mPolicyRecord, 0, sizeof mPolicyRecord);
    mPolicyRecord.TpmOnWanted = policy->tpm_on_wanted;
    mPolicyRecord.KeepPresenceOpen = policy->keep_presence_open;
    mPolicyRecord.LockEvenIfStateDiffers = policy->lock_even_if_state_differs;
    ASSERT_EQ((*Services())->InstallPpi(Services(), &mPolicyDescriptor), EFI_SUCCESS);
  }
  tpm_->ClearLogs();
}

std::vector<std::string> PhysicalPresenceFixture::CommandTokens() const {
  std::vector<std::string> out;
  for (const auto &c : tpm_->commands) {
    switch (c.ordinal) {
      case TPM_ORD_GetCapability: out.push_back("GetCapability"); break;
      case TPM_ORD_VendorStateQuery: out.push_back("VendorState"); break;
      case TPM_ORD_ContinueSelfTest: out.push_back("ContinueSelfTest"); break;
      case TPM_ORD_Extend: out.push_back("Extend"); break;
      case TSC_ORD_PhysicalPresence: {
        const uint16_t v = c.command.size() >= 12 ? static_cast<uint16_t>(c.command[10] << 8 | c.command[11]) : 0;
        out.push_back(v == TPM_PHYSICAL_PRESENCE_CMD_ENABLE ? "CmdEnable"
                      : v == TPM_PHYSICAL_PRESENCE_PRESENT  ? "Present"
                      : v == TPM_PHYSICAL_PRESENCE_LOCK     ? "Lock"
                                                            : "Presence " + sim::Hex(v, 4));
        break;
      }
      default: out.push_back(sim::Hex(c.ordinal, 8));
    }
  }
  return out;
}

uint32_t PhysicalPresenceFixture::TryAssertPresence() {
  return ReturnCode(
      tpm_->Execute(sim::Tpm12::Command(TSC_ORD_PhysicalPresence, Be16(TPM_PHYSICAL_PRESENCE_PRESENT)), false));
}

VolatileFlags PhysicalPresenceFixture::Volatile() {
  // GetCapability(TPM_CAP_FLAG, TPM_CAP_FLAG_VOLATILE): TPM_STCLEAR_FLAGS after the 14-byte header
  // and its own 2-byte tag: deactivated, disableForceClear, physicalPresence, physicalPresenceLock.
  const Bytes r = tpm_->Execute(
      sim::Tpm12::Command(TPM_ORD_GetCapability, {0, 0, 0, 4, 0, 0, 0, 4, 0, 0, 1, 9}), false);
  VolatileFlags f;
  EXPECT_EQ(ReturnCode(r), 0u);
  if (r.size() >= 20) {
    f.deactivated = r[16];
    f.physical_presence = r[18];
    f.physical_presence_lock = r[19];
  }
  return f;
}

Digest PhysicalPresenceFixture::Pcr(uint32_t index) {
  const Bytes response = tpm_->Execute(sim::Tpm12::Command(TPM_ORD_PcrRead, Be32(index)), false);
  Digest d{};
  EXPECT_EQ(ReturnCode(response), 0u);
  EXPECT_EQ(response.size(), 30u);
  if (response.size() >= 30) std::memcpy(d.data(), response.data() + 10, 20);
  return d;
}

Digest Sha1(const uint8_t *data, size_t size) {
  Digest d{};
  unsigned int len = 0;
  EVP_Digest(data, size, d.data(), &len, EVP_sha1(), nullptr);
  return d;
}

Digest Extend(const Digest &pcr, const Digest &digest) {
  uint8_t both[40];
  std::memcpy(both, pcr.data(), 20);
  std::memcpy(both + 20, digest.data(), 20);
  return Sha1(both, sizeof both);
}

std::string HexOf(const uint8_t *data, size_t size) {
  static const char *digits = "0123456789ABCDEF";
  std::string s;
  for (size_t i = 0; i < size; i++) {
    if (i) s.push_back(' ');
    s.push_back(digits[data[i] >> 4]);
    s.push_back(digits[data[i] & 15]);
  }
  return s;
}

}  // namespace pptest
