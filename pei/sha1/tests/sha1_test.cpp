// Sha1Lib: the FIPS 180-4 vectors, every two- and three-call split of short messages, agreement with
// OpenSSL on long messages fed in random pieces, each on both compression engines (the portable one
// forced by hiding the SHA extensions from CPUID); the engines against each other; the engine choice;
// the finished-context and error roads, and in-place hashing.
#define OPENSSL_SUPPRESS_DEPRECATED  // SHA1_Transform: the bare compression, as a reference
#include "sha1.h"

#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <ostream>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "hw/cpuid.h"
#include "hw/hw_access.h"
#include "sha1_engine.h"
#include "sim/core/host_cpuid.h"

namespace {

const char *EngineName(UINT8 engine) { return engine == kSha1EngineShaExtensions ? "ShaExtensions" : "Portable"; }

bool HostHasShaExtensions() {
  sim::ClearHostCpuidMasks();
  return Sha1ProbeEngine() == kSha1EngineShaExtensions;
}

// Runs a test on one engine: the portable one by hiding the SHA extensions from CPUID, the
// extension one where the host has them (skipped elsewhere). The engine is probed afresh, through
// the library's own choice, and the test checks that it was the one meant.
class EngineScope {
 public:
  explicit EngineScope(UINT8 engine) : engine_(engine) {
    if (engine == kSha1EnginePortable) {
      mask_.Hide(hw::kCpuidLeafExtendedFeatures, 0, hw::kCpuidEbx, hw::kCpuidExtendedFeaturesSha);
    }
    mSha1Engine = kSha1EngineUnknown;
  }
  ~EngineScope() { mSha1Engine = kSha1EngineUnknown; }
  // True when the hashes ran on the engine meant.
  bool Ran() const { return mSha1Engine == engine_; }

 private:
  UINT8 engine_;
  sim::HostCpuidMaskScope mask_;
};

#define SKIP_WITHOUT(engine)                                             \
  do {                                                                   \
    if ((engine) == kSha1EngineShaExtensions && !HostHasShaExtensions()) \
      GTEST_SKIP() << "this processor has no SHA extensions";            \
  } while (0)

const auto kEngines = testing::Values(UINT8{kSha1EnginePortable}, UINT8{kSha1EngineShaExtensions});

using Digest = std::array<uint8_t, SHA1_DIGEST_SIZE>;

std::string Hex(const uint8_t *bytes, size_t n = SHA1_DIGEST_SIZE) {
  static const char kDigits[] = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; i++) {
    s += kDigits[bytes[i] >> 4];
    s += kDigits[bytes[i] & 15];
  }
  return s;
}

std::string Hex(const Digest &d) { return Hex(d.data()); }

Digest Reference(const uint8_t *data, size_t length) {
  Digest d;
  SHA1(data, length, d.data());
  return d;
}

// A deterministic byte pattern that is not periodic in 64.
std::vector<uint8_t> Pattern(size_t length, uint32_t seed) {
  std::vector<uint8_t> v(length);
  std::mt19937 rng(seed);
  for (auto &b : v) b = static_cast<uint8_t>(rng());
  return v;
}

// Hashes data given as consecutive pieces of the given sizes.
Digest HashPieces(const uint8_t *data, const std::vector<uint32_t> &pieces) {
  SHA1_CONTEXT ctx;
  EXPECT_EQ(Sha1Init(&ctx), EFI_SUCCESS);
  for (uint32_t n : pieces) {
    EXPECT_EQ(Sha1Update(&ctx, data, n), EFI_SUCCESS);
    data += n;
  }
  UINT8 *out = nullptr;
  EXPECT_EQ(Sha1Final(&ctx, &out), EFI_SUCCESS);
  Digest d{};
  if (out != nullptr) std::memcpy(d.data(), out, d.size());
  return d;
}

// --- FIPS 180-4 example messages -------------------------------------------------------------

struct Vector {
  const char *name;
  std::string message;
  size_t repeat;  // the message is this many copies of `message`
  const char *digest;
};

class Sha1Vectors : public testing::TestWithParam<std::tuple<UINT8, Vector>> {};

