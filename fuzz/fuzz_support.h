// Helpers the fuzz targets share: fuzzed UEFI variables, a TPM whose answers are the fuzz bytes,
// and a stack filled with a chosen byte (so that a module reading stack bytes it never wrote gives
// a different answer on the next call).
#pragma once

#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "efi/pei.h"
#include "hw/cmos.h"
#include "sim/core/machine.h"
#include "sim/devices/cmos.h"
#include "sim/devices/firmware_flash.h"
#include "sim/devices/tpm12.h"

namespace fuzz {

// HOB memory of a boot started per input: ample for every HOB the modules and targets create,
// and far cheaper to set up than the foundation's default.
constexpr size_t kHobCapacity = 64 * 1024;

// One machine with a TPM and the firmware flash for a whole run: starting libtpms is slow, and a
// target whose TPM answers are the fuzz bytes never needs a fresh one.
inline sim::Machine &SharedTpmMachine() {
  static std::unique_ptr<sim::Machine> machine = [] {
    auto m = std::make_unique<sim::Machine>();
    m->Add<sim::Tpm12>();
    sim::AddFirmwareFlash(*m);
    return m;
  }();
  return *machine;
}

// The shared machine, made ready for the next input: its trace and CMOS cleared, the
// physical-presence stage register taken from the input.
inline sim::Machine &NextInputMachine(FuzzedDataProvider &in) {
  sim::Machine &machine = SharedTpmMachine();
  machine.trace.Clear();
  machine.cmos().LoadBank({});
  machine.cmos().Store(hw::kCmosPpStageRegister, in.ConsumeIntegral<uint8_t>());
  return machine;
}

// Stops the run with a message: a property the target checks failed (libFuzzer saves the input).
[[noreturn]] inline void Fail(const char *what) {
  std::fprintf(stderr, "fuzz property failed: %s\n", what);
  std::abort();
}

// Host images (the drivers a target starts) are found in SIM_IMAGE_DIR, else in images/ beside
// the target when it was copied there (fuzz/build.sh puts them into $OUT/images), else where this
// build made them.
inline void UseImagesBesideTarget() {
  if (std::getenv("SIM_IMAGE_DIR") != nullptr) return;
  std::error_code error;
  auto beside = std::filesystem::read_symlink("/proc/self/exe", error).parent_path() / "images";
  if (!error && std::filesystem::is_directory(beside)) setenv("SIM_IMAGE_DIR", beside.c_str(), 1);
}

// Stores a variable of fuzzed size (up to max_size) and contents, or leaves it absent.
inline void FuzzVariable(FuzzedDataProvider &in, sim::Machine &machine, const char16_t *name, const EFI_GUID &guid,
                         size_t max_size) {
  machine.variables.Delete(name, guid);
  if (!in.ConsumeBool()) return;
  size_t size = in.ConsumeIntegralInRange<size_t>(0, max_size);
  std::vector<uint8_t> data = in.ConsumeBytes<uint8_t>(size);
  data.resize(size, 0);
  machine.variables.Set(name, guid, EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS, std::move(data));
}

// Fills a stretch of stack below the caller with `fill`, so that the next call's locals start as it.
[[gnu::noinline]] inline void FillStack(uint8_t fill) {
  volatile uint8_t area[16384];
  for (auto &b : area) b = fill;
}

// The TPM answers every command with the next fuzzed response: raw bytes (short, exact or long
// answers), or a well-formed header (tag, paramSize, return code) over fuzzed body bytes, with
// paramSize true or fuzzed. Once the input runs out it answers TPM_SUCCESS with a bare header.
// The chip itself (libtpms) is never reached.
inline void AnswerWithFuzz(sim::Tpm12 &tpm, FuzzedDataProvider &in) {
  tpm.faults = {};
  tpm.ClearLogs();
  tpm.faults.responder = [&in](const std::vector<uint8_t> &) -> std::optional<std::vector<uint8_t>> {
    std::vector<uint8_t> success = {0x00, 0xC4, 0, 0, 0, 10, 0, 0, 0, 0};
    if (in.remaining_bytes() == 0) return success;
    uint8_t form = in.ConsumeIntegral<uint8_t>() % 3;
    std::vector<uint8_t> body = in.ConsumeBytes<uint8_t>(in.ConsumeIntegralInRange<size_t>(0, 64));
    if (form == 0) return body;
    uint32_t size = form == 1 ? static_cast<uint32_t>(10 + body.size()) : in.ConsumeIntegral<uint32_t>();
    uint32_t code = in.ConsumeBool() ? 0 : in.ConsumeIntegral<uint32_t>();
    std::vector<uint8_t> r = {0x00, 0xC4};
    for (uint32_t v : {size, code}) {
      for (int shift = 24; shift >= 0; shift -= 8) r.push_back(static_cast<uint8_t>(v >> shift));
    }
    r.insert(r.end(), body.begin(), body.end());
    return r;
  };
}

}  // namespace fuzz
