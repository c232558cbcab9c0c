// Kept SHA-1 digests of large blocks (sim/core/sha1_kept.h).
#include "sim/core/sha1_kept.h"

#include <openssl/evp.h>
#include <sys/mman.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <memory>
#include <utility>
#include <vector>

namespace sim {

namespace {

// A copy's memory: mapped fresh and advised as huge pages before it is touched, so that copying
// megabytes faults in a few huge pages rather than thousands of small ones, and never cleared
// first (the copy writes every byte).
class Copy {
 public:
  Copy() = default;
  explicit Copy(size_t size) : size_(size) {
    mapped_ = ((size + kHugePage - 1) & ~(kHugePage - 1)) + kHugePage;
    void *p = mmap(nullptr, mapped_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) {
      mapped_ = size_ = 0;
      return;
    }
    map_ = static_cast<uint8_t *>(p);
    data_ = reinterpret_cast<uint8_t *>((reinterpret_cast<uintptr_t>(map_) + kHugePage - 1) & ~(kHugePage - 1));
    madvise(data_, (size + kHugePage - 1) & ~(kHugePage - 1), MADV_HUGEPAGE);
  }
  Copy(Copy &&o) noexcept { *this = std::move(o); }
  Copy &operator=(Copy &&o) noexcept {
    std::swap(map_, o.map_);
    std::swap(data_, o.data_);
    std::swap(mapped_, o.mapped_);
    std::swap(size_, o.size_);
    return *this;
  }
  ~Copy() {
    if (map_ != nullptr) munmap(map_, mapped_);
  }
  uint8_t *data() const { return data_; }
  size_t size() const { return size_; }

 private:
  static constexpr size_t kHugePage = size_t{2} << 20;
  uint8_t *map_ = nullptr, *data_ = nullptr;
  size_t mapped_ = 0, size_ = 0;
};

struct Kept {
  Copy bytes;
  Sha1Digest digest{};
};

// At most this many blocks are kept (a flash part's two measured ranges and room for another
// machine's), the most recently used last.
constexpr size_t kKeep = 4;

std::vector<Kept> &KeptBlocks() {
  static std::vector<Kept> kept;
  return kept;
}

// Blocks hashed but not kept, by size and digest, with how often (a few bytes of each, to pass
// over another block quickly).
struct Hashed {
  size_t size;
  Sha1Digest digest;
  std::array<uint8_t, 64> sample;
  unsigned times;
};

std::vector<Hashed> &HashedBlocks() {
  static std::vector<Hashed> hashed;
  return hashed;
}

void Count(const uint8_t *bytes, size_t size, const Sha1Digest &digest) {
  auto &hashed = HashedBlocks();
  for (Hashed &h : hashed) {
    if (h.size == size && h.digest == digest) {
      h.times++;
      return;
    }
  }
  Hashed h{size, digest, {}, 1};
  std::memcpy(h.sample.data(), bytes, h.sample.size());
  if (hashed.size() == 2 * kKeep) hashed.erase(hashed.begin());
  hashed.push_back(h);
}

bool Hash(const void *data, size_t size, Sha1Digest &digest) {
  unsigned int n = 0;
  return EVP_Digest(data, size, digest.data(), &n, EVP_sha1(), nullptr) == 1 && n == digest.size();
}

// Hashes and copies in one pass, a slice at a time while it is in the cache.
bool HashAndCopy(const uint8_t *data, size_t size, Sha1Digest &digest, Copy &copy) {
  constexpr size_t kSlice = size_t{128} << 10;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha1(), nullptr) != 1) return false;
  copy = Copy(size);
  if (copy.size() != size) return Hash(data, size, digest);  // no memory for a copy: not kept
  for (size_t done = 0; done < size; done += kSlice) {
    const size_t n = std::min(kSlice, size - done);
    std::memcpy(copy.data() + done, data + done, n);
    if (EVP_DigestUpdate(ctx.get(), copy.data() + done, n) != 1) return false;
  }
  unsigned int n = 0;
  return EVP_DigestFinal_ex(ctx.get(), digest.data(), &n) == 1 && n == digest.size();
}

}  // namespace

bool Sha1Kept(const void *data, size_t size, Sha1Digest &digest) {
  if (size < kSha1KeptFrom) return Hash(data, size, digest);
  auto &kept = KeptBlocks();
  const auto *bytes = static_cast<const uint8_t *>(data);
  for (auto it = kept.begin(); it != kept.end(); ++it) {
    if (it->bytes.size() == size && std::memcmp(it->bytes.data(), bytes, size) == 0) {
      digest = it->digest;
      std::rotate(it, it + 1, kept.end());
      return true;
    }
  }
  // A copy costs fresh memory (in a virtual machine, clearing it costs more than a hash), so a
  // block is kept only once its contents were hashed twice before: one boot's measurement and its
  // check hash it twice; a process with more boots than that keeps it.
  auto &hashed = HashedBlocks();
  auto seen = std::find_if(hashed.begin(), hashed.end(), [&](const Hashed &h) {
    return h.size == size && h.times >= 2 && std::memcmp(h.sample.data(), bytes, h.sample.size()) == 0;
  });
  if (seen != hashed.end()) {
    Kept entry;
    if (!HashAndCopy(bytes, size, entry.digest, entry.bytes)) return false;
    digest = entry.digest;
    if (entry.digest != seen->digest || entry.bytes.size() != size) {
      Count(bytes, size, digest);  // other bytes after the same start
      return true;
    }
    hashed.erase(seen);
    if (kept.size() == kKeep) kept.erase(kept.begin());
    kept.push_back(std::move(entry));
    return true;
  }
  if (!Hash(bytes, size, digest)) return false;
  Count(bytes, size, digest);
  return true;
}

}  // namespace sim
