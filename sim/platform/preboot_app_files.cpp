// Builds the application files and signs them with the openssl command-line tool.
#include "sim/platform/preboot_app_files.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include "sim/foundation/dxe/dxe_foundation.h"

namespace sim {

namespace {

// Reads the whole file as bytes; a missing or unreadable file gives an empty vector, which the
// callers here treat as failure.
std::vector<uint8_t> ReadFile(const std::filesystem::path &path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A scratch folder for one openssl run, removed again when it goes out of scope.
class Scratch {
 public:
  // mkdtemp fills in the XXXXXX in place and creates the folder; when it fails, dir_ stays empty,
  // so ok() is false and the destructor removes nothing.
  Scratch() {
    std::string pattern = (std::filesystem::temp_directory_path() / "wsim-sign-XXXXXX").string();
    if (mkdtemp(pattern.data()) != nullptr) dir_ = pattern;
  }
  ~Scratch() {
    std::error_code ec;
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
  }
  bool ok() const { return !dir_.empty(); }
  std::filesystem::path operator/(const char *name) const { return dir_ / name; }

 private:
  std::filesystem::path dir_;
};

// Wraps s in single quotes for the shell and turns each quote inside it into '\'' so it stays one
// word: a'b becomes 'a'\''b'.
std::string Quote(const std::string &s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

std::optional<std::vector<uint8_t>> RunSign(const std::string &key, const std::vector<uint8_t> &data, bool raw) {
  // An empty key path fails before any folder or process is made.
  if (key.empty()) return std::nullopt;
  Scratch scratch;
  if (!scratch.ok()) return std::nullopt;
  const auto in = scratch / "in.bin", out = scratch / "sig.bin";
  {
    // The stream lives only in this block, so the input is flushed and closed before openssl reads
    // it.
    std::ofstream f(in, std::ios::binary);
    f.write(reinterpret_cast<const char *>(data.data()), static_cast<std::streamsize>(data.size()));
  }
  // raw signs the bytes exactly as given, with PKCS#1 v1.5 padding; otherwise openssl takes their
  // SHA-256 and signs that digest.
  std::string command =
      raw ? "openssl pkeyutl -sign -inkey " + Quote(key) + " -pkeyopt rsa_padding_mode:pkcs1 -in " +
                Quote(in.string()) + " -out " + Quote(out.string())
          : "openssl dgst -sha256 -sign " + Quote(key) + " -out " + Quote(out.string()) + " " + Quote(in.string());
  // openssl's diagnostics are discarded, and any non-zero exit status gives nullopt.
  if (std::system((command + " 2>/dev/null").c_str()) != 0) return std::nullopt;
  std::vector<uint8_t> signature = ReadFile(out);
  // Only a 256-byte result, the size of an RSA-2048 signature, is accepted, so a missing or short
  // output file fails here too.
  if (signature.size() != 256) return std::nullopt;
  return signature;
}

}  // namespace

std::vector<uint8_t> PrebootTestAppImage(size_t payload_bytes) {
  std::string error;
  std::vector<uint8_t> file = ReadX64Image("PrebootTestApp", &error);
  if (file.empty()) throw std::runtime_error(error);
  // Appends payload_bytes of a fixed pattern after the image, so one size always gives the same
  // file: byte i is (i*131+7)^(i>>8) cut to 8 bits, so i=2 gives 269, stored as 13.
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
