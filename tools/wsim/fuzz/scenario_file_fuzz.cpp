// Fuzz target: scenario files from outside bytes. The reader either accepts a scenario or refuses
// it with std::runtime_error (MachineFileError for the text itself); anything else (a crash,
// another exception, an allocation the file did not bound) is a finding.
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string_view>

#include "wsim/scenario.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  try {
    wsim::LoadScenarioText(std::string_view(reinterpret_cast<const char *>(data), size), "fuzz.json", ".");
  } catch (const std::runtime_error &) {
    // A refusal is the reader doing its job.
  }
  return 0;
}
