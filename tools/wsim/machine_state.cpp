// The machine state folder: reading it whole and checking it before a boot, writing it file by file
// (new file, sync, rename) after each boot.
#include "wsim/machine_state.h"

#include <fcntl.h>
#include <libtpms/tpm_nvfilename.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "hw/cmos.h"
#include "sim/devices/cmos.h"
#include "sim/devices/firmware_flash.h"
#include "sim/devices/tpm12.h"
#include "wsim/boot.h"
#include "wsim/machine_config.h"

namespace wsim {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// The three names below are joined to the state folder's path; the flash and TPM files are written
// before the JSON file that records their sizes and digests.
constexpr const char kStateFile[] = "wsim-state.json";
constexpr const char kFlashFile[] = "flash.bin";
constexpr const char kTpmFile[] = "tpm-00." TPM_PERMANENT_ALL_NAME;  // swtpm's name for TPM 0's blob
constexpr const char kFormat[] = "wsim machine state";
constexpr int kVersion = 1;
// These go into the header of each TPM file written here. A file is read when its first byte is at
// least kSwtpmMinVersion and its second byte, the version a reader needs, is at most
// kSwtpmVersion.
constexpr uint8_t kSwtpmVersion = 2, kSwtpmMinVersion = 1;
constexpr size_t kSwtpmTlvHeaderSize = 6;  // tag (2 bytes), length (4)
constexpr uint8_t kSwtpmTagData = 1;        // the TPM's blob, unencrypted
// ReadWhole checks these limits against the file's size before reading, so an oversized file is
// refused without being loaded into memory.
constexpr uintmax_t kMaxStateJson = 64ull << 20;  // variables of at most 64 KiB each, a few hundred
constexpr uintmax_t kMaxTpmBlob = 1ull << 20;

// Hashes through OpenSSL's one-shot EVP_Digest and returns the digest as text through HexBytes.
// Folder identity, the checksum over the state file and the flash comparison all use this text.
std::string Sha256(const void *data, size_t size) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(data, size, digest, &length, EVP_sha256(), nullptr) != 1) throw std::runtime_error("SHA-256 failed");
  return HexBytes(digest, length);
}

std::string Sha256(const std::string &text) { return Sha256(text.data(), text.size()); }

// Returns nullopt when fs::exists reports no file; the caller then treats the file as absent
// (first use, or no TPM). A path whose size cannot be taken (a folder, for instance) or that is
// over `limit` throws StateRefused.
std::optional<std::vector<uint8_t>> ReadWhole(const fs::path &path, uintmax_t limit) {
  std::error_code ec;
  if (!fs::exists(path, ec)) return std::nullopt;
  const uintmax_t size = fs::file_size(path, ec);
  if (ec || size > limit) throw StateRefused(path.string() + ": not a state file (" + (ec ? ec.message() : "too large") + ")");
  std::ifstream in(path, std::ios::binary);
  // The buffer is exactly the size from file_size, so a file that is shorter at read time fails
  // the read and is refused.
  std::vector<uint8_t> bytes(static_cast<size_t>(size));
  if (!in.read(reinterpret_cast<char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()))) {
    throw StateRefused(path.string() + ": cannot be read");
  }
  return bytes;
}

