// A machine's state folder (wsim --state DIR): what a machine keeps between runs, as it keeps it
// between boots. The TPM's permanent state, the non-volatile variables, the CMOS bank and the flash
// part are made from the machine description on first use, put into the machine before its first
// boot, and written back after every boot.
//
// The folder holds:
//   wsim-state.json   the machine it belongs to (name and SHA-256 of its description), the CMOS
//                     bank, the non-volatile variables, the flash file's size and SHA-256, and a
//                     SHA-256 over all of it
//   flash.bin         the flash part, byte for byte
//   tpm-00.permall    libtpms' permanent-state blob as swtpm keeps it (a 10-byte header, then the
//                     blob as a tagged "data" record): a folder made by `swtpm_setup --tpm-state DIR` (TPM 1.2,
//                     unencrypted) boots here, and `swtpm --tpmstate dir=DIR` runs the TPM left here
//   .lock             locked while a run uses the folder (the same lock swtpm takes)
//
// A folder that belongs to another machine, is damaged, or is in use is refused (StateRefused)
// before anything in it changes. Every file is written to a new file, synced, and renamed over
// the old one.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "sim/core/machine.h"

namespace wsim {

class StateRefused : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// swtpm's TPM state file: a header (version 2, readers need 1; header size 10; flags; total size),
// then records of tag (2 bytes), length (4) and value; all big-endian. The blob is the record of
// tag 1. Flags other than zero (encrypted or migration blobs) are not read here.
constexpr size_t kSwtpmHeaderSize = 10;
std::vector<uint8_t> SwtpmStateFile(const std::vector<uint8_t> &blob);
// The libtpms blob of a swtpm state file; throws StateRefused naming what is wrong.
std::vector<uint8_t> SwtpmStateBlob(const std::vector<uint8_t> &file, const std::string &name);

class StateFolder {
 public:
  // Opens (and creates) DIR for the machine `description` and locks it. Throws StateRefused when
  // the folder belongs to another machine, is damaged or is in use.
  StateFolder(const std::string &dir, const nlohmann::json &description);
  ~StateFolder();
  StateFolder(const StateFolder &) = delete;
  StateFolder &operator=(const StateFolder &) = delete;

  // Puts the folder's state into a machine built from the description (nothing on first use,
  // except a TPM another program left there). Throws StateRefused when the TPM's blob does not
  // start.
  void Load(sim::Machine &machine);
  // Writes the machine's persistent state into the folder. Throws std::runtime_error when a file
  // cannot be written (the old file is then still whole).
  void Save(sim::Machine &machine);

  bool first_use() const { return !state_.has_value(); }
  unsigned boots() const { return boots_; }  // boots the folder's machine has run, this run included

 private:
  std::string dir_, machine_name_, description_sha256_;
  std::optional<nlohmann::json> state_;     // wsim-state.json, when there is one
  std::optional<std::vector<uint8_t>> tpm_;  // the TPM blob, when there is one
  std::optional<std::vector<uint8_t>> flash_;  // read from the folder, until Load
  std::string flash_sha256_;                   // of the flash as the folder holds it
  unsigned boots_ = 0;
  int lock_fd_ = -1;
};

}  // namespace wsim
