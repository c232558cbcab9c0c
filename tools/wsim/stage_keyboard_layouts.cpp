// Report of the keyboard layouts: the package lists the HII database holds after the DXE drivers
// ran, read back from the database's own copies (layouts, descriptor counts, sizes).
#include <cstdio>
#include <map>
#include <string>

#include "efi/hii.h"
#include "sim/foundation/dxe/dxe_foundation.h"
#include "wsim/boot.h"

namespace wsim {

namespace {

uint32_t Le(const std::vector<uint8_t> &b, size_t at, int bytes) {
  uint32_t v = 0;
  for (int i = bytes - 1; i >= 0; i--) v = (v << 8) | (at + i < b.size() ? b[at + i] : 0);
  return v;
}

std::string GuidAt(const std::vector<uint8_t> &b, size_t at) {
  return at + sizeof(EFI_GUID) <= b.size() ? sim::GuidText(b.data() + at) : std::string("(truncated)");
}

// The NUL-terminated UTF-16 string at a byte offset, as UTF-8.
std::string Utf8At(const std::vector<uint8_t> &b, size_t at) {
  std::u16string text;
  for (; at + 1 < b.size(); at += 2) {
    const char16_t c = static_cast<char16_t>(Le(b, at, 2));
    if (c == 0) break;
    text.push_back(c);
  }
  return sim::Utf8(text);
}

// One package list as the database holds it (the database validated it when it was added).
json DescribePackageList(const std::vector<uint8_t> &b) {
  json list = {{"guid", GuidAt(b, 0)}, {"package_length", Le(b, 16, 4)}, {"packages", json::array()}};
  for (size_t at = 20; at + 4 <= b.size();) {
    const uint32_t length = Le(b, at, 3);
    const uint8_t type = b[at + 3];
    json package = {{"type", type}, {"length", length}};
    if (type == EFI_HII_PACKAGE_KEYBOARD_LAYOUT) {
      package["layouts"] = json::array();
      const uint32_t count = Le(b, at + 4, 2);
      size_t layout = at + 6;
      for (uint32_t n = 0; n < count && layout + 23 <= at + length; n++) {
        const uint32_t layout_length = Le(b, layout, 2);
        const uint32_t string_offset = Le(b, layout + 18, 4);
        package["layouts"].push_back({{"guid", GuidAt(b, layout + 2)},
                                      {"descriptors", b[layout + 22]},
                                      {"layout_length", layout_length},
                                      {"description", Utf8At(b, layout + string_offset + 2)}});
        layout += layout_length;
      }
    }
    list["packages"].push_back(package);
    if (type == EFI_HII_PACKAGE_END || length < 4) break;
    at += length;
  }
  return list;
}

}  // namespace

// Runs after the DXE drivers: what the HII database holds, by the driver that added it.
Stage KeyboardLayoutsStage() {
  return {"HII database",
          [](BootContext &ctx, json &out) {
            if (!ctx.dxe) return;
            std::map<EFI_HANDLE, std::string> drivers;
            for (const auto &image : ctx.dxe->Images()) drivers[image->handle] = image->name;
            out["package_lists"] = json::array();
            for (const sim::DxeBoot::HiiPackageList &list : ctx.dxe->PackageLists()) {
              json entry = DescribePackageList(list.bytes);
              auto driver = drivers.find(list.driver);
              entry["driver"] = driver != drivers.end() ? driver->second : "unknown";
              out["package_lists"].push_back(entry);
            }
          },
          [](const json &r, std::ostream &os) {
            const json &lists = r["package_lists"];
            os << lists.size() << " package list" << (lists.size() == 1 ? "" : "s") << "\n";
            for (const json &list : lists) {
              os << "  {" << list["guid"].get<std::string>() << "} from " << list["driver"].get<std::string>() << ", "
                 << list["package_length"].get<uint32_t>() << " bytes\n";
              for (const json &package : list["packages"]) {
                const int type = package["type"].get<int>();
                if (type == EFI_HII_PACKAGE_KEYBOARD_LAYOUT) {
                  const json &layouts = package["layouts"];
                  uint32_t layout_bytes = 0;
                  for (const json &l : layouts) layout_bytes += l["layout_length"].get<uint32_t>();
                  os << "    keyboard-layout package, " << package["length"].get<uint32_t>() << " bytes, "
                     << layouts.size() << " layout" << (layouts.size() == 1 ? "" : "s") << " ("
                     << layout_bytes << " bytes of layouts + 30 of headers)\n";
                  for (const json &l : layouts) {
                    os << "      \"" << l["description"].get<std::string>() << "\" {" << l["guid"].get<std::string>()
                       << "}: " << l["descriptors"].get<int>() << " key descriptors, layout "
                       << l["layout_length"].get<uint32_t>() << " bytes\n";
                  }
                } else if (type == EFI_HII_PACKAGE_END) {
                  os << "    end package\n";
                } else {
                  os << "    package type " << type << ", " << package["length"].get<uint32_t>() << " bytes\n";
                }
              }
            }
          }};
}

}  // namespace wsim
