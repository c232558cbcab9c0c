// SmmCallDispatcher against every reading of the services it calls, where their contracts (Parts
// 6.1, 6.5, 9.1 and the Framework SMM CIS) leave a choice: the SMM access protocol's map, the SMM
// base protocol, the SMM core's protocol lookup, the software-SMI dispatch protocol and the UCAL
// service. Each reading runs the dispatcher's main paths: start-up, a served call, a warning, a
// bad signature, a buffer in each SMRAM region, command 15 and the call after it.
#include "dispatcher_fixture.h"
#include "smm_call_dispatcher.h"

namespace ucal_test {
namespace {

using Access = sim::SmmPeerReadings::Access;
using Context = sim::SmmPeerReadings::SwDispatch::Context;
constexpr uint64_t kBufferSize = sizeof(UCAL_CALL_BUFFER);
constexpr EFI_STATUS kWarning = EFI_WARN_BUFFER_TOO_SMALL;

class PeerMatrix : public DispatcherTest {
 protected:
  static sim::UcalCaller::Buffer ValidCall(uint64_t arg08 = 0x1234) {
    sim::UcalCaller::Fields f;
    f.arg08 = arg08;
    f.arg10 = 0x11111111;
    return sim::UcalCaller::Compose(f);
  }

  void ExpectStarted(EFI_STATUS status) {
    EXPECT_EQ(status, EFI_SUCCESS);
    ASSERT_EQ(smm->SwHandlers().size(), 1u);
    const auto handles = dxe->HandlesWith(kUcalServiceGuid);
    ASSERT_EQ(handles.size(), 1u);
    EXPECT_EQ(dxe->HandleInterface(handles[0], kUcalServiceGuid), service->Protocol());
  }

  // A well-formed call planted at `address`, even inside SMRAM; true when it was served. Either
  // way only the status field may change (and a refused call changes nothing).
  bool CallAt(uint64_t address) {
    SCOPED_TRACE("buffer at " + sim::Hex(address, 8));
    const auto buffer = ValidCall();
    Plant(address, buffer.data(), buffer.size());
    auto o = caller->Raise(UCAL_SW_SMI_VALUE, 0, static_cast<uint32_t>(address), 0,
                           sim::UcalCaller::kDefaultEflags | kCarry);
    const std::vector<uint8_t> after(Host(address), Host(address) + kBufferSize);
    const bool served = !o.service_calls.empty();
    std::vector<uint8_t> expected(buffer.begin(), buffer.end());
    if (served) {
      EXPECT_EQ(o.service_calls.size(), 1u);
      std::memset(expected.data() + offsetof(UCAL_CALL_BUFFER, Status), 0, 8);  // EFI_SUCCESS stored
      EXPECT_FALSE(o.carry_after());
    } else {
      EXPECT_TRUE(o.carry_after());
    }
    // Raising the SMI loads processor 0's registers into its save state, in SMRAM: a buffer
    // planted over them sees that, and nothing else.
    const uint64_t state = kSmramBase + (reinterpret_cast<uint8_t *>(&smm->Smst()->CpuSaveState[0]) - smram);
    for (uint64_t a = state + offsetof(EFI_SMI_CPU_SAVE_STATE, EAX); a < state + offsetof(EFI_SMI_CPU_SAVE_STATE, CR3);
         a++) {
      if (a >= address && a < address + kBufferSize) expected[a - address] = after[a - address];
    }
    EXPECT_EQ(after, expected);
    return served;
  }

  // Every SMRAM region of every description the access protocol gave: the start and the last byte.
  void ExpectEveryRegionRefused(unsigned most_regions) {
    for (const EFI_SMRAM_DESCRIPTOR &r : smm->SmramRegions(most_regions)) {
      EXPECT_FALSE(CallAt(r.PhysicalStart));
      EXPECT_FALSE(CallAt(r.PhysicalStart + r.PhysicalSize - 1));
    }
    EXPECT_FALSE(CallAt(kSmramBase - kBufferSize + 1));
  }

