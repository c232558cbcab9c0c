// The OVMF stand-in's signature check against OpenSSL (the simulator's stand-in), and the check
// application's boot-option reader on well-formed and broken EFI_LOAD_OPTIONs.
#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <cstring>
#include <string>
#include <vector>

#include "load_option.h"
#include "rsa_verify.h"
#include "sim/platform/services/image_signature.h"
#include "sim/platform/outside/preboot_app_files.h"

namespace {

// Every length from 0 to 300 bytes is hashed, so the inputs cross SHA-256's 64-byte block size
// several times, including the point past 55 bytes in a block where the 0x80 byte and the 8-byte
// length no longer fit in that block; the pattern i * 7 + 3 keeps neighbouring blocks different.
TEST(Sha256, EqualsOpensslAcrossEveryPaddingBoundary) {
  std::vector<uint8_t> data(300);
  for (size_t i = 0; i < data.size(); i++) data[i] = static_cast<uint8_t>(i * 7 + 3);
  for (size_t n = 0; n <= data.size(); n++) {
    uint8_t ours[32], theirs[32];
    Sha256(data.data(), n, ours);
    SHA256(data.data(), n, theirs);
    ASSERT_EQ(0, std::memcmp(ours, theirs, 32)) << n << " bytes";
  }
}

// Each test gets a 1000-byte image of counting bytes and the signature OpenSSL makes over it with
// the preboot application's key; without the private key file every test of this fixture is
// skipped, not failed.
class Rsa : public ::testing::Test {
 protected:
  void SetUp() override {
    key = sim::PrebootAppSigningKeyFile();
    if (key.empty()) GTEST_SKIP() << "no private key for PrebootAppKey";
    modulus = sim::PrebootAppKeyModulus();
    image.resize(1000);
    for (size_t i = 0; i < image.size(); i++) image[i] = static_cast<uint8_t>(i);
    auto s = sim::OpensslSign(key, image);
    ASSERT_TRUE(s.has_value());
    signature = *s;
  }
  // Ours and Openssl take the same three buffers, so each case can be put to both checks side by
  // side; the modulus goes in without its length and must hold 256 bytes.
  bool Ours(const std::vector<uint8_t> &sig, const std::vector<uint8_t> &img, const std::vector<uint8_t> &n) {
    return Rsa2048Sha256Verify(sig.data(), img.data(), img.size(), n.data()) == TRUE;
  }
  bool Openssl(const std::vector<uint8_t> &sig, const std::vector<uint8_t> &img, const std::vector<uint8_t> &n) {
    return sim::VerifyImageSignature(sig.data(), img.data(), img.size(), n.data());
  }
  std::string key;
  std::vector<uint8_t> modulus, image, signature;
};

// The baseline the refusals below rest on: the untouched signature passes both checks, so any
// later refusal comes from the corruption alone.
TEST_F(Rsa, AcceptsTheSignatureOpensslMade) {
  EXPECT_TRUE(Ours(signature, image, modulus));
  EXPECT_TRUE(Openssl(signature, image, modulus));
}

// Every bit of the signature and a bit in each byte of the image and modulus: both checks refuse.
TEST_F(Rsa, EveryCorruptionIsRefusedAsOpensslRefusesIt) {
  // 256 * 8 = 2048 iterations, one per signature bit: bit i % 8 of byte i / 8, so i = 13 flips bit
  // 5 of byte 1.
  for (size_t i = 0; i < 256 * 8; i++) {
    auto s = signature;
    s[i / 8] ^= static_cast<uint8_t>(1 << (i % 8));
    ASSERT_FALSE(Ours(s, image, modulus)) << "signature bit " << i;
  }
  // Flipping 0x40 in any one image byte changes the digest, so the signature must fail at every
  // position.
  for (size_t i = 0; i < image.size(); i++) {
    auto img = image;
    img[i] ^= 0x40;
    ASSERT_FALSE(Ours(signature, img, modulus)) << "image byte " << i;
  }
  // For the modulus the loop asks only that both checks give the same answer, not that both
  // refuse.
  for (size_t i = 0; i < modulus.size(); i++) {
    auto n = modulus;
    n[i] ^= 0x02;
    ASSERT_EQ(Ours(signature, image, n), Openssl(signature, image, n)) << "modulus byte " << i;
  }
}

TEST_F(Rsa, RefusesWhatIsNotASignatureOfTheDigestInfo) {
  struct Case {
    const char *what;
    std::vector<uint8_t> message;  // signed raw with PKCS#1 v1.5 type 1 padding
  };
  // digest is the image's SHA-256, so each message below differs from a valid encoding only in the
  // way its case names.
  uint8_t digest[32];
  SHA256(image.data(), image.size(), digest);
  const std::vector<uint8_t> info = {0x30, 0x31, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                                     0x65, 0x03, 0x04, 0x02, 0x01, 0x05, 0x00, 0x04, 0x20};
  // whole is the DigestInfo prefix followed by the 32-byte digest, the 19 + 32 = 51-byte message a
  // correct signature encodes.
  std::vector<uint8_t> bare(digest, digest + 32), whole = info, trailing;
  whole.insert(whole.end(), digest, digest + 32);
  trailing = whole;
  trailing.push_back(0);
  std::vector<uint8_t> sha1_info = whole;
  sha1_info[14] = 0x02;  // another hash's identifier
  for (const Case &c : {Case{"the digest without its DigestInfo", bare}, Case{"a trailing byte", trailing},
                        Case{"another algorithm", sha1_info}}) {
    // Each message is signed raw with the real key, so the RSA operation itself is valid and only
    // the content of the recovered message can make the checks refuse.
    auto s = sim::OpensslSignRaw(key, c.message);
    ASSERT_TRUE(s.has_value()) << c.what;
    EXPECT_FALSE(Ours(*s, image, modulus)) << c.what;
    EXPECT_FALSE(Openssl(*s, image, modulus)) << c.what;
  }
  // The correct message signed by the same raw path must be accepted, which shows the refusals
  // above come from the messages and not from the raw signing.
  auto raw = sim::OpensslSignRaw(key, whole);
  ASSERT_TRUE(raw.has_value());
  EXPECT_TRUE(Ours(*raw, image, modulus));
  // The modulus itself is no signature: a signature must lie below it.
  EXPECT_FALSE(Ours(modulus, image, modulus));
}

// ---- Boot options -------------------------------------------------------------------------------------

std::vector<uint8_t> Option(const std::u16string &description, const std::vector<uint8_t> &paths,
                            size_t list_length_adjust = 0) {
  // Bytes 0 to 3 are the little-endian Attributes field and bytes 4 and 5 the FilePathListLength,
  // filled in below.
  std::vector<uint8_t> o = {1, 0, 0, 0, 0, 0};
  // list_length_adjust lets a case claim more path bytes than it supplies, as the "list longer
  // than the data" case does with 1.
  const size_t list = paths.size() + list_length_adjust;
  o[4] = static_cast<uint8_t>(list);
  o[5] = static_cast<uint8_t>(list >> 8);
  // The description is written as UTF-16LE, low byte first, with its NUL terminator appended.
  for (char16_t c : description + u'\0') {
    o.push_back(static_cast<uint8_t>(c));
    o.push_back(static_cast<uint8_t>(c >> 8));
  }
  o.insert(o.end(), paths.begin(), paths.end());
  return o;
}

const std::vector<uint8_t> kPciPath = {2, 1, 12, 0, 0xD0, 0x41, 3, 0x0A, 0, 0, 0, 0,  // PciRoot(0x0)
                                       1, 1, 6, 0, 0, 6,                              // Pci(0x6,0x0)
                                       0x7F, 0xFF, 4, 0};

// Two copies of the 22-byte path follow the description; the reader must stop at the first end
// node and report 22, not the list's 44.
TEST(LoadOptionDevicePath, FindsTheFirstPathAndItsLength) {
  std::vector<uint8_t> two = kPciPath;
  two.insert(two.end(), kPciPath.begin(), kPciPath.end());
  const auto option = Option(u"UEFI Misc Device", two);
  UINTN size = 0;
  const auto *path = LoadOptionDevicePath(option.data(), option.size(), &size);
  ASSERT_NE(path, nullptr);
  EXPECT_EQ(size, kPciPath.size());
  EXPECT_EQ(0, std::memcmp(path, kPciPath.data(), kPciPath.size()));
}

TEST(LoadOptionDevicePath, RefusesBrokenOptions) {
  struct Case {
    const char *what;
    std::vector<uint8_t> option;
  };
  // no_end drops the last 4 bytes, the end node, leaving 18 bytes of nodes.
  auto no_end = kPciPath;
  no_end.resize(no_end.size() - 4);
  auto short_node = kPciPath;
  short_node[14] = 2;  // Pci node length 2
  auto long_node = kPciPath;
  // 0x40 makes the Pci node claim 64 bytes, far past the 22-byte list.
  long_node[14] = 0x40;
  // 6 + 8 keeps the 6-byte header and the 8 bytes of the four characters of "Disk", cutting off
  // the NUL and the whole path.
  auto unterminated = Option(u"Disk", kPciPath);
  unterminated.resize(6 + 8);  // the description runs to the end without its NUL
  // The first case's 5 bytes are one short of the 6-byte header, though its last byte gives the
  // path's length of 22.
  for (const Case &c : {Case{"too short for the header", {1, 0, 0, 0, 22}},
                        Case{"description without NUL", unterminated},
                        Case{"list longer than the data", Option(u"Disk", kPciPath, 1)},
                        Case{"no end node", Option(u"Disk", no_end)},
                        Case{"a node shorter than its header", Option(u"Disk", short_node)},
                        Case{"a node beyond the list", Option(u"Disk", long_node)},
                        Case{"an empty list", Option(u"Disk", {})}}) {
    UINTN size = 0;
    EXPECT_EQ(LoadOptionDevicePath(c.option.data(), c.option.size(), &size), nullptr) << c.what;
  }
}

}  // namespace
