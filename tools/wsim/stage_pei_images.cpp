// What the PEI modules ran from, once PEI is over: their host images, or their IA-32 images under
// the emulator with each image's load address and the deepest guest stack any call into it used
// (measured from the stack pointer at the call), beside the static bound tools/stack_depth.py
// holds every entry point and PPI member to.
#include "sim/foundation/pei/ia32/ia32_pei.h"
#include "wsim/boot.h"

#ifndef WSIM_PEI_STACK_BUDGET
#define WSIM_PEI_STACK_BUDGET 3072
#endif

namespace wsim {

namespace {

struct PeiImage {
  std::string module;
  std::optional<uint32_t> load_address, stack_high_water;
};

struct PeiImagesRecord {
  std::string kind = "host";  // "host" or "ia32"
  std::vector<PeiImage> images;
  std::optional<uint64_t> emulated_blocks;  // basic blocks the emulator ran this boot
};

void to_json(json &j, const PeiImagesRecord &r) {
  j = {{"kind", r.kind},
       {"stack_bound", WSIM_PEI_STACK_BUDGET},
       {"emulated_blocks", OrNull(r.emulated_blocks)},
       {"images", json::array()}};
  for (const PeiImage &i : r.images) {
    j["images"].push_back({{"module", i.module},
                           {"load_address", OrNull(i.load_address)},
                           {"stack_high_water", OrNull(i.stack_high_water)}});
  }
}

void Run(BootContext &ctx, PeiImagesRecord &r) {
  sim::Ia32Pei *ia32 = sim::Ia32Pei::Active();
  if (ia32 == nullptr) {
    for (const auto &[name, image] : ctx.images) r.images.push_back({name, std::nullopt, std::nullopt});
    return;
  }
  r.kind = "ia32";
  r.emulated_blocks = ia32->cpu().blocks_run();
  const auto &marks = ia32->cpu().StackHighWater();
  for (const auto &[name, address] : ia32->LoadAddresses()) {
    auto it = marks.find(name);
    r.images.push_back({name, address, it == marks.end() ? std::nullopt : std::optional<uint32_t>(it->second)});
  }
}

void Print(const json &r, std::ostream &os) {
  if (r["kind"] == "host") {
    os << "the PEI modules ran from their host images\n";
    return;
  }
  os << "the PEI modules ran from their IA-32 images, emulated (" << r["emulated_blocks"].get<uint64_t>()
     << " basic blocks this boot); stack bound " << r["stack_bound"].get<unsigned>() << " bytes\n";
  for (const auto &i : r["images"]) {
    os << "  " << i["module"].get<std::string>() << " at " << sim::Hex(i["load_address"].get<uint32_t>(), 8)
       << ": deepest stack ";
    if (i["stack_high_water"].is_null()) {
      os << "not measured (never called)\n";
      continue;
    }
    const unsigned used = i["stack_high_water"].get<unsigned>();
    const std::string text = std::to_string(used) + " bytes";
    os << (used > r["stack_bound"].get<unsigned>() ? Paint(Tone::kError, text + " (over the bound)")
                                                   : Paint(Tone::kGood, text))
       << "\n";
  }
}

}  // namespace

Stage PeiImagesStage() { return RecordedStage<PeiImagesRecord>("PEI images", Run, Print); }

}  // namespace wsim