TEST_P(Sha1Vectors, OneShotAndStreamed) {
  const UINT8 engine = std::get<0>(GetParam());
  const Vector &v = std::get<1>(GetParam());
  SKIP_WITHOUT(engine);
  EngineScope scope(engine);
  std::string all;
  for (size_t i = 0; i < v.repeat; i++) all += v.message;
  const auto *bytes = reinterpret_cast<const uint8_t *>(all.data());

  Digest one;
  ASSERT_EQ(Sha1HashAll(bytes, static_cast<UINT32>(all.size()), one.data()), EFI_SUCCESS);
  EXPECT_EQ(Hex(one), v.digest);

  // The same message as the repeated unit, one Sha1Update per copy.
  std::vector<uint32_t> pieces(v.repeat, static_cast<uint32_t>(v.message.size()));
  EXPECT_EQ(Hex(HashPieces(bytes, pieces)), v.digest);
  EXPECT_TRUE(scope.Ran());
}

INSTANTIATE_TEST_SUITE_P(
    Fips180, Sha1Vectors,
    testing::Combine(kEngines,
                     testing::Values(Vector{"Empty", "", 1, "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
                                     Vector{"Abc", "abc", 1, "a9993e364706816aba3e25717850c26c9cd0d89d"},
                                     Vector{"Bits448", "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq", 1,
                                            "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
                                     Vector{"Bits896",
                                            "abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjk"
                                            "lmnopqklmnopqrlmnopqrsmnopqrstnopqrstu",
                                            1, "a49b2446a02c645bf419f995b67091253a04a259"},
                                     Vector{"MillionA", "a", 1000000, "34aa973cd4c4daa4f61eeb2bdbad27316534016f"},
                                     Vector{"MillionAIn1000s", std::string(1000, 'a'), 1000,
                                            "34aa973cd4c4daa4f61eeb2bdbad27316534016f"})),
    [](const auto &info) {
      return std::string(EngineName(std::get<0>(info.param))) + "_" + std::get<1>(info.param).name;
    });

// --- Splits ------------------------------------------------------------------------------------

class Sha1Split : public testing::TestWithParam<UINT8> {};

// Every message of 0-130 bytes, split at every point into two Sha1Update calls, gives the one
// digest. The data starts one byte past an aligned address so that whole blocks are read unaligned.
TEST_P(Sha1Split, EveryTwoCallSplitUpTo130Bytes) {
  SKIP_WITHOUT(GetParam());
  EngineScope scope(GetParam());
  std::vector<uint8_t> storage = Pattern(131 + 1, 1);
  const uint8_t *data = storage.data() + 1;
  for (uint32_t length = 0; length <= 130; length++) {
    const std::string expected = Hex(Reference(data, length));
    for (uint32_t split = 0; split <= length; split++) {
      ASSERT_EQ(Hex(HashPieces(data, {split, length - split})), expected)
          << "length " << length << " split at " << split;
    }
  }
  EXPECT_TRUE(scope.Ran());
}

// A message of three blocks and a bit, cut at every pair of points into three calls: every way
// of filling the buffer, finishing it and compressing in place in one call meets every other.
TEST_P(Sha1Split, EveryThreeCallSplitOf200Bytes) {
  SKIP_WITHOUT(GetParam());
  EngineScope scope(GetParam());
  const std::vector<uint8_t> data = Pattern(200, 2);
  const std::string expected = Hex(Reference(data.data(), data.size()));
  for (uint32_t first = 0; first <= 200; first++) {
    for (uint32_t second = first; second <= 200; second++) {
      ASSERT_EQ(Hex(HashPieces(data.data(), {first, second - first, 200 - second})), expected)
          << "cuts at " << first << " and " << second;
    }
  }
  EXPECT_TRUE(scope.Ran());
}

INSTANTIATE_TEST_SUITE_P(Engines, Sha1Split, kEngines,
                         [](const auto &info) { return std::string(EngineName(info.param)); });

// --- Long messages against OpenSSL -------------------------------------------------------------

class Sha1Long : public testing::TestWithParam<std::tuple<UINT8, uint32_t>> {};

TEST_P(Sha1Long, RandomPiecesAgreeWithOpenSsl) {
  const uint32_t length = std::get<1>(GetParam());
  SKIP_WITHOUT(std::get<0>(GetParam()));
  EngineScope scope(std::get<0>(GetParam()));
  const std::vector<uint8_t> data = Pattern(length, length);
  const Digest expected = Reference(data.data(), data.size());

  Digest one;
  ASSERT_EQ(Sha1HashAll(data.data(), length, one.data()), EFI_SUCCESS);
  EXPECT_EQ(Hex(one), Hex(expected));

  // Pieces from 0 bytes to a few blocks, so that buffered and in-place roads alternate.
  std::mt19937 rng(length ^ 0x5A5A5A5Au);
  std::vector<uint32_t> pieces;
  for (uint32_t left = length; left != 0;) {
    uint32_t n = std::min<uint32_t>(left, rng() % 300);
    pieces.push_back(n);
    left -= n;
  }
  EXPECT_EQ(Hex(HashPieces(data.data(), pieces)), Hex(expected));
  EXPECT_TRUE(scope.Ran());
}

INSTANTIATE_TEST_SUITE_P(Lengths, Sha1Long,
                         testing::Combine(kEngines, testing::Values(55u, 56u, 64u, 119u, 120u, 4096u, 65537u, 1000003u,
                                                                    3u * 1024 * 1024 + 17, 5u * 1024 * 1024 - 1)),
                         [](const auto &info) {
                           return std::string(EngineName(std::get<0>(info.param))) + "_" +
                                  std::to_string(std::get<1>(info.param));
                         });

// --- The engines against each other ------------------------------------------------------------

// From random states (not only the initial one) over runs of 1 to 40 blocks at every alignment,
// the two compressions leave the same five words: a lane or word order slip in loading or storing
// the state would show here even where the initial state hides it.
TEST(Sha1Engines, CompressionsAgreeFromRandomStates) {
  SKIP_WITHOUT(UINT8{kSha1EngineShaExtensions});
  const std::vector<uint8_t> data = Pattern(64 * 40 + 16, 3);
  std::mt19937 rng(99);
  for (int trial = 0; trial < 400; trial++) {
    const size_t offset = static_cast<size_t>(trial % 16);
    const UINTN blocks = 1 + rng() % 40;
    UINT32 portable[5], extensions[5];
    for (int i = 0; i < 5; i++) portable[i] = extensions[i] = static_cast<UINT32>(rng());
    Sha1CompressPortable(portable, data.data() + offset, blocks);
    Sha1CompressShaExtensions(extensions, data.data() + offset, blocks);
    ASSERT_EQ(std::vector<UINT32>(portable, portable + 5), std::vector<UINT32>(extensions, extensions + 5))
        << "trial " << trial << ", " << blocks << " blocks at offset " << offset;
  }
}

// The engine from CPUID: the extensions need leaf 7 to exist and SHA, SSSE3 and SSE4.1 all there.
struct ProbeCase {
  const char *name;
  UINT32 leaf, reg, bits;  // bits hidden from the host's answer (none when bits is 0)
  bool extensions;         // expected where the host has them all
};

void PrintTo(const ProbeCase &c, std::ostream *os) { *os << c.name; }

class Sha1Probe : public testing::TestWithParam<ProbeCase> {};

TEST_P(Sha1Probe, ChoosesTheEngineFromCpuid) {
  const ProbeCase &c = GetParam();
  SKIP_WITHOUT(UINT8{kSha1EngineShaExtensions});
  sim::HostCpuidMaskScope mask;
  mask.Hide(c.leaf, 0, c.reg, c.bits);
  EXPECT_EQ(Sha1ProbeEngine(), c.extensions ? kSha1EngineShaExtensions : kSha1EnginePortable);

  // The library's own choice follows, and the hash is right on it.
  EngineScope fresh(c.extensions ? kSha1EngineShaExtensions : kSha1EnginePortable);
  Digest d;
  ASSERT_EQ(Sha1HashAll("abc", 3, d.data()), EFI_SUCCESS);
  EXPECT_EQ(Hex(d), "a9993e364706816aba3e25717850c26c9cd0d89d");
  EXPECT_EQ(mSha1Engine, c.extensions ? kSha1EngineShaExtensions : kSha1EnginePortable);
}

INSTANTIATE_TEST_SUITE_P(
    Cpuid, Sha1Probe,
    testing::Values(ProbeCase{"AllThere", hw::kCpuidLeafFeatures, hw::kCpuidEcx, 0, true},
                    ProbeCase{"NoSha", hw::kCpuidLeafExtendedFeatures, hw::kCpuidEbx, hw::kCpuidExtendedFeaturesSha,
                              false},
                    ProbeCase{"NoSsse3", hw::kCpuidLeafFeatures, hw::kCpuidEcx, hw::kCpuidFeaturesSsse3, false},
                    ProbeCase{"NoSse41", hw::kCpuidLeafFeatures, hw::kCpuidEcx, hw::kCpuidFeaturesSse41, false},
                    // Highest basic leaf 0: leaf 7's answer would be another leaf's and is not asked.
                    ProbeCase{"NoLeaf7", hw::kCpuidLeafMaxBasic, hw::kCpuidEax, 0xFFFFFFFFu, false}),
    [](const testing::TestParamInfo<ProbeCase> &info) { return info.param.name; });

// --- Length counter ----------------------------------------------------------------------------

// TotalLength carries into its high word, and Final encodes lengths of 512 MiB and more (whose bit
// count no longer fits 32 bits) correctly. The context is placed just before the 2^32 boundary by
// hand; the expected digest is the single compression of the padded block, by OpenSSL.
TEST(Sha1Length, CarryAndBitCountBeyond32Bits) {
  SHA1_CONTEXT ctx;
  ASSERT_EQ(Sha1Init(&ctx), EFI_SUCCESS);
  ctx.TotalLength[0] = 0xFFFFFFF0u;
  ctx.TotalLength[1] = 0x00000002u;
  ASSERT_EQ(Sha1Update(&ctx, "0123456789abcdefXYZ", 19), EFI_SUCCESS);
  EXPECT_EQ(ctx.TotalLength[0], 3u);
  EXPECT_EQ(ctx.TotalLength[1], 3u);
  EXPECT_EQ(ctx.BufferedBytes, 19u);

  // Bytes absorbed: 0x3_00000003, bits 0x18_00000018.
  uint8_t block[64] = {};
  std::memcpy(block, "0123456789abcdefXYZ", 19);
  block[19] = 0x80;
  const uint8_t bits[8] = {0, 0, 0, 0x18, 0, 0, 0, 0x18};
  std::memcpy(block + 56, bits, 8);
  SHA_CTX ref;
  SHA1_Init(&ref);
  SHA1_Transform(&ref, block);
  const uint32_t h[5] = {ref.h0, ref.h1, ref.h2, ref.h3, ref.h4};
  uint8_t expected[20];
  for (int i = 0; i < 5; i++)
    for (int j = 0; j < 4; j++) expected[4 * i + j] = static_cast<uint8_t>(h[i] >> (24 - 8 * j));

  UINT8 *out = nullptr;
  ASSERT_EQ(Sha1Final(&ctx, &out), EFI_SUCCESS);
  EXPECT_EQ(Hex(out), Hex(expected));
}

// --- Finished context and error statuses -------------------------------------------------------

class Sha1Finished : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(Sha1Init(&ctx), EFI_SUCCESS);
    ASSERT_EQ(Sha1Update(&ctx, "abc", 3), EFI_SUCCESS);
    ASSERT_EQ(Sha1Final(&ctx, &first), EFI_SUCCESS);
  }
  SHA1_CONTEXT ctx;
  UINT8 *first = nullptr;
};

