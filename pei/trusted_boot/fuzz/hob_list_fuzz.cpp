// Fuzzes the HOB walk and the HOBs other modules publish: a well-formed chain of HOBs of fuzzed
// types, GUIDs, lengths (also short, or not a multiple of 8) and contents, through which
// TrustedBootPei appends to TCG_EVENT_LOG_HOB and measures the regions of FIRMWARE_REGION_HOB.
// Nothing outside the event log HOB's data may change.
#include <algorithm>
#include <cstring>
#include <memory>
#include <utility>

#include "fuzz/fuzz_support.h"
#include "guid/tpm_state_hobs.h"
#include "guid/trusted_boot_hobs.h"
#include "sim/devices/firmware_flash.h"
#include "sim/foundation/pei/pei_foundation.h"
#include "tcg/tpm12.h"
#include "trusted_boot.h"

namespace {

const EFI_GUID kNames[] = {TCG_EVENT_LOG_HOB_GUID, FIRMWARE_REGION_HOB_GUID, PP_RESULT_HOB_GUID,
                           BOOT_MODE_HOB_GUID,     TPM_FLAGS_HOB_GUID,       COUNTER_MISSING_HOB_GUID};
constexpr size_t kArea = 2048;  // bytes of HOB memory the fuzzed chain may take

// Lays a chain of HOBs into `area`: each HOB's length leads to the next header, the last is the
// end of the list.
void LayChain(FuzzedDataProvider &in, uint8_t *area, size_t room) {
  size_t at = 0;
  const size_t count = in.ConsumeIntegralInRange<size_t>(0, 8);
  for (size_t i = 0; i < count; i++) {
    const bool guid_hob = in.ConsumeIntegralInRange<int>(0, 4) != 0;
    const size_t data = in.ConsumeIntegralInRange<size_t>(0, 320);
    size_t length = sizeof(EFI_HOB_GUID_TYPE) + data;
    if (in.ConsumeBool()) length = in.ConsumeIntegralInRange<size_t>(sizeof(EFI_HOB_GENERIC_HEADER), length);
    if (at + length + sizeof(EFI_HOB_GENERIC_HEADER) > room) break;
    std::vector<uint8_t> hob(length, 0);
    std::vector<uint8_t> body = in.ConsumeBytes<uint8_t>(length);
    std::copy(body.begin(), body.end(), hob.begin());
    EFI_HOB_GENERIC_HEADER header = {
        static_cast<UINT16>(guid_hob ? EFI_HOB_TYPE_GUID_EXTENSION : in.ConsumeIntegralInRange<UINT16>(2, 0xFFFE)),
        static_cast<UINT16>(length), 0};
    std::memcpy(hob.data(), &header, sizeof header);
    if (guid_hob) {
      const EFI_GUID &name = kNames[in.ConsumeIntegralInRange<size_t>(0, std::size(kNames) - 1)];
      std::memcpy(hob.data() + 8, &name, std::min(sizeof name, length - 8));
    }
    std::memcpy(area + at, hob.data(), length);
    at += length;
  }
  EFI_HOB_GENERIC_HEADER end = {EFI_HOB_TYPE_END_OF_HOB_LIST, sizeof(EFI_HOB_GENERIC_HEADER), 0};
  std::memcpy(area + at, &end, sizeof end);
}

// The data bytes [first, second) of the first event log HOB in walk order, as offsets into the
// chain; an empty range when the chain has none.
std::pair<size_t, size_t> EventLogExtent(const uint8_t *area) {
  const EFI_GUID log = TCG_EVENT_LOG_HOB_GUID;
  size_t at = 0;
  for (;;) {
    EFI_HOB_GUID_TYPE hob;
    std::memcpy(&hob, area + at, sizeof(EFI_HOB_GENERIC_HEADER));
    if (hob.Header.HobType == EFI_HOB_TYPE_END_OF_HOB_LIST) return {0, 0};
    if (hob.Header.HobType == EFI_HOB_TYPE_GUID_EXTENSION && hob.Header.HobLength >= sizeof hob) {
      std::memcpy(&hob, area + at, sizeof hob);
      if (std::memcmp(&hob.Name, &log, sizeof log) == 0) return {at + sizeof hob, at + hob.Header.HobLength};
    }
    at += hob.Header.HobLength;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  FuzzedDataProvider in(data, size);
  sim::Machine &machine = fuzz::SharedTpmMachine();
  sim::Tpm12 &tpm = *machine.Find<sim::Tpm12>();
  machine.trace.Clear();
  sim::PeiBoot boot(machine, BOOT_WITH_FULL_CONFIGURATION, {}, fuzz::kHobCapacity);
  tpm.InstallPpis(boot);
  tpm.faults = {};
  tpm.ClearLogs();

  // The foundation hands out one HOB whose memory the chain then takes over from its first byte.
  VOID *hob = nullptr;
  const EFI_PEI_SERVICES **services = boot.Services();
  if ((*services)->CreateHob(services, EFI_HOB_TYPE_GUID_EXTENSION, kArea, &hob) != EFI_SUCCESS) return 0;
  auto *area = static_cast<uint8_t *>(hob);
  LayChain(in, area, kArea);
  const std::vector<uint8_t> before(area, area + kArea);
  const auto [log_data, log_end] = EventLogExtent(area);

  const uint32_t event_size = in.ConsumeIntegralInRange<uint32_t>(0, 300);
  std::vector<uint8_t> event(TCG_PCR_EVENT_HDR_SIZE + event_size, 0x5A);
  reinterpret_cast<TCG_PCR_EVENT *>(event.data())->EventSize = event_size;
  UINT32 number = 0;
  if (in.ConsumeBool()) CreateEventLogHob(services);
  AppendLogEvent(services, reinterpret_cast<TCG_PCR_EVENT *>(event.data()), &number);
  MeasureFirmwareRegions(services);

  // The log is written only inside the data of the event log HOB the walk finds first (a HOB
  // CreateEventLogHob adds lies past the chain).
  for (size_t i = 0; i < kArea; i++) {
    if (area[i] != before[i] && (i < log_data || i >= log_end)) fuzz::Fail("a write outside the event log HOB");
  }
  return 0;
}
