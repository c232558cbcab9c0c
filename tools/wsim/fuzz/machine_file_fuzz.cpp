// Fuzz target: machine files from outside bytes. The loader either accepts a description or
// refuses it with MachineFileError; anything else (a crash, another exception, an allocation the
// file did not bound) is a finding.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "wsim/machine_config.h"
#include "wsim/machine_reader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  try {
    wsim::LoadMachineText(std::string_view(reinterpret_cast<const char *>(data), size), "fuzz.json");
  } catch (const wsim::MachineFileError &) {
    // A refusal is the loader doing its job.
  }
  return 0;
}