TEST_F(Sha1Finished, DigestLivesInStateWordsAndContextIsCleared) {
  EXPECT_EQ(first, reinterpret_cast<UINT8 *>(ctx.State));
  EXPECT_EQ(Hex(first), "a9993e364706816aba3e25717850c26c9cd0d89d");
  // The field holds the IA-32 value of EFI_ALREADY_STARTED in both builds.
  EXPECT_EQ(ctx.Status, 0x80000014u);
  EXPECT_EQ(ctx.TotalLength[0], 0u);
  EXPECT_EQ(ctx.TotalLength[1], 0u);
  EXPECT_EQ(ctx.BufferedBytes, 0u);
  EXPECT_EQ(std::vector<uint8_t>(ctx.Buffer, ctx.Buffer + 64), std::vector<uint8_t>(64, 0));
}

TEST_F(Sha1Finished, SecondFinalGivesTheSameDigestPointer) {
  UINT8 *second = nullptr;
  EXPECT_EQ(Sha1Final(&ctx, &second), EFI_SUCCESS);
  EXPECT_EQ(second, first);
  EXPECT_EQ(Hex(second), "a9993e364706816aba3e25717850c26c9cd0d89d");
}

TEST_F(Sha1Finished, UpdateIsRefusedAndLeavesTheDigest) {
  EXPECT_EQ(Sha1Update(&ctx, "more", 4), EFI_ALREADY_STARTED);
  UINT8 *again = nullptr;
  EXPECT_EQ(Sha1Final(&ctx, &again), EFI_SUCCESS);
  EXPECT_EQ(Hex(again), "a9993e364706816aba3e25717850c26c9cd0d89d");
}

