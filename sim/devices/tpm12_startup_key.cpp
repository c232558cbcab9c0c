// The simulated TPM 1.2's start-up without a fresh RSA key each time: libtpms makes an RSA-2048 key
// pair on every TPMLIB_MainInit (its start-up self-test), 0.1-0.3 s natively, seconds under
// qemu-i386; it is handed the factory's pair instead.
#define OPENSSL_SUPPRESS_DEPRECATED  // libtpms calls the RSA_* interface, so this file replaces it
#include <dlfcn.h>
#include <openssl/bn.h>
#include <openssl/rsa.h>

#include "sim/devices/tpm12.h"

namespace sim {
namespace {

int mStarting = 0;           // StartupKeyReuse objects alive
// The pair start-ups are handed: the factory's, or for another size the first pair made while a
// TPM started; kept for the process.
RSA *mStartupKey = nullptr;

RSA *FactoryKey() {
  static RSA *key = [] {
    const auto der = FactoryStartupKey();
    const unsigned char *p = der.data();
    return d2i_RSAPrivateKey(nullptr, &p, static_cast<long>(der.size()));
  }();
  return key;
}

// A copy of a kept pair in a caller's RSA object, or false when it has another size or exponent.
bool CopyKey(const RSA *kept, RSA *rsa, int bits, const BIGNUM *e) {
  if (kept == nullptr) return false;
  const BIGNUM *n, *kept_e, *d, *p, *q, *dmp1, *dmq1, *iqmp;
  RSA_get0_key(kept, &n, &kept_e, &d);
  RSA_get0_factors(kept, &p, &q);
  RSA_get0_crt_params(kept, &dmp1, &dmq1, &iqmp);
  if (RSA_bits(kept) != bits || BN_cmp(kept_e, e) != 0) return false;
  return RSA_set0_key(rsa, BN_dup(n), BN_dup(kept_e), BN_dup(d)) == 1 &&
         RSA_set0_factors(rsa, BN_dup(p), BN_dup(q)) == 1 &&
         RSA_set0_crt_params(rsa, BN_dup(dmp1), BN_dup(dmq1), BN_dup(iqmp)) == 1;
}

}  // namespace

StartupKeyReuse::StartupKeyReuse() { ++mStarting; }
StartupKeyReuse::~StartupKeyReuse() { --mStarting; }

}  // namespace sim

// Takes the place of OpenSSL's for libtpms (the program's definition comes first in the dynamic
// linker's search). Outside a TPM's start-up it makes a new pair with OpenSSL's: keys the TPM makes
// for commands are never reused.
extern "C" int RSA_generate_key_ex(RSA *rsa, int bits, BIGNUM *e, BN_GENCB *cb) {
  using Generate = int (*)(RSA *, int, BIGNUM *, BN_GENCB *);
  static const auto generate = reinterpret_cast<Generate>(dlsym(RTLD_NEXT, "RSA_generate_key_ex"));
  if (generate == nullptr) return 0;
  if (sim::mStarting == 0) return generate(rsa, bits, e, cb);
  if (sim::CopyKey(sim::FactoryKey(), rsa, bits, e) || sim::CopyKey(sim::mStartupKey, rsa, bits, e)) return 1;
  const int made = generate(rsa, bits, e, cb);
  if (made == 1 && sim::mStartupKey == nullptr) sim::mStartupKey = RSAPrivateKey_dup(rsa);
  return made;
}
