// ME_PLATFORM_OPS: the firmware status through both records, the FD2 request codes, the reserved
// members and the dispatch of other codes to a handler list.
#include <gtest/gtest.h>

#include "me_fixture.h"
#include "sim/devices/me_handlers.h"

namespace {

using metest::MeTest;

TEST_F(MeTest, FirmwareStatusIsTheSameThroughBothRecords) {
  // Restart is needed so the device reports the new firmware status.
  heci->config.firmware_status = 0x1E000245;
  Restart();
  UINT32 via_ppi = 0, via_platform = 0;
  EXPECT_EQ(mMeHostInterfacePpi.GetFirmwareStatus(&via_ppi), EFI_SUCCESS);
  EXPECT_EQ(mMeHostInterfacePpi.Platform->GetFirmwareStatus(&via_platform), EFI_SUCCESS);
  EXPECT_EQ(via_ppi, 0x1E000245u);
  EXPECT_EQ(via_platform, via_ppi);
}

TEST_F(MeTest, ServiceFirmwareStatusForwardsToThePlatformMemberAtCallTime) {
  // Static because the replacement must be a captureless lambda to convert to the function-pointer
  // type.
  static UINT32 calls;
  calls = 0;
  ME_GET_FIRMWARE_STATUS original = mMePlatformOps.GetFirmwareStatus;
  // The service record reads the platform member at call time, so this swap takes effect even
  // though install already happened, and the warning status is passed through unchanged.
  mMePlatformOps.GetFirmwareStatus = [](UINT32 *status) EFIAPI -> EFI_STATUS {
    calls++;
    *status = 0x1234;
    return EFI_WARN_BUFFER_TOO_SMALL;
  };
  UINT32 value = 0;
  EXPECT_EQ(mMeHostInterfacePpi.GetFirmwareStatus(&value), EFI_WARN_BUFFER_TOO_SMALL);
  // mMePlatformOps is global and outlives the test, so the original is put back before the checks.
  mMePlatformOps.GetFirmwareStatus = original;
  EXPECT_EQ(calls, 1u);
  EXPECT_EQ(value, 0x1234u);
}

TEST_F(MeTest, HiddenDeviceHasNoFirmwareStatus) {
  // An unreadable device gives EFI_DEVICE_ERROR from both records, and the caller's value stays
  // untouched.
  chipset->fd2 = 0x2;  // ME interface 1 disabled: its configuration space reads all ones
  UINT32 value = 0xAAAA;
  EXPECT_EQ(mMeHostInterfacePpi.GetFirmwareStatus(&value), EFI_DEVICE_ERROR);
  EXPECT_EQ(mMePlatformOps.GetFirmwareStatus(&value), EFI_DEVICE_ERROR);
  EXPECT_EQ(value, 0xAAAAu);
}

// One row: whether FD2 hides the device, the status the device reports, whether Data is null, and
// the status DeviceControl must return.
struct StatusCase {
  const char *name;
  bool hidden;
  uint32_t firmware_status;
  bool null_data;
  EFI_STATUS expected;
};

class FirmwareStatusRequestTest : public MeTest, public ::testing::WithParamInterface<StatusCase> {};

TEST_P(FirmwareStatusRequestTest, Code1) {
  const StatusCase &c = GetParam();
  heci->config.firmware_status = c.firmware_status;
  Restart();
  // Hidden only after Restart, so the device is configured first and then made unreadable.
  if (c.hidden) chipset->fd2 = 0x2;
  UINT32 data = 0x5555;
  EXPECT_EQ(mMePlatformOps.DeviceControl(&mMePlatformOps, 1, c.null_data ? nullptr : &data), c.expected);
  // Data is written only on success; any failure leaves 0x5555 in place.
  EXPECT_EQ(data, c.expected == EFI_SUCCESS ? c.firmware_status : 0x5555u);
}

// A firmware status of zero counts as a device error, so StatusZero returns EFI_DEVICE_ERROR and
// data keeps 0x5555.
INSTANTIATE_TEST_SUITE_P(Table, FirmwareStatusRequestTest,
                         ::testing::Values(StatusCase{"Read", false, 0x1E000255, false, EFI_SUCCESS},
                                           StatusCase{"NullData", false, 0x1E000255, true, EFI_INVALID_PARAMETER},
                                           StatusCase{"StatusZero", false, 0, false, EFI_DEVICE_ERROR},
                                           StatusCase{"DeviceHidden", true, 0x1E000255, false, EFI_DEVICE_ERROR}),
                         [](const ::testing::TestParamInfo<StatusCase> &info) { return std::string(info.param.name); });

struct Fd2Case {
  uint32_t code;
  uint32_t bit;
  bool set;
};

class Fd2Test : public MeTest, public ::testing::WithParamInterface<Fd2Case> {};

TEST_P(Fd2Test, ChangesExactlyOneBitInOneWrite) {
  const Fd2Case &c = GetParam();
  // Starting from all zeros and all ones as well means a clear of a clear bit or a set of a set
  // bit must still issue exactly one write.
  for (uint32_t before : {0x00000000u, 0xFFFFFFFFu, 0xA5A5A5A5u, 0x5A5A5A5Au}) {
    chipset->fd2 = before;
    chipset->fd2_writes.clear();
    UINT32 data = 0;
    EXPECT_EQ(mMePlatformOps.DeviceControl(&mMePlatformOps, c.code, &data), EFI_SUCCESS);
    ASSERT_EQ(chipset->fd2_writes.size(), 1u);
    // For example code 0x302 sets bit 2: from 0x5A5A5A5A the result is 0x5A5A5A5E.
    const uint32_t expected = c.set ? (before | 1u << c.bit) : (before & ~(1u << c.bit));
    EXPECT_EQ(chipset->fd2, expected) << std::hex << c.code << " from " << before;
    // The XOR with the target bit masked off proves no other bit moved.
    EXPECT_EQ((chipset->fd2 ^ before) & ~(1u << c.bit), 0u);
  }
}

// In the table, codes pair up by bits 8 and above: even values clear and odd values set bit (code
// >> 8) / 2 + 1, so 0x402 clears bit 3 and 0x502 sets it.
INSTANTIATE_TEST_SUITE_P(Table, Fd2Test,
                         ::testing::Values(Fd2Case{0x002, 1, false}, Fd2Case{0x102, 1, true}, Fd2Case{0x202, 2, false},
                                           Fd2Case{0x302, 2, true}, Fd2Case{0x402, 3, false}, Fd2Case{0x502, 3, true},
                                           Fd2Case{0x602, 4, false}, Fd2Case{0x702, 4, true}));

TEST_F(MeTest, OtherCodesWithoutHandlerListAreUnsupported) {
  // These codes fall outside the status and FD2 codes; with HandlerList null each is unsupported
  // and none writes FD2.
  for (UINT32 code : {0x0u, 0x4u, 0x802u, 0x10002u, 0x003u, 0x403u, 0x05000003u, 0xFFFFFFFFu}) {
    UINT32 data = 0;
    chipset->fd2_writes.clear();
    EXPECT_EQ(mMePlatformOps.DeviceControl(&mMePlatformOps, code, &data), EFI_UNSUPPORTED) << std::hex << code;
    EXPECT_TRUE(chipset->fd2_writes.empty());
  }
  EXPECT_EQ(mMePlatformOps.Reserved1(), EFI_UNSUPPORTED);
  EXPECT_EQ(mMePlatformOps.Reserved2(), EFI_UNSUPPORTED);
}

// ---- Handler dispatch ----------------------------------------------------------------------------

class HandlerTest : public ::testing::Test {
 protected:
  // The copy of the installed record gets the fake list, so the global record keeps its null
  // HandlerList for other tests.
  HandlerTest() { ops_.HandlerList = list_.get(); }
  void Add(UINT8 id, EFI_STATUS result) {
    // Each handler's log index is its position; the list holds a pointer into the heap object,
    // which stays valid while the vector grows.
    handlers_.push_back(std::make_unique<sim::RecordingMeHandler>(static_cast<int>(handlers_.size()), id, &log_, result));
    list_.elements.push_back(&handlers_.back()->handler);
  }
  EFI_STATUS Control(UINT32 code, VOID *data) { return ops_.DeviceControl(&ops_, code, data); }