TEST(Sha1Status, AnotherErrorInStatusIsReturnedByFinalAndUpdate) {
  for (EFI_STATUS error : {EFI_DEVICE_ERROR, EFI_INVALID_PARAMETER, EFI_NOT_AVAILABLE_YET}) {
    SHA1_CONTEXT ctx;
    ASSERT_EQ(Sha1Init(&ctx), EFI_SUCCESS);
    ASSERT_EQ(Sha1Update(&ctx, "abc", 3), EFI_SUCCESS);
    ctx.Status = Sha1StatusToField(error);
    const SHA1_CONTEXT before = ctx;
    UINT8 *out = reinterpret_cast<UINT8 *>(0x1234);
    EXPECT_EQ(Sha1Final(&ctx, &out), error);
    EXPECT_EQ(out, reinterpret_cast<UINT8 *>(0x1234)) << "no digest pointer on an error";
    EXPECT_EQ(Sha1Update(&ctx, "d", 1), error);
    EXPECT_EQ(std::memcmp(&before, &ctx, sizeof(ctx)), 0) << "the context is left alone";
  }
}

TEST(Sha1Status, FieldEncodingRoundTripsAndMatchesIa32Values) {
  EXPECT_EQ(Sha1StatusToField(EFI_ALREADY_STARTED), 0x80000014u);
  EXPECT_EQ(Sha1StatusToField(EFI_DEVICE_ERROR), 0x80000007u);
  EXPECT_EQ(Sha1StatusToField(EFI_NOT_AVAILABLE_YET), 0xA0000002u);
  for (EFI_STATUS s :
       {EFI_SUCCESS, EFI_ALREADY_STARTED, EFI_DEVICE_ERROR, EFI_NOT_AVAILABLE_YET, EFI_WARN_BUFFER_TOO_SMALL}) {
    EXPECT_EQ(Sha1StatusFromField(Sha1StatusToField(s)), s);
  }
}

