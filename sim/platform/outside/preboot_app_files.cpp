// Builds the application files and signs them with OpenSSL.
#include "sim/platform/outside/preboot_app_files.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <stdexcept>

#include "sim/foundation/dxe/dxe_foundation.h"

namespace sim {

namespace {

std::vector<uint8_t> ReadFile(const std::filesystem::path &path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The private key in a PEM file, loaded once per file for the process (nullptr when unreadable).
EVP_PKEY *PrivateKey(const std::string &path) {
  static std::map<std::string, std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>> keys;
  auto it = keys.find(path);
  if (it == keys.end()) {
    EVP_PKEY *key = nullptr;
    if (BIO *bio = BIO_new_file(path.c_str(), "r")) {
      key = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
      BIO_free(bio);
    }
    it = keys.emplace(path, std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>(key, EVP_PKEY_free)).first;
  }
  return it->second.get();
}

// Signs in-process with OpenSSL (a process per signature cost more than the rest of a boot). A
// PKCS#1 v1.5 signature is a function of the key and the bytes, so each is made once per process
// (machines and scenarios read again sign the same application again), found by the SHA-256 of
// what was signed.
std::optional<std::vector<uint8_t>> RunSign(const std::string &key_file, const std::vector<uint8_t> &data, bool raw) {
  if (key_file.empty()) return std::nullopt;
  EVP_PKEY *key = PrivateKey(key_file);
  if (key == nullptr) return std::nullopt;
  std::string id(EVP_MAX_MD_SIZE, '\0');
  unsigned int id_size = 0;
  if (EVP_Digest(data.data(), data.size(), reinterpret_cast<unsigned char *>(id.data()), &id_size, EVP_sha256(),
                 nullptr) != 1) {
    return std::nullopt;
  }
  id.resize(id_size);
  id += raw ? "raw:" : "sha256:";
  id += key_file;
  static std::map<std::string, std::vector<uint8_t>> made;
  if (auto it = made.find(id); it != made.end()) return it->second;
  std::vector<uint8_t> signature(static_cast<size_t>(EVP_PKEY_get_size(key)));
  size_t size = signature.size();
  bool ok = false;
  if (raw) {
    std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new(key, nullptr), EVP_PKEY_CTX_free);
    ok = ctx && EVP_PKEY_sign_init(ctx.get()) == 1 &&
         EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) == 1 &&
         EVP_PKEY_sign(ctx.get(), signature.data(), &size, data.data(), data.size()) == 1;
  } else {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    ok = ctx && EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key) == 1 &&
         EVP_DigestSign(ctx.get(), signature.data(), &size, data.data(), data.size()) == 1;
  }
  if (!ok || size != 256) return std::nullopt;
  signature.resize(size);
  made.emplace(std::move(id), signature);
  return signature;
}

}  // namespace

std::vector<uint8_t> PrebootTestAppImage(size_t payload_bytes) {
  std::string error;
  std::vector<uint8_t> file = ReadX64Image("PrebootTestApp", &error);
  if (file.empty()) throw std::runtime_error(error);
  for (size_t i = 0; i < payload_bytes; i++) file.push_back(static_cast<uint8_t>((i * 131 + 7) ^ (i >> 8)));
  return file;
}

std::string PrebootAppSigningKeyFile() { return PREBOOT_APP_SIGNING_KEY_FILE; }

std::string PrebootAppKeyFile() { return PREBOOT_APP_KEY_FILE; }

std::vector<uint8_t> PrebootAppKeyModulus() { return ReadFile(PREBOOT_APP_KEY_FILE); }

std::optional<std::vector<uint8_t>> OpensslSign(const std::string &private_key, const std::vector<uint8_t> &data) {
  return RunSign(private_key, data, false);
}

std::optional<std::vector<uint8_t>> OpensslSignRaw(const std::string &private_key,
                                                   const std::vector<uint8_t> &message) {
  return RunSign(private_key, message, true);
}

}  // namespace sim
