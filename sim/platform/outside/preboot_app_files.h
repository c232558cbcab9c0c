// The files of the preboot authentication application as a disk holds them: the image of the test
// application (PrebootTestApp) and its signature file, signed with OpenSSL by the key the build
// made for PrebootAppKey.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace sim {

// The image file of the test application: the x64 PrebootTestApp.efi (X64ImageDirectory()), followed
// by payload_bytes of filler that the loader ignores and the signature covers. Throws when the
// build has no x64 images.
std::vector<uint8_t> PrebootTestAppImage(size_t payload_bytes = 2048);

// The private key that matches the build's PrebootAppKey, or "" when the build has none.
std::string PrebootAppSigningKeyFile();
// The modulus file the launcher was built with.
std::string PrebootAppKeyFile();
std::vector<uint8_t> PrebootAppKeyModulus();

// A 256-byte RSA PKCS#1 v1.5 SHA-256 signature of data ("openssl dgst -sha256 -sign"), or nullopt
// when the key cannot be read or used.
std::optional<std::vector<uint8_t>> OpensslSign(const std::string &private_key, const std::vector<uint8_t> &data);
// The raw PKCS#1 v1.5 signing operation over a message of our choosing (as "openssl pkeyutl -sign"
// with pkcs1 padding): for signatures whose DigestInfo is deliberately wrong.
std::optional<std::vector<uint8_t>> OpensslSignRaw(const std::string &private_key, const std::vector<uint8_t> &message);

}  // namespace sim
