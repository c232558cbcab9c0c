// The launcher's test platform.
#include "preboot_fixture.h"

#include <cstring>

#include "dxe_support_lib.h"
#include "guid/filter_boot_order.h"
#include "preboot_launcher.h"
#include "sim/platform/outside/preboot_app_files.h"

namespace preboot_test {

namespace {

const EFI_GUID kTestAppGuid = PREBOOT_TEST_APP_VARIABLE_GUID;
const EFI_GUID kFilterBootOrderGuid = FILTER_BOOT_ORDER_VARIABLE_GUID;
const EFI_GUID kLaunchGuid = PREBOOT_AUTH_LAUNCH_PROTOCOL_GUID;
const EFI_GUID kLoadedImageGuid = EFI_LOADED_IMAGE_PROTOCOL_GUID;

// Shared by the recording hook and the fixture: RecordingLoadImage is a plain function pointer
// with no test object, so its state lives here. Boot() and TearDown() empty the list.
std::vector<LoadImageCall> mLoadImages;
// When set, each successful load is given these bytes as its load options. The loaded image points
// into this vector's storage, so the vector must stay alive while the image uses them; TearDown()
// resets it.
std::optional<std::vector<uint8_t>> mLoadOptions;
// The boot services' own LoadImage, saved by RecordLoadImage() before it installs the hook.
// RecordingLoadImage forwards every call to it.
EFI_IMAGE_LOAD mRealLoadImage = nullptr;

EFI_STATUS EFIAPI RecordingLoadImage(BOOLEAN policy, EFI_HANDLE parent, EFI_DEVICE_PATH_PROTOCOL *path, VOID *source,
                                     UINTN size, EFI_HANDLE *handle) {
  LoadImageCall call;
  call.source = source;
  // Copies the source buffer as it was passed, before the load runs. A null source leaves the
  // bytes empty.
  if (source) call.bytes.assign(static_cast<uint8_t *>(source), static_cast<uint8_t *>(source) + size);
  if (path) {
    const auto *p = reinterpret_cast<const uint8_t *>(path);
    // Copies the whole device path, up to the length sim::DevicePathBytes gives, so later
    // comparisons do not depend on memory the caller may free.
    call.device_path.assign(p, p + sim::DevicePathBytes(path));
  }
  call.status = mRealLoadImage(policy, parent, path, source, size, handle);
  // Only a load that succeeded has a handle whose loaded-image interface can be changed. The
  // interface's LoadOptions then points at mLoadOptions' data, not at a copy.
  if (!EFI_ERROR(call.status) && mLoadOptions) {
    auto *loaded =
        static_cast<EFI_LOADED_IMAGE_PROTOCOL *>(sim::DxeBoot::Current()->HandleInterface(*handle, kLoadedImageGuid));
    loaded->LoadOptions = mLoadOptions->data();
    loaded->LoadOptionsSize = static_cast<UINT32>(mLoadOptions->size());
  }
  // Takes the status before the record is moved into the list.
  EFI_STATUS status = call.status;
  mLoadImages.push_back(std::move(call));
  return status;
}

}  // namespace

// Signing is possible only when a key file path is known.
bool CanSign() { return !sim::PrebootAppSigningKeyFile().empty(); }

std::vector<uint8_t> Sign(const std::vector<uint8_t> &bytes) {
  auto signature = sim::OpensslSign(sim::PrebootAppSigningKeyFile(), bytes);
  EXPECT_TRUE(signature.has_value()) << "openssl could not sign with " << sim::PrebootAppSigningKeyFile();
  // When signing fails, the expectation has already been marked as failed. The 256 zero bytes let
  // the test run on rather than crash.
  return signature.value_or(std::vector<uint8_t>(256, 0));
}

const std::vector<uint8_t> &AppImage() {
  // Built on the first call and then kept for the whole test program, so every test shares the
  // same image and signature.
  static const std::vector<uint8_t> image = sim::PrebootTestAppImage();
  return image;
}

const std::vector<uint8_t> &AppSignature() {
  static const std::vector<uint8_t> signature = Sign(AppImage());
  return signature;
}

void PrebootTest::TearDown() {
  // Resets in the reverse of Boot()'s emplace order, so each service goes before the boot it was
  // built on.
  devices_.reset();
  verifier_.reset();
  action_.reset();
  boot_.reset();
  // Clears the launcher's globals so that a later test cannot reach a boot that has been
  // destroyed.
  gBS = nullptr;
  gST = nullptr;
  gRT = nullptr;
  gImageHandle = nullptr;
  mPlatformAction = nullptr;
  mLaunchAttempted = FALSE;
  mLoadImages.clear();
  mLoadOptions.reset();
}

sim::DxeBoot &PrebootTest::Boot(sim::DxeFaults faults, sim::DxeOptions options, bool with_verifier) {
  devices_.reset();
  verifier_.reset();
  action_.reset();
  boot_.reset();
  // Machine variables outlive each boot, so the record and exit way from an earlier boot are
  // deleted first. The exit status is left as it was.
  machine_.variables.Delete(PREBOOT_TEST_APP_RECORD_NAME, kTestAppGuid);
  machine_.variables.Delete(PREBOOT_TEST_APP_EXIT_WAY_NAME, kTestAppGuid);
  boot_.emplace(machine_, options, faults);
  action_.emplace(*boot_);
  if (with_verifier) verifier_.emplace(*boot_, signature_reading_);
  devices_.emplace();
  mLoadImages.clear();
  // Taken after setup, so ExpectPoolBalanced() counts only allocations made after this point.
  mark_ = boot_->PoolMark();
  return *boot_;
}

sim::SimFileSystem &PrebootTest::Disk(const std::string &name, sim::BootDeviceKind kind, unsigned index) {
  return *devices_->Add(*boot_, name, kind, index).file_system;
}

void PrebootTest::PutApplication(sim::SimFileSystem &fs) { PutApplication(fs, AppImage(), AppSignature()); }

void PrebootTest::PutApplication(sim::SimFileSystem &fs, const std::vector<uint8_t> &image,
                                 const std::vector<uint8_t> &sig) {
  fs.Add(kImagePath, sim::SimFile{image});
  fs.Add(kSignaturePath, sim::SimFile{sig});
}

void PrebootTest::SetFilterBootOrder() {
  machine_.variables.Set(FILTER_BOOT_ORDER_VARIABLE_NAME, kFilterBootOrderGuid,
                         EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS,
                         {0x01, 0x00, 0x02, 0x00});
}

void PrebootTest::SetExitStatus(uint64_t status) {
  std::vector<uint8_t> data(8);
  // The status is stored as 8 bytes in the host's byte order.
  std::memcpy(data.data(), &status, 8);
  machine_.variables.Set(PREBOOT_TEST_APP_EXIT_STATUS_NAME, kTestAppGuid, EFI_VARIABLE_BOOTSERVICE_ACCESS, data);
}

void PrebootTest::SetExitWay(uint8_t way) {
  machine_.variables.Set(PREBOOT_TEST_APP_EXIT_WAY_NAME, kTestAppGuid, EFI_VARIABLE_BOOTSERVICE_ACCESS, {way});
}

PREBOOT_AUTH_LAUNCH_PROTOCOL *PrebootTest::LoadLauncher(EFI_STATUS *entry_status) {
  EFI_STATUS status = boot_->RunDriver("PrebootAuthLauncher");
  if (entry_status) *entry_status = status;
  // Taken again after the driver's entry point, so the allocations the driver keeps are not
  // reported as leaks.
  mark_ = boot_->PoolMark();
  return static_cast<PREBOOT_AUTH_LAUNCH_PROTOCOL *>(boot_->FindProtocol(kLaunchGuid));
}

void PrebootTest::UseLinkedLauncher() {
  gST = boot_->SystemTable();
  gBS = boot_->BootServices();
  gRT = boot_->RuntimeServices();
  gImageHandle = boot_->FirmwareVolume();
  const EFI_GUID action_guid = PLATFORM_ACTION_PROTOCOL_GUID;
  mPlatformAction = static_cast<PLATFORM_ACTION_PROTOCOL *>(boot_->FindProtocol(action_guid));
  mLaunchAttempted = FALSE;
  mark_ = boot_->PoolMark();
}

void PrebootTest::RecordLoadImage(std::optional<std::vector<uint8_t>> load_options) {
  mLoadOptions = std::move(load_options);
  mRealLoadImage = boot_->BootServices()->LoadImage;
  boot_->BootServices()->LoadImage = RecordingLoadImage;
}

const std::vector<LoadImageCall> &PrebootTest::LoadImages() const { return mLoadImages; }

std::optional<PREBOOT_TEST_APP_RECORD> PrebootTest::AppRecord() {
  const sim::Variable *v = machine_.variables.Find(PREBOOT_TEST_APP_RECORD_NAME, kTestAppGuid);
  // A missing variable, or one whose size is not exactly that of the record, counts as no record.
  if (v == nullptr || v->data.size() != sizeof(PREBOOT_TEST_APP_RECORD)) return std::nullopt;
  PREBOOT_TEST_APP_RECORD record;
  std::memcpy(&record, v->data.data(), sizeof(record));
  return record;
}

unsigned PrebootTest::AppStarts() {
  unsigned starts = 0;
  for (const auto &image : boot_->Images()) {
    // Counts only images that were started, matched by the test application's image name.
    if (image->started && image->name == "WmsInit64") starts++;
  }
  return starts;
}

void PrebootTest::ExpectPoolBalanced() {
  // Every block still outstanding since mark_ is reported as a separate failure.
  for (const auto &block : boot_->OutstandingPoolSince(mark_)) {
    ADD_FAILURE() << "pool buffer of " << block.size << " bytes (allocation " << block.serial << ") is not freed";
  }
  EXPECT_TRUE(boot_->PoolErrors().empty());
}

void PrebootTest::ExpectFilesClosed() {
  for (const auto &d : devices_->All()) {
    // Devices without a file system are skipped; there is nothing on them to check.
    if (!d->file_system) continue;
    EXPECT_EQ(d->file_system->OpenHandles(), 0u) << d->name << ": a file or the root is left open";
    EXPECT_EQ(d->file_system->BadCloses(), 0u) << d->name;
  }
}

}  // namespace preboot_test
