// Sha1Kept gives the SHA-1 of the bytes it is given, whether it hashes them or recognises a block
// it kept: the same buffer changed in one byte, a block of another size, more blocks than are kept.
#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <cstdint>
#include <vector>

#include "sim/core/sha1_kept.h"

namespace {

sim::Sha1Digest OpensslSha1(const std::vector<uint8_t> &bytes) {
  sim::Sha1Digest d{};
  unsigned int n = 0;
  EVP_Digest(bytes.data(), bytes.size(), d.data(), &n, EVP_sha1(), nullptr);
  return d;
}

sim::Sha1Digest Kept(const std::vector<uint8_t> &bytes) {
  sim::Sha1Digest d{};
  EXPECT_TRUE(sim::Sha1Kept(bytes.data(), bytes.size(), d));
  return d;
}

std::vector<uint8_t> Block(size_t size, uint8_t seed) {
  std::vector<uint8_t> b(size);
  for (size_t i = 0; i < size; i++) b[i] = static_cast<uint8_t>(i * 131 + seed + (i >> 12));
  return b;
}

TEST(Sha1Kept, IsTheDigestOfTheBytesGiven) {
  for (size_t size : {size_t{0}, size_t{64}, sim::kSha1KeptFrom - 1, sim::kSha1KeptFrom, size_t{9} << 20}) {
    SCOPED_TRACE(size);
    std::vector<uint8_t> block = Block(size, 1);
    for (int time = 0; time < 4; time++) EXPECT_EQ(Kept(block), OpensslSha1(block)) << "hashed before: " << time;
    if (size == 0) continue;
    // The same buffer, one byte changed, at the start, the middle and the end.
    for (size_t at : {size_t{0}, size / 2, size - 1}) {
      block[at] ^= 0x80;
      EXPECT_EQ(Kept(block), OpensslSha1(block)) << "byte " << at << " changed";
      block[at] ^= 0x80;
    }
    EXPECT_EQ(Kept(block), OpensslSha1(block));
  }
}

TEST(Sha1Kept, BlocksOfOtherSizesAndMoreBlocksThanAreKept) {
  std::vector<std::vector<uint8_t>> blocks;
  for (uint8_t seed = 0; seed < 6; seed++) blocks.push_back(Block(sim::kSha1KeptFrom + seed * 4096, 7));
  blocks.push_back(Block(sim::kSha1KeptFrom, 8));  // the first one's size, other bytes
  for (int round = 0; round < 5; round++) {
    for (const auto &b : blocks) EXPECT_EQ(Kept(b), OpensslSha1(b)) << b.size() << ", round " << round;
  }
}

}  // namespace
