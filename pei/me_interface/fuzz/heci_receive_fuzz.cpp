// Fuzzes MeInterfacePei's HECI receive path against an ME that answers with fuzz bytes: its buffer
// depths, timing and misbehaviours, and replies given as bodies or as raw register values placed
// in its buffer (fragments with any header). The caller's buffer has guard bytes on both sides that
// must not change, and the HPET time a call takes must stay within the deadlines of its waits.
#include <cstring>

#include "fuzz/fuzz_support.h"
#include "hw/heci.h"
#include "me_interface.h"
#include "sim/devices/chipset.h"
#include "sim/devices/heci.h"
#include "sim/devices/hpet.h"

namespace {

constexpr size_t kGuard = 64;
constexpr uint8_t kGuardByte = 0xEE;

sim::MeRule FuzzRule(FuzzedDataProvider &in) {
  sim::MeRule rule;
  switch (in.ConsumeIntegralInRange<int>(0, 3)) {
    case 0:
      rule.action = sim::MeRule::Action::kEcho;
      break;
    case 1:
      rule.action = sim::MeRule::Action::kReply;
      rule.reply = in.ConsumeBytes<uint8_t>(in.ConsumeIntegralInRange<size_t>(0, ME_MAX_MESSAGE_LENGTH + 8));
      break;
    case 2:
      rule.action = sim::MeRule::Action::kNoReply;
      break;
    default: {
      rule.action = sim::MeRule::Action::kRaw;
      const size_t slots = in.ConsumeIntegralInRange<size_t>(0, 140);
      for (size_t i = 0; i < slots; i++) rule.raw.push_back(in.ConsumeIntegral<uint32_t>());
    }
  }
  return rule;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  FuzzedDataProvider in(data, size);
  sim::Machine machine;
  sim::BusScope scope(machine.bus);
  sim::ChipsetDevice::Config chipset_config;
  auto &chipset = machine.Add<sim::ChipsetDevice>(chipset_config);
  auto &hpet = machine.Add<sim::HpetDevice>(&chipset);
  hpet.counter = hpet.power_on_counter = in.ConsumeIntegral<uint32_t>();
  hpet.step = in.ConsumeIntegralInRange<uint64_t>(100000, sim::HpetDevice::kDefaultStep * 4);

  sim::HeciConfig config;
  config.host_depth = in.ConsumeIntegral<uint8_t>();
  config.me_depth = in.ConsumeIntegral<uint8_t>();
  config.reply_fragment_max = in.ConsumeIntegralInRange<unsigned>(0, 520);
  config.ready_after_polls = in.ConsumeIntegralInRange<unsigned>(0, 3);
  config.drain_after_polls = in.ConsumeIntegralInRange<unsigned>(0, 3);
  config.never_ready = in.ConsumeIntegralInRange<int>(0, 15) == 0;
  config.ready_lost_after_reply_fragments = in.ConsumeIntegralInRange<int>(-1, 4);
  config.ready_lost_after_host_fragments = in.ConsumeIntegralInRange<int>(-1, 4);
  config.stop_draining_after_fragments = in.ConsumeIntegralInRange<int>(-1, 4);
  config.fallback = FuzzRule(in);
  auto &heci = machine.Add<sim::HeciDevice>(config, &chipset);
  // An unsolicited message already waiting in the ME buffer.
  if (in.ConsumeBool()) {
    std::vector<uint32_t> slots;
    const size_t count = in.ConsumeIntegralInRange<size_t>(0, 8);
    for (size_t i = 0; i < count; i++) slots.push_back(in.ConsumeIntegral<uint32_t>());
    heci.PushToMe(slots);
  }

  // The caller's message in either form, with room for the largest reply behind its prefix.
  const bool signature = in.ConsumeBool();
  const size_t prefix = signature ? sizeof(HECI_MESSAGE_PREFIX) : 4;
  std::vector<uint8_t> buffer(kGuard + prefix + ME_MAX_MESSAGE_LENGTH + kGuard, kGuardByte);
  uint8_t *message = buffer.data() + kGuard;
  std::vector<uint8_t> body = in.ConsumeBytes<uint8_t>(in.ConsumeIntegralInRange<size_t>(0, 600));
  if (signature) {
    HECI_MESSAGE_PREFIX p = {HECI_MESSAGE_SIGNATURE, in.ConsumeIntegral<uint32_t>(), in.ConsumeIntegral<uint32_t>(),
                             static_cast<uint32_t>(body.size())};
    std::memcpy(message, &p, sizeof p);
  } else {
    body.resize(std::min<size_t>(body.size(), hw::kHeciMaxFragmentLength));
    const uint32_t header = hw::HeciMessageHeader::FromValue(in.ConsumeIntegral<uint32_t>())
                                .SetLength(static_cast<uint32_t>(body.size()))
                                .RegValue();
    std::memcpy(message, &header, 4);
  }
  std::memset(message + prefix, 0, ME_MAX_MESSAGE_LENGTH);
  if (!body.empty()) std::memcpy(message + prefix, body.data(), body.size());

  ME_HOST_INTERFACE_PPI *ppi = &mMeHostInterfacePpi;
  UINT32 length = 0;
  const uint64_t before = hpet.counter;
  switch (in.ConsumeIntegralInRange<int>(0, 2)) {
    case 0:
      ppi->SendAndReceive(ppi, message, &length);
      break;
    case 1:
      ppi->Receive(ppi, message, &length);
      break;
    default:
      ppi->Initialize(ppi);
      ppi->SendAndReceive(ppi, message, &length);
  }
  const uint64_t ticks = hpet.counter - before;

  for (size_t i = 0; i < kGuard; i++) {
    if (buffer[i] != kGuardByte || buffer[buffer.size() - 1 - i] != kGuardByte) {
      fuzz::Fail("a byte outside the caller's buffer changed");
    }
  }
  // Every wait ends at its deadline (at most one counter step late); a call waits a few times per
  // fragment in either direction, each at most ME_WAIT_REPLY.
  const uint64_t waits = 4 + 3 * (heci.host_fragments.size() + heci.reply_fragments.size());
  if (ticks > waits * (ME_WAIT_REPLY + hpet.step)) fuzz::Fail("a wait passed its deadline");
  if (hpet.Running()) fuzz::Fail("the HPET was left running");
  return 0;
}