// Writes `bytes` to a new file beside `path`, syncs it and renames it over `path`.
void WriteReplacing(const fs::path &path, const void *bytes, size_t size) {
  // The temporary file sits beside `path`, so the rename stays within one folder. O_TRUNC empties
  // a ".new" file left by an earlier failed write.
  const fs::path temporary = path.string() + ".new";
  const int fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) throw std::runtime_error("cannot write " + temporary.string() + ": " + std::strerror(errno));
  const auto *p = static_cast<const char *>(bytes);
  size_t left = size;
  bool ok = true;
  // write() may take fewer bytes than asked, so the loop carries on from where it stopped. EINTR
  // is retried, and any other failure or a zero return ends the loop with ok false.
  while (ok && left > 0) {
    const ssize_t n = write(fd, p, left);
    if (n < 0 && errno == EINTR) continue;
    ok = n > 0;
    if (ok) p += n, left -= static_cast<size_t>(n);
  }
  ok = ok && fsync(fd) == 0;
  // errno is kept before close() so that close cannot overwrite the write or fsync error the
  // message reports.
  const int saved = errno;
  ok = close(fd) == 0 && ok;
  // The rename runs only after the data has been synced and the file closed, so `path` is only
  // ever replaced by a complete file. On failure the ".new" file is unlinked and the old file
  // stays as it was.
  if (!ok || rename(temporary.c_str(), path.c_str()) != 0) {
    const std::string why = std::strerror(ok ? errno : saved);
    unlink(temporary.c_str());
    throw std::runtime_error("cannot write " + path.string() + ": " + why);
  }
}

void WriteReplacing(const fs::path &path, const std::vector<uint8_t> &bytes) {
  WriteReplacing(path, bytes.data(), bytes.size());
}

// Pairs of bytes, low byte first, become UTF-16 units; for example, 41 00 becomes u'A'. An odd
// trailing byte is dropped. Units below is the inverse.
std::u16string FromUnits(const std::vector<uint8_t> &bytes) {
  std::u16string s;
  for (size_t i = 0; i + 1 < bytes.size(); i += 2) s.push_back(static_cast<char16_t>(bytes[i] | bytes[i + 1] << 8));
  return s;
}

std::vector<uint8_t> Units(const std::u16string &s) {
  std::vector<uint8_t> bytes;
  for (char16_t c : s) bytes.push_back(static_cast<uint8_t>(c)), bytes.push_back(static_cast<uint8_t>(c >> 8));
  return bytes;
}

// A readable form of a variable's name: its ASCII characters, '?' for the others.
std::string Readable(const std::u16string &s) {
  std::string out;
  // Used only as a label in the JSON. Load reads the name back from name_utf16.
  for (char16_t c : s) out.push_back(c >= 0x20 && c < 0x7F ? static_cast<char>(c) : '?');
  return out;
}

// The state's JSON without its checksum, in the one form the checksum is taken over.
std::string Canonical(json state) {
  // `state` is taken by value, so erasing "sha256" leaves the caller's JSON whole. Save hashes
  // this form before it adds the checksum, and the constructor hashes a parsed file with the
  // checksum removed. Both compare the same compact dump, whatever indentation the file was
  // written with.
  state.erase("sha256");
  return state.dump();
}

}  // namespace

// Builds the header and one data record. Bytes 0–1 hold the versions, 2–3 the header size, 4–5
// zero flags and 6–9 the total size. Then come a 2-byte tag and a 4-byte length, all big-endian.
// For a 100-byte blob the total is 10 + 6 + 100 = 116, which is also the file's size.
std::vector<uint8_t> SwtpmStateFile(const std::vector<uint8_t> &blob) {
  const auto size = static_cast<uint32_t>(blob.size());
  const auto total = static_cast<uint32_t>(kSwtpmHeaderSize + kSwtpmTlvHeaderSize + blob.size());
  std::vector<uint8_t> file = {kSwtpmVersion,       kSwtpmMinVersion,     0,
                               kSwtpmHeaderSize,    0,                    0,
                               uint8_t(total >> 24), uint8_t(total >> 16), uint8_t(total >> 8),
                               uint8_t(total),      0,                    kSwtpmTagData,
                               uint8_t(size >> 24), uint8_t(size >> 16),  uint8_t(size >> 8),
                               uint8_t(size)};
  file.insert(file.end(), blob.begin(), blob.end());
  return file;
}

