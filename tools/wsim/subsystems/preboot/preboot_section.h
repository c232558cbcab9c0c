// The "preboot" section of a machine file: the boot devices and their files, the platform's
// signature check and action service, the test application's exit status, and the boot option the
// boot manager hands to Launch. Files of a device are made from the section once it is read (a
// signature over another file, a host file, the bits flipped after signing); the boot's stand-ins
// take them from `described`, and scenarios change them there between boots.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "sim/platform/services/preboot_platform.h"
#include "wsim/fields.h"

namespace wsim {

// A file's path on a boot device: at most this many characters.
inline constexpr size_t kMaxPrebootPathLength = 260;

// How a file's bytes are made; PrebootSection::Check makes every kSignature file in a second pass,
// after all other files of the device, so the file a signature names already exists when it is
// signed.
enum class PrebootFileContent { kTestApp, kSignature, kHex, kFile };

// MakeFile in preboot.cpp turns this into a sim::SimFile in a fixed order: bytes from content,
// then size pads or cuts them, then the shared byte budget is charged, then flip_bit is queued and
// applied only after every signature of the device is made, so a signature covers the bytes before
// the flip.
struct PrebootFile {
  static constexpr std::string_view kDoc = "One file on the device, by its path.";
  PrebootFileContent content = PrebootFileContent::kTestApp;
  // Only the key matching content may be given: Check refuses a missing one, and any of the others
  // with "does not apply here"; of must equal the key of another file of the same device, compared
  // after conversion to UTF-16.
  std::optional<std::string> of, path;
  std::optional<Bytes> bytes;
  // size resizes after the content is made, padding with zeros: a 10-byte hex file with size 16
  // gains six zero bytes, and with size 4 keeps its first four. flip_bit counts from bit 0 of byte
  // 0 and must be below the final size times 8: bit 9 flips mask 0x02 of byte 1.
  std::optional<uint32_t> size, flip_bit;
  // Copied unchanged onto the made file's open_status, info_status and read_status.
  std::optional<uint64_t> open_error, info_error, read_error;
  template <class V, class Self>
  static void Fields(V &v, Self &s) {
    v("content", s.content,
      {.doc = "test-app: the test application's image; signature: of another file of the device (\"of\"), signed "
              "with the build's key; hex: \"bytes\"; file: the host file \"path\".",
       .required = true});
    v("of", s.of, {.doc = "The file a signature is made over.", .max_size = kMaxPrebootPathLength});
    v("bytes", s.bytes,
      {.doc = "The file's bytes (content hex).", .form = Form::kHexBytes, .max_size = kMaxSimFileBytes});
    v("path", s.path,
      {.doc = "A host file, relative to the machine file's folder or absolute (content file); at most 16 MiB.",
       .max_size = 4096});
    v("size", s.size,
      {.doc = "The file cut or padded with zeros to this size (at most 16 MiB). Range 0x0\u20130x1000000.",
       .max = kMaxSimFileBytes});
    v("flip_bit", s.flip_bit, {.doc = "One bit inverted after signing (bit 0 is the first byte's lowest)."});
    v("open_error", s.open_error, {.doc = "Open of this file fails with this status.", .form = Form::kStatus});
    v("info_error", s.info_error, {.doc = "Every GetInfo of it fails with this status.", .form = Form::kStatus});
    v("read_error", s.read_error, {.doc = "Every Read of it fails with this status.", .form = Form::kStatus});
  }
  // Runs on each file object once its fields are read; it only checks which keys are present,
  // while the bytes are made later in PrebootSection::Check.
  static void Check(const MachineReader &object, PrebootFile &f);
};

// A device's files by path ("\\EFI\\..."): an object whose keys are paths, in key order.
struct PrebootFiles {
  // Pairs in the order the reader's Entries() yields them; PrebootSection::Check indexes this
  // vector and a fresh Entries() list with the same j, so both must keep that order.
  std::vector<std::pair<std::string, PrebootFile>> entries;
};
template <>
struct CustomField<PrebootFiles> {
  // Clears value first, then for each entry refuses a key longer than 260 characters or holding a
  // byte outside 0x20–0x7E (through Wide, whose result is dropped) before reading its fields.
  static void Read(const MachineReader &r, PrebootFiles &value, const FieldOptions &);
  static json Write(const PrebootFiles &value);
  // States the same limits as Read: the pattern ^[ -~]*$ is the printable ASCII range Wide
  // accepts, and a device holds at most kMaxMachineItems files.
  static json Schema(const FieldOptions &);
};

// Allowed only when the device has a file system: PrebootDevice::Check refuses it otherwise, after
// it settles the default of file_system.
struct PrebootFileSystemReadings {
  static constexpr std::string_view kDoc =
      "How its file system behaves where UEFI 2.10 (13.4, 13.5) leaves the producer a choice; only for a device "
      "with a file system.";
  bool info_size_on_too_small = true, info_size_grows = false;
  uint64_t read_chunk = 0;
  bool read_error_keeps_size = false;
  // Checked only when the key is given; any value for which EFI_ERROR holds is refused, so what
  // remains is EFI_SUCCESS or a warning.
  uint64_t success_status = EFI_SUCCESS;
  template <class V, class Self>
  static void Fields(V &v, Self &s) {
    v("info_size_on_too_small", s.info_size_on_too_small,
      {.doc = "GetInfo's EFI_BUFFER_TOO_SMALL stores the size needed in BufferSize (false: leaves it as it was)."});
    v("info_size_grows", s.info_size_grows,
      {.doc = "Asked twice, GetInfo needs 2 bytes more than it said after every EFI_BUFFER_TOO_SMALL."});
    v("read_chunk", s.read_chunk,
      {.doc = "Each Read delivers at most this many bytes, a short read before the end of the file (0: as many as "
              "fit). Range 0x0\u20130x1000000.",
       .max = kMaxSimFileBytes});
    v("read_error_keeps_size", s.read_error_keeps_size,
      {.doc = "A failing Read leaves BufferSize as it was (false: sets it to 0)."});
    v("success_status", s.success_status,
      {.doc = "What every successful OpenVolume, Open, GetInfo and Read returns: EFI_SUCCESS or a warning such as "
              "EFI_WARN_FILE_SYSTEM; an error is refused.",
       .form = Form::kStatus});
  }
  static void Check(const MachineReader &object, PrebootFileSystemReadings &r);
};

// Check fills a missing file_system from the kind (false for pxe-ipv4 and pxe-ipv6), refuses an
// empty name, and refuses file_system_readings on a device without a file system.
struct PrebootDevice {
  static constexpr std::string_view kDoc = "One boot device.";
  std::string name;
  sim::BootDeviceKind kind = sim::BootDeviceKind::kSataPartition;
  uint8_t index = 0;
  bool file_system = true;  // when not given: true except for the network kinds (Check)
  std::optional<PrebootFileSystemReadings> file_system_readings;
  PrebootFiles files;
  template <class V, class Self>
  static void Fields(V &v, Self &s) {
    // Uniqueness is checked in PrebootSection::Check, which compares each device as it is added
    // against every earlier one and fails on the later duplicate.
    v("name", s.name, {.doc = "Its name, unique; \"boot_option\" names it.", .max_size = 64, .required = true});
    v("kind", s.kind, {.doc = "What it is.", .required = true});
    v("index", s.index, {.doc = "Its index among devices of its kind."});
    v("file_system", s.file_system, {.doc = "It carries a file system (default: true except for the network kinds)."});
    v("file_system_readings", s.file_system_readings, {.doc = PrebootFileSystemReadings::kDoc});
    v("files", s.files, {.doc = "Its files, by path (\"\\\\EFI\\\\...\", printable ASCII, at most 260 characters)."});
  }
  static void Check(const MachineReader &object, PrebootDevice &d);
};

// The device whose path Launch gets, or none for Launch(NULL): a name or null.
struct PrebootBootOption {
  // Absent for a JSON null; otherwise a string of at most 64 characters, matching the device name
  // limit. PrebootSection::Check fails when no device bears the name.
  std::optional<std::string> name;
};
template <>
struct CustomField<PrebootBootOption> {
  static void Read(const MachineReader &r, PrebootBootOption &value, const FieldOptions &);
  static json Write(const PrebootBootOption &value);
  static json Schema(const FieldOptions &);
};

// kFails sets request_action_fails in the described platform; kSucceeds leaves it false.
enum class PrebootRequestAction { kSucceeds, kFails };
// Apply maps each value to its PREBOOT_TEST_APP_EXIT_* byte and writes it to the exit-way
// variable, only when app_exit was given.
enum class PrebootAppExit { kReturn, kExit, kExitWithData };

// Check rebuilds described from nothing on each read (p = {}), copies the flags, then makes each
// device's files in order, charging one budget of kMaxPrebootBytes across all devices.
struct PrebootSection {
  static constexpr std::string_view kDoc =
      "The boot devices and their files, the platform's signature and action services, the test application's exit "
      "status and the boot option the boot manager passes to Launch. Without it the machine has no boot devices and "
      "the services are present. All files together hold at most 64 MiB.";
  PrebootBootOption boot_option;
  bool launch = true, signature_service = true, platform_action_service = true, query_state = false;
  sim::ImageSignatureReading signature_check = sim::ImageSignatureReading::kChecks;
  sim::PlatformActionReadings::Query query_state_reading = sim::PlatformActionReadings::Query::kAnswers;
  PrebootRequestAction request_action = PrebootRequestAction::kSucceeds;
  // When given, Apply stores it as an 8-byte variable in host byte order through memcpy; when
  // absent no status variable is written.
  std::optional<uint64_t> app_exit_status;
  PrebootAppExit app_exit = PrebootAppExit::kReturn;
  // Kept in machine-file order, which becomes the order of the described devices.
  std::vector<PrebootDevice> devices;
  // What the above describes, made and checked (not keys): the platform's stand-ins take it at
  // every boot; whether "app_exit" was given (the machine then holds its variable).
  sim::PrebootPlatformDescription described;
  // Needed because app_exit has a default: only object.Has tells whether the key was written, and
  // Apply writes the exit-way variable only then.
  bool app_exit_given = false;
  template <class V, class Self>
  static void Fields(V &v, Self &s) {
    v("boot_option", s.boot_option, {.doc = "The device whose path Launch gets, or null for Launch(NULL)."});
    v("launch", s.launch, {.doc = "Whether the boot manager calls Launch at all."});
    v("signature_service", s.signature_service, {.doc = "IMAGE_SIGNATURE_PROTOCOL is installed."});
    v("signature_check", s.signature_check,
      {.doc = "How IMAGE_SIGNATURE_PROTOCOL.VerifySignature answers: rsa checks the RSA-2048 signature over the "
              "image's SHA-256 with the given key and answers TRUE as 1; rsa_true_as_ff checks the same and answers "
              "TRUE as 0xFF (any non-zero BOOLEAN is TRUE); refuses_all accepts no image."});
    v("platform_action_service", s.platform_action_service, {.doc = "PLATFORM_ACTION_PROTOCOL is installed."});
    v("query_state", s.query_state, {.doc = "What PLATFORM_ACTION_PROTOCOL.QueryState answers."});
    v("query_state_reading", s.query_state_reading,
      {.doc = "How PLATFORM_ACTION_PROTOCOL.QueryState gives its answer: answers (writes it, EFI_SUCCESS), "
              "answers_with_error (writes it, EFI_DEVICE_ERROR), fails_without_answer (writes nothing, "
              "EFI_UNSUPPORTED), answers_non_canonical (writes TRUE as 0xFF)."});
    v("request_action", s.request_action,
      {.doc = "What PLATFORM_ACTION_PROTOCOL.RequestAction returns: succeeds (EFI_SUCCESS) or fails "
              "(EFI_UNSUPPORTED); the request is recorded either way."});
    v("app_exit_status", s.app_exit_status,
      {.doc = "The status the test application exits with.", .form = Form::kStatus});
    v("app_exit", s.app_exit,
      {.doc = "How the test application ends: return (from its entry point), exit (the Exit boot service, no exit "
              "data) or exit_with_data (Exit with a pool string as exit data, which the foundation frees when "
              "StartImage's caller did not ask for it)."});
    v("devices", s.devices, {.doc = "The boot devices in handle order.", .max_items = 64});
  }
  static void Check(const MachineReader &object, PrebootSection &s);
};

// This boot's platform around the launcher (a stand-in), in the boot's parts from the start of the
// DXE drivers on.
struct PrebootPart {
  // Made for each boot by SetUpPrebootPlatform from the section's described value, or from an
  // empty section's when the machine has none; Run in the launch stage finds it and does nothing
  // without it.
  std::shared_ptr<sim::PrebootPlatform> platform;
};

// The spellings the machine file uses for each enum value.
template <>
struct EnumNames<PrebootFileContent> {
  static constexpr std::pair<std::string_view, PrebootFileContent> kNames[] = {
      {"test-app", PrebootFileContent::kTestApp},
      {"signature", PrebootFileContent::kSignature},
      {"hex", PrebootFileContent::kHex},
      {"file", PrebootFileContent::kFile}};
};
// Of these kinds, pxe-ipv4 and pxe-ipv6 are the two that PrebootDevice::Check treats as having no
// file system by default.
template <>
struct EnumNames<sim::BootDeviceKind> {
  static constexpr std::pair<std::string_view, sim::BootDeviceKind> kNames[] = {
      {"sata", sim::BootDeviceKind::kSataPartition}, {"nvme", sim::BootDeviceKind::kNvmePartition},
      {"usb", sim::BootDeviceKind::kUsbPartition},   {"cdrom", sim::BootDeviceKind::kCdRom},
      {"pxe-ipv4", sim::BootDeviceKind::kPxeIpv4},   {"pxe-ipv6", sim::BootDeviceKind::kPxeIpv6}};
};
template <>
struct EnumNames<sim::ImageSignatureReading> {
  static constexpr std::pair<std::string_view, sim::ImageSignatureReading> kNames[] = {
      {"rsa", sim::ImageSignatureReading::kChecks},
      {"rsa_true_as_ff", sim::ImageSignatureReading::kChecksTrueNonCanonical},
      {"refuses_all", sim::ImageSignatureReading::kRefusesAll}};
};
template <>
struct EnumNames<sim::PlatformActionReadings::Query> {
  static constexpr std::pair<std::string_view, sim::PlatformActionReadings::Query> kNames[] = {
      {"answers", sim::PlatformActionReadings::Query::kAnswers},
      {"answers_with_error", sim::PlatformActionReadings::Query::kAnswersWithError},
      {"fails_without_answer", sim::PlatformActionReadings::Query::kFailsWithoutAnswer},
      {"answers_non_canonical", sim::PlatformActionReadings::Query::kAnswersNonCanonical}};
};
template <>
struct EnumNames<PrebootRequestAction> {
  static constexpr std::pair<std::string_view, PrebootRequestAction> kNames[] = {
      {"succeeds", PrebootRequestAction::kSucceeds}, {"fails", PrebootRequestAction::kFails}};
};
template <>
struct EnumNames<PrebootAppExit> {
  static constexpr std::pair<std::string_view, PrebootAppExit> kNames[] = {
      {"return", PrebootAppExit::kReturn},
      {"exit", PrebootAppExit::kExit},
      {"exit_with_data", PrebootAppExit::kExitWithData}};
};

}  // namespace wsim
