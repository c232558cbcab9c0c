// IMAGE_SIGNATURE_PROTOCOL as the platform provides it: RSA-2048 PKCS#1 v1.5 signatures over the
// SHA-256 of an image (RFC 8017, 8.2.2 and 9.2), checked with OpenSSL against a 256-byte
// big-endian modulus with exponent 65537. Every call is recorded.
#pragma once

#include <cstdint>
#include <vector>

#include "protocol/image_signature.h"
#include "sim/foundation/dxe/dxe_foundation.h"

namespace sim {

// The check itself: exactly 256 signature bytes, an encoded message that is exactly the SHA-256
// DigestInfo of the image, nothing before or after it.
bool VerifyImageSignature(const uint8_t *signature, const uint8_t *image, size_t image_size, const uint8_t *modulus);

// Installs the protocol into a boot on a new handle. One service answers at a time (the members
// take no interface pointer): the newest one constructed.
// How the service answers where the launcher's contract leaves it free: how it verifies is the platform's, and
// its BOOLEAN TRUE may be any non-zero value.
enum class ImageSignatureReading {
  kChecks,                 // the RSA check above; TRUE is 1
  kChecksTrueNonCanonical, // the same check; TRUE is 0xFF
  kRefusesAll,             // no image is accepted (a platform with no key enrolled)
};

class ImageSignatureService {
 public:
  explicit ImageSignatureService(DxeBoot &boot, ImageSignatureReading reading = ImageSignatureReading::kChecks);
  ~ImageSignatureService();
  ImageSignatureService(const ImageSignatureService &) = delete;
  ImageSignatureService &operator=(const ImageSignatureService &) = delete;

  struct Call {
    std::vector<uint8_t> signature;  // the 256 bytes it was given
    const uint8_t *image;            // where the image was (the caller's buffer)
    std::vector<uint8_t> image_bytes;
    std::vector<uint8_t> key;
    bool valid;  // what the service answered
  };
  const std::vector<Call> &Calls() const { return calls_; }
  EFI_HANDLE Handle() const { return handle_; }

 private:
  static BOOLEAN EFIAPI VerifySignature(CONST UINT8 *Signature, CONST UINT8 *Image, UINT32 ImageSize, CONST UINT8 *Key);
  IMAGE_SIGNATURE_PROTOCOL protocol_{};
  ImageSignatureReading reading_;
  EFI_HANDLE handle_ = nullptr;
  ImageSignatureService *previous_;
  std::vector<Call> calls_;
};

}  // namespace sim
