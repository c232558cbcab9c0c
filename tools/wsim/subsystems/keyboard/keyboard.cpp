// The keyboard layouts: KeyboardLayoutDxe adds them to the HII database, and after the DXE drivers
// ran the stage reads the package lists the database holds, from the database's own copies, into a
// record of lists, packages and layouts with their descriptor counts and sizes.
#include <map>
#include <string>

#include "efi/hii.h"
#include "sim/foundation/dxe/dxe_foundation.h"
#include "wsim/subsystem.h"

namespace wsim {

namespace {

// ---- The record -----------------------------------------------------------------------------------

struct LayoutRecord {
  static constexpr std::string_view kDoc = "one layout";
  EFI_GUID guid{};
  unsigned descriptors = 0;
  size_t layout_length = 0;  // LayoutLength
  std::string description;   // the first description string, UTF-8
  template <class V, class Self>
  static void Fields(V &v, Self &s) {
    v("guid", s.guid, {.doc = "its GUID"});
    v("descriptors", s.descriptors, {.doc = "key descriptors"});
    v("layout_length", s.layout_length, {.doc = "LayoutLength"});
    v("description", s.description, {.doc = "its first description string"});
  }
};

// A package; only a keyboard-layout package has "layouts".
struct PackageRecord {
  unsigned type = 0;
  size_t length = 0;
  std::vector<LayoutRecord> layouts;  // keyboard-layout packages only
};

}  // namespace

template <>
struct CustomField<PackageRecord> {
  static void Read(const MachineReader &r, PackageRecord &, const FieldOptions &) { r.Fail("a report record"); }
  static json Write(const PackageRecord &p) {
    json out = {{"type", p.type}, {"length", p.length}};
    if (p.type == EFI_HII_PACKAGE_KEYBOARD_LAYOUT) out["layouts"] = WriteValue(p.layouts);
    return out;
  }
  static json Schema(const FieldOptions &) {
    return {{"type", "object"},
            {"description", "one package; keyboard-layout packages also list their layouts"},
            {"additionalProperties", false},
            {"required", {"type", "length"}},
            {"properties",
             {{"type", {{"type", "integer"}, {"minimum", 0}, {"description", "the package type (UEFI 2.10, 33.3.1.1)"}}},
              {"length", {{"type", "integer"}, {"minimum", 0}, {"description", "its length"}}},
              {"layouts",
               {{"type", "array"},
                {"description", "the layouts of a keyboard-layout package"},
                {"items", SchemaOf<LayoutRecord>(SchemaFor::kReport)}}}}}};
  }
};

namespace {

struct PackageListRecord {
  static constexpr std::string_view kDoc = "one package list";
  EFI_GUID guid{};
  uint32_t package_length = 0;  // PackageLength
  std::string driver;           // the image that added it, "unknown" when no image has that handle
  // A database that keeps only a reference to the list (a peer reading) has lost it once the
  // driver freed its buffer; nothing else is then known of it.
  bool lost = false;
  std::vector<PackageRecord> packages;
  template <class V, class Self>
  static void Fields(V &v, Self &s) {
    v("guid", s.guid, {.doc = "PackageListGuid"});
    v("package_length", s.package_length, {.doc = "PackageLength"});
    v("driver", s.driver, {.doc = "the image that added it, or \"unknown\""});
    v("lost", s.lost,
      {.doc = "the database kept only a reference to the list and its owner has freed it (then guid, package_length "
              "and packages are empty)"});
    v("packages", s.packages, {.doc = "its packages"});
  }
};

struct HiiDatabaseRecord {
  static constexpr std::string_view kDoc = "the package lists the HII database holds after the drivers ran";
  std::vector<PackageListRecord> package_lists;  // in the order they were added
  template <class V, class Self>
  static void Fields(V &v, Self &s) {
    v("package_lists", s.package_lists, {.doc = "in the order added"});
  }
};

// Runs after the DXE drivers: what the HII database holds, by the driver that added it.
void Run(BootContext &ctx, HiiDatabaseRecord &record) {
  if (!ctx.dxe) return;
  std::map<EFI_HANDLE, std::string> drivers;
  for (const auto &image : ctx.dxe->Images()) drivers[image->handle] = image->name;
  for (const sim::DxeBoot::HiiPackageList &list : ctx.dxe->PackageLists()) {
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
}

// ---- Text -----------------------------------------------------------------------------------------

uint32_t LayoutBytes(const PackageRecord &package) {
  uint32_t bytes = 0;
  for (const LayoutRecord &l : package.layouts) bytes += static_cast<uint32_t>(l.layout_length);
  return bytes;
}

// The bytes of a list that are neither layouts nor packages of other kinds: the list, package and
// end-package headers.
uint32_t HeaderBytes(const PackageListRecord &list) {
  uint32_t bytes = list.package_length;
  for (const PackageRecord &package : list.packages) {
    if (package.type == EFI_HII_PACKAGE_KEYBOARD_LAYOUT) {
      bytes -= LayoutBytes(package);
    } else if (package.type != EFI_HII_PACKAGE_END) {
      bytes -= static_cast<uint32_t>(package.length);
    }
  }
  return bytes;
}

void Print(const HiiDatabaseRecord &r, std::ostream &os) {
  const auto &lists = r.package_lists;
  os << lists.size() << " package list" << (lists.size() == 1 ? "" : "s") << "\n";
  for (const PackageListRecord &list : lists) {
    if (list.lost) {
      os << "  " << Paint(Tone::kError, "a list from " + list.driver +
                                            " is LOST: the database kept a reference to a buffer its owner freed")
         << "\n";
      continue;
    }
    os << "  {" << sim::GuidText(&list.guid) << "} from " << list.driver << ", " << list.package_length << " bytes\n";
    for (const PackageRecord &package : list.packages) {
      if (package.type == EFI_HII_PACKAGE_KEYBOARD_LAYOUT) {
        const auto &layouts = package.layouts;
        os << "    keyboard-layout package, " << static_cast<uint32_t>(package.length) << " bytes, " << layouts.size()
           << " layout" << (layouts.size() == 1 ? "" : "s") << " (" << LayoutBytes(package) << " bytes of layouts + "
           << HeaderBytes(list) << " of headers)\n";
        for (const LayoutRecord &l : layouts) {
          os << "      \"" << l.description << "\" {" << sim::GuidText(&l.guid) << "}: " << l.descriptors
             << " key descriptors, layout " << static_cast<uint32_t>(l.layout_length) << " bytes\n";
        }
      } else if (package.type == EFI_HII_PACKAGE_END) {
        os << "    end package\n";
      } else {
        os << "    package type " << package.type << ", " << static_cast<uint32_t>(package.length) << " bytes\n";
      }
    }
  }
}

}  // namespace

Subsystem KeyboardSubsystem() {
  Subsystem s;
  s.name = "keyboard";
  s.dxe_modules = {"KeyboardLayoutDxe"};
  s.stages = {TypedStage<HiiDatabaseRecord>("HII database", kStageKeyboard, Run, Print)};
  return s;
}

}  // namespace wsim
