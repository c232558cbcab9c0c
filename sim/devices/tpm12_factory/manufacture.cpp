// Manufactures the simulated machines' TPM 1.2 once: libtpms makes a new TPM (endorsement key,
// tpmProof and the rest of its permanent data) and the permanent-state blob it stores is written
// out, with the RSA-2048 key pair the TPM's start-up self-test is handed (tpm12_startup_key.cpp).
// Every byte of randomness comes from a fixed seed, so a second run writes the same files.
//
//   tpm12_manufacture OUT_DIR     writes OUT_DIR/permall.bin and OUT_DIR/startup_key.der
#define OPENSSL_SUPPRESS_DEPRECATED  // libtpms calls the RSA_* interface, so this tool replaces it
#include <libtpms/tpm_error.h>
#include <libtpms/tpm_library.h>
#include <libtpms/tpm_nvfilename.h>
#include <openssl/bn.h>
#include <openssl/rsa.h>
#include <openssl/sha.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <vector>

namespace {

// SHA-256 of (seed label, counter), block after block: the only randomness of the run.
class SeededStream {
 public:
  void Fill(unsigned char *out, size_t size) {
    while (size > 0) {
      if (used_ == block_.size()) Next();
      const size_t n = std::min(size, block_.size() - used_);
      std::memcpy(out, block_.data() + used_, n);
      used_ += n, out += n, size -= n;
    }
  }

 private:
  void Next() {
    static const char kLabel[] = "workstation simulator TPM 1.2 factory";
    unsigned char input[sizeof kLabel + 8];
    std::memcpy(input, kLabel, sizeof kLabel);
    for (int i = 0; i < 8; i++) input[sizeof kLabel + i] = static_cast<unsigned char>(counter_ >> (8 * i));
    counter_++;
    SHA256(input, sizeof input, block_.data());
    used_ = 0;
  }
  std::array<unsigned char, SHA256_DIGEST_LENGTH> block_{};
  size_t used_ = SHA256_DIGEST_LENGTH;
  uint64_t counter_ = 0;
};

SeededStream &Stream() {
  static SeededStream stream;
  return stream;
}

// A prime of `bits` bits (top two bits set, so that two make a modulus of twice the size) from the
// stream, with gcd(p - 1, e) = 1.
bool SeededPrime(BIGNUM *p, int bits, const BIGNUM *e, BN_CTX *ctx) {
  std::vector<unsigned char> bytes(static_cast<size_t>(bits) / 8);
  Stream().Fill(bytes.data(), bytes.size());
  bytes[0] |= 0xC0;
  bytes.back() |= 1;
  if (BN_bin2bn(bytes.data(), static_cast<int>(bytes.size()), p) == nullptr) return false;
  BIGNUM *p1 = BN_CTX_get(ctx), *gcd = BN_CTX_get(ctx);
  if (gcd == nullptr) return false;
  for (;;) {
    if (BN_num_bits(p) != bits) return false;
    const int prime = BN_check_prime(p, ctx, nullptr);
    if (prime < 0) return false;
    if (prime == 1 && BN_sub(p1, p, BN_value_one()) && BN_gcd(gcd, p1, e, ctx) && BN_is_one(gcd)) return true;
    if (!BN_add_word(p, 2)) return false;
  }
}

// A key pair from the stream: n = p q, d = e^-1 mod lcm(p - 1, q - 1), with the CRT values.
bool SeededKeyPair(RSA *rsa, int bits, const BIGNUM *e_in) {
  BN_CTX *ctx = BN_CTX_new();
  if (ctx == nullptr) return false;
  BN_CTX_start(ctx);
  BIGNUM *p = BN_new(), *q = BN_new(), *n = BN_new(), *e = BN_dup(e_in), *d = BN_new(), *dmp1 = BN_new(),
         *dmq1 = BN_new(), *iqmp = BN_new();
  BIGNUM *p1 = BN_CTX_get(ctx), *q1 = BN_CTX_get(ctx), *g = BN_CTX_get(ctx), *lcm = BN_CTX_get(ctx),
         *rem = BN_CTX_get(ctx);
  bool ok = p && q && n && e && d && dmp1 && dmq1 && iqmp && rem && SeededPrime(p, bits / 2, e, ctx) &&
            SeededPrime(q, bits / 2, e, ctx) && BN_cmp(p, q) != 0;
  if (ok && BN_cmp(p, q) < 0) BN_swap(p, q);
  ok = ok && BN_mul(n, p, q, ctx) && BN_num_bits(n) == bits && BN_sub(p1, p, BN_value_one()) &&
       BN_sub(q1, q, BN_value_one()) && BN_gcd(g, p1, q1, ctx) && BN_mul(lcm, p1, q1, ctx) &&
       BN_div(lcm, rem, lcm, g, ctx) && BN_mod_inverse(d, e, lcm, ctx) != nullptr && BN_mod(dmp1, d, p1, ctx) &&
       BN_mod(dmq1, d, q1, ctx) && BN_mod_inverse(iqmp, q, p, ctx) != nullptr;
  ok = ok && RSA_set0_key(rsa, n, e, d) == 1;
  if (ok) n = e = d = nullptr;  // owned by rsa now
  ok = ok && RSA_set0_factors(rsa, p, q) == 1;
  if (ok) p = q = nullptr;
  ok = ok && RSA_set0_crt_params(rsa, dmp1, dmq1, iqmp) == 1;
  if (ok) dmp1 = dmq1 = iqmp = nullptr;
  for (BIGNUM *b : {p, q, n, e, d, dmp1, dmq1, iqmp}) BN_clear_free(b);
  BN_CTX_end(ctx);
  BN_CTX_free(ctx);
  return ok;
}

std::map<std::string, std::vector<unsigned char>> mNvram;

TPM_RESULT NvramInit() { return TPM_SUCCESS; }

TPM_RESULT NvramLoad(unsigned char **data, uint32_t *length, uint32_t, const char *name) {
  auto it = mNvram.find(name);
  if (it == mNvram.end()) return TPM_RETRY;  // nothing stored: libtpms manufactures the TPM
  *data = static_cast<unsigned char *>(std::malloc(it->second.size() + 1));
  if (*data == nullptr) return TPM_FAIL;
  std::memcpy(*data, it->second.data(), it->second.size());
  *length = static_cast<uint32_t>(it->second.size());
  return TPM_SUCCESS;
}

TPM_RESULT NvramStore(const unsigned char *data, uint32_t length, uint32_t, const char *name) {
  mNvram[name].assign(data, data + length);
  return TPM_SUCCESS;
}

TPM_RESULT NvramDelete(uint32_t, const char *name, TPM_BOOL) {
  mNvram.erase(name);
  return TPM_SUCCESS;
}

TPM_RESULT IoInit() { return TPM_SUCCESS; }
TPM_RESULT IoLocality(TPM_MODIFIER_INDICATOR *locality, uint32_t) {
  *locality = 0;
  return TPM_SUCCESS;
}
TPM_RESULT IoPhysicalPresence(TPM_BOOL *present, uint32_t) {
  *present = FALSE;
  return TPM_SUCCESS;
}

bool Write(const std::string &path, const unsigned char *data, size_t size) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char *>(data), static_cast<std::streamsize>(size));
  return static_cast<bool>(out.flush());
}

}  // namespace

