// The platform pieces around the preboot launcher: the signature check's strictness, the boot
// devices' paths, and the simulated volume's file protocol.
#include "sim/platform/services/preboot_platform.h"

#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <cstring>

#include "sim/foundation/dxe/dxe_foundation.h"
#include "sim/platform/services/boot_devices.h"
#include "sim/platform/services/image_signature.h"
#include "sim/platform/outside/preboot_app_files.h"
#include "sim/platform/services/simple_file_system.h"

namespace {

// DigestInfo for SHA-256 (RFC 8017, 9.2, note 1): the DER prefix, then the 32-byte digest.
const std::vector<uint8_t> kSha256Prefix = {0x30, 0x31, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                                            0x65, 0x03, 0x04, 0x02, 0x01, 0x05, 0x00, 0x04, 0x20};

// Returns the 32-byte SHA-256 digest of the whole vector, using OpenSSL's one-shot call.
std::vector<uint8_t> Sha256(const std::vector<uint8_t> &data) {
  std::vector<uint8_t> d(32);
  SHA256(data.data(), data.size(), d.data());
  return d;
}

// Takes the first vector by value and appends the second to it, so Cat(prefix, digest) builds an
// encoded message without changing either input.
std::vector<uint8_t> Cat(std::vector<uint8_t> a, const std::vector<uint8_t> &b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Every test of this fixture is skipped when the signing key file is absent. The build key's
// modulus must be 256 bytes, so the tests run only against a 2048-bit key.
class SignatureCheck : public ::testing::Test {
 protected:
  void SetUp() override {
    key_ = sim::PrebootAppSigningKeyFile();
    if (key_.empty()) GTEST_SKIP() << "no private key for the build's PrebootAppKey";
    modulus_ = sim::PrebootAppKeyModulus();
    ASSERT_EQ(modulus_.size(), 256u);
  }
  // Checks a signature against the fixture's image and the build key's modulus.
  bool Verify(const std::vector<uint8_t> &sig) {
    return sim::VerifyImageSignature(sig.data(), image_.data(), image_.size(), modulus_.data());
  }
  // Signs the message exactly as given, with no hashing or DigestInfo added. If signing fails, the
  // failure is reported and 256 zero bytes come back, so the calling test still runs to its end.
  std::vector<uint8_t> Raw(const std::vector<uint8_t> &message) {
    auto s = sim::OpensslSignRaw(key_, message);
    EXPECT_TRUE(s.has_value());
    return s.value_or(std::vector<uint8_t>(256));
  }
  std::string key_;
  std::vector<uint8_t> modulus_;
  // A 300-byte test image. PrebootTestAppImage(301) elsewhere gives a different image whose digest
  // differs.
  std::vector<uint8_t> image_ = sim::PrebootTestAppImage(300);
};

// OpensslSign hashes the image and wraps the digest itself, while Raw is given the prefix and
// digest built by hand. Both must verify, which pins the one encoded message that is accepted.
TEST_F(SignatureCheck, AcceptsTheOpensslSignatureAndTheExactDigestInfo) {
  auto sig = sim::OpensslSign(key_, image_);
  ASSERT_TRUE(sig.has_value());
  EXPECT_TRUE(Verify(*sig));
  EXPECT_TRUE(Verify(Raw(Cat(kSha256Prefix, Sha256(image_)))));
}

// Signatures are made once per process and given again for the same bytes: each answer is the
// signature of exactly the bytes asked about, whatever was signed before.
TEST_F(SignatureCheck, ASignatureGivenAgainIsTheOneForThoseBytes) {
  // Flipping the low bit of the last byte gives an image that differs from image_ by a single bit.
  std::vector<uint8_t> other = image_;
  other.back() ^= 1;
  const auto first = sim::OpensslSign(key_, image_), changed = sim::OpensslSign(key_, other),
             again = sim::OpensslSign(key_, image_);
  ASSERT_TRUE(first && changed && again);
  // A second request for image_ returns the first signature. The one-bit change gives a different
  // signature that verifies against the changed bytes, so the answer is not a stored signature of
  // image_.
  EXPECT_EQ(*again, *first);
  EXPECT_NE(*changed, *first);
  EXPECT_TRUE(sim::VerifyImageSignature(changed->data(), other.data(), other.size(), modulus_.data()));
  // The same bytes signed as a message and signed as an image give two signatures.
  const std::vector<uint8_t> bytes = Sha256(image_);
  const auto as_image = sim::OpensslSign(key_, bytes);
  ASSERT_TRUE(as_image);
  EXPECT_NE(Raw(bytes), *as_image);
}

// Encoded messages that a lax parser might take: each is a correct PKCS#1 v1.5 block around
// something that is not exactly the SHA-256 DigestInfo of the image.
TEST_F(SignatureCheck, RefusesEveryOtherEncodedMessage) {
  const std::vector<uint8_t> digest = Sha256(image_);
  std::vector<uint8_t> no_null = {0x30, 0x2f, 0x30, 0x0b, 0x06, 0x09, 0x60, 0x86, 0x48,
                                  0x01, 0x65, 0x03, 0x04, 0x02, 0x01, 0x04, 0x20};
  std::vector<uint8_t> sha1_oid = {0x30, 0x2d, 0x30, 0x09, 0x06, 0x05, 0x2b, 0x0e,
                                   0x03, 0x02, 0x1a, 0x05, 0x00, 0x04, 0x20};
  // Byte 1 of the prefix becomes 0x81 and the old length byte 0x31 is inserted after it. The
  // prefix gets one byte longer while stating the same length.
  std::vector<uint8_t> long_length = kSha256Prefix;
  long_length[1] = 0x81;
  long_length.insert(long_length.begin() + 2, 0x31);
  struct Case {
    const char *name;
    std::vector<uint8_t> message;
  } cases[] = {
      {"trailing byte", Cat(Cat(kSha256Prefix, digest), {0x00})},
      {"parameters left out", Cat(no_null, digest)},
      {"SHA-1 identifier", Cat(sha1_oid, digest)},
      {"long-form length", Cat(long_length, digest)},
      {"bare digest", digest},
      {"digest of other bytes", Cat(kSha256Prefix, Sha256(sim::PrebootTestAppImage(301)))},
      {"digest one byte short", Cat(kSha256Prefix, std::vector<uint8_t>(digest.begin(), digest.end() - 1))},
  };
  // Each message is signed raw, so only its contents can cause the refusal. A case that is wrongly
  // accepted is named in the failure output.
  for (const Case &c : cases) EXPECT_FALSE(Verify(Raw(c.message))) << c.name;
}

TEST_F(SignatureCheck, RefusesOtherKeysAndDegenerateSignatures) {
  auto sig = sim::OpensslSign(key_, image_);
  ASSERT_TRUE(sig.has_value());
  std::vector<uint8_t> other = modulus_;
  // Flipping one bit of byte 128 gives a different 256-byte key. Clearing byte 0 gives a modulus
  // whose top byte is zero.
  other[128] ^= 0x01;
  EXPECT_FALSE(sim::VerifyImageSignature(sig->data(), image_.data(), image_.size(), other.data()));
  std::vector<uint8_t> short_key = modulus_;
  short_key[0] = 0;
  EXPECT_FALSE(sim::VerifyImageSignature(sig->data(), image_.data(), image_.size(), short_key.data()));
  // All-zero bytes, all-0xFF bytes and a value equal to the modulus are each refused, whatever the
  // image.
  EXPECT_FALSE(Verify(std::vector<uint8_t>(256, 0x00)));
  EXPECT_FALSE(Verify(std::vector<uint8_t>(256, 0xFF)));
  EXPECT_FALSE(Verify(modulus_)) << "a signature equal to the modulus";
}

// ---- Boot devices -------------------------------------------------------------------------------

TEST(BootDevicePaths, NodesOfEachKind) {
  using sim::BootDeviceKind;
  // Each size is the sum of the node lengths: PciRoot 12 and Pci 6 first, the 4-byte end node
  // last. For example, SATA is 12 + 6 + 10 + 42 + 4 = 74.
  struct Case {
    BootDeviceKind kind;
    const char *text;
    size_t size;
  } cases[] = {
      {BootDeviceKind::kSataPartition, "PciRoot(0x0)/Pci(0x1F,0x2)/Sata(0x0,0xFFFF,0x0)/HD(1,GPT)",
       12 + 6 + 10 + 42 + 4},
      {BootDeviceKind::kNvmePartition, "PciRoot(0x0)/Pci(0x1,0x0)/Pci(0x0,0x0)/NVMe(0x1)/HD(1,GPT)",
       12 + 6 + 6 + 16 + 42 + 4},
      {BootDeviceKind::kUsbPartition, "PciRoot(0x0)/Pci(0x14,0x0)/USB(0x1,0x0)/HD(1,GPT)", 12 + 6 + 6 + 42 + 4},
      {BootDeviceKind::kCdRom, "PciRoot(0x0)/Pci(0x1F,0x2)/Sata(0x4,0xFFFF,0x0)/CDROM(0x1)", 12 + 6 + 10 + 24 + 4},
      {BootDeviceKind::kPxeIpv4, "PciRoot(0x0)/Pci(0x19,0x0)/MAC(001B213C4D50)/IPv4(192.168.1.10)",
       12 + 6 + 37 + 27 + 4},
      {BootDeviceKind::kPxeIpv6, "PciRoot(0x0)/Pci(0x19,0x0)/MAC(001B213C4D50)/IPv6(...)", 12 + 6 + 37 + 60 + 4},
  };
  // Three views must agree: the built vector's size, the length DevicePathBytes finds by walking
  // the nodes, and the rendered text.
  for (const Case &c : cases) {
    std::vector<uint8_t> path = sim::BootDevicePath(c.kind);
    EXPECT_EQ(path.size(), c.size) << c.text;
    EXPECT_EQ(sim::DevicePathBytes(reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(path.data())), c.size);
    EXPECT_EQ(sim::BootDevicePathText(path.data(), path.size()), c.text);
  }
  // The IPv4 node as UEFI 2.10, 10.3.5.13 lays it out: 27 bytes, remote address at byte 8.
  std::vector<uint8_t> pxe = sim::BootDevicePath(BootDeviceKind::kPxeIpv4);
  // Skips the PciRoot, Pci and 37-byte MAC nodes to reach the IPv4 node. Its first 12 bytes are
  // type, subtype, the 16-bit length 27 low byte first, and a zero local address before the remote
  // one at byte 8.
  const uint8_t *ipv4 = pxe.data() + 12 + 6 + 37;
  EXPECT_EQ(std::vector<uint8_t>(ipv4, ipv4 + 12),
            (std::vector<uint8_t>{0x03, 0x0C, 27, 0, 0, 0, 0, 0, 192, 168, 1, 10}));
}

TEST(BootDevicePaths, TextStopsAtAShortNode) {
  // The first node states a length of 2, less than a node header. The text reports that length and
  // does not try to step over the node.
  const std::vector<uint8_t> path = {0x01, 0x01, 0x02, 0x00, 0x7F, 0xFF, 0x04, 0x00};
  EXPECT_EQ(sim::BootDevicePathText(path.data(), path.size()), "(node length 2)");
}

// ---- The simulated volume -----------------------------------------------------------------------

TEST(SimFileSystemTest, OpensRelativeAndAbsoluteNamesWithoutRegardToCase) {
  sim::SimFileSystem fs;
  fs.Add(u"\\EFI\\WinMagic\\WmsInit64.efi", sim::SimFile{{1, 2, 3}});
  EFI_FILE_PROTOCOL *root = nullptr, *dir = nullptr, *file = nullptr;
  ASSERT_EQ(fs.Protocol()->OpenVolume(fs.Protocol(), &root), EFI_SUCCESS);
  // A name without a leading backslash is taken relative to the handle it is opened on. Upper and
  // lower case may differ from the stored name and still match.
  CHAR16 dir_name[] = u"efi\\winmagic";
  ASSERT_EQ(root->Open(root, &dir, dir_name, EFI_FILE_MODE_READ, 0), EFI_SUCCESS);
  CHAR16 file_name[] = u"WMSINIT64.EFI";
  ASSERT_EQ(dir->Open(dir, &file, file_name, EFI_FILE_MODE_READ, 0), EFI_SUCCESS);
  CHAR16 write_name[] = u"\\EFI\\WinMagic\\WmsInit64.efi";
  EFI_FILE_PROTOCOL *writable = nullptr;
  // Any open asking for write access is refused with EFI_WRITE_PROTECTED, and a name never added
  // gives EFI_NOT_FOUND. Neither failed open adds a handle.
  EXPECT_EQ(root->Open(root, &writable, write_name, EFI_FILE_MODE_READ | EFI_FILE_MODE_WRITE, 0), EFI_WRITE_PROTECTED);
  CHAR16 missing[] = u"\\EFI\\Other.efi";
  EXPECT_EQ(root->Open(root, &writable, missing, EFI_FILE_MODE_READ, 0), EFI_NOT_FOUND);

  const EFI_GUID info_id = EFI_FILE_INFO_ID;
  UINTN size = 0;
  // With a size of 0 and no buffer, GetInfo reports the size it needs. That is the fixed part plus
  // the 13-character file name and its NUL, two bytes each.
  ASSERT_EQ(file->GetInfo(file, &info_id, &size, nullptr), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(size, SIZE_OF_EFI_FILE_INFO + 2 * (13 + 1));
  std::vector<uint8_t> info(size);
  ASSERT_EQ(file->GetInfo(file, &info_id, &size, info.data()), EFI_SUCCESS);
  EXPECT_EQ(reinterpret_cast<EFI_FILE_INFO *>(info.data())->FileSize, 3u);

  uint8_t buffer[8] = {};
  UINTN count = sizeof(buffer);
  // The first read returns the 3 bytes the file holds, even though the buffer holds 8. A read at
  // the end succeeds with a count of 0.
  ASSERT_EQ(file->Read(file, &count, buffer), EFI_SUCCESS);
  EXPECT_EQ(count, 3u);
  count = sizeof(buffer);
  ASSERT_EQ(file->Read(file, &count, buffer), EFI_SUCCESS);
  EXPECT_EQ(count, 0u) << "at the end of the file";

  // Only root, dir and file are open. Closing root a second time returns EFI_INVALID_PARAMETER,
  // leaves the count at 0, and is counted as one bad close.
  EXPECT_EQ(fs.OpenHandles(), 3u);
  for (EFI_FILE_PROTOCOL *h : {file, dir, root}) EXPECT_EQ(h->Close(h), EFI_SUCCESS);
  EXPECT_EQ(root->Close(root), EFI_INVALID_PARAMETER);
  EXPECT_EQ(fs.OpenHandles(), 0u);
  EXPECT_EQ(fs.BadCloses(), 1u);
}

TEST(SimFileSystemTest, ContentsChangeAfterTheFirstReadWhenAsked) {
  sim::SimFileSystem fs;
  // bytes_after_first_read gives every later open different contents. The first pass reads 1s, the
  // second reads 2s.
  sim::SimFile f{{1, 1, 1}};
  f.bytes_after_first_read = std::vector<uint8_t>{2, 2, 2};
  fs.Add(u"\\f", f);
  EFI_FILE_PROTOCOL *root = nullptr, *file = nullptr;
  ASSERT_EQ(fs.Protocol()->OpenVolume(fs.Protocol(), &root), EFI_SUCCESS);
  CHAR16 name[] = u"\\f";
  for (uint8_t expected : {1, 2}) {
    ASSERT_EQ(root->Open(root, &file, name, EFI_FILE_MODE_READ, 0), EFI_SUCCESS);
    uint8_t b[3] = {};
    UINTN n = 3;
    ASSERT_EQ(file->Read(file, &n, b), EFI_SUCCESS);
    EXPECT_EQ(b[0], expected);
    file->Close(file);
  }
  // Reads is looked up without regard to case, like Open, and counts both passes.
  EXPECT_EQ(fs.Reads(u"\\F"), 2u);
}

}  // namespace

// ---- The platform of one boot and the record of its Launch call ---------------------------------

namespace preboot_platform_record {

const EFI_GUID kFilterBootOrderGuid = {0xAD3DD830, 0x54C9, 0x4335, {0xBE, 0x28, 0xCD, 0xCA, 0x33, 0x61, 0x87, 0x13}};

// Builds a USB and a SATA partition that hold the same image and signature. The boot option names
// the device to boot. Without a key, the signature falls back to 256 zero bytes.
sim::PrebootPlatformDescription TwoDisks(std::optional<std::string> boot_option) {
  sim::PrebootPlatformDescription description;
  const std::vector<uint8_t> image = sim::PrebootTestAppImage(64);
  std::vector<uint8_t> signature =
      sim::OpensslSign(sim::PrebootAppSigningKeyFile(), image).value_or(std::vector<uint8_t>(256));
  sim::PrebootDeviceSpec usb{"usb0", sim::BootDeviceKind::kUsbPartition, 0, true, {}};
  sim::PrebootDeviceSpec sata{"sata0", sim::BootDeviceKind::kSataPartition, 0, true, {}};
  // The files are added through pointers so both specs hold them before they are copied into the
  // description.
  for (auto *d : {&usb, &sata}) {
    d->files.emplace_back(u"\\EFI\\WinMagic\\WmsInit64.efi", sim::SimFile{image});
    d->files.emplace_back(u"\\EFI\\WinMagic\\WmsInit64.s12", sim::SimFile{signature});
  }
  description.devices = {usb, sata};
  description.boot_option = std::move(boot_option);
  return description;
}

TEST(PrebootPlatformRecord, LaunchOnAnInternalDiskIsRecordedStepByStep) {
  // This test needs a valid signature, so it skips without the key. The USB test below never
  // reaches a signature check.
  if (sim::PrebootAppSigningKeyFile().empty()) GTEST_SKIP() << "no private key for the build's PrebootAppKey";
  sim::Machine machine;
  // FilterBootOrder holds the two bytes {1, 0}. The first read asks with size 0 and is told size
  // 2, as checked below.
  machine.variables.Set(u"FilterBootOrder", kFilterBootOrderGuid, 7, {1, 0});
  sim::DxeBoot boot(machine);
  sim::PrebootPlatform platform(boot, TwoDisks("sata0"));
  // The launcher driver runs first, so the boot manager finds its protocol installed;
  // protocol_found records that.
  ASSERT_EQ(boot.RunDriver("PrebootAuthLauncher"), EFI_SUCCESS);
  sim::PrebootLaunchRecord r = platform.RunBootManager();
  EXPECT_TRUE(r.protocol_found);
  EXPECT_EQ(r.result, EFI_SUCCESS);
  EXPECT_EQ(r.boot_option_path, "PciRoot(0x0)/Pci(0x1F,0x2)/Sata(0x0,0xFFFF,0x0)/HD(1,GPT)");
  ASSERT_EQ(r.variable_reads.size(), 4u) << "FilterBootOrder, then the application's three variables";
  EXPECT_EQ(r.variable_reads[0], "\"FilterBootOrder\" asked 0 -> too small, size 2");
  ASSERT_EQ(r.devices.size(), 2u);
  // The USB partition holds the same files but is never opened. Only the device named by the boot
  // option is searched.
  EXPECT_TRUE(r.devices[0].accesses.empty()) << "the USB partition is not searched";
  EXPECT_FALSE(r.devices[1].accesses.empty());
  // Every handle opened on the SATA volume was closed again.
  EXPECT_EQ(r.devices[1].open_handles_after, 0u);
  ASSERT_EQ(r.verifications.size(), 1u);
  EXPECT_TRUE(r.verifications[0].valid);
  EXPECT_TRUE(r.verifications[0].key_is_build_key);
  ASSERT_EQ(r.images.size(), 1u);
  EXPECT_EQ(r.images[0].name, "WmsInit64");  // the loaded image is known by its file name
  EXPECT_EQ(r.images[0].file_path, "\\EFI\\WinMagic\\WmsInit64.efi");
  EXPECT_EQ(r.images[0].exit_status, std::optional<uint64_t>(EFI_SUCCESS));
  EXPECT_TRUE(r.app_record.has_value());
  EXPECT_TRUE(r.actions.empty());
  EXPECT_TRUE(r.console_output.empty());
}

TEST(PrebootPlatformRecord, UsbBootOptionLeavesEverythingUntouched) {
  sim::Machine machine;
  machine.variables.Set(u"FilterBootOrder", kFilterBootOrderGuid, 7, {1, 0});
  sim::DxeBoot boot(machine);
  sim::PrebootPlatform platform(boot, TwoDisks("usb0"));
  ASSERT_EQ(boot.RunDriver("PrebootAuthLauncher"), EFI_SUCCESS);
  sim::PrebootLaunchRecord r = platform.RunBootManager();
  EXPECT_EQ(r.result, EFI_SUCCESS);
  // Booting the USB option succeeds without any variable read, file access or image load.
  EXPECT_TRUE(r.variable_reads.empty());
  for (const auto &d : r.devices) EXPECT_TRUE(d.accesses.empty()) << d.name;
  EXPECT_TRUE(r.images.empty());
}

}  // namespace preboot_platform_record
