// Real time the HECI transport takes on the simulated platform: a healthy round trip, and the
// longest waits (the 5-unit reply deadline, the 1-unit handshake) that the virtual HPET counter
// lets pass after a few dozen polls instead of seconds.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "me_interface.h"
#include "sim/devices/chipset.h"
#include "sim/devices/heci.h"
#include "sim/devices/hpet.h"

namespace {

struct Platform {
  // I/O is not recorded in the machine's trace. The chipset is added first because the HPET and
  // HECI devices are each given its pointer.
  explicit Platform(sim::HeciConfig config = {}) : scope(machine.bus) {
    machine.trace.record_io = false;
    chipset = &machine.Add<sim::ChipsetDevice>();
    hpet = &machine.Add<sim::HpetDevice>(chipset);
    heci = &machine.Add<sim::HeciDevice>(std::move(config), chipset);
  }
  // machine is declared before scope, so it is constructed first and its bus exists when scope is
  // built from it; reordering these fields breaks that.
  sim::Machine machine;
  sim::BusScope scope;
  sim::ChipsetDevice *chipset;
  sim::HpetDevice *hpet;
  sim::HeciDevice *heci;
};

std::vector<uint8_t> Message(size_t body) {
  // The buffer holds the 16-byte prefix plus ME_MAX_MESSAGE_LENGTH bytes whatever the body size,
  // so a reply of any length fits. The fourth prefix word carries the body length, and the rest is
  // filled with 0x42.
  std::vector<uint8_t> m(16 + ME_MAX_MESSAGE_LENGTH, 0x42);
  const UINT32 prefix[4] = {HECI_MESSAGE_SIGNATURE, 0, 7, static_cast<UINT32>(body)};
  std::memcpy(m.data(), prefix, sizeof prefix);
  return m;
}

void BM_EchoRoundTrip(benchmark::State &state) {
  Platform p;
  ME_HOST_INTERFACE_PPI *ppi = &mMeHostInterfacePpi;
  for (auto _ : state) {
    // Rebuilt each pass because the exchange writes its reply into the same buffer.
    auto m = Message(static_cast<size_t>(state.range(0)));
    UINT32 length = 0;
    if (ppi->SendAndReceive(ppi, m.data(), &length) != EFI_SUCCESS) state.SkipWithError("exchange failed");
    // Clearing both devices' logs each pass stops them from growing over millions of iterations.
    p.heci->ClearLogs();
    p.hpet->ClearLogs();
  }
  // The body is counted twice, once out and once back: at 508 bytes, 1016 per pass.
  state.SetBytesProcessed(state.iterations() * state.range(0) * 2);
}
BENCHMARK(BM_EchoRoundTrip)->Arg(4)->Arg(508)->Arg(2048);

void BM_ReplyTimeoutFiveUnits(benchmark::State &state) {
  sim::HeciConfig config;
  // The device never replies, so each Receive waits out the full reply deadline before returning
  // EFI_TIMEOUT.
  config.fallback.action = sim::MeRule::Action::kNoReply;
  Platform p(config);
  ME_HOST_INTERFACE_PPI *ppi = &mMeHostInterfacePpi;
  for (auto _ : state) {
    auto m = Message(4);
    UINT32 length = 0;
    if (ppi->Receive(ppi, m.data(), &length) != EFI_TIMEOUT) state.SkipWithError("expected a timeout");
  }
}
BENCHMARK(BM_ReplyTimeoutFiveUnits);

void BM_HandshakeTimeoutOneUnit(benchmark::State &state) {
  sim::HeciConfig config;
  // The device never becomes ready, so each EnsureReady waits out the handshake deadline.
  config.never_ready = true;
  Platform p(config);
  ME_HOST_INTERFACE_PPI *ppi = &mMeHostInterfacePpi;
  for (auto _ : state) {
    if (ppi->EnsureReady(ppi) != EFI_TIMEOUT) state.SkipWithError("expected a timeout");
  }
}
BENCHMARK(BM_HandshakeTimeoutOneUnit);

}  // namespace

BENCHMARK_MAIN();
