// The writer of a physical-presence request.
#include "sim/platform/outside/pp_request.h"

#include "efi/pei.h"
#include "guid/variables.h"
#include "hw/cmos.h"
#include "sim/devices/cmos.h"

namespace sim {

namespace {
constexpr size_t kPpVariableSize = 5;  // the request code and four bytes PEI does not interpret
}

void RecordPpRequest(Machine &machine, uint8_t request, uint8_t stage) {
  const EFI_GUID guid = PP_VARIABLE_GUID;
  std::vector<uint8_t> data(kPpVariableSize, 0);
  if (const Variable *v = machine.variables.Find(u"ZELTCGPPIVAR", guid); v && !v->data.empty()) data = v->data;
  data[0] = request;
  machine.variables.Set(u"ZELTCGPPIVAR", guid,
                        EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS,
                        std::move(data));
  machine.cmos().Store(hw::kCmosPpStageRegister, stage);
}

}  // namespace sim
