// The one-line summary of a boot, made from the boot's own report (its stages' JSON): how many
// modules and drivers started, the TPM's state as the chip reported it, the physical-presence
// request carried out, how the boot ended and who reset it, and the problems the records show.
#pragma once

#include <nlohmann/json.hpp>
#include <ostream>

#include "wsim/boot.h"

namespace wsim {

// The summary of one boot of the report (its "boot", "ended" and "stages" keys).
BootSummary SummarizeBoot(const nlohmann::json &boot);
// The summary's line, and its problems below it, coloured when the stream has colour on.
void PrintSummary(const BootSummary &summary, std::ostream &os);

}  // namespace wsim
