// Stand-in for the software outside this system that leaves a physical-presence request for the
// next boot (the operating system's request handler): the request code in "ZELTCGPPIVAR" byte 0,
// the stage armed in the CMOS stage register.
#pragma once

#include <cstdint>

#include "sim/core/machine.h"

namespace sim {

// Stores `request` in byte 0 of "ZELTCGPPIVAR" (a 5-byte non-volatile variable; other bytes of an
// existing one are kept) and writes `stage` to the stage register in the machine's CMOS bank.
void RecordPpRequest(Machine &machine, uint8_t request, uint8_t stage = 1);

}  // namespace sim
