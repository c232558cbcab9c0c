// The boot's artifacts: captured from the foundations at the end of a boot, decoded with the
// layouts of include/, and written one folder per boot.
#include "wsim/artifacts.h"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <fstream>
#include <stdexcept>

#include "efi/hii.h"
#include "guid/tpm_state_hobs.h"
#include "guid/trusted_boot_hobs.h"
#include "guid/video_variables.h"
#include "protocol/primary_vga.h"
#include "sim/devices/tpm12.h"
#include "sim/foundation/dxe/dxe_text.h"
#include "sim/foundation/dxe/hii_package.h"
#include "sim/platform/outside/tcg_event_log.h"

// After the project's headers, whose UEFI definitions efivar's would otherwise redefine.
extern "C" {
#include <efivar/efivar.h>  // with efivar-dp.h: device paths in the UEFI text form
}

namespace wsim {

namespace {

// Copies sizeof(T) bytes into a local value, so fields can be read at any offset of a byte buffer
// without alignment or aliasing concerns; the caller must have checked that that many bytes are
// there.
template <class T>
T Load(const uint8_t *p) {
  T v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// ---- HOBs -----------------------------------------------------------------------------------

std::string HobTypeName(uint16_t type) {
  switch (type) {
    case EFI_HOB_TYPE_HANDOFF:
      return "EFI_HOB_TYPE_HANDOFF";
    case EFI_HOB_TYPE_MEMORY_ALLOCATION:
      return "EFI_HOB_TYPE_MEMORY_ALLOCATION";
    case EFI_HOB_TYPE_GUID_EXTENSION:
      return "EFI_HOB_TYPE_GUID_EXTENSION";
    case EFI_HOB_TYPE_MEMORY_POOL:
      return "EFI_HOB_TYPE_MEMORY_POOL";
    case EFI_HOB_TYPE_UNUSED:
      return "EFI_HOB_TYPE_UNUSED";
    case EFI_HOB_TYPE_END_OF_HOB_LIST:
      return "EFI_HOB_TYPE_END_OF_HOB_LIST";
    default:
      // Types without a name come out in hex, 4 digits wide, so nothing in the list is left
      // unnamed.
      return sim::Hex(type, 4);
  }
}

json EventLogContents(const std::vector<uint8_t> &data) {
  // Shorter than the fixed fields before Events gives null, which leaves the HOB without
  // "contents".
  if (data.size() < offsetof(TCG_EVENT_LOG_HOB_DATA, Events)) return nullptr;
  json out = {{"MaxSize", Load<UINT32>(data.data() + offsetof(TCG_EVENT_LOG_HOB_DATA, MaxSize))},
              {"UsedSize", Load<UINT32>(data.data() + offsetof(TCG_EVENT_LOG_HOB_DATA, UsedSize))},
              {"EventCount", Load<UINT32>(data.data() + offsetof(TCG_EVENT_LOG_HOB_DATA, EventCount))},
              {"events", json::array()}};
  std::vector<std::string> problems;
  // Events are decoded by ReadEventLogHob, which adds what it cannot read to problems; the key
  // "problems" appears only when that list is not empty.
  for (const sim::TcgLogEntry &e : sim::ReadEventLogHob(data, problems)) {
    out["events"].push_back({{"PCRIndex", e.pcr_index},
                             {"EventType", sim::TcgEventTypeName(e.event_type)},
                             {"Digest", HexBytes(e.digest.data(), e.digest.size())},
                             {"EventSize", e.data.size()},
                             {"Event", HexBytes(e.data)}});
  }
  if (!problems.empty()) out["problems"] = problems;
  return out;
}

// The contents of the GUID-extension HOBs this system and its platform define, by name.
json GuidHobContents(const std::string &name, const std::vector<uint8_t> &data) {
  // Each name is decoded only when its data is at least as long as its layout; a known name with
  // short data falls through to null, so HobListJson keeps the raw "data" but adds no "contents".
  if (name == "TCG_EVENT_LOG_HOB") return EventLogContents(data);
  if (name == "PP_RESULT_HOB" && data.size() >= sizeof(PP_RESULT_HOB_DATA)) {
    const auto d = Load<PP_RESULT_HOB_DATA>(data.data());
    return {{"Request", d.Request}, {"Result", d.Result}, {"ResultName", sim::Tpm12::ReturnCodeName(d.Result)}};
  }
  if (name == "FIRMWARE_REGION_HOB" && data.size() >= sizeof(FIRMWARE_REGION_HOB_DATA)) {
    const auto d = Load<FIRMWARE_REGION_HOB_DATA>(data.data());
    return {{"AddressA", sim::Hex(d.AddressA, 8)}, {"SizeA", d.SizeA}, {"AddressB", sim::Hex(d.AddressB, 8)},
            {"SizeB", d.SizeB},                    {"AddressC", sim::Hex(d.AddressC, 8)}, {"SizeC", d.SizeC}};
  }
  if (name == "BOOT_MODE_HOB" && data.size() >= BOOT_MODE_HOB_DATA_SIZE) {
    return {{"BootMode", Load<UINT32>(data.data())}};
  }
  if (name == "TPM_FLAGS_HOB" && data.size() >= TPM_FLAGS_HOB_DATA_SIZE) {
    // The TPM's own big-endian response: the return code at 6, the flags from 16 (tpm_state_hobs.h).
    const uint32_t code = uint32_t(data[6]) << 24 | uint32_t(data[7]) << 16 | uint32_t(data[8]) << 8 | data[9];
    return {{"returnCode", sim::Tpm12::ReturnCodeName(code)},
            {"disable", data[16]},
            {"ownership", data[17]},
            {"deactivated", data[18]}};
  }
  if (name == "COUNTER_MISSING_HOB" && data.size() >= COUNTER_MISSING_HOB_DATA_SIZE) return {{"Missing", data[0]}};
  return nullptr;
}

// ---- Variables ----------------------------------------------------------------------------------

json AttributeNames(uint32_t attributes) {
  // Bits missing from this table get no name, but the raw "attributes" number beside the names
  // still carries them.
  static const std::pair<uint32_t, const char *> kNames[] = {
      {EFI_VARIABLE_NON_VOLATILE, "NON_VOLATILE"},
      {EFI_VARIABLE_BOOTSERVICE_ACCESS, "BOOTSERVICE_ACCESS"},
      {EFI_VARIABLE_RUNTIME_ACCESS, "RUNTIME_ACCESS"},
      {EFI_VARIABLE_HARDWARE_ERROR_RECORD, "HARDWARE_ERROR_RECORD"},
      {EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS, "TIME_BASED_AUTHENTICATED_WRITE_ACCESS"},
      {EFI_VARIABLE_APPEND_WRITE, "APPEND_WRITE"}};
  json names = json::array();
  for (const auto &[bit, name] : kNames) {
    if (attributes & bit) names.push_back(name);
  }
  return names;
}

// The first variable matching both the name and the GUID, compared byte by byte; the pointer
// points into the vector and is valid only while the vector is unchanged.
const sim::Variable *FindVariable(const std::vector<sim::Variable> &variables, const std::u16string &name,
                                  const EFI_GUID &guid) {
  for (const auto &v : variables) {
    if (v.name == name && std::memcmp(&v.guid, &guid, sizeof guid) == 0) return &v;
  }
  return nullptr;
}

// ---- The video inventory --------------------------------------------------------------------------

// A record's device-path field in the UEFI text form, read no further than its end node.
std::string FieldPathText(const uint8_t *field) {
  size_t at = 0;
  // Nodes are walked only while a whole 4-byte node header still fits in the fixed field.
  while (at + END_DEVICE_PATH_LENGTH <= VGA_DEVICE_PATH_FIELD_SIZE) {
    const auto *node = reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(field + at);
    const size_t length = DevicePathNodeLength(node);
    if (IsDevicePathEnd(node)) {
      char text[512];
      // Only the bytes up to and including the end node are formatted, so whatever follows in the
      // field is never read.
      const ssize_t n = efidp_format_device_path(text, sizeof text, reinterpret_cast<const_efidp>(field),
                                                 static_cast<ssize_t>(at + END_DEVICE_PATH_LENGTH));
      return n < 0 ? "(not readable as a device path)" : std::string(text);
    }
    // A length below the header size would not advance the walk, so it stops here instead of
    // looping; a length that runs past the field ends the loop through its condition and reports
    // no end node.
    if (length < END_DEVICE_PATH_LENGTH) break;
    at += length;
  }
  return "(no end node within the field)";
}

std::string HiiPackageTypeName(unsigned type) {
  switch (type) {
    case EFI_HII_PACKAGE_TYPE_GUID:
      return "GUID";
    case EFI_HII_PACKAGE_FORMS:
      return "FORMS";
    case EFI_HII_PACKAGE_STRINGS:
      return "STRINGS";
    case EFI_HII_PACKAGE_FONTS:
      return "FONTS";
    case EFI_HII_PACKAGE_IMAGES:
      return "IMAGES";
    case EFI_HII_PACKAGE_SIMPLE_FONTS:
      return "SIMPLE_FONTS";
    case EFI_HII_PACKAGE_DEVICE_PATH:
      return "DEVICE_PATH";
    case EFI_HII_PACKAGE_KEYBOARD_LAYOUT:
      return "KEYBOARD_LAYOUT";
    case EFI_HII_PACKAGE_ANIMATIONS:
      return "ANIMATIONS";
    case EFI_HII_PACKAGE_END:
      return "END";
    default:
      return sim::Hex(type, 2);
  }
}

void WriteFile(const std::filesystem::path &path, const void *data, size_t size) {
  // The stream is truncated, so a shorter new file leaves none of an older one's bytes.
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (out) out.write(static_cast<const char *>(data), static_cast<std::streamsize>(size));
  // Tested after the write, so a file that would not open and a write that failed both throw.
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

void WriteText(const std::filesystem::path &path, const std::string &text) { WriteFile(path, text.data(), text.size()); }

// Two-space indentation and a final newline.
void WriteJson(const std::filesystem::path &path, const json &document) { WriteText(path, document.dump(2) + "\n"); }

}  // namespace

json HobListJson(const std::vector<uint8_t> &hob_list) {
  json hobs = json::array();
  size_t at = 0;
  while (at < hob_list.size()) {
    // A generic header is 8 bytes; a list of 30 bytes whose last HOB starts at 24 leaves 6 and is
    // reported as cut short.
    if (hob_list.size() - at < sizeof(EFI_HOB_GENERIC_HEADER)) {
      hobs.push_back({{"offset", at}, {"problem", "a header cut short at the end of the list"}});
      break;
    }
    const auto header = Load<EFI_HOB_GENERIC_HEADER>(hob_list.data() + at);
    json hob = {{"offset", at}, {"type", HobTypeName(header.HobType)}, {"length", header.HobLength}};
    // A length below the header size would keep the walk in place, and one past the remaining
    // bytes would read beyond the list; both end the walk after recording the HOB.
    if (header.HobLength < sizeof(EFI_HOB_GENERIC_HEADER) || header.HobLength > hob_list.size() - at) {
      hob["problem"] = "a length outside the list";
      hobs.push_back(hob);
      break;
    }
    const uint8_t *p = hob_list.data() + at;
    if (header.HobType == EFI_HOB_TYPE_HANDOFF && header.HobLength >= sizeof(EFI_HOB_HANDOFF_INFO_TABLE)) {
      const auto phit = Load<EFI_HOB_HANDOFF_INFO_TABLE>(p);
      hob["contents"] = {{"Version", phit.Version}, {"BootMode", phit.BootMode}};
    } else if (header.HobType == EFI_HOB_TYPE_GUID_EXTENSION && header.HobLength >= sizeof(EFI_HOB_GUID_TYPE)) {
      const auto guid_hob = Load<EFI_HOB_GUID_TYPE>(p);
      const std::vector<uint8_t> data(p + sizeof(EFI_HOB_GUID_TYPE), p + header.HobLength);
      hob["guid"] = sim::GuidText(&guid_hob.Name);
      hob["name"] = HobName(guid_hob.Name);
      hob["data"] = HexBytes(data);
      const json contents = GuidHobContents(hob["name"].get<std::string>(), data);
      if (!contents.is_null()) hob["contents"] = contents;
    }
    hobs.push_back(hob);
    // The end-of-list HOB stops the walk even when bytes follow it; CaptureArtifacts always
    // appends one.
    if (header.HobType == EFI_HOB_TYPE_END_OF_HOB_LIST) break;
    at += header.HobLength;
  }
  return hobs;
}

json VariablesJson(const std::vector<sim::Variable> &variables) {
  json out = json::array();
  // Variables appear in the order of the vector, with the name converted from UTF-16 to UTF-8.
  for (const sim::Variable &v : variables) {
    out.push_back({{"name", sim::Utf8(v.name)},
                   {"guid", sim::GuidText(&v.guid)},
                   {"attributes", v.attributes},
                   {"attribute_names", AttributeNames(v.attributes)},
                   {"size", v.data.size()},
                   {"data", HexBytes(v.data)}});
  }
  return out;
}

json HiiJson(const std::vector<BootArtifacts::PackageList> &lists) {
  json out = json::array();
  for (const auto &list : lists) {
    const sim::HiiPackageListInfo info = sim::DecodePackageList(list.bytes);
    json l = {{"guid", sim::GuidText(&info.guid)},
              {"driver", list.driver},
              {"package_length", info.length},
              {"packages", json::array()}};
    for (const sim::HiiPackageInfo &p : info.packages) {
      json package = {{"type", p.type}, {"type_name", HiiPackageTypeName(p.type)}, {"offset", p.offset},
                      {"length", p.length}};
      // The "layouts" key is created only by the first push_back, which turns the null entry into
      // an array, so packages without layouts have no such key.
      for (const sim::HiiKeyboardLayoutInfo &layout : p.layouts) {
        package["layouts"].push_back({{"guid", sim::GuidText(&layout.guid)},
                                      {"descriptors", layout.descriptors},
                                      {"layout_length", layout.length},
                                      {"description", sim::Utf8(layout.description)}});
      }
      l["packages"].push_back(package);
    }
    out.push_back(l);
  }
  return out;
}

json VgaDevicesJson(const std::vector<sim::Variable> &variables) {
  const EFI_GUID global = EFI_GLOBAL_VARIABLE_GUID;
  const sim::Variable *info = FindVariable(variables, VGA_DEVICE_INFO_VARIABLE_NAME, global);
  if (info == nullptr) return nullptr;
  const sim::Variable *count_variable = FindVariable(variables, VGA_DEVICE_COUNT_VARIABLE_NAME, global);
  std::optional<uint64_t> count;
  // A missing count variable, or one shorter than 8 bytes, leaves count unset: every whole record
  // is shown and "VgaDeviceCount" is null.
  if (count_variable && count_variable->data.size() >= sizeof(uint64_t)) {
    count = Load<uint64_t>(count_variable->data.data());
  }
  // Only whole records count: data of two and a half records gives held = 2, so a count of 5 shows
  // 2 and a count of 1 shows 1.
  const size_t held = info->data.size() / sizeof(VGA_DEVICE_INFO);
  const size_t shown = count ? std::min<uint64_t>(*count, held) : held;
  json records = json::array();
  for (size_t i = 0; i < shown; i++) {
    const auto r = Load<VGA_DEVICE_INFO>(info->data.data() + i * sizeof(VGA_DEVICE_INFO));
    std::u16string vendor;
    // The vendor name ends at its first zero character or after VGA_VENDOR_NAME_CHARS characters,
    // whichever comes first.
    for (size_t c = 0; c < VGA_VENDOR_NAME_CHARS && r.VendorName[c]; c++) vendor.push_back(r.VendorName[c]);
    records.push_back({{"Slot", r.Slot},
                       {"Bus", r.Bus},
                       {"Primary", r.Primary},
                       {"Handle", sim::Hex(r.HandleField)},
                       {"VendorName", sim::Utf8(vendor)},
                       {"DevicePath", FieldPathText(r.DevicePath)}});
  }
  json out = {{"VgaDeviceInfo_size", info->data.size()}, {"records", records}};
  out["VgaDeviceCount"] = count ? json(*count) : json(nullptr);
  return out;
}

BootArtifacts CaptureArtifacts(const BootContext &ctx, const BootRecord &record) {
  BootArtifacts a;
  a.boot = record.boot;
  a.event_log = ctx.event_log;
  if (ctx.pei) {
    // Each HOB is copied by its own HobLength, back to back, in the order Hobs() yields them.
    for (const EFI_HOB_GENERIC_HEADER *h : ctx.pei->Hobs()) {
      const auto *p = reinterpret_cast<const uint8_t *>(h);
      a.hob_list.insert(a.hob_list.end(), p, p + h->HobLength);
    }
    // A fresh end-of-list header is appended so that HobListJson always finds a terminator;
    // without PEI the list stays empty.
    const EFI_HOB_GENERIC_HEADER end = {EFI_HOB_TYPE_END_OF_HOB_LIST, sizeof(EFI_HOB_GENERIC_HEADER), 0};
    const auto *p = reinterpret_cast<const uint8_t *>(&end);
    a.hob_list.insert(a.hob_list.end(), p, p + sizeof end);
  }
  a.variables = ctx.machine.variables.All();
  a.post_codes = record.post_codes;
  if (ctx.dxe) {
    if (ctx.dxe->SystemTable()->ConOut) a.screen = ctx.dxe->ScreenLines();
    // hii is set whenever DXE ran, even with no package lists, so such a boot still gets an empty
    // hii.json.
    a.hii.emplace();
    for (const auto &list : ctx.dxe->PackageLists()) {
      std::string driver = "unknown";
      for (const auto &image : ctx.dxe->Images()) {
        // The driver is the name of the image whose handle added the list; if several match, the
        // last one wins, and none leaves "unknown".
        if (image->handle == list.driver) driver = image->name;
      }
      a.hii->push_back({driver, list.bytes});
    }
  }
  return a;
}

const std::vector<std::string> &ArtifactFileNames() {
  // The check in PrepareArtifactFolder accepts only these names inside a boot-N/ folder.
  static const std::vector<std::string> names = {"eventlog.bin", "hobs.json",   "variables.json",  "post-codes.txt",
                                                 "console.txt",  "hii.json",    "vga-devices.json"};
  return names;
}

void PrepareArtifactFolder(const std::filesystem::path &dir) {
  namespace fs = std::filesystem;
  std::error_code error;
  // An existing folder is no error for create_directories; the is_directory test catches a path
  // that exists as a file.
  fs::create_directories(dir, error);
  if (error || !fs::is_directory(dir, error)) {
    throw std::runtime_error("cannot make the folder " + dir.string() + (error ? ": " + error.message() : ""));
  }
  // What an earlier run left: boot-N/ folders holding only artifact files. Anything else is not ours.
  std::vector<fs::path> stale;
  for (const fs::directory_entry &entry : fs::directory_iterator(dir, error)) {
    const std::string name = entry.path().filename().string();
    // "boot-" must be followed by digits only, at least one: "boot-12" passes, "boot-" and
    // "boot-1a" do not.
    const bool boot_folder = name.size() > 5 && name.rfind("boot-", 0) == 0 &&
                             name.find_first_not_of("0123456789", 5) == std::string::npos && entry.is_directory(error);
    // A leftover .wsim-probe from an interrupted earlier probe counts as ours.
    bool ours = name == ".wsim-probe" || boot_folder;
    if (boot_folder) {
      for (const fs::directory_entry &file : fs::directory_iterator(entry.path(), error)) {
        const std::string f = file.path().filename().string();
        const auto &known = ArtifactFileNames();
        // A boot folder stays ours only if every entry in it is a regular file with a known
        // artifact name; an empty boot folder passes.
        ours = ours && file.is_regular_file(error) && std::find(known.begin(), known.end(), f) != known.end();
      }
    }
    // Any foreign entry throws before anything has been removed, because removal waits until the
    // whole folder has been scanned.
    if (!ours) {
      throw std::runtime_error(entry.path().string() + ": not written by wsim; --out takes a new or empty folder, "
                                                       "or one an earlier run wrote");
    }
    stale.push_back(entry.path());
  }
  if (error) throw std::runtime_error("cannot read the folder " + dir.string() + ": " + error.message());
  for (const fs::path &p : stale) {
    fs::remove_all(p, error);
    if (error) throw std::runtime_error("cannot remove " + p.string() + ": " + error.message());
  }
  // Writing an empty file proves the folder is writable before any boot runs; WriteFile throws
  // otherwise.
  const fs::path probe = dir / ".wsim-probe";
  WriteFile(probe, "", 0);
  fs::remove(probe, error);
}

void WriteArtifacts(const std::filesystem::path &dir, const std::vector<BootArtifacts> &boots) {
  for (const BootArtifacts &a : boots) {
    // The folder name comes from the boot number, e.g. boot 3 writes dir/boot-3/.
    const std::filesystem::path folder = dir / ("boot-" + std::to_string(a.boot));
    std::error_code error;
    std::filesystem::create_directories(folder, error);
    if (error) throw std::runtime_error("cannot make the folder " + folder.string() + ": " + error.message());
    // An event log that is unset or empty gets no file.
    if (a.event_log && !a.event_log->empty()) {
      WriteFile(folder / "eventlog.bin", a.event_log->data(), a.event_log->size());
    }
    // The HOB, variable and POST-code files are written for every boot, so an empty list still
    // gives "[]" or an empty text file.
    WriteJson(folder / "hobs.json", HobListJson(a.hob_list));
    WriteJson(folder / "variables.json", VariablesJson(a.variables));
    std::string codes;
    // One POST code per line, two hex digits each.
    for (uint8_t c : a.post_codes) codes += sim::Hex(c, 2) + "\n";
    WriteText(folder / "post-codes.txt", codes);
    if (a.screen) {
      std::string text;
      for (const std::string &line : *a.screen) text += line + "\n";
      WriteText(folder / "console.txt", text);
    }
    if (a.hii) WriteJson(folder / "hii.json", HiiJson(*a.hii));
    const json vga = VgaDevicesJson(a.variables);
    // The video file appears only when the store holds "VgaDeviceInfo"; VgaDevicesJson returns
    // null otherwise.
    if (!vga.is_null()) WriteJson(folder / "vga-devices.json", vga);
  }
}

}  // namespace wsim
