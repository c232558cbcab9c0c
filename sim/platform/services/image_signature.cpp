// The platform's image signature check, with OpenSSL.
#include "sim/platform/services/image_signature.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/rsa.h>

#include <memory>

namespace sim {

namespace {

// Both are 256, the byte size of an RSA-2048 signature and modulus.
constexpr size_t kSignatureBytes = 256;
constexpr size_t kModulusBytes = 256;
const EFI_GUID kImageSignatureGuid = IMAGE_SIGNATURE_PROTOCOL_GUID;
// The service that answers VerifySignature, which gets no interface pointer and finds it here.
// Each constructor makes itself the answering service, and each destructor puts back the one
// before it.
ImageSignatureService *g_service = nullptr;

// A deleter for each OpenSSL object held in unique_ptr, so every early return frees what was made
// up to that point.
struct Free {
  void operator()(EVP_PKEY *p) const { EVP_PKEY_free(p); }
  void operator()(EVP_PKEY_CTX *p) const { EVP_PKEY_CTX_free(p); }
  void operator()(OSSL_PARAM_BLD *p) const { OSSL_PARAM_BLD_free(p); }
  void operator()(OSSL_PARAM *p) const { OSSL_PARAM_free(p); }
  void operator()(BIGNUM *p) const { BN_free(p); }
};

// Builds an RSA public key from the 256 big-endian modulus bytes and exponent 65537 through
// OpenSSL's parameter builder; any failed step gives nullptr.
std::unique_ptr<EVP_PKEY, Free> PublicKey(const uint8_t *modulus) {
  std::unique_ptr<BIGNUM, Free> n(BN_bin2bn(modulus, kModulusBytes, nullptr));
  std::unique_ptr<BIGNUM, Free> e(BN_new());
  // A modulus whose top byte is zero is not a 2048-bit key.
  if (!n || !e || modulus[0] == 0 || !BN_set_word(e.get(), 65537)) return nullptr;
  std::unique_ptr<OSSL_PARAM_BLD, Free> build(OSSL_PARAM_BLD_new());
  if (!build || !OSSL_PARAM_BLD_push_BN(build.get(), OSSL_PKEY_PARAM_RSA_N, n.get()) ||
      !OSSL_PARAM_BLD_push_BN(build.get(), OSSL_PKEY_PARAM_RSA_E, e.get())) {
    return nullptr;
  }
  std::unique_ptr<OSSL_PARAM, Free> params(OSSL_PARAM_BLD_to_param(build.get()));
  std::unique_ptr<EVP_PKEY_CTX, Free> ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
  EVP_PKEY *key = nullptr;
  if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) <= 0 ||
      EVP_PKEY_fromdata(ctx.get(), &key, EVP_PKEY_PUBLIC_KEY, params.get()) <= 0) {
    return nullptr;
  }
  return std::unique_ptr<EVP_PKEY, Free>(key);
}

}  // namespace

bool VerifyImageSignature(const uint8_t *signature, const uint8_t *image, size_t image_size, const uint8_t *modulus) {
  // A null image is accepted only with size 0, and then the empty input is hashed.
  if (signature == nullptr || modulus == nullptr || (image == nullptr && image_size != 0)) return false;
  auto key = PublicKey(modulus);
  if (!key) return false;
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int digest_size = 0;
  // Hashes the whole image with SHA-256, so digest_size becomes 32.
  if (EVP_Digest(image, image_size, digest, &digest_size, EVP_sha256(), nullptr) != 1) return false;
  std::unique_ptr<EVP_PKEY_CTX, Free> ctx(EVP_PKEY_CTX_new(key.get(), nullptr));
  // With PKCS#1 v1.5 padding and the digest named, OpenSSL rebuilds the expected DigestInfo and
  // compares it whole with the recovered message: another hash, other parameters or trailing
  // bytes do not pass.
  if (!ctx || EVP_PKEY_verify_init(ctx.get()) <= 0 || EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) <= 0 ||
      EVP_PKEY_CTX_set_signature_md(ctx.get(), EVP_sha256()) <= 0) {
    return false;
  }
  // Exactly kSignatureBytes are read from signature, whatever length the caller's buffer has.
  return EVP_PKEY_verify(ctx.get(), signature, kSignatureBytes, digest, digest_size) == 1;
}

ImageSignatureService::ImageSignatureService(DxeBoot &boot, ImageSignatureReading reading)
    : reading_(reading), previous_(g_service) {
  protocol_.VerifySignature = VerifySignature;
  handle_ = boot.NewHandle(kImageSignatureGuid, &protocol_);
  g_service = this;
}

ImageSignatureService::~ImageSignatureService() { g_service = previous_; }

BOOLEAN EFIAPI ImageSignatureService::VerifySignature(CONST UINT8 *Signature, CONST UINT8 *Image, UINT32 ImageSize,
                                                      CONST UINT8 *Key) {
  bool valid = VerifyImageSignature(Signature, Image, ImageSize, Key);
  // With no service alive, the check still runs as kChecks, and no call is recorded.
  const ImageSignatureReading reading = g_service ? g_service->reading_ : ImageSignatureReading::kChecks;
  if (reading == ImageSignatureReading::kRefusesAll) valid = false;
  if (g_service != nullptr) {
    Call call;
    // Each input is copied at its fixed length (256 signature bytes, ImageSize image bytes, 256
    // key bytes), and the image's address is kept as well.
    if (Signature) call.signature.assign(Signature, Signature + kSignatureBytes);
    call.image = Image;
    if (Image) call.image_bytes.assign(Image, Image + ImageSize);
    if (Key) call.key.assign(Key, Key + kModulusBytes);
    call.valid = valid;
    g_service->calls_.push_back(std::move(call));
  }
  if (!valid) return FALSE;
  // A valid signature answers 1, or 0xFF under kChecksTrueNonCanonical; a refusal is always FALSE.
  return reading == ImageSignatureReading::kChecksTrueNonCanonical ? 0xFF : TRUE;
}

}  // namespace sim
