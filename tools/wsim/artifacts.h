// The files a boot leaves for a firmware engineer's tools (wsim --out DIR, one folder per boot):
// the TPM event log, the HOB list, the variable store, the POST codes, the console screen, the HII
// package lists and the video inventory. They are made from what the boot recorded, captured at
// the end of each boot before it is torn down; no module code is called.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "sim/core/machine.h"
#include "wsim/boot.h"

namespace wsim {

struct BootArtifacts {
  int boot = 0;
  // The later phase's TPM event log (flat SHA-1 records); unset when the boot never got there.
  std::optional<std::vector<uint8_t>> event_log;
  // The HOB list's bytes, from the first HOB to the end-of-list HOB; empty when PEI never ran.
  std::vector<uint8_t> hob_list;
  std::vector<sim::Variable> variables;  // the store at the end of the boot, volatile ones included
  std::vector<uint8_t> post_codes;
  // The console screen at the end of the boot; unset when the boot had no console output.
  std::optional<std::vector<std::string>> screen;
  struct PackageList {
    std::string driver;  // the image that added it
    std::vector<uint8_t> bytes;
  };
  // The HII database's package lists; unset when the boot never reached DXE.
  std::optional<std::vector<PackageList>> hii;
};

// Copies what the artifacts are made of out of the boot's foundations and records.
BootArtifacts CaptureArtifacts(const BootContext &ctx, const BootRecord &record);

// Makes `dir` ready for a run's artifacts before the boots: made when missing, proven writable, and
// emptied of the boot-N/ folders an earlier run wrote there, so that no old file stands beside the
// new ones. A folder holding anything else (a file of yours, a boot-N/ with other files) is left
// alone and refused. Throws std::runtime_error naming the path.
void PrepareArtifactFolder(const std::filesystem::path &dir);

// The names of the files a boot's folder can hold.
const std::vector<std::string> &ArtifactFileNames();

// Writes `dir`/boot-N/ for each boot: eventlog.bin, hobs.json, variables.json, post-codes.txt,
// console.txt, hii.json, vga-devices.json (each file only when the boot has what it holds: no
// eventlog.bin for an event log without events, which no reader takes).
// Throws std::runtime_error naming the path that could not be written.
void WriteArtifacts(const std::filesystem::path &dir, const std::vector<BootArtifacts> &boots);

// The documents themselves, for the writer and the tests.
nlohmann::json HobListJson(const std::vector<uint8_t> &hob_list);
nlohmann::json VariablesJson(const std::vector<sim::Variable> &variables);
nlohmann::json HiiJson(const std::vector<BootArtifacts::PackageList> &lists);
// The "VgaDeviceInfo" records, as many as "VgaDeviceCount" says and the variable holds; null when
// the store has no "VgaDeviceInfo".
nlohmann::json VgaDevicesJson(const std::vector<sim::Variable> &variables);

}  // namespace wsim
