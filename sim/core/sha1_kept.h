// SHA-1 of large blocks (a flash part's megabytes), made once per content for the process: the
// platform's HashLogExtendEvent and the report's independent check of PCR 0 hash the same flash
// ranges, boot after boot. A block seen before is recognised by comparing its bytes with a kept
// copy (a comparison costs a fraction of a hash), so the digest is always that of the bytes given.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace sim {

using Sha1Digest = std::array<uint8_t, 20>;

// The SHA-1 of size bytes at data (OpenSSL). A block of kSha1KeptFrom bytes and more is kept once
// the same bytes were hashed twice before (a copy costs fresh memory, more than one hash in a
// virtual machine; one measuring boot hashes each range twice), the few most recently used;
// smaller ones are hashed every time. False when OpenSSL fails.
constexpr size_t kSha1KeptFrom = size_t{256} << 10;
bool Sha1Kept(const void *data, size_t size, Sha1Digest &digest);

}  // namespace sim
