// FindAndStartPrebootApp over several disks: which file systems are searched and in what order,
// each way a candidate is dropped (with its buffers freed and its files closed), and that the
// image started is byte for byte the buffer that was verified.
#include <gtest/gtest.h>

#include <cstring>

#include "preboot_fixture.h"
#include "preboot_launcher.h"
#include "sim/foundation/dxe/pe_image.h"
#include "sim/platform/outside/preboot_app_files.h"

namespace preboot_test {
namespace {

using sim::BootDeviceKind;

const EFI_GUID kImageSignatureGuid = IMAGE_SIGNATURE_PROTOCOL_GUID;
const EFI_GUID kLoadedImageGuid = EFI_LOADED_IMAGE_PROTOCOL_GUID;

class Search : public PrebootTest {
 protected:
  void SetUp() override {
    if (!CanSign()) GTEST_SKIP() << "no private key for the build's PrebootAppKey";
  }
  bool Opened(sim::SimFileSystem &fs) {
    for (const auto &a : fs.Accesses()) {
      if (a.operation == "OpenVolume") return true;
    }
    return false;
  }
  // The image's full path as the launcher builds it: the disk's path, then the file-path node.
  static std::vector<uint8_t> ImageDevicePath(const std::vector<uint8_t> &disk) {
    std::vector<uint8_t> path(disk.begin(), disk.end() - 4);
    const std::vector<uint8_t> node = sim::FilePathNode(kImagePath);
    path.insert(path.end(), node.begin(), node.end());
    path.insert(path.end(), {0x7F, 0xFF, 0x04, 0x00});
    return path;
  }
};

// Disks in handle order: a USB stick and a CD with the application (not internal: skipped), a
// network interface without a file system, an internal disk without it, then two internal disks
// with it. Only the first of those two is started; the last is never opened.
TEST_F(Search, FirstInternalDiskWithTheApplicationInHandleOrder) {
  Boot();
  sim::SimFileSystem &usb = Disk("usb", BootDeviceKind::kUsbPartition);
  sim::SimFileSystem &cd = Disk("cd", BootDeviceKind::kCdRom);
  devices_->Add(*boot_, "pxe", BootDeviceKind::kPxeIpv4, 0, false);
  sim::SimFileSystem &empty = Disk("sata0", BootDeviceKind::kSataPartition, 0);
  sim::SimFileSystem &nvme = Disk("nvme", BootDeviceKind::kNvmePartition);
  sim::SimFileSystem &sata1 = Disk("sata1", BootDeviceKind::kSataPartition, 1);
  for (sim::SimFileSystem *fs : {&usb, &cd, &nvme, &sata1}) PutApplication(*fs);
  UseLinkedLauncher();
  RecordLoadImage();

  EXPECT_EQ(FindAndStartPrebootApp(), 0u);
  EXPECT_FALSE(Opened(usb));
  EXPECT_FALSE(Opened(cd));
  EXPECT_TRUE(Opened(empty));
  EXPECT_TRUE(Opened(nvme));
  EXPECT_FALSE(Opened(sata1));
  ASSERT_EQ(LoadImages().size(), 1u);
  EXPECT_EQ(LoadImages()[0].device_path, ImageDevicePath(devices_->Find("nvme")->path));
  EXPECT_EQ(AppStarts(), 1u);
  // The signature file is read before the image, each in one read.
  std::vector<std::string> nvme_calls;
  for (const auto &a : nvme.Accesses()) nvme_calls.push_back(a.operation + " " + sim::Utf8(a.path));
  EXPECT_EQ(nvme_calls, (std::vector<std::string>{
                            "OpenVolume \\",
                            "Open \\EFI\\WinMagic\\WmsInit64.s12",
                            "GetInfo \\EFI\\WinMagic\\WmsInit64.s12",
                            "GetInfo \\EFI\\WinMagic\\WmsInit64.s12",
                            "Read \\EFI\\WinMagic\\WmsInit64.s12",
                            "Close \\EFI\\WinMagic\\WmsInit64.s12",
                            "Open \\EFI\\WinMagic\\WmsInit64.efi",
                            "GetInfo \\EFI\\WinMagic\\WmsInit64.efi",
                            "GetInfo \\EFI\\WinMagic\\WmsInit64.efi",
                            "Read \\EFI\\WinMagic\\WmsInit64.efi",
                            "Close \\EFI\\WinMagic\\WmsInit64.efi",
                            "Close \\",
                        }));
  ExpectPoolBalanced();
  ExpectFilesClosed();
}

// An application that exits with the not-found code does not end the search: the next disk's
// application is started too.
TEST_F(Search, ApplicationReturningFFF7LetsTheSearchGoOn) {
  Boot();
  sim::SimFileSystem &first = Disk("sata0", BootDeviceKind::kSataPartition, 0);
  sim::SimFileSystem &second = Disk("sata1", BootDeviceKind::kSataPartition, 1);
  std::vector<std::string> order;
  std::vector<uint8_t> a = boot_->FunctionImageFile([&](EFI_HANDLE, EFI_SYSTEM_TABLE *) -> EFI_STATUS {
    order.push_back("first");
    return PREBOOT_APP_NOT_FOUND;
  });
  std::vector<uint8_t> b = boot_->FunctionImageFile([&](EFI_HANDLE, EFI_SYSTEM_TABLE *) -> EFI_STATUS {
    order.push_back("second");
    return 0xFF03;
  });
  PutApplication(first, a, Sign(a));
  PutApplication(second, b, Sign(b));
  UseLinkedLauncher();
  EXPECT_EQ(FindAndStartPrebootApp(), 0xFF03u);
  EXPECT_EQ(order, (std::vector<std::string>{"first", "second"}));
  ExpectPoolBalanced();
  ExpectFilesClosed();
}

TEST_F(Search, NoFileSystemsAtAll) {
  Boot();
  UseLinkedLauncher();
  EXPECT_EQ(FindAndStartPrebootApp(), PREBOOT_APP_NOT_FOUND);
  ExpectPoolBalanced();
}

EFI_STATUS EFIAPI NoHandlesNoBuffer(EFI_LOCATE_SEARCH_TYPE, CONST EFI_GUID *, VOID *, UINTN *count,
                                    EFI_HANDLE **buffer) {
  *count = 0;
  *buffer = nullptr;
  return EFI_SUCCESS;
}

// A handle lookup that finds nothing may answer EFI_SUCCESS with a count of 0 and no buffer rather
// than EFI_NOT_FOUND: nothing is searched, and nothing is freed that was never allocated.
TEST_F(Search, LookupSucceedingWithNoHandlesAndNoBuffer) {
  Boot();
  Disk("sata0");
  UseLinkedLauncher();
  boot_->BootServices()->LocateHandleBuffer = NoHandlesNoBuffer;
  EXPECT_EQ(FindAndStartPrebootApp(), PREBOOT_APP_NOT_FOUND);
  ExpectPoolBalanced();
  ExpectFilesClosed();
}

// ---- Candidate failures ---------------------------------------------------------------------------

struct CandidateCase {
  const char *name;
  void (*arrange)(PrebootTest &test, sim::SimFileSystem &fs, sim::DxeFaults &faults);
  bool verifier_called;
};

std::vector<uint8_t> Resized(size_t size) {
  std::vector<uint8_t> sig = AppSignature();
  sig.resize(size, 0x5A);
  return sig;
}

std::vector<CandidateCase> CandidateCases() {
  return {
      {"NoSignatureFile", [](PrebootTest &, sim::SimFileSystem &fs, sim::DxeFaults &) { fs.Remove(kSignaturePath); },
       false},
      {"NoImageFile", [](PrebootTest &, sim::SimFileSystem &fs, sim::DxeFaults &) { fs.Remove(kImagePath); }, false},
      {"SignatureOpenFails",
       [](PrebootTest &, sim::SimFileSystem &fs, sim::DxeFaults &) {
         fs.Find(kSignaturePath)->open_status = EFI_ACCESS_DENIED;
       },
       false},
      {"ImageReadFails",
       [](PrebootTest &, sim::SimFileSystem &fs, sim::DxeFaults &) {
         fs.Find(kImagePath)->read_status = EFI_DEVICE_ERROR;
       },
       false},
      {"ImageInfoFails",
       [](PrebootTest &, sim::SimFileSystem &fs, sim::DxeFaults &) {
         fs.Find(kImagePath)->info_status = EFI_DEVICE_ERROR;
       },
       false},
      {"EmptyImage",
       [](PrebootTest &, sim::SimFileSystem &fs, sim::DxeFaults &) { fs.Find(kImagePath)->bytes.clear(); }, false},
      {"Signature255Bytes",
       [](PrebootTest &, sim::SimFileSystem &fs, sim::DxeFaults &) { fs.Find(kSignaturePath)->bytes = Resized(255); },
       false},
      {"Signature257Bytes",
       [](PrebootTest &, sim::SimFileSystem &fs, sim::DxeFaults &) { fs.Find(kSignaturePath)->bytes = Resized(257); },
       false},
      // 4 GiB + 256 bytes: its low 32 bits would pass for a 256-byte signature file.
      {"SignatureOf4GiBPlus256",
       [](PrebootTest &, sim::SimFileSystem &fs, sim::DxeFaults &) {
         fs.Find(kSignaturePath)->reported_size = (uint64_t{1} << 32) + 256;
       },
       false},
      {"ReadClaimsMoreThanTheBuffer",
       [](PrebootTest &, sim::SimFileSystem &fs, sim::DxeFaults &) {
         sim::SimFile *f = fs.Find(kImagePath);
         f->read_reports = f->bytes.size() + 4096;
       },
       false},
      {"NoVerifier",
       [](PrebootTest &, sim::SimFileSystem &, sim::DxeFaults &faults) {
         faults.hidden_protocols = {kImageSignatureGuid};
       },
       false},
      {"SignatureOverOtherBytes",
       [](PrebootTest &, sim::SimFileSystem &fs, sim::DxeFaults &) {
         fs.Find(kSignaturePath)->bytes = Sign(sim::PrebootTestAppImage(2047));
       },
       true},
      // Correctly signed bytes that are no loadable image: LoadImage refuses them.
      {"LoadImageFails",
       [](PrebootTest &, sim::SimFileSystem &fs, sim::DxeFaults &) {
         std::vector<uint8_t> junk(600, 0x4D);
         fs.Find(kImagePath)->bytes = junk;
         fs.Find(kSignaturePath)->bytes = Sign(junk);
       },
       true},
      {"NoLoadedImageProtocol",
       [](PrebootTest &, sim::SimFileSystem &, sim::DxeFaults &faults) {
         faults.hidden_protocols = {kLoadedImageGuid};
       },
       true},
      {"OpenVolumeFails",
       [](PrebootTest &, sim::SimFileSystem &fs, sim::DxeFaults &) { fs.open_volume_status = EFI_MEDIA_CHANGED; },
       false},
  };
}

class CandidateFailure : public Search, public ::testing::WithParamInterface<CandidateCase> {};

// The failing candidate is on the first disk; a good one follows on the second. The first is
// dropped with everything freed and closed, and the search moves on to the second.
TEST_P(CandidateFailure, IsDroppedAndTheSearchMovesOn) {
  const CandidateCase &c = GetParam();
  Boot();
  sim::SimFileSystem &bad = Disk("sata0", BootDeviceKind::kSataPartition, 0);
  PutApplication(bad);
  sim::DxeFaults faults;
  c.arrange(*this, bad, faults);
  const bool hides_everything = !faults.hidden_protocols.empty();
  boot_->faults = faults;
  UseLinkedLauncher();
  RecordLoadImage();

  EXPECT_EQ(FindAndStartPrebootApp(), PREBOOT_APP_NOT_FOUND);
  EXPECT_EQ(AppStarts(), 0u);
  EXPECT_EQ(verifier_->Calls().size(), c.verifier_called ? 1u : 0u);
  ExpectPoolBalanced();
  ExpectFilesClosed();
  // A loaded image that is not started is given back.
  for (const auto &image : boot_->Images()) {
    if (!image->started && image->name == "WmsInit64") EXPECT_FALSE(boot_->IsHandle(image->handle));
  }

  if (!hides_everything) {
    // The same boot with a good candidate behind the bad one: the search reaches it.
    sim::SimFileSystem &good = Disk("sata1", BootDeviceKind::kSataPartition, 1);
    PutApplication(good);
    mark_ = boot_->PoolMark();
    EXPECT_EQ(FindAndStartPrebootApp(), 0u);
    EXPECT_EQ(AppStarts(), 1u);
    ASSERT_FALSE(LoadImages().empty());
    EXPECT_EQ(LoadImages().back().device_path, ImageDevicePath(devices_->Find("sata1")->path));
    ExpectPoolBalanced();
    ExpectFilesClosed();
  }
}

INSTANTIATE_TEST_SUITE_P(Table, CandidateFailure, ::testing::ValuesIn(CandidateCases()),
                         [](const ::testing::TestParamInfo<CandidateCase> &info) { return info.param.name; });

// Every pool allocation of a successful search fails in turn: each failure drops the candidate (or
// ends the search when it is the handle buffer) with the pool balanced and nothing started.
TEST_F(Search, EveryAllocationFailingInTurn) {
  Boot();
  PutApplication(Disk("sata0"));
  UseLinkedLauncher();
  ASSERT_EQ(FindAndStartPrebootApp(), 0u);
  const unsigned allocations = static_cast<unsigned>(boot_->PoolAllocations() - mark_);
  ASSERT_GE(allocations, 7u) << "handles, two infos, two files, the node, the full path";

  for (unsigned n = 0; n < allocations; n++) {
    SCOPED_TRACE("allocation " + std::to_string(n + 1) + " fails");
    sim::DxeFaults faults;
    faults.allocate_pool = EFI_OUT_OF_RESOURCES;
    faults.allocate_pool_after = n;
    Boot(faults);
    PutApplication(Disk("sata0"));
    UseLinkedLauncher();
    EXPECT_EQ(FindAndStartPrebootApp(), PREBOOT_APP_NOT_FOUND);
    EXPECT_EQ(AppStarts(), 0u);
    ExpectPoolBalanced();
    ExpectFilesClosed();
  }
}

// ---- The bytes that run are the bytes that were verified ----------------------------------------

// The image file changes on disk as soon as it has been read (as a device under someone else's
// control might do). The launcher reads it once: LoadImage gets the very buffer VerifySignature
// checked, holding the first read's bytes.
TEST_F(Search, StartedImageIsTheVerifiedBuffer) {
  Boot();
  sim::SimFileSystem &disk = Disk("sata0");
  PutApplication(disk);
  std::vector<uint8_t> swapped = sim::PrebootTestAppImage(4096);
  disk.Find(kImagePath)->bytes_after_first_read = swapped;
  UseLinkedLauncher();
  RecordLoadImage();

  EXPECT_EQ(FindAndStartPrebootApp(), 0u);
  EXPECT_EQ(disk.Reads(kImagePath), 1u);
  EXPECT_EQ(disk.Reads(kSignaturePath), 1u);
  ASSERT_EQ(verifier_->Calls().size(), 1u);
  ASSERT_EQ(LoadImages().size(), 1u);
  const auto &verified = verifier_->Calls()[0];
  EXPECT_TRUE(verified.valid);
  EXPECT_EQ(LoadImages()[0].source, static_cast<const void *>(verified.image));
  EXPECT_EQ(LoadImages()[0].bytes, verified.image_bytes);
  EXPECT_EQ(LoadImages()[0].bytes, AppImage());
  EXPECT_EQ(verified.signature, AppSignature());
  EXPECT_EQ(verified.key, sim::PrebootAppKeyModulus());
  auto record = AppRecord();
  ASSERT_TRUE(record.has_value());
  // The application sees the size of its mapping, as LoadImage laid the verified PE32+ file out.
  sim::PeLayout layout;
  ASSERT_EQ(sim::ParsePeImage(AppImage().data(), AppImage().size(), &layout).status, EFI_SUCCESS);
  EXPECT_EQ(record->ImageSize, layout.size_of_image);
}

// Whatever load options the loaded image came with, the application starts with none.
TEST_F(Search, ApplicationSeesEmptyLoadOptions) {
  Boot();
  PutApplication(Disk("sata0"));
  UseLinkedLauncher();
  RecordLoadImage(std::vector<uint8_t>{'-', 'v', 0, 0});
  EXPECT_EQ(FindAndStartPrebootApp(), 0u);
  auto record = AppRecord();
  ASSERT_TRUE(record.has_value());
  EXPECT_EQ(record->Starts, 1u);
  EXPECT_EQ(record->LoadedImageFound, 1u);
  EXPECT_EQ(record->LoadOptionsSize, 0u);
  EXPECT_EQ(record->LoadOptionsPresent, 0u);
}

// The file-path node the launcher appends: type 4, sub-type 4, length 60, the path with its NUL.
TEST_F(Search, FilePathNodeBytes) {
  Boot();
  PutApplication(Disk("sata0"));
  UseLinkedLauncher();
  RecordLoadImage();
  ASSERT_EQ(FindAndStartPrebootApp(), 0u);
  ASSERT_EQ(LoadImages().size(), 1u);
  const std::vector<uint8_t> &path = LoadImages()[0].device_path;
  const std::vector<uint8_t> &disk = devices_->Find("sata0")->path;
  ASSERT_EQ(path.size(), disk.size() + 60);
  const uint8_t *node = path.data() + disk.size() - 4;
  EXPECT_EQ(node[0], 0x04);
  EXPECT_EQ(node[1], 0x04);
  EXPECT_EQ(node[2], 60);
  EXPECT_EQ(node[3], 0);
  const char16_t expected[] = u"\\EFI\\WinMagic\\WmsInit64.efi";
  EXPECT_EQ(std::memcmp(node + 4, expected, sizeof(expected)), 0);
}

}  // namespace
}  // namespace preboot_test