// Rejects, in order: a file shorter than 10 bytes, a version it cannot read, a header size outside
// 10..file size, nonzero flags, and a total that differs from the file's real size. Only then are
// records walked, starting at the header's own size, which may exceed 10.
std::vector<uint8_t> SwtpmStateBlob(const std::vector<uint8_t> &file, const std::string &name) {
  if (file.size() < kSwtpmHeaderSize) throw StateRefused(name + ": damaged (shorter than its header)");
  const unsigned min_version = file[1];
  const size_t header = size_t{file[2]} << 8 | file[3];
  const unsigned flags = unsigned{file[4]} << 8 | file[5];
  const uint32_t total = uint32_t{file[6]} << 24 | uint32_t{file[7]} << 16 | uint32_t{file[8]} << 8 | file[9];
  if (file[0] < kSwtpmMinVersion || min_version > kSwtpmVersion || header < kSwtpmHeaderSize ||
      header > file.size()) {
    throw StateRefused(name + ": not a TPM state file this program reads (header version " +
                       std::to_string(file[0]) + ", size " + std::to_string(header) + ")");
  }
  if (flags != 0) {
    throw StateRefused(name + ": encrypted or migration TPM state (flags " + sim::Hex(flags, 4) +
                       ") is not read; make the TPM without a state key");
  }
  if (total != file.size()) throw StateRefused(name + ": damaged (its header says " + std::to_string(total) + " bytes)");
  // Tag-length-value records follow; the plain blob is the one tagged "data".
  for (size_t at = header; at < file.size();) {
    if (file.size() - at < kSwtpmTlvHeaderSize) throw StateRefused(name + ": damaged (a record is cut short)");
    const unsigned tag = unsigned{file[at]} << 8 | file[at + 1];
    const uint32_t length =
        uint32_t{file[at + 2]} << 24 | uint32_t{file[at + 3]} << 16 | uint32_t{file[at + 4]} << 8 | file[at + 5];
    at += kSwtpmTlvHeaderSize;
    // Compared against the bytes left rather than computing at + length, which cannot wrap. A
    // record that overruns the file is refused.
    if (length > file.size() - at) throw StateRefused(name + ": damaged (a record runs past the end)");
    // The first record tagged as data is returned; records with other tags are skipped by their
    // length.
    if (tag == kSwtpmTagData) {
      return std::vector<uint8_t>(file.begin() + static_cast<std::ptrdiff_t>(at),
                                  file.begin() + static_cast<std::ptrdiff_t>(at + length));
    }
    at += length;
  }
  throw StateRefused(name + ": holds no plain TPM state (encrypted?)");
}

