// The launcher's test platform: a simulated DXE boot with the platform action service, the
// signature check, boot devices with file systems, and the signed test application.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "guid/preboot_test_app.h"
#include "protocol/preboot_auth_launch.h"
#include "sim/foundation/dxe/dxe_foundation.h"
#include "sim/platform/services/boot_devices.h"
#include "sim/platform/services/image_signature.h"
#include "sim/platform/services/platform_action.h"

namespace preboot_test {

inline constexpr char16_t kSignaturePath[] = u"\\EFI\\WinMagic\\WmsInit64.s12";
inline constexpr char16_t kImagePath[] = u"\\EFI\\WinMagic\\WmsInit64.efi";

// The test application's image file and its signature, made once per test program.
const std::vector<uint8_t> &AppImage();
const std::vector<uint8_t> &AppSignature();
// Signs other bytes with the build's key.
std::vector<uint8_t> Sign(const std::vector<uint8_t> &bytes);
// False (and the calling test skipped) when the build's PrebootAppKey has no private key here.
bool CanSign();

// One LoadImage call as the launcher made it.
struct LoadImageCall {
  const void *source;
  std::vector<uint8_t> bytes;
  std::vector<uint8_t> device_path;
  EFI_STATUS status;
};

class PrebootTest : public ::testing::Test {
 protected:
  void TearDown() override;

  // A fresh boot of the machine with the platform action service and the signature check.
  sim::DxeBoot &Boot(sim::DxeFaults faults = {}, sim::DxeOptions options = {}, bool with_verifier = true);
  sim::SimFileSystem &Disk(const std::string &name, sim::BootDeviceKind kind = sim::BootDeviceKind::kSataPartition,
                           unsigned index = 0);
  // The signed application on a file system.
  void PutApplication(sim::SimFileSystem &fs);
  void PutApplication(sim::SimFileSystem &fs, const std::vector<uint8_t> &image, const std::vector<uint8_t> &sig);
  void SetFilterBootOrder();
  void SetExitStatus(uint64_t status);
  // How the test application ends: PREBOOT_TEST_APP_EXIT_RETURN, _SERVICE or _WITH_DATA.
  void SetExitWay(uint8_t way);
  // Loads and starts PrebootAuthLauncher's image; its launch protocol, or nullptr.
  PREBOOT_AUTH_LAUNCH_PROTOCOL *LoadLauncher(EFI_STATUS *entry_status = nullptr);
  // Points the test program's own copy of the launcher (PrebootAuthLauncher_code) at the boot.
  void UseLinkedLauncher();
  // Records every LoadImage; when load_options is set, the loaded image gets them afterwards (as a
  // foundation might leave them), so that the launcher has to clear them.
  void RecordLoadImage(std::optional<std::vector<uint8_t>> load_options = std::nullopt);
  const std::vector<LoadImageCall> &LoadImages() const;
  // The record the test application left behind in this boot, if it ran.
  std::optional<PREBOOT_TEST_APP_RECORD> AppRecord();
  // Images of the test application started in this boot.
  unsigned AppStarts();

  void ExpectPoolBalanced();
  void ExpectFilesClosed();

  sim::Machine machine_;
  std::optional<sim::DxeBoot> boot_;
  std::optional<sim::PlatformActionService> action_;
  std::optional<sim::ImageSignatureService> verifier_;
  std::optional<sim::BootDevices> devices_;
  uint64_t mark_ = 0;
  // How the signature service Boot() installs answers.
  sim::ImageSignatureReading signature_reading_ = sim::ImageSignatureReading::kChecks;
};

}  // namespace preboot_test