// libtpms draws its nonces and proofs here and its key pairs below: both come from the stream.
extern "C" int RAND_bytes(unsigned char *buf, int num) {
  if (num < 0) return 0;
  Stream().Fill(buf, static_cast<size_t>(num));
  return 1;
}

extern "C" int RAND_priv_bytes(unsigned char *buf, int num) { return RAND_bytes(buf, num); }

extern "C" int RSA_generate_key_ex(RSA *rsa, int bits, BIGNUM *e, BN_GENCB *) {
  return bits % 16 == 0 && SeededKeyPair(rsa, bits, e) ? 1 : 0;
}

int main(int argc, char **argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s OUT_DIR\n", argv[0]);
    return 2;
  }
  const std::string dir = argv[1];
  static libtpms_callbacks callbacks = {
      sizeof(libtpms_callbacks), NvramInit, NvramLoad, NvramStore, NvramDelete, IoInit, IoLocality, IoPhysicalPresence};
  if (TPMLIB_ChooseTPMVersion(TPMLIB_TPM_VERSION_1_2) != TPM_SUCCESS ||
      TPMLIB_RegisterCallbacks(&callbacks) != TPM_SUCCESS || TPMLIB_MainInit() != TPM_SUCCESS) {
    std::fprintf(stderr, "tpm12_manufacture: libtpms did not start\n");
    return 1;
  }
  TPMLIB_Terminate();
  const auto permall = mNvram.find(TPM_PERMANENT_ALL_NAME);
  if (permall == mNvram.end() || mNvram.size() != 1) {
    std::fprintf(stderr, "tpm12_manufacture: libtpms stored %zu blobs, expected only \"%s\"\n", mNvram.size(),
                 TPM_PERMANENT_ALL_NAME);
    return 1;
  }
  RSA *key = RSA_new();
  BIGNUM *e = BN_new();
  unsigned char *der = nullptr;
  int der_size = -1;
  if (key && e && BN_set_word(e, RSA_F4) && RSA_generate_key_ex(key, 2048, e, nullptr) == 1) {
    der_size = i2d_RSAPrivateKey(key, &der);
  }
  BN_free(e);
  RSA_free(key);
  const bool ok = der_size > 0 && Write(dir + "/permall.bin", permall->second.data(), permall->second.size()) &&
                  Write(dir + "/startup_key.der", der, static_cast<size_t>(der_size));
  OPENSSL_free(der);
  if (!ok) {
    std::fprintf(stderr, "tpm12_manufacture: cannot write into %s\n", dir.c_str());
    return 1;
  }
  return 0;
}