TEST(Sha1Status, NullArgumentsAreRefused) {
  SHA1_CONTEXT ctx;
  UINT8 *out = nullptr;
  uint8_t digest[20];
  EXPECT_EQ(Sha1Init(nullptr), EFI_INVALID_PARAMETER);
  ASSERT_EQ(Sha1Init(&ctx), EFI_SUCCESS);
  EXPECT_EQ(Sha1Update(nullptr, "a", 1), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Sha1Update(&ctx, nullptr, 1), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Sha1Update(&ctx, nullptr, 0), EFI_SUCCESS);
  EXPECT_EQ(Sha1Final(nullptr, &out), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Sha1Final(&ctx, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Sha1HashAll(nullptr, 1, digest), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Sha1HashAll("a", 1, nullptr), EFI_INVALID_PARAMETER);
  ASSERT_EQ(Sha1HashAll(nullptr, 0, digest), EFI_SUCCESS);
  EXPECT_EQ(Hex(digest), "da39a3ee5e6b4b0d3255bfef95601890afd80709");
}

// --- Hashing in place --------------------------------------------------------------------------

// Whole blocks arriving with nothing buffered are compressed from the caller's data: the block
// buffer is not written. Only the tail is copied.
TEST(Sha1InPlace, WholeBlocksDoNotPassThroughTheBuffer) {
  const std::vector<uint8_t> data = Pattern(64 * 3 + 5, 7);
  SHA1_CONTEXT ctx;
  ASSERT_EQ(Sha1Init(&ctx), EFI_SUCCESS);
  std::memset(ctx.Buffer, 0xEE, sizeof(ctx.Buffer));
  ASSERT_EQ(Sha1Update(&ctx, data.data(), 64 * 3), EFI_SUCCESS);
  EXPECT_EQ(std::vector<uint8_t>(ctx.Buffer, ctx.Buffer + 64), std::vector<uint8_t>(64, 0xEE));
  EXPECT_EQ(ctx.BufferedBytes, 0u);

  ASSERT_EQ(Sha1Update(&ctx, data.data() + 64 * 3, 5), EFI_SUCCESS);
  EXPECT_EQ(ctx.BufferedBytes, 5u);
  EXPECT_EQ(std::memcmp(ctx.Buffer, data.data() + 64 * 3, 5), 0);
  EXPECT_EQ(ctx.Buffer[5], 0xEE);

  UINT8 *out = nullptr;
  ASSERT_EQ(Sha1Final(&ctx, &out), EFI_SUCCESS);
  EXPECT_EQ(Hex(out), Hex(Reference(data.data(), data.size())));
}

}  // namespace
