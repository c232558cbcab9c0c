// The "smm" part of a machine's "dxe" section: the simulated Framework SMM foundation's processors
// and SMRAM, and the readings its services take where their contracts leave a choice
// (sim::SmmPeerReadings). Read once here, both to refuse a malformed file before the first boot
// and to build each boot's foundation. Fields, ranges and defaults: tools/machines/machine.schema.json.
#include "wsim/machine_config_parts.h"

namespace wsim {

namespace {

// Upper bound for "cpus"; the lower bound is 1, and an absent key keeps the SmmOptions default.
constexpr unsigned kMaxSmmCpus = 64;
// SMRAM sizes run from 64 KiB to 64 MiB inclusive (64u << 20 is 0x4000000).
constexpr uint64_t kMinSmram = 0x10000, kMaxSmram = 64u << 20;
// Past the dispatcher's limit (64), so that a machine can show the refusal.
constexpr unsigned kMaxSmramRegions = 256;

// Each key present overwrites its field in `access`, and each absent key leaves the value the
// caller passed in. The list given to ExpectObject matches the keys read below, so a new key
// belongs in both places.
void ReadAccess(MachineReader a, sim::SmmPeerReadings::Access &access) {
  using Access = sim::SmmPeerReadings::Access;
  a.ExpectObject({"present", "regions", "order", "size_on_too_small", "buffer_on_too_small", "warning", "second_call",
                  "size_on_success"});
  access.present = a.Bool("present", access.present);
  access.regions = static_cast<unsigned>(a.Unsigned("regions", 1, kMaxSmramRegions, access.regions));
  if (auto order = a.Optional("order"))
    access.descending = order->Enum<bool>({{"ascending", false}, {"descending", true}});
  if (auto size = a.Optional("size_on_too_small")) {
    // "needed" stores true, meaning the needed size is reported; "left" stores false.
    access.size_on_too_small = size->Enum<bool>({{"needed", true}, {"left", false}});
  }
  if (auto buffer = a.Optional("buffer_on_too_small")) {
    access.too_small_buffer = buffer->Enum<Access::TooSmallBuffer>({{"left", Access::TooSmallBuffer::kLeft},
                                                                    {"cleared", Access::TooSmallBuffer::kCleared},
                                                                    {"filled", Access::TooSmallBuffer::kFilled}});
  }
  if (auto warning = a.Optional("warning")) {
    access.warning = warning->Enum<Access::Warning>({{"none", Access::Warning::kNone},
                                                     {"with_map", Access::Warning::kWithMap},
                                                     {"for_too_small", Access::Warning::kForTooSmall}});
  }
  if (auto second = a.Optional("second_call")) {
    // The choice becomes a sign: "same" 0, "more" +1, "fewer" -1.
    access.second_call = second->Enum<int>({{"same", 0}, {"more", 1}, {"fewer", -1}});
  }
  if (auto size = a.Optional("size_on_success")) {
    access.size_on_success = size->Enum<bool>({{"written", true}, {"left", false}});
  }
  a.Done();
}

// Reads the "base" object over the defaults already in `base`, with the same key-by-key rule as
// ReadAccess.
void ReadBase(MachineReader b, sim::SmmPeerReadings::Base &base) {
  b.ExpectObject({"in_smm_status", "in_smm_outside", "register_status", "smst_status"});
  if (auto s = b.Optional("in_smm_status")) base.in_smm_status = s->Status();
  if (auto outside = b.Optional("in_smm_outside")) {
    // The JSON value names what is written, not the boolean: "false" (FALSE is written outside
    // SMM) stores true, and "left" stores false.
    base.in_smm_writes_false = outside->Enum<bool>({{"false", true}, {"left", false}});
  }
  if (auto r = b.Optional("register_status"))
    base.register_returns_entry = r->Enum<bool>({{"entry", true}, {"loaded", false}});
  if (auto s = b.Optional("smst_status")) base.smst_status = s->Status();
  b.Done();
}

void ReadLookup(MachineReader l, sim::SmmPeerReadings::Lookup &lookup) {
  l.ExpectObject({"found_status", "miss"});
  if (auto s = l.Optional("found_status")) lookup.found_status = s->Status();
  // "null" stores true, so a miss writes a null pointer; "left" stores false.
  if (auto miss = l.Optional("miss")) lookup.miss_writes_null = miss->Enum<bool>({{"null", true}, {"left", false}});
  l.Done();
}

void ReadSwDispatch(MachineReader d, sim::SmmPeerReadings::SwDispatch &sw) {
  using Context = sim::SmmPeerReadings::SwDispatch::Context;
  d.ExpectObject({"register_status", "context"});
  if (auto s = d.Optional("register_status")) sw.register_status = s->Status();
  if (auto context = d.Optional("context")) {
    // Three choices map onto the Context enum by name: "copy", "registered" and "null".
    sw.context = context->Enum<Context>(
        {{"copy", Context::kCopy}, {"registered", Context::kRegistered}, {"null", Context::kNull}});
  }
  d.Done();
}

}  // namespace

// Starts from a default SmmOptions and overwrites only the keys present. CheckDxe calls it only to
// refuse a malformed "smm" object and discards the result.
sim::SmmOptions ReadSmmOptions(MachineReader smm) {
  sim::SmmOptions options;
  smm.ExpectObject({"cpus", "smram_base", "smram_size", "access", "base", "protocol_lookup", "sw_dispatch"});
  options.cpus = static_cast<unsigned>(smm.Unsigned("cpus", 1, kMaxSmmCpus, options.cpus));
  // The size is read before the base because the base's upper bound depends on it. For example, a
  // size of 0x800000 allows bases up to 0x100000000 - 0x800000 = 0xFF800000, so base plus size
  // never passes 4 GiB.
  options.smram_size = smm.Unsigned("smram_size", kMinSmram, kMaxSmram, options.smram_size);
  // TSEG lies below 4 GiB.
  options.smram_base = smm.Unsigned("smram_base", 0, 0x100000000ull - options.smram_size, options.smram_base);
  // Each nested reader writes only into its own part of options.peers, and an absent section keeps
  // that part's defaults.
  if (auto access = smm.Optional("access")) ReadAccess(*access, options.peers.access);
  if (auto base = smm.Optional("base")) ReadBase(*base, options.peers.base);
  if (auto lookup = smm.Optional("protocol_lookup")) ReadLookup(*lookup, options.peers.lookup);
  if (auto sw = smm.Optional("sw_dispatch")) ReadSwDispatch(*sw, options.peers.sw_dispatch);
  smm.Done();
  return options;
}

}  // namespace wsim