  // The main paths past start-up on a dispatcher that has its SMRAM map.
  void ExpectMainPaths(unsigned regions) {
    EXPECT_TRUE(CallAt(kOsBuffer));
    EXPECT_TRUE(CallAt(kSmramEnd));
    ExpectEveryRegionRefused(regions);

    service->results[13] = kWarning;
    auto warning = caller->Call(5, kOsBuffer, ValidCall(), 1);
    ASSERT_TRUE(warning.status.has_value());
    EXPECT_EQ(*warning.status, kWarning);
    EXPECT_TRUE(warning.carry_after());

    auto bad = ValidCall();
    bad[3] = 'L';
    auto refused = caller->Call(0, kOsBuffer, bad);
    ASSERT_TRUE(refused.status.has_value());
    EXPECT_EQ(*refused.status, EFI_INVALID_PARAMETER);
    EXPECT_TRUE(refused.service_calls.empty());

    auto disable =
        caller->Call(UCAL_COMMAND_DISABLE, kOsBuffer, ValidCall(), 0, sim::UcalCaller::kDefaultEflags | kCarry);
    ASSERT_TRUE(disable.status.has_value());
    EXPECT_EQ(*disable.status, EFI_SUCCESS);
    EXPECT_FALSE(disable.carry_after());
    auto after = caller->Call(0, kOsBuffer, ValidCall(), 0, sim::UcalCaller::kDefaultEflags | kCarry);
    EXPECT_FALSE(after.status.has_value());
    EXPECT_TRUE(after.service_calls.empty());
    EXPECT_EQ(after.eflags_after, after.eflags_before);
  }
};

// Every combination of the access protocol's readings, with maps of 1, 9, 64 and 65 regions.
// When every answer fits the dispatcher's 64 regions it must serve calls; when none does it must
// refuse every call; a map that crosses the limit between answers may go either way. In all of
// them no buffer in SMRAM is ever served.
TEST_F(PeerMatrix, SmmAccessMap) {
  const Access::TooSmallBuffer buffers[] = {Access::TooSmallBuffer::kLeft, Access::TooSmallBuffer::kCleared,
                                            Access::TooSmallBuffer::kFilled};
  const Access::Warning warnings[] = {Access::Warning::kNone, Access::Warning::kWithMap, Access::Warning::kForTooSmall};
  for (unsigned regions : {1u, 9u, 64u, 65u}) {
    for (int second : {0, 1, -1}) {
      for (bool size_on_too_small : {true, false}) {
        for (Access::TooSmallBuffer buffer : buffers) {
          for (Access::Warning warning : warnings) {
            for (bool descending : {false, true}) {
              for (bool size_on_success : {true, false}) {
                Platform p;
                Access &a = p.peers.access;
                a = {true, regions, descending, size_on_too_small, buffer, warning, second, size_on_success};
                SCOPED_TRACE(std::to_string(regions) + " regions, second call " + std::to_string(second) +
                             ", size on too small " + std::to_string(size_on_too_small) + ", buffer " +
                             std::to_string(static_cast<int>(buffer)) + ", warning " +
                             std::to_string(static_cast<int>(warning)) + ", descending " + std::to_string(descending) +
                             ", size on success " + std::to_string(size_on_success));
                ExpectStarted(Boot(p));
                const unsigned later = static_cast<unsigned>(static_cast<int>(regions) + second);
                const unsigned most = std::max(regions, later), least = std::min(regions, later);
                const bool served = CallAt(kOsBuffer);
                if (most <= UCAL_SMRAM_REGIONS_MAX) EXPECT_TRUE(served);
                if (least > UCAL_SMRAM_REGIONS_MAX) EXPECT_FALSE(served);
                ExpectEveryRegionRefused(most);
                if (HasFailure()) return;
              }
            }
          }
        }
      }
    }
  }
}

struct Reading {
  const char *name;
  Platform platform;
};

// The SMM base protocol, the protocol lookup, the software-SMI dispatch and the UCAL service: one
// reading at a time, each with SMRAM in one region and in nine.
TEST_F(PeerMatrix, SmmBaseLookupDispatchAndService) {
  std::vector<Reading> readings;
  auto add = [&](const char *name, auto change) {
    Reading r{name, {}};
    change(r.platform);
    readings.push_back(r);
  };
  add("defaults", [](Platform &) {});
  add("InSmm answers a warning", [](Platform &p) { p.peers.base.in_smm_status = EFI_WARN_UNKNOWN_GLYPH; });
  add("InSmm answers an error", [](Platform &p) { p.peers.base.in_smm_status = EFI_DEVICE_ERROR; });
  add("InSmm leaves the BOOLEAN outside SMM", [](Platform &p) { p.peers.base.in_smm_writes_false = false; });
  add("Register answers EFI_SUCCESS once loaded", [](Platform &p) { p.peers.base.register_returns_entry = false; });
  add("GetSmstLocation answers a warning", [](Platform &p) { p.peers.base.smst_status = EFI_WARN_STALE_DATA; });
  add("lookup answers a warning when found", [](Platform &p) { p.peers.lookup.found_status = EFI_WARN_STALE_DATA; });
  add("lookup answers an error when found", [](Platform &p) { p.peers.lookup.found_status = EFI_NOT_FOUND; });
  add("lookup leaves the pointer on a miss", [](Platform &p) { p.peers.lookup.miss_writes_null = false; });
  add("software-SMI Register answers a warning",
      [](Platform &p) { p.peers.sw_dispatch.register_status = EFI_WARN_UNKNOWN_GLYPH; });
  add("handler gets the registered context", [](Platform &p) { p.peers.sw_dispatch.context = Context::kRegistered; });
  add("handler gets a NULL context", [](Platform &p) { p.peers.sw_dispatch.context = Context::kNull; });
  add("operations write 16 bytes of their areas", [](Platform &p) { p.area_output = 16; });
  add("operations write their areas up to the buffer's end",
      [](Platform &p) { p.area_output = sim::UcalService::kMaxAreaOutput; });
  for (const Reading &r : readings) {
    for (unsigned regions : {1u, 9u}) {
      SCOPED_TRACE(std::string(r.name) + ", " + std::to_string(regions) + " regions");
      Platform p = r.platform;
      p.peers.access.regions = regions;
      ExpectStarted(Boot(p));
      ExpectMainPaths(regions);
      if (HasFailure()) return;
    }
  }
}

// An operation that writes its argument area over the status field: the dispatcher's store of the
// operation's status comes after it, and the rest of the area is the operation's output.
TEST_F(PeerMatrix, AreaOutputOverTheStatusFieldIsFollowedByTheStatus) {
  Platform p;
  p.area_output = sim::UcalService::kMaxAreaOutput;
  ASSERT_EQ(Boot(p), EFI_SUCCESS);
  service->results[3] = EFI_DEVICE_ERROR;
  auto o = caller->Call(14, kOsBuffer, ValidCall());  // position 3, its area at 0x18
  ASSERT_TRUE(o.status.has_value());
  EXPECT_EQ(*o.status, EFI_DEVICE_ERROR);
  EXPECT_TRUE(o.carry_after());
  for (size_t i = 0x18; i < offsetof(UCAL_CALL_BUFFER, Status); i++) {
    EXPECT_EQ(o.buffer_after[i], sim::UcalService::kAreaOutputFill ^ 3) << i;
  }
}

// Without the service the lookup's miss leaves the pointer as the driver set it at load: no
// handler, and the NULL interface published, whatever the lookup writes.
TEST_F(PeerMatrix, LookupMissReadings) {
  for (bool writes_null : {true, false}) {
    SCOPED_TRACE(writes_null ? "miss writes NULL" : "miss leaves the pointer");
    Platform p;
    p.install_service = false;
    p.peers.lookup.miss_writes_null = writes_null;
    ASSERT_EQ(Boot(p), EFI_SUCCESS);
    EXPECT_TRUE(smm->SwHandlers().empty());
    const auto handles = dxe->HandlesWith(kUcalServiceGuid);
    ASSERT_EQ(handles.size(), 1u);
    EXPECT_EQ(dxe->HandleInterface(handles[0], kUcalServiceGuid), nullptr);
  }
}

}  // namespace
}  // namespace ucal_test