// Every check throws StateRefused before anything in the folder is written. The description hash
// is taken over its whole dump, so any change to the description makes an existing folder refuse
// it.
StateFolder::StateFolder(const std::string &dir, const json &description) : dir_(dir) {
  machine_name_ = description.value("name", "unnamed");
  description_sha256_ = Sha256(description.dump());
  std::error_code ec;
  // The error code is ignored; the is_directory test that follows decides.
  fs::create_directories(dir_, ec);
  if (!fs::is_directory(dir_)) throw StateRefused(dir_ + ": not a folder that can be made");
  lock_fd_ = open((fs::path(dir_) / ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0640);
  // The zeroed struct has l_start and l_len 0, which locks the whole file. F_SETLK fails at once
  // rather than waiting for another holder.
  struct flock lock {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  if (lock_fd_ < 0 || fcntl(lock_fd_, F_SETLK, &lock) != 0) {
    throw StateRefused(dir_ + ": in use by another program (its .lock is held)");
  }

  const fs::path state_path = fs::path(dir_) / kStateFile;
  if (const auto bytes = ReadWhole(state_path, kMaxStateJson)) {
    const std::string name = state_path.string();
    // Parsing with exceptions off yields a discarded value for malformed text, turned into
    // StateRefused here.
    json state = json::parse(bytes->begin(), bytes->end(), nullptr, false);
    if (state.is_discarded() || !state.is_object()) throw StateRefused(name + ": damaged (not JSON)");
    if (state.value("format", "") != kFormat || !state["version"].is_number_integer()) {
      throw StateRefused(name + ": not a machine state file");
    }
    if (state["version"].get<int>() != kVersion) {
      throw StateRefused(name + ": state version " + state["version"].dump() + ", this program reads " +
                         std::to_string(kVersion));
    }
    if (!state["sha256"].is_string() || state["sha256"].get<std::string>() != Sha256(Canonical(state))) {
      throw StateRefused(name + ": damaged (its SHA-256 does not match)");
    }
    // Identity is decided only by the description hash; the stored "machine" name appears only in
    // the message.
    if (state.value("description_sha256", "") != description_sha256_) {
      throw StateRefused(dir_ + ": belongs to another machine (\"" + state.value("machine", "") +
                         "\", or its description has changed since); use another folder for \"" + machine_name_ +
                         "\"");
    }
    state_ = std::move(state);
    boots_ = state_->value("boots", 0u);
    // A null "flash" means the machine had no flash part at the last save. Otherwise flash.bin
    // must exist and match both the recorded size and the recorded digest.
    if (state_->contains("flash") && !(*state_)["flash"].is_null()) {
      const json &f = (*state_)["flash"];
      flash_ = ReadWhole(fs::path(dir_) / kFlashFile, sim::kFlashSize);
      // The digest is kept so that Save rewrites flash.bin only when the part's bytes differ from
      // it.
      flash_sha256_ = flash_ ? Sha256(flash_->data(), flash_->size()) : "";
      if (!flash_ || flash_->size() != f.value("size", 0u) || flash_sha256_ != f.value("sha256", "")) {
        throw StateRefused((fs::path(dir_) / kFlashFile).string() + ": damaged or missing (size or SHA-256 differs)");
      }
    }
  }
  const fs::path tpm_path = fs::path(dir_) / kTpmFile;
  // The TPM file is read even without a state file, so a folder left by swtpm can be booted.
  if (const auto file = ReadWhole(tpm_path, kMaxTpmBlob)) tpm_ = SwtpmStateBlob(*file, tpm_path.string());
  // A state file that records a TPM, without the TPM file beside it, is refused.
  if (state_ && state_->value("tpm", false) && !tpm_) throw StateRefused(tpm_path.string() + ": missing");
}

StateFolder::~StateFolder() {
  // Closing the descriptor drops the fcntl lock.
  if (lock_fd_ >= 0) close(lock_fd_);  // releases the lock
}

void StateFolder::Load(sim::Machine &machine) {
  sim::Tpm12 *tpm = machine.Find<sim::Tpm12>();
  if (tpm_) {
    if (tpm == nullptr) throw StateRefused(dir_ + ": holds a TPM, but the machine has none");
    // The TPM's nvram is replaced by the blob alone and restored if libtpms will not start from
    // it, so a refused blob leaves the device as it was.
    const auto before = tpm->nvram;
    tpm->nvram = {{TPM_PERMANENT_ALL_NAME, *tpm_}};
    if (!tpm->StartsFromNvram()) {
      tpm->nvram = before;
      throw StateRefused((fs::path(dir_) / kTpmFile).string() + ": damaged (libtpms does not start from it)");
    }
  }
  // On first use the machine keeps what its description set up.
  if (!state_) return;
  const json &s = *state_;
  try {
    // Any missing key, wrong type or bad hex in the state throws, and the catch below turns it
    // into StateRefused naming the state file. The CMOS text must decode to exactly one bank's
    // size.
    const auto cmos = ParseHex(s.at("cmos").get<std::string>());
    sim::CmosDevice::BankBytes bank;
    if (cmos.size() != bank.size()) throw std::runtime_error("CMOS bank of another size");
    std::copy(cmos.begin(), cmos.end(), bank.begin());
    machine.cmos().LoadBank(bank);
    sim::VariableStore variables;
    // Only non-volatile variables were saved, so these make up the whole new store.
    for (const json &v : s.at("variables")) {
      const uint32_t attributes = v.at("attributes").get<uint32_t>();
      variables.Set(FromUnits(ParseHex(v.at("name_utf16").get<std::string>())), ParseGuid(v.at("guid").get<std::string>()),
                    attributes, ParseHex(v.at("data").get<std::string>()));
    }
    // Volatile variables the description set are gone, as after a power cycle.
    machine.variables = std::move(variables);
  } catch (const std::exception &e) {
    throw StateRefused(dir_ + "/" + kStateFile + ": damaged (" + e.what() + ")");
  }
  if (flash_) {
    std::vector<uint8_t> *flash = sim::FindFirmwareFlash(machine);
    if (flash == nullptr || flash->size() != flash_->size()) {
      throw StateRefused(dir_ + ": its flash does not fit the machine's flash part");
    }
    // Copied into the part's own bytes: the bus maps them where they are.
    std::copy(flash_->begin(), flash_->end(), flash->begin());
    // The copy is dropped once it is in the machine. flash_sha256_ still holds its digest for
    // Save's comparison.
    flash_.reset();
  }
}

void StateFolder::Save(sim::Machine &machine) {
  // Counted before writing, so the saved count includes the boot that just ran.
  boots_++;
  const sim::CmosDevice::BankBytes &cmos = machine.cmos().Bank();
  json state = {{"format", kFormat},
                {"version", kVersion},
                {"machine", machine_name_},
                {"description_sha256", description_sha256_},
                {"boots", boots_},
                {"cmos", HexBytes(cmos.data(), cmos.size())}};
  json variables = json::array();
  for (const sim::Variable &v : machine.variables.All()) {
    // Volatile variables are skipped; Load builds the store from what is kept here.
    if ((v.attributes & EFI_VARIABLE_NON_VOLATILE) == 0) continue;
    variables.push_back({{"name", Readable(v.name)},
                         {"name_utf16", HexBytes(Units(v.name))},
                         {"guid", sim::GuidText(&v.guid)},
                         {"attributes", v.attributes},
                         {"data", HexBytes(v.data)}});
  }
  state["variables"] = std::move(variables);
  state["flash"] = nullptr;
  // The flash and the TPM are written only when they changed (the flash is megabytes).
  if (const std::vector<uint8_t> *flash = sim::FindFirmwareFlash(machine)) {
    const std::string digest = Sha256(flash->data(), flash->size());
    // On first use flash_sha256_ is empty, so the flash is always written on the first save.
    if (digest != flash_sha256_) WriteReplacing(fs::path(dir_) / kFlashFile, *flash);
    flash_sha256_ = digest;
    state["flash"] = {{"file", kFlashFile}, {"size", flash->size()}, {"sha256", digest}};
  }
  state["tpm"] = false;
  if (sim::Tpm12 *tpm = machine.Find<sim::Tpm12>()) {
    auto blob = tpm->nvram.find(TPM_PERMANENT_ALL_NAME);
    if (blob != tpm->nvram.end()) {
      // Comparing with the optional: an empty tpm_ differs from any blob, so a TPM's first blob is
      // written.
      if (blob->second != tpm_) WriteReplacing(fs::path(dir_) / kTpmFile, SwtpmStateFile(blob->second));
      tpm_ = blob->second;
      state["tpm"] = true;
    }
  }
  // The checksum is taken before "sha256" is added; Canonical's erase then has nothing to remove.
  // The state file is renamed into place after the flash and TPM files it describes.
  state["sha256"] = Sha256(Canonical(state));
  const std::string text = state.dump(1) + "\n";
  WriteReplacing(fs::path(dir_) / kStateFile, text.data(), text.size());
  // Keeping the written state makes first_use() false for the rest of the run.
  state_ = std::move(state);
}

}  // namespace wsim
