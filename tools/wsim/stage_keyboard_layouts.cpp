// Report of the keyboard layouts: the package lists the HII database holds after the DXE drivers
// ran, read from the database's own copies into a typed record (lists, packages, layouts with
// their descriptor counts and sizes), serialised to JSON; the text is rendered from the JSON.
#include <map>
#include <string>

#include "efi/hii.h"
#include "sim/foundation/dxe/dxe_foundation.h"
#include "wsim/boot.h"

namespace wsim {

namespace {

// ---- The record -----------------------------------------------------------------------------------

struct LayoutRecord {
  EFI_GUID guid;
  unsigned descriptors;
  size_t length;            // LayoutLength
  std::string description;  // the first description string, UTF-8
};

struct PackageRecord {
  unsigned type;
  size_t length;
  std::vector<LayoutRecord> layouts;  // keyboard-layout packages only
};

struct PackageListRecord {
  EFI_GUID guid;
  uint32_t length;     // PackageLength
  std::string driver;  // the image that added it, "unknown" when no image has that handle
  // A database that keeps only a reference to the list (a peer reading) has lost it once the
  // driver freed its buffer; nothing else is then known of it.
  bool lost = false;
  std::vector<PackageRecord> packages;
};

struct HiiDatabaseRecord {
  std::vector<PackageListRecord> package_lists;  // in the order they were added
};

HiiDatabaseRecord ObserveDatabase(const sim::DxeBoot &dxe) {
  std::map<EFI_HANDLE, std::string> drivers;
  for (const auto &image : dxe.Images()) drivers[image->handle] = image->name;
  HiiDatabaseRecord record;
  for (const sim::DxeBoot::HiiPackageList &list : dxe.PackageLists()) {
    const sim::HiiPackageListInfo info = sim::DecodePackageList(list.bytes);
    PackageListRecord r{info.guid, info.length, "unknown", list.referenced_buffer_freed, {}};
    if (auto driver = drivers.find(list.driver); driver != drivers.end()) r.driver = driver->second;
    for (const sim::HiiPackageInfo &package : info.packages) {
      PackageRecord p{package.type, package.length, {}};
      for (const sim::HiiKeyboardLayoutInfo &l : package.layouts) {
        p.layouts.push_back({l.guid, l.descriptors, l.length, sim::Utf8(l.description)});
      }
      r.packages.push_back(std::move(p));
    }
    record.package_lists.push_back(std::move(r));
  }
  return record;
}

json ToJson(const HiiDatabaseRecord &record) {
  json lists = json::array();
  for (const PackageListRecord &r : record.package_lists) {
    json list = {{"guid", sim::GuidText(&r.guid)},
                 {"package_length", r.length},
                 {"driver", r.driver},
                 {"lost", r.lost},
                 {"packages", json::array()}};
    for (const PackageRecord &p : r.packages) {
      json package = {{"type", p.type}, {"length", p.length}};
      if (p.type == EFI_HII_PACKAGE_KEYBOARD_LAYOUT) {
        package["layouts"] = json::array();
        for (const LayoutRecord &l : p.layouts) {
          package["layouts"].push_back({{"guid", sim::GuidText(&l.guid)},
                                        {"descriptors", l.descriptors},
                                        {"layout_length", l.length},
                                        {"description", l.description}});
        }
      }
      list["packages"].push_back(package);
    }
    lists.push_back(list);
  }
  return {{"package_lists", lists}};
}

// ---- Text -----------------------------------------------------------------------------------------

// The bytes of a list that are neither layouts nor packages of other kinds: the list, package and
// end-package headers.
uint32_t HeaderBytes(const json &list) {
  uint32_t bytes = list["package_length"].get<uint32_t>();
  for (const json &package : list["packages"]) {
    const int type = package["type"].get<int>();
    if (type == EFI_HII_PACKAGE_KEYBOARD_LAYOUT) {
      for (const json &l : package["layouts"]) bytes -= l["layout_length"].get<uint32_t>();
    } else if (type != EFI_HII_PACKAGE_END) {
      bytes -= package["length"].get<uint32_t>();
    }
  }
  return bytes;
}

void PrintDatabase(const json &r, std::ostream &os) {
  const json &lists = r["package_lists"];
  os << lists.size() << " package list" << (lists.size() == 1 ? "" : "s") << "\n";
  for (const json &list : lists) {
    if (list["lost"].get<bool>()) {
      os << "  " << Paint(Tone::kError, "a list from " + list["driver"].get<std::string>() +
                                            " is LOST: the database kept a reference to a buffer its owner freed")
         << "\n";
      continue;
    }
    os << "  {" << list["guid"].get<std::string>() << "} from " << list["driver"].get<std::string>() << ", "
       << list["package_length"].get<uint32_t>() << " bytes\n";
    for (const json &package : list["packages"]) {
      const int type = package["type"].get<int>();
      if (type == EFI_HII_PACKAGE_KEYBOARD_LAYOUT) {
        const json &layouts = package["layouts"];
        uint32_t layout_bytes = 0;
        for (const json &l : layouts) layout_bytes += l["layout_length"].get<uint32_t>();
        os << "    keyboard-layout package, " << package["length"].get<uint32_t>() << " bytes, " << layouts.size()
           << " layout" << (layouts.size() == 1 ? "" : "s") << " (" << layout_bytes << " bytes of layouts + "
           << HeaderBytes(list) << " of headers)\n";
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
}

}  // namespace

// Runs after the DXE drivers: what the HII database holds, by the driver that added it.
Stage KeyboardLayoutsStage() {
  return JsonStage("HII database",
          [](BootContext &ctx, json &out) {
            out = ctx.dxe ? ToJson(ObserveDatabase(*ctx.dxe)) : ToJson(HiiDatabaseRecord{});
          },
          PrintDatabase, [] { return ToJson(HiiDatabaseRecord{}); });
}

}  // namespace wsim
