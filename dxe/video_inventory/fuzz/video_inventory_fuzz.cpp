// Fuzzes VideoInventoryDxe with fuzzed PCI configuration contents (functions, classes, bridges and
// their bus numbers, further registers, handle device paths), the sockets' uncore registers and
// fuzzed "PrimaryVgaDevicePath", "Setup" and "SysBuses" variables, each outside service in a fuzzed
// reading of what its contract leaves open; a video driver then asks for the primary VGA handles
// and device path, as the platform's does.
#include <cstring>
#include <memory>
#include <stdexcept>

#include "dxe_support_lib.h"
#include "fuzz/fuzz_support.h"
#include "guid/variables.h"
#include "guid/video_variables.h"
#include "sim/devices/pci_topology.h"
#include "sim/devices/processor.h"
#include "sim/foundation/dxe/dxe_foundation.h"
#include "sim/platform/services/board_firmware.h"
#include "sim/platform/services/platform_tokens.h"
#include "sim/platform/callers/video_consumer.h"
#include "video_inventory.h"

namespace {

// The namespaces under which the three fuzzed variables are stored; the driver reads "Setup" and
// "SysBuses" under the same GUIDs.
const EFI_GUID kGlobalGuid = EFI_GLOBAL_VARIABLE_GUID;
const EFI_GUID kSetupGuid = SETUP_VARIABLE_GUID;
const EFI_GUID kSysBusesGuid = SYS_BUSES_VARIABLE_GUID;

// Builds one PCI function from the input; two of the four class draws give a display controller or
// a PCI-to-PCI bridge, so the driver's interesting cases come up often.
sim::PciFunctionDescription FuzzFunction(FuzzedDataProvider &in) {
  sim::PciFunctionDescription f;
  f.name = "fuzzed";
  f.bus = in.ConsumeIntegral<uint8_t>();
  // Device 0-31 and function 0-7 are the whole PCI range, so every drawn location is one a
  // configuration address can hold.
  f.device = in.ConsumeIntegralInRange<uint8_t>(0, 31);
  f.function = in.ConsumeIntegralInRange<uint8_t>(0, 7);
  f.vendor_id = in.ConsumeIntegral<uint16_t>();
  f.device_id = in.ConsumeIntegral<uint16_t>();
  switch (in.ConsumeIntegralInRange<int>(0, 3)) {
    case 0:
      f.base_class = 0x03;
      break;
    case 1:
      f.base_class = 0x06, f.sub_class = 0x04;
      break;
    default:
      f.base_class = in.ConsumeIntegral<uint8_t>(), f.sub_class = in.ConsumeIntegral<uint8_t>();
  }
  // A display controller's subclass is masked to one of four values, e.g. a drawn 0xC3 becomes
  // 0x81.
  if (f.base_class == 0x03) f.sub_class = in.ConsumeIntegral<uint8_t>() & 0x81;
  f.prog_if = in.ConsumeIntegral<uint8_t>();
  f.secondary_bus = in.ConsumeIntegral<uint8_t>();
  f.subordinate_bus = in.ConsumeIntegral<uint8_t>();
  // Enumerated in seven draws of eight; the next draw leaves the handle without a path in one of
  // eight.
  f.enumerated = in.ConsumeIntegralInRange<int>(0, 7) != 0;
  if (in.ConsumeIntegralInRange<int>(0, 7) == 0) f.no_device_path = true;
  if (in.ConsumeIntegralInRange<int>(0, 7) == 0) {
    // The PCI bus driver's own path for the handle: one well-formed node of fuzzed kind, then the end.
    std::vector<uint8_t> body = in.ConsumeBytes<uint8_t>(in.ConsumeIntegralInRange<size_t>(0, 20));
    // Node header: type 1 to 5, any subtype, and a length of four plus the body, at most 24, so it
    // always fits the low length byte.
    f.device_path = {in.ConsumeIntegralInRange<uint8_t>(1, 5), in.ConsumeIntegral<uint8_t>(),
                     static_cast<uint8_t>(4 + body.size()), 0};
    f.device_path.insert(f.device_path.end(), body.begin(), body.end());
    // The end-of-path node closes the path, so the handle's path is well formed whatever the body
    // holds.
    f.device_path.insert(f.device_path.end(), {0x7F, 0xFF, 0x04, 0x00});
  }
  // Up to three dwords of the 256-byte header are overwritten; index 6, for example, lands at
  // offset 0x18.
  const size_t registers = in.ConsumeIntegralInRange<size_t>(0, 3);
  for (size_t i = 0; i < registers; i++) {
    f.dwords[in.ConsumeIntegralInRange<uint16_t>(0, 63) * 4] = in.ConsumeIntegral<uint32_t>();
  }
  return f;
}

// The services' readings of what their contracts leave open, taken from the input's last bytes.
void FuzzReadings(FuzzedDataProvider &in, const sim::PciTopologyConfig &pci, sim::BoardPeerReadings &r) {
  using P = sim::PciIoReadings;
  // Success or a warning only, never an error code, so these draws test that warnings count as
  // success.
  const EFI_STATUS kWarnings[] = {EFI_SUCCESS, EFI_WARN_UNKNOWN_GLYPH, EFI_WARN_WRITE_FAILURE};
  r.pci_io.order = static_cast<P::Order>(in.ConsumeIntegralInRange<int>(0, 2));
  r.pci_io.seed = in.ConsumeIntegral<uint32_t>();
  r.pci_io.device_paths = in.ConsumeIntegralInRange<int>(0, 7) != 0;
  r.pci_io.read_status = kWarnings[in.ConsumeIntegralInRange<int>(0, 2)];
  r.pci_io.location_status = kWarnings[in.ConsumeIntegralInRange<int>(0, 2)];
  r.pci_io.outputs_on_error = static_cast<P::OnError>(in.ConsumeIntegralInRange<int>(0, 2));
  // With no functions there is nothing to fail, and the index range below would have no valid
  // upper end.
  const size_t failures = pci.functions.empty() ? 0 : in.ConsumeIntegralInRange<size_t>(0, 3);
  for (size_t i = 0; i < failures; i++) {
    // Each failure targets an existing function's location, so it is one the scan actually
    // reaches.
    const auto &f = pci.functions[in.ConsumeIntegralInRange<size_t>(0, pci.functions.size() - 1)];
    P::Failure failure;
    failure.at = {f.bus, f.device, f.function};
    failure.member = in.ConsumeBool() ? P::Failure::Member::kGetLocation : P::Failure::Member::kPciRead;
    if (failure.member == P::Failure::Member::kPciRead && in.ConsumeBool()) {
      // Offsets up to 0x1F cover the header bytes the driver reads, the class word and the bus
      // numbers among them.
      failure.offset = in.ConsumeIntegralInRange<uint16_t>(0, 0x1F);
    }
    r.pci_io.failures.push_back(failure);
  }
  // Half the time the variable services keep their default readings.
  if (in.ConsumeBool()) {
    using V = sim::DxeVariableReadings;
    V v;
    v.success_status = kWarnings[in.ConsumeIntegralInRange<int>(0, 2)];
    v.too_small_size = static_cast<V::TooSmallSize>(in.ConsumeIntegralInRange<int>(0, 2));
    v.buffer_on_error = static_cast<V::BufferOnError>(in.ConsumeIntegralInRange<int>(0, 2));
    v.zero_size_on_not_found = in.ConsumeBool();
    v.attributes = static_cast<V::AttributesOut>(in.ConsumeIntegralInRange<int>(0, 2));
    v.set_status = kWarnings[in.ConsumeIntegralInRange<int>(0, 2)];
    r.variables = v;
  }
  r.tokens.status = kWarnings[in.ConsumeIntegralInRange<int>(0, 2)];
  if (in.ConsumeBool()) r.tokens.value_on_error = in.ConsumeIntegral<uint64_t>();
  r.irq_routing.reversed = in.ConsumeBool();
  r.irq_routing.empty_at_address = in.ConsumeBool();
  // Never zero, so a present socket always reads as present to RouteLegacyVga.
  r.socket_topology.present_value = in.ConsumeIntegralInRange<uint8_t>(1, 0xFF);
  r.socket_topology.fill = in.ConsumeIntegral<uint8_t>();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  FuzzedDataProvider in(data, size);
  sim::Machine machine;
  sim::PciTopologyConfig pci;
  // Two root buses, one per socket.
  pci.roots = {{0x00, 0}, {0x80, 1}};
  for (int s = 0; s < 2; s++) {
    sim::UncoreSocketDescription socket;
    // Each socket is present in seven draws of eight.
    socket.present = in.ConsumeIntegralInRange<int>(0, 7) != 0;
    // Socket 0 owns buses 0x00-0x7F and socket 1 owns 0x80-0xFF, matching the roots above.
    socket.first_bus = s ? 0x80 : 0x00;
    socket.last_bus = s ? 0xFF : 0x7F;
    // Half the time a fixed presence value, otherwise any 16-bit value.
    socket.presence = in.ConsumeBool() ? 0x8086 : in.ConsumeIntegral<uint16_t>();
    socket.socket_vga = in.ConsumeIntegral<uint32_t>();
    socket.vga_target = in.ConsumeIntegral<uint32_t>();
    pci.sockets.push_back(socket);
  }
  const size_t functions = in.ConsumeIntegralInRange<size_t>(0, 8);
  for (size_t i = 0; i < functions; i++) pci.functions.push_back(FuzzFunction(in));
  sim::PciTopology *model = nullptr;
  try {
    model = &machine.Add<sim::PciTopology>(pci);
  } catch (const std::invalid_argument &) {
    return 0;  // two functions at one location: no machine, so nothing for the driver to see
  }
  sim::PciTopology &topology = *model;
  // Half the time one of two fixed signatures, otherwise any 32-bit value.
  const uint32_t signatures[] = {0x306E4, 0x206D7};
  machine.Add<sim::Processor>(in.ConsumeBool() ? signatures[in.ConsumeBool()] : in.ConsumeIntegral<uint32_t>());

  fuzz::FuzzVariable(in, machine, PRIMARY_VGA_DEVICE_PATH_VARIABLE_NAME, kGlobalGuid, 96);
  fuzz::FuzzVariable(in, machine, u"Setup", kSetupGuid, 512);
  fuzz::FuzzVariable(in, machine, SYS_BUSES_VARIABLE_NAME, kSysBusesGuid, 64);

  sim::BoardFirmwareConfig board;
  // Slot numbers run 0-9, past the 1-7 the driver records, so out-of-range slot entries are
  // exercised too.
  const size_t slots = in.ConsumeIntegralInRange<size_t>(0, 8);
  for (size_t i = 0; i < slots; i++) {
    board.slots.push_back({in.ConsumeIntegral<uint8_t>(), in.ConsumeIntegralInRange<uint8_t>(0, 31),
                           in.ConsumeIntegralInRange<uint8_t>(0, 9)});
  }
  // Platform tokens are present in seven draws of eight.
  if (in.ConsumeIntegralInRange<int>(0, 7) != 0) {
    board.tokens = sim::PlatformTokens::Board(
        in.ConsumeIntegral<uint8_t>(),
        in.ConsumeBool() ? std::optional<uint32_t>(in.ConsumeIntegral<uint8_t>()) : std::nullopt);
  }
  board.routing_protocol = in.ConsumeIntegralInRange<int>(0, 7) != 0;
  board.socket_topology = in.ConsumeIntegralInRange<int>(0, 7) != 0;
  FuzzReadings(in, pci, board.readings);

  sim::DxeBoot dxe(machine);
  sim::BoardFirmware firmware(dxe, topology, board);
  // The driver linked in (coverage needs it), started as a fresh load would find its globals.
  std::memset(mSysBusesTable, 0, sizeof mSysBusesTable);
  std::memset(mVgaDeviceInfo, 0, sizeof mVgaDeviceInfo);
  mSlotBusRangesDone = FALSE;
  mVgaDeviceCount = 0;
  mVgaInventoryDone = FALSE;
  // Installs PRIMARY_VGA_PROTOCOL; nothing is computed until the consumer asks.
  VideoInventoryEntry(dxe.FirmwareVolume(), dxe.SystemTable());
  sim::VideoConsumer::Ask(dxe);
  // A bad FreePool during either step fails the run.
  if (!dxe.PoolErrors().empty()) fuzz::Fail("a bad FreePool");
  // The machine and boot die at return, so these globals are cleared and no later run can reach
  // them.
  gImageHandle = nullptr;
  gST = nullptr;
  gBS = nullptr;
  gRT = nullptr;
  return 0;
}
