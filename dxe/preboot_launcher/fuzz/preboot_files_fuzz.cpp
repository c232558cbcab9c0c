// Fuzzes PrebootAuthLauncher with fuzzed application and signature files: their bytes (or the signed
// test application with fuzzed edits), the sizes the file system reports and its read failures,
// and the boot option's device path handed to Launch. Whatever the files hold, the pool must
// balance and nothing but the verified bytes may be started.
#include <cstring>
#include <optional>

#include "dxe_support_lib.h"
#include "fuzz/fuzz_support.h"
#include "preboot_launcher.h"
#include "sim/foundation/dxe/dxe_foundation.h"
#include "sim/platform/services/boot_devices.h"
#include "sim/platform/services/image_signature.h"
#include "sim/platform/services/platform_action.h"
#include "sim/platform/outside/preboot_app_files.h"

namespace {

constexpr char16_t kSignaturePath[] = u"\\EFI\\WinMagic\\WmsInit64.s12";
constexpr char16_t kImagePath[] = u"\\EFI\\WinMagic\\WmsInit64.efi";

const std::vector<uint8_t> &AppImage() {
  static const std::vector<uint8_t> image = sim::PrebootTestAppImage(256);
  return image;
}
const std::vector<uint8_t> &AppSignature() {
  static const std::vector<uint8_t> signature =
      sim::OpensslSign(sim::PrebootAppSigningKeyFile(), AppImage()).value_or(std::vector<uint8_t>(256, 0));
  return signature;
}

// A size a file system reports: up to 1 MiB, or 4 GiB and beyond. Sizes just below 4 GiB are
// allowed and make the launcher allocate that much, which takes the simulated pool seconds.
uint64_t FuzzSize(FuzzedDataProvider &in) {
  if (in.ConsumeBool()) return in.ConsumeIntegralInRange<uint64_t>(0, 1 << 20);
  return in.ConsumeIntegralInRange<uint64_t>(0, 2) + (in.ConsumeBool() ? uint64_t{1} << 32 : ~uint64_t{0} - 2);
}

// The file's bytes: fuzzed outright, or the signed original with one to three fuzzed edits. No
// verified image is started here: host images that start and unload take their coverage counters
// with them, which libFuzzer cannot follow (the launch tests cover the start).
sim::SimFile FuzzFile(FuzzedDataProvider &in, const std::vector<uint8_t> &original) {
  sim::SimFile file;
  if (in.ConsumeBool()) {
    file.bytes = original;
    const size_t edits = in.ConsumeIntegralInRange<size_t>(1, 3);
    for (size_t i = 0; i < edits; i++) {
      file.bytes[in.ConsumeIntegralInRange<size_t>(0, file.bytes.size() - 1)] ^=
          in.ConsumeIntegralInRange<uint8_t>(1, 255);
    }
    if (file.bytes == original) file.bytes[0] ^= 1;  // two edits of one byte may cancel
  } else {
    file.bytes = in.ConsumeBytes<uint8_t>(in.ConsumeIntegralInRange<size_t>(0, 1024));
  }
  switch (in.ConsumeIntegralInRange<int>(0, 7)) {
    case 0:
      file.reported_size = FuzzSize(in);
      break;
    case 1:
      file.read_reports = FuzzSize(in);
      break;
    case 2:
      file.read_status = EFI_DEVICE_ERROR;
      break;
    case 3:
      file.info_status = EFI_DEVICE_ERROR;
      break;
    case 4:
      file.bytes_after_first_read = in.ConsumeBytes<uint8_t>(in.ConsumeIntegralInRange<size_t>(0, 300));
      break;
    default:
      break;
  }
  return file;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  FuzzedDataProvider in(data, size);
  sim::Machine machine;
  std::optional<sim::DxeBoot> boot(std::in_place, machine);
  {
    sim::PlatformActionService action(*boot);
    sim::ImageSignatureService verifier(*boot);
    sim::BootDevices devices;
    sim::SimFileSystem &disk = *devices.Add(*boot, "sata0", sim::BootDeviceKind::kSataPartition).file_system;
    disk.Add(kImagePath, FuzzFile(in, AppImage()));
    disk.Add(kSignaturePath, FuzzFile(in, AppSignature()));

    gST = boot->SystemTable();
    gBS = boot->BootServices();
    gRT = boot->RuntimeServices();
    gImageHandle = boot->FirmwareVolume();
    const EFI_GUID action_guid = PLATFORM_ACTION_PROTOCOL_GUID;
    mPlatformAction = static_cast<PLATFORM_ACTION_PROTOCOL *>(boot->FindProtocol(action_guid));
    mLaunchAttempted = FALSE;
    const uint64_t mark = boot->PoolMark();

    FindAndStartPrebootApp();
    for (const auto &call : verifier.Calls()) {
      if (call.valid && call.image_bytes != AppImage()) fuzz::Fail("bytes other than the signed image verified");
    }
    if (!boot->OutstandingPoolSince(mark).empty()) fuzz::Fail("the launcher left pool buffers behind");
    if (!boot->PoolErrors().empty()) fuzz::Fail("a bad FreePool");
  }
  gBS = nullptr;
  gST = nullptr;
  gRT = nullptr;
  gImageHandle = nullptr;
  mPlatformAction = nullptr;
  return 0;
}