  ME_PLATFORM_OPS ops_ = mMePlatformOps;  // the installed record with a list attached
  sim::FakeMeHandlerList list_;
  std::vector<std::unique_ptr<sim::RecordingMeHandler>> handlers_;
  std::vector<sim::MeHandlerCall> log_;
};

// Codes 0x03, 0x103, 0x203 and 0x303 are broadcasts 0 to 3; each visits all handlers in list
// order, and the last handler's EFI_ABORTED wins over the first one's error.
TEST_F(HandlerTest, BroadcastsVisitEveryHandlerAndReturnTheLastResult) {
  Add(1, EFI_DEVICE_ERROR);
  Add(2, EFI_SUCCESS);
  Add(3, EFI_ABORTED);
  const char *names[] = {"Broadcast0", "Broadcast1", "Broadcast2", "Broadcast3"};
  for (UINT32 n = 0; n < 4; n++) {
    log_.clear();
    UINT32 data = 0;
    EXPECT_EQ(Control(0x03 | n << 8, &data), EFI_ABORTED);
    ASSERT_EQ(log_.size(), 3u);
    for (int i = 0; i < 3; i++) {
      EXPECT_EQ(log_[i].handler, i);
      EXPECT_EQ(log_[i].op, names[n]);
    }
  }
  // Four calls per request (one before the walk, one after each of three handlers), over four
  // requests, give 16.
  EXPECT_EQ(list_.get_end_calls, 4u * 4u);  // once before the walk and after every step
}

// The handler receives a context whose DataSize is 4 and whose Data is the caller's pointer.
TEST_F(HandlerTest, Broadcast0CarriesTheRequestContext) {
  Add(1, EFI_SUCCESS);
  UINT32 data = 0;
  ASSERT_EQ(Control(0x03, &data), EFI_SUCCESS);
  ASSERT_TRUE(log_[0].context);
  EXPECT_EQ(log_[0].seen.Signature, 0x50415241u);
  EXPECT_EQ(log_[0].seen.Reserved, 0u);
  EXPECT_EQ(log_[0].seen.DataSize, 4u);
  EXPECT_EQ(log_[0].seen.Data, &data);
  log_.clear();
  ASSERT_EQ(Control(0x03, nullptr), EFI_SUCCESS);
  EXPECT_FALSE(log_[0].context);  // null Data, null context
}

// With handlers present, a class-3 style code outside the broadcast range is refused before any
// handler runs.
TEST_F(HandlerTest, UnknownBroadcastCodeCallsNobodyAndIsUnsupported) {
  Add(1, EFI_SUCCESS);
  Add(2, EFI_SUCCESS);
  EXPECT_EQ(Control(0x04, nullptr), EFI_UNSUPPORTED);
  EXPECT_TRUE(log_.empty());
}

// The top byte picks the handler Id: 0x05000123 reaches list entries 0 and 2, both Id 5, and the
// result is the last matching handler's.
TEST_F(HandlerTest, AddressedCodesCallDispatchOnMatchingIdsInOrder) {
  Add(5, EFI_DEVICE_ERROR);
  Add(4, EFI_SUCCESS);
  Add(5, EFI_SUCCESS);
  UINT32 data = 0;
  EXPECT_EQ(Control(0x05000123, &data), EFI_SUCCESS);
  ASSERT_EQ(log_.size(), 2u);
  EXPECT_EQ(log_[0].handler, 0);
  EXPECT_EQ(log_[1].handler, 2);
  for (const auto &call : log_) {
    EXPECT_EQ(call.op, "Dispatch");
    EXPECT_EQ(call.code, 0x05000123u);
    EXPECT_TRUE(call.context);
    EXPECT_EQ(call.seen.Data, &data);
  }
  log_.clear();
  // A nonzero top byte makes the code addressed even though its low byte matches a broadcast.
  EXPECT_EQ(Control(0x05000003, nullptr), EFI_SUCCESS);  // addressed wins over the broadcast class
  EXPECT_EQ(log_.size(), 2u);
  EXPECT_FALSE(log_[0].context);
}

TEST_F(HandlerTest, RequestsThatCallNoHandlerAreNotFound) {
  // With an empty list both codes report EFI_NOT_FOUND, where 0x04 gave EFI_UNSUPPORTED once
  // handlers existed.
  EXPECT_EQ(Control(0x03, nullptr), EFI_NOT_FOUND);  // empty list
  EXPECT_EQ(Control(0x04, nullptr), EFI_NOT_FOUND);
  Add(4, EFI_SUCCESS);
  EXPECT_EQ(Control(0x07000001, nullptr), EFI_NOT_FOUND);  // no handler with Id 7
  EXPECT_TRUE(log_.empty());
}

// Code 0x403 appends the handler pointer given as Data; the list refusing gives EFI_NOT_READY and
// a null pointer gives EFI_INVALID_PARAMETER, leaving one element.
TEST_F(HandlerTest, AppendStoresTheHandlerPointerOrIsRefused) {
  sim::RecordingMeHandler extra(9, 9, &log_);
  EXPECT_EQ(Control(0x403, &extra.handler), EFI_SUCCESS);
  ASSERT_EQ(list_.elements.size(), 1u);
  EXPECT_EQ(list_.elements[0], &extra.handler);
  EXPECT_EQ(Control(0x09000001, nullptr), EFI_SUCCESS);  // the appended handler answers
  EXPECT_EQ(log_.size(), 1u);
  list_.refuse_append = true;
  EXPECT_EQ(Control(0x403, &extra.handler), EFI_NOT_READY);
  list_.refuse_append = false;
  EXPECT_EQ(Control(0x403, nullptr), EFI_INVALID_PARAMETER);  // a null handler is never stored
  EXPECT_EQ(list_.elements.size(), 1u);
}

TEST_F(HandlerTest, FirmwareStatusAndFd2CodesNeverReachTheList) {
  // HandlerTest has no machine of its own, so this one supplies a chipset with no HECI device.
  Add(0, EFI_SUCCESS);
  sim::Machine machine;
  sim::ChipsetDevice &chipset = machine.Add<sim::ChipsetDevice>();
  // Declared after the machine, the scope is torn down first; while it lives, FD2 writes land on
  // this chipset.
  sim::BusScope scope(machine.bus);
  UINT32 data = 0;
  EXPECT_EQ(Control(0x102, &data), EFI_SUCCESS);
  // Code 0x102 sets bit 1 on a chipset whose FD2 started at zero.
  EXPECT_EQ(chipset.fd2, 0x2u);
  EXPECT_EQ(Control(0x01, &data), EFI_DEVICE_ERROR);  // no HECI device on this machine
  EXPECT_TRUE(log_.empty());
}

}  // namespace
