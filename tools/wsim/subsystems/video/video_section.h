// The "video" section of a machine file: the processor, the PCI hierarchy with each socket's
// uncore, and the board firmware's protocols that VideoInventoryDxe meets. Without it the machine
// has no PCI devices and the board offers none of these protocols. "peers" chooses how each
// outside service behaves where its contract leaves room.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "sim/devices/pci_topology.h"
#include "sim/platform/services/board_firmware.h"
#include "wsim/fields.h"

namespace wsim {

struct VideoRoot {
  static constexpr std::string_view kDoc = "A host bridge.";
  uint8_t bus = 0;
  uint32_t uid = 0;
  // Fields is the one list of this type's keys: the visitor v is called with each key's name, the
  // member and its options, and Self is a template parameter so the same list can be walked over a
  // const or a non-const object.
  template <class V, class Self>
  static void Fields(V &v, Self &s) {
    // Both keys are required, so a root cannot fall back to bus 0 or UID 0 by being left out; a
    // uint8_t bus holds exactly the 0–255 range of a PCI bus number.
    v("bus", s.bus, {.doc = "Its bus.", .required = true});
    v("uid", s.uid, {.doc = "Its UID.", .required = true});
  }
};

struct VideoSocket {
  static constexpr std::string_view kDoc = "One processor socket.";
  // Kept as the text of the machine file; the checked range is not a key and goes into described.
  std::string buses;
  bool present = true;
  // The default is read from a default-constructed UncoreSocketDescription, so leaving the key out
  // gives the model's own presence word and the number is not written down twice.
  uint16_t uncore_presence = sim::UncoreSocketDescription{}.presence;
  uint32_t socket_vga = 0, vga_target = 0;
  // Fields never visits this member, so it is neither read from nor written to the machine file;
  // Check is the only declared function here that takes the socket as mutable.
  sim::UncoreSocketDescription described;  // the above, checked (not a key)
  template <class V, class Self>
  static void Fields(V &v, Self &s) {
    v("buses", s.buses, {.doc = "Its bus range SS-EE in hexadecimal.", .max_size = 16, .required = true});
    v("present", s.present, {.doc = "The socket is populated."});
    v("uncore_presence", s.uncore_presence,
      {.doc = "The uncore presence word; 0xFFFF: the uncore function does not answer."});
    v("socket_vga", s.socket_vga, {.doc = "The socket VGA register at power-on."});
    v("vga_target", s.vga_target, {.doc = "Both VGA target registers at power-on."});
  }
  // Check gets the reader for this socket's own object alongside the parsed socket, and may change
  // the socket.
  static void Check(const MachineReader &object, VideoSocket &s);
};

struct VideoFunction {
  static constexpr std::string_view kDoc = "One PCI function, in the PCI bus driver's handle order.";
  std::string at;
  // These are optional rather than empty strings, so a key that is absent can be told apart from
  // one given as "".
  std::optional<std::string> name, id, bridge;
  std::optional<Bytes> klass;
  std::optional<uint8_t> prog_if;
  uint8_t revision = 0;
  std::optional<Bytes> device_path;
  // Both flags default to false, so a function listed without them gets a handle, and that handle
  // has a device path unless device_path says otherwise.
  bool no_device_path = false, hidden = false;
  // Like VideoSocket::described, this is outside Fields and is filled from the keys above.
  sim::PciFunctionDescription described;  // the above, checked (not a key)
  template <class V, class Self>
  static void Fields(V &v, Self &s) {
    v("at", s.at,
      {.doc = "Its location BB:DD.F in hexadecimal, as lspci writes it (device 0\u20131F, function 0\u20137); unique.",
       .max_size = 16,
       .required = true});
    v("name", s.name, {.doc = "What it is, for the report.", .max_size = 200});
    v("id", s.id, {.doc = "Vendor and device identifier VVVV:DDDD in hexadecimal.", .max_size = 16});
    // The key is "class" while the member is klass; kHexBytes reads space-separated hex bytes, and
    // max_size 3 caps them at base class, subclass and programming interface.
    v("class", s.klass,
      {.doc = "Base class, subclass and optionally programming interface, in hexadecimal (\"03 00\").",
       .form = Form::kHexBytes,
       .max_size = 3});
    v("bridge", s.bridge,
      {.doc = "A PCI-to-PCI bridge (class 06 04) with this secondary-subordinate bus range SS-EE in hexadecimal "
              "(instead of \"class\").",
       .max_size = 16});
    // This is a separate key from the optional third byte of "class".
    v("prog_if", s.prog_if, {.doc = "The programming interface."});
    v("revision", s.revision, {.doc = "The revision."});
    // kDevicePath is the form the reader parses this member's text with.
    v("device_path", s.device_path,
      {.doc = "The handle's device path, instead of the one the hierarchy gives.", .form = Form::kDevicePath});
    v("no_device_path", s.no_device_path, {.doc = "The handle has no device path."});
    v("hidden", s.hidden, {.doc = "The PCI bus driver publishes no handle for it."});
  }
  static void Check(const MachineReader &object, VideoFunction &f);
};

struct VideoSlot {
  static constexpr std::string_view kDoc = "One slot entry.";
  // device has no required flag, so an entry that omits it means device 0; max 31 is the highest
  // value a 5-bit PCI device number can take.
  uint8_t bus = 0, device = 0, slot = 0;
  template <class V, class Self>
  static void Fields(V &v, Self &s) {
    v("bus", s.bus, {.doc = "Its bus.", .required = true});
    v("device", s.device, {.doc = "Its device. Range 0\u201331.", .max = 31});
    v("slot", s.slot, {.doc = "Its slot number; 0: a device on the board.", .required = true});
  }
};

struct VideoTokens {
  static constexpr std::string_view kDoc = "The tokens.";
  uint8_t board_variant = 0;
  // Being optional lets an absent key mean no value, rather than function 0.
  std::optional<uint32_t> onboard_port_function;
  template <class V, class Self>
  static void Fields(V &v, Self &s) {
    v("board_variant", s.board_variant, {.doc = "The board variant."});
    v("onboard_port_function", s.onboard_port_function,
      {.doc = "The onboard port's function (none when absent)."});
  }
};

// PLATFORM_TOKEN_PROTOCOL's tokens, or null for no such protocol: a value of two forms.
struct VideoTokensOrNull {
  // A default-constructed value holds default tokens, not nullopt, so the protocol is there unless
  // reading sets this to none.
  std::optional<VideoTokens> tokens = VideoTokens{};
};
// The generic field code cannot express a value that is either an object or null, so this
// specialization supplies the three hooks: reading, writing back to JSON, and the schema entry.
template <>
struct CustomField<VideoTokensOrNull> {
  static void Read(const MachineReader &r, VideoTokensOrNull &value, const FieldOptions &);
  static json Write(const VideoTokensOrNull &value);
  static json Schema(const FieldOptions &);
};

struct VideoPciFailure {
  static constexpr std::string_view kDoc = "One failing member of one function's PCI I/O.";
  std::string at;
  // member is required, so this initializer only gives a constructed failure a defined value.
  sim::PciIoReadings::Failure::Member member = sim::PciIoReadings::Failure::Member::kPciRead;
  // With no offset, the failure applies to every Pci.Read offset; 0xFFF, the limit below, is the
  // last byte of a 4 KiB PCI Express configuration space.
  std::optional<uint16_t> offset;
  // A failure entry that names no status answers EFI_DEVICE_ERROR.
  uint64_t status = EFI_DEVICE_ERROR;
  template <class V, class Self>
  static void Fields(V &v, Self &s) {
    v("at", s.at, {.doc = "The function, BB:DD.F in hexadecimal.", .max_size = 16, .required = true});
    v("member", s.member, {.doc = "The member that fails.", .required = true});
    v("offset", s.offset,
      {.doc = "Only a Pci.Read whose Offset is this fails (\"pci_read\" only; none: every offset).", .max = 0xFFF});
    v("status", s.status, {.doc = "The error it answers.", .form = Form::kStatus});
  }
  // Check sees the whole failure object, so it can compare offset with member.
  static void Check(const MachineReader &object, VideoPciFailure &f);
};

struct VideoPciIo {
  static constexpr std::string_view kDoc =
      "EFI_PCI_IO_PROTOCOL and the PCI bus driver's handles (UEFI 2.10, 14.4). Pci.Write and Attributes are not "
      "called by VideoInventoryDxe; Pci.Write answers as Pci.Read does, Attributes EFI_UNSUPPORTED.";
  sim::PciIoReadings::Order order = sim::PciIoReadings::Order::kListed;
  // As with uncore_presence, the default comes from a default-constructed PciIoReadings, so an
  // omitted seed matches the model's.
  uint32_t seed = sim::PciIoReadings{}.seed;
  bool device_paths = true;
  // These defaults make every call succeed with EFI_SUCCESS unless failures says otherwise.
  uint64_t read_status = EFI_SUCCESS, location_status = EFI_SUCCESS;
  // Each entry targets one function and one member; the list is capped at 256 entries.
  std::vector<VideoPciFailure> failures;
  sim::PciIoReadings::OnError outputs_on_error = sim::PciIoReadings::OnError::kLeft;
  template <class V, class Self>
  static void Fields(V &v, Self &s) {
    v("order", s.order,
      {.doc = "The order in which the handles are made and LocateHandleBuffer lists them: \"listed\" as under \"pci\" "
              "(a bridge before what lies behind it), \"reversed\", or \"shuffled\" (a fixed permutation chosen by "
              "\"seed\")."});
    v("seed", s.seed, {.doc = "The permutation of \"shuffled\" (a Mersenne Twister mt19937 seed)."});
    v("device_paths", s.device_paths,
      {.doc = "The handles carry EFI_DEVICE_PATH_PROTOCOL; false: none does (as when the bus driver adds the paths "
              "later)."});
    v("read_status", s.read_status,
      {.doc = "Pci.Read's and Pci.Write's status when they succeed: EFI_SUCCESS or a warning.", .form = Form::kStatus});
    v("location_status", s.location_status,
      {.doc = "GetLocation's status when it succeeds: EFI_SUCCESS or a warning.", .form = Form::kStatus});
    v("failures", s.failures, {.doc = "Calls that fail.", .max_items = 256});
    v("outputs_on_error", s.outputs_on_error,
      {.doc = "What a failed call leaves in its outputs (Pci.Read's buffer, GetLocation's four numbers): \"left\" "
              "unwritten, \"zeros\" or \"ones\" (all bits set)."});
  }
  static void Check(const MachineReader &object, VideoPciIo &p);
};

// These three enums belong to this section rather than to sim; each first enumerator is the
// default of the member that uses it.
enum class VideoNotFoundSize { kLeft, kZero };
enum class VideoEntryOrder { kTable, kReversed };
enum class VideoEmptyTable { kNullAddress, kZeroLength };

struct VideoVariables {
  static constexpr std::string_view kDoc =
      "The DXE variable services (UEFI 2.10, 8.2) as the platform's variable driver answers every DXE driver; absent: "
      "the foundation's own (the defaults).";
  // Both statuses default to EFI_SUCCESS.
  uint64_t success_status = EFI_SUCCESS, set_status = EFI_SUCCESS;
  sim::DxeVariableReadings::TooSmallSize size_on_too_small = sim::DxeVariableReadings::TooSmallSize::kNeeded;
  sim::DxeVariableReadings::BufferOnError buffer_on_error = sim::DxeVariableReadings::BufferOnError::kLeft;
  // A value of kLeft leaves *DataSize as the caller passed it on EFI_NOT_FOUND.
  VideoNotFoundSize size_on_not_found = VideoNotFoundSize::kLeft;
  sim::DxeVariableReadings::AttributesOut attributes = sim::DxeVariableReadings::AttributesOut::kOnSuccess;
  template <class V, class Self>
  static void Fields(V &v, Self &s) {
    v("success_status", s.success_status,
      {.doc = "GetVariable's status when it returns the data: EFI_SUCCESS or a warning.", .form = Form::kStatus});
    v("size_on_too_small", s.size_on_too_small,
      {.doc = "*DataSize on EFI_BUFFER_TOO_SMALL: \"needed\", the size needed; \"unchanged\", left as passed; "
              "\"short\", one byte less than needed (as when the variable grows between the size query and the "
              "read)."});
    v("buffer_on_error", s.buffer_on_error,
      {.doc = "The caller's buffer on an error: \"left\" unwritten; \"zeros\" over *DataSize bytes; \"partial\", on "
              "EFI_BUFFER_TOO_SMALL the first *DataSize bytes of the data."});
    v("size_on_not_found", s.size_on_not_found, {.doc = "*DataSize on EFI_NOT_FOUND: \"left\" as passed or \"zero\"."});
    v("attributes", s.attributes,
      {.doc = "When *Attributes is written: \"on_success\", \"always\" (also on EFI_BUFFER_TOO_SMALL) or \"never\"."});
    v("set_status", s.set_status,
      {.doc = "SetVariable's status when it stores: EFI_SUCCESS or a warning.", .form = Form::kStatus});
  }
  // Check gets the variables object's reader along with the parsed settings.
  static void Check(const MachineReader &object, VideoVariables &v);
};

// A number, or null for none: a value of two forms.
struct NumberOrNull {
  // An empty optional stands for JSON null; otherwise this holds a number up to 64 bits wide,
  // which the protocol then cuts to the width asked.
  std::optional<uint64_t> value;
};
template <>
struct CustomField<NumberOrNull> {
  static void Read(const MachineReader &r, NumberOrNull &value, const FieldOptions &);
  static json Write(const NumberOrNull &value);
  static json Schema(const FieldOptions &);
};

struct VideoTokenReadings {
  static constexpr std::string_view kDoc = "PLATFORM_TOKEN_PROTOCOL's members.";
  uint64_t status = EFI_SUCCESS;
  // With the default, a failed request leaves *Value unwritten.
  NumberOrNull value_on_error;
  template <class V, class Self>
  static void Fields(V &v, Self &s) {
    v("status", s.status,
      {.doc = "The status of an answered request: EFI_SUCCESS or a warning.", .form = Form::kStatus});
    v("value_on_error", s.value_on_error,
      {.doc = "The number a failed request writes into *Value, cut to the width asked; null: *Value is left "
              "unwritten."});
  }
  // Check gets the tokens object's reader along with the parsed settings.
  static void Check(const MachineReader &object, VideoTokenReadings &t);
};

struct VideoIrqRouting {
  static constexpr std::string_view kDoc = "BOARD_IRQ_ROUTING_PROTOCOL's slot entries.";
  // Both members default to the first reading of their enum: table order, and a null address for
  // an empty table.
  VideoEntryOrder entry_order = VideoEntryOrder::kTable;
  VideoEmptyTable empty_table = VideoEmptyTable::kNullAddress;
  template <class V, class Self>
  static void Fields(V &v, Self &s) {
    v("entry_order", s.entry_order,
      {.doc = "The entries in the board's table order (\"table\", as under \"slots\") or \"reversed\"."});
    v("empty_table", s.empty_table,
      {.doc = "How a board without entries gives them: \"null_address\" (address 0) or \"zero_length\" (a valid "
              "address, length 0)."});
  }
};

struct VideoSocketTopology {
  static constexpr std::string_view kDoc = "SOCKET_TOPOLOGY_PROTOCOL's data block.";
  // Both defaults come from a default-constructed SocketTopologyReadings, so omitting the keys
  // reproduces the model's block.
  uint8_t present_value = sim::SocketTopologyReadings{}.present_value;
  uint8_t fill = sim::SocketTopologyReadings{}.fill;
  template <class V, class Self>
  static void Fields(V &v, Self &s) {
    v("present_value", s.present_value,
      {.doc = "The byte that marks a populated socket (any non-zero value).", .min = 1});
    v("fill", s.fill, {.doc = "Every byte the block does not define, a missing socket's bus numbers included."});
  }
};

struct VideoPeers {
  static constexpr std::string_view kDoc =
      "How each outside service that VideoInventoryDxe (and its DxeSupportLib) calls behaves where its contract "
      "leaves room; every key's default is the first reading.";
  // Every member except variables is a plain value, so omitting its key gives that struct's
  // defaults.
  VideoPciIo pci_io;
  // Optional, so an absent key is kept apart from a "variables" object that spells out every
  // default.
  std::optional<VideoVariables> variables;
  VideoTokenReadings tokens;
  VideoIrqRouting irq_routing;
  VideoSocketTopology socket_topology;
  template <class V, class Self>
  static void Fields(V &v, Self &s) {
    // Each key's documentation reuses the kDoc of its struct, so the text exists only once.
    v("pci_io", s.pci_io, {.doc = VideoPciIo::kDoc});
    v("variables", s.variables, {.doc = VideoVariables::kDoc});
    v("tokens", s.tokens, {.doc = VideoTokenReadings::kDoc});
    v("irq_routing", s.irq_routing, {.doc = VideoIrqRouting::kDoc});
    v("socket_topology", s.socket_topology, {.doc = VideoSocketTopology::kDoc});
  }
};

struct VideoSection {
  static constexpr std::string_view kDoc =
      "The processor, the PCI hierarchy with each socket's uncore, and the board firmware's protocols around "
      "VideoInventoryDxe. Without it the machine has no PCI devices.";
  // Required, so a section cannot leave the processor signature at 0.
  uint32_t processor_signature = 0;
  std::vector<VideoRoot> roots;
  std::vector<VideoSocket> sockets;
  // Unlike roots, slots and failures, this list has no max_items cap.
  std::vector<VideoFunction> pci;
  std::vector<VideoSlot> slots;
  // Both protocols are installed unless the section turns them off.
  bool routing_protocol = true, socket_topology = true;
  // A section that omits this key keeps the default tokens, so PLATFORM_TOKEN_PROTOCOL is
  // installed.
  VideoTokensOrNull tokens;
  VideoPeers peers;
  // What the above describes, checked (not keys): the PCI model's and the board firmware's.
  sim::PciTopologyConfig topology;
  // Like topology, board is not visited by Fields; it is derived from the keys above.
  sim::BoardFirmwareConfig board;
  template <class V, class Self>
  static void Fields(V &v, Self &s) {
    v("processor_signature", s.processor_signature, {.doc = "CPUID leaf 1 EAX.", .required = true});
    v("roots", s.roots, {.doc = "Host bridges; each names the ACPI PciRoot UID in device paths.", .max_items = 256});
    // max_items 2 allows at most socket 0 and socket 1.
    v("sockets", s.sockets, {.doc = "Socket 0 and socket 1.", .max_items = 2});
    v("pci", s.pci, {.doc = "The PCI functions."});
    v("slots", s.slots, {.doc = "The IRQ routing slot entries, in table order.", .max_items = 256});
    v("routing_protocol", s.routing_protocol, {.doc = "BOARD_IRQ_ROUTING_PROTOCOL is installed."});
    v("socket_topology", s.socket_topology, {.doc = "SOCKET_TOPOLOGY_PROTOCOL is installed."});
    v("tokens", s.tokens, {.doc = "PLATFORM_TOKEN_PROTOCOL's tokens, or null for no such protocol."});
    v("peers", s.peers, {.doc = VideoPeers::kDoc});
  }
  // Check gets the whole section object's reader along with the parsed section.
  static void Check(const MachineReader &object, VideoSection &s);
};

// Each EnumNames table maps the strings used in the machine file to enum values; in every table
// the first entry is the enumerator that the matching member defaults to, and new entries must
// keep that order.
template <>
struct EnumNames<sim::PciIoReadings::Order> {
  static constexpr std::pair<std::string_view, sim::PciIoReadings::Order> kNames[] = {
      {"listed", sim::PciIoReadings::Order::kListed},
      {"reversed", sim::PciIoReadings::Order::kReversed},
      {"shuffled", sim::PciIoReadings::Order::kShuffled}};
};
// "left", "zeros" and "ones" are what a failed PCI I/O call leaves in its outputs.
template <>
struct EnumNames<sim::PciIoReadings::OnError> {
  static constexpr std::pair<std::string_view, sim::PciIoReadings::OnError> kNames[] = {
      {"left", sim::PciIoReadings::OnError::kLeft},
      {"zeros", sim::PciIoReadings::OnError::kZeros},
      {"ones", sim::PciIoReadings::OnError::kOnes}};
};
// These are the two PCI I/O members that a failure entry can name.
template <>
struct EnumNames<sim::PciIoReadings::Failure::Member> {
  static constexpr std::pair<std::string_view, sim::PciIoReadings::Failure::Member> kNames[] = {
      {"pci_read", sim::PciIoReadings::Failure::Member::kPciRead},
      {"get_location", sim::PciIoReadings::Failure::Member::kGetLocation}};
};
// The first entry, "needed", is the default of size_on_too_small.
template <>
struct EnumNames<sim::DxeVariableReadings::TooSmallSize> {
  static constexpr std::pair<std::string_view, sim::DxeVariableReadings::TooSmallSize> kNames[] = {
      {"needed", sim::DxeVariableReadings::TooSmallSize::kNeeded},
      {"unchanged", sim::DxeVariableReadings::TooSmallSize::kUnchanged},
      {"short", sim::DxeVariableReadings::TooSmallSize::kShort}};
};
// The first entry, "left", is the default of buffer_on_error.
template <>
struct EnumNames<sim::DxeVariableReadings::BufferOnError> {
  static constexpr std::pair<std::string_view, sim::DxeVariableReadings::BufferOnError> kNames[] = {
      {"left", sim::DxeVariableReadings::BufferOnError::kLeft},
      {"zeros", sim::DxeVariableReadings::BufferOnError::kZeros},
      {"partial", sim::DxeVariableReadings::BufferOnError::kPartial}};
};
// The first entry, "on_success", is the default of attributes.
template <>
struct EnumNames<sim::DxeVariableReadings::AttributesOut> {
  static constexpr std::pair<std::string_view, sim::DxeVariableReadings::AttributesOut> kNames[] = {
      {"on_success", sim::DxeVariableReadings::AttributesOut::kOnSuccess},
      {"always", sim::DxeVariableReadings::AttributesOut::kAlways},
      {"never", sim::DxeVariableReadings::AttributesOut::kNever}};
};
// The first entry, "left", is the default of size_on_not_found.
template <>
struct EnumNames<VideoNotFoundSize> {
  static constexpr std::pair<std::string_view, VideoNotFoundSize> kNames[] = {{"left", VideoNotFoundSize::kLeft},
                                                                              {"zero", VideoNotFoundSize::kZero}};
};
// The first entry, "table", is the default of entry_order.
template <>
struct EnumNames<VideoEntryOrder> {
  static constexpr std::pair<std::string_view, VideoEntryOrder> kNames[] = {{"table", VideoEntryOrder::kTable},
                                                                            {"reversed", VideoEntryOrder::kReversed}};
};
// The first entry, "null_address", is the default of empty_table.
template <>
struct EnumNames<VideoEmptyTable> {
  static constexpr std::pair<std::string_view, VideoEmptyTable> kNames[] = {
      {"null_address", VideoEmptyTable::kNullAddress}, {"zero_length", VideoEmptyTable::kZeroLength}};
};

}  // namespace wsim
