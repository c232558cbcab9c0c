// The TPM's TIS register block on its own, through MMIO at the addresses hw/tis.h gives: the
// identifier the firmware reads, localities, the status register with its burst count, and the
// FIFO with commands short, whole and overlong. The chip stays powered off (no test of this
// program starts libtpms), so every command that reaches it is answered TPM_FAIL: what is tested
// is the way there and back.
#include "sim/devices/tpm12_tis.h"

#include <gtest/gtest.h>

#include <vector>

#include "hw/hw_access.h"
#include "hw/tis.h"
#include "sim/core/machine.h"
#include "sim/devices/tpm12.h"
#include "tcg/tpm12_command.h"

namespace {

using Access = hw::TisAccess;
using Status = hw::TisStatus;

struct Tis {
  Tis() : tpm(machine.Add<sim::Tpm12>(0x15D1, 0x000B)), scope(machine.bus) {}
  uint8_t AccessOf(unsigned locality) { return Access::Get(locality).ReadFrom(hw::MmioSpace()).RegValue(); }
  Status StatusOf(unsigned locality) { return Status::Get(locality).ReadFrom(hw::MmioSpace()); }
  void WriteAccess(unsigned locality, uint8_t value) {
    Access::Get(locality).FromValue(value).WriteTo(hw::MmioSpace());
  }
  void WriteStatus(unsigned locality, Status value) {
    Status::Get(locality).FromValue(value.RegValue()).WriteTo(hw::MmioSpace());
  }
  void WriteFifo(unsigned locality, const std::vector<uint8_t> &bytes) {
    for (uint8_t b : bytes) MmioWrite8(hw::TisDataFifo::Get(locality).Offset(), b);
  }
  std::vector<uint8_t> ReadFifo(unsigned locality, size_t count) {
    std::vector<uint8_t> bytes;
    for (size_t i = 0; i < count; i++) bytes.push_back(MmioRead8(hw::TisDataFifo::Get(locality).Offset()));
    return bytes;
  }

  sim::Machine machine;
  sim::Tpm12 &tpm;
  sim::BusScope scope;
};

// A GetCapability command of 22 bytes.
std::vector<uint8_t> Command() { return sim::Tpm12::GetCapabilityCommand(TPM_CAP_FLAG, TPM_CAP_FLAG_PERMANENT); }

constexpr uint8_t kIdleAccess = Access::RegValidMask | Access::EstablishmentMask;
constexpr uint8_t kActive = kIdleAccess | Access::ActiveLocalityMask;
constexpr uint8_t kPending = Access::PendingRequestMask;

TEST(TpmTis, IdentifierAtLocalityZeroOnly) {
  Tis tis;
  EXPECT_EQ(hw::TisVendorId::Get().ReadFrom(hw::MmioSpace()).RegValue(), 0x15D1);
  EXPECT_EQ(hw::TisDidVid::Get().ReadFrom(hw::MmioSpace()).DeviceId(), 0x000Bu);
  EXPECT_EQ(MmioRead8(hw::kTisDidVidAddress + 1), 0x15);
  // A read that runs past the identifier reads the bytes beyond it as all ones, as every register
  // this part does not have.
  EXPECT_EQ(MmioRead32(hw::kTisDidVidAddress + 2), 0xFFFF000Bu);
  EXPECT_EQ(MmioRead16(hw::TisLocalityBase(1) + hw::kTisDidVidOffset), 0xFFFF);
  EXPECT_EQ(MmioRead32(hw::kTisLocality0Base + 0xF04), 0xFFFFFFFFu) << "no revision register";
}

// One locality at a time holds the TPM; others wait and are granted, highest first, when it is
// given up; only the holder sees its status register.
TEST(TpmTis, Localities) {
  const struct {
    const char *step;
    unsigned locality;
    uint8_t write;     // to that locality's TPM_ACCESS
    int active;        // then: the locality holding the TPM, or -1
    unsigned waiting;  // bit N: locality N waits
  } steps[] = {
      {"locality 0 asks", 0, Access::RequestUseMask, 0, 0},
      {"and asks again", 0, Access::RequestUseMask, 0, 0},
      {"locality 2 waits", 2, Access::RequestUseMask, 0, 1u << 2},
      {"locality 3 waits", 3, Access::RequestUseMask, 0, 1u << 2 | 1u << 3},
      {"a seize is not honoured", 4, Access::SeizeMask, 0, 1u << 2 | 1u << 3},
      {"locality 0 gives up: 3 is granted", 0, Access::ActiveLocalityMask, 3, 1u << 2},
      {"locality 2 withdraws", 2, Access::ActiveLocalityMask, 3, 0},
      {"a locality not holding it cannot give it up", 1, Access::ActiveLocalityMask, 3, 0},
      {"locality 3 gives up: none holds it", 3, Access::ActiveLocalityMask, -1, 0},
      {"locality 4 asks", 4, Access::RequestUseMask, 4, 0},
  };
  Tis tis;
  for (unsigned l = 0; l < hw::kTisLocalityCount; l++) {
    EXPECT_EQ(tis.AccessOf(l), kIdleAccess);
    EXPECT_EQ(tis.StatusOf(l).RegValue(), 0xFFFFFFFFu);
  }
  for (const auto &s : steps) {
    SCOPED_TRACE(s.step);
    tis.WriteAccess(s.locality, s.write);
    for (unsigned l = 0; l < hw::kTisLocalityCount; l++) {
      const bool holds = s.active == static_cast<int>(l);
      const bool others_wait = (s.waiting & ~(1u << l)) != 0;
      EXPECT_EQ(tis.AccessOf(l), (holds ? kActive : kIdleAccess) | (others_wait ? kPending : 0)) << "locality " << l;
      EXPECT_EQ(tis.StatusOf(l).Valid(), 1u) << "locality " << l;  // all ones unless held, Valid either way
      EXPECT_EQ(tis.StatusOf(l).RegValue() == 0xFFFFFFFFu, !holds) << "locality " << l;
    }
  }
  // Writes to the status and FIFO registers of a locality that does not hold the TPM change nothing.
  tis.WriteStatus(1, Status::FromValue(0).SetCommandReady(1));
  tis.WriteFifo(1, Command());
  EXPECT_EQ(tis.StatusOf(4).CommandReady(), 0u);
  EXPECT_EQ(tis.StatusOf(4).BurstCount(), 0u);
}

// A command through the FIFO: ready, reception with Expect and the burst count going down, Go,
// completion with the response's bytes, a retry, and ready again.
TEST(TpmTis, StatusBurstCountAndFifo) {
  Tis tis;
  tis.WriteAccess(0, Access::RequestUseMask);
  EXPECT_EQ(tis.StatusOf(0).RegValue(), Status::ValidMask) << "idle";
  tis.WriteStatus(0, Status::FromValue(0).SetCommandReady(1));
  EXPECT_EQ(tis.StatusOf(0).CommandReady(), 1u);
  EXPECT_EQ(tis.StatusOf(0).BurstCount(), sim::TisRegisters::kFifoCapacity);
  const auto command = Command();
  for (size_t i = 0; i < command.size(); i++) {
    tis.WriteFifo(0, {command[i]});
    const Status status = tis.StatusOf(0);
    EXPECT_EQ(status.Expect(), i + 1 < command.size() ? 1u : 0u) << i;
    EXPECT_EQ(status.CommandReady(), 0u);
    if (i + 1 < command.size()) EXPECT_EQ(status.BurstCount(), sim::TisRegisters::kFifoCapacity - i - 1);
  }
  EXPECT_TRUE(tis.tpm.commands.empty()) << "nothing runs before Go";
  tis.WriteStatus(0, Status::FromValue(0).SetGo(1));
  ASSERT_EQ(tis.tpm.commands.size(), 1u);
  EXPECT_EQ(tis.tpm.commands[0].via, "TIS");
  EXPECT_EQ(tis.tpm.commands[0].command, command);
  EXPECT_EQ(tis.StatusOf(0).DataAvailable(), 1u);
  EXPECT_EQ(tis.StatusOf(0).BurstCount(), TPM_HEADER_SIZE);

  const auto response = tis.ReadFifo(0, TPM_HEADER_SIZE);
  const tcg::ResponseView view(response.data(), static_cast<uint32_t>(response.size()));
  EXPECT_EQ(view.Check(), EFI_SUCCESS);
  EXPECT_EQ(view.ReturnCode(), static_cast<uint32_t>(TPM_FAIL)) << "the chip is powered off";
  EXPECT_EQ(tis.StatusOf(0).DataAvailable(), 0u);
  EXPECT_EQ(MmioRead8(hw::TisDataFifo::Get(0).Offset()), 0xFF) << "past the response";
  EXPECT_EQ(tis.tpm.tis().response_underruns(), 1u);

  tis.WriteStatus(0, Status::FromValue(0).SetResponseRetry(1));
  EXPECT_EQ(MmioRead32(hw::TisDataFifo::Get(0).Offset()), 0x0000C400u) << "the first four bytes again";
  tis.WriteStatus(0, Status::FromValue(0).SetCommandReady(1));
  EXPECT_EQ(tis.StatusOf(0).CommandReady(), 1u);
  EXPECT_EQ(tis.StatusOf(0).DataAvailable(), 0u);
  tis.machine.Reset();
  EXPECT_EQ(tis.AccessOf(0), kIdleAccess) << "a reset leaves no locality holding the TPM";
}

// Commands that are not the size they say: one still expecting bytes is not run by Go; bytes past
// its paramSize or the FIFO's capacity are dropped; a paramSize below a header's size ends the
// command at the header.
TEST(TpmTis, ShortAndOverlongCommands) {
  auto with_size = [](uint32_t param_size, size_t total) {
    std::vector<uint8_t> bytes(total, 0x5A);
    if (total >= TPM_HEADER_SIZE) {
      tcg::WriteBe16(bytes.data(), TPM_TAG_RQU_COMMAND);
      tcg::WriteBe32(bytes.data() + TPM_HEADER_PARAM_SIZE_OFFSET, param_size);
      tcg::WriteBe32(bytes.data() + TPM_COMMAND_ORDINAL_OFFSET, TPM_ORD_GetCapability);
    }
    return bytes;
  };
  const auto whole = Command();
  const std::vector<uint8_t> header_only(whole.begin(), whole.begin() + TPM_HEADER_SIZE);
  const std::vector<uint8_t> six_bytes(whole.begin(), whole.begin() + 6);
  std::vector<uint8_t> overlong = whole;
  overlong.insert(overlong.end(), {1, 2, 3, 4});
  const struct {
    const char *name;
    std::vector<uint8_t> written;
    bool wide;        // written four bytes at a time
    bool runs;        // Go runs it
    size_t received;  // bytes the chip receives
    size_t dropped;
  } cases[] = {
      {"whole", whole, false, true, 22, 0},
      {"whole, written as dwords", with_size(24, 24), true, true, 24, 0},
      {"header of a longer command", header_only, false, false, 0, 0},
      {"shorter than a header", six_bytes, false, false, 0, 0},
      {"four bytes past paramSize", overlong, false, true, 22, 4},
      {"paramSize below a header", with_size(6, 12), false, true, 10, 2},
      {"past the FIFO's capacity", with_size(5000, 5000), false, false, 0, 5000 - sim::TisRegisters::kFifoCapacity},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    Tis tis;
    tis.WriteAccess(0, Access::RequestUseMask);
    tis.WriteStatus(0, Status::FromValue(0).SetCommandReady(1));
    if (c.wide) {
      for (size_t i = 0; i < c.written.size(); i += 4) {
        MmioWrite32(hw::TisDataFifo::Get(0).Offset(), uint32_t{c.written[i]} | uint32_t{c.written[i + 1]} << 8 |
                                                          uint32_t{c.written[i + 2]} << 16 |
                                                          uint32_t{c.written[i + 3]} << 24);
      }
    } else {
      tis.WriteFifo(0, c.written);
    }
    EXPECT_EQ(tis.StatusOf(0).Expect(), c.runs ? 0u : 1u);
    tis.WriteStatus(0, Status::FromValue(0).SetGo(1));
    ASSERT_EQ(tis.tpm.commands.size(), c.runs ? 1u : 0u);
    if (c.runs) {
      EXPECT_EQ(tis.tpm.commands[0].command,
                std::vector<uint8_t>(c.written.begin(), c.written.begin() + static_cast<long>(c.received)));
      EXPECT_EQ(tis.StatusOf(0).DataAvailable(), 1u);
    } else {
      EXPECT_EQ(tis.StatusOf(0).Expect(), 1u) << "still receiving";
    }
    EXPECT_EQ(tis.tpm.tis().dropped_command_bytes(), c.dropped);
  }
}

// Every access is traced as the TIS's, reads and writes alike, with its address and width.
TEST(TpmTis, AccessesAreTraced) {
  Tis tis;
  const size_t mark = tis.machine.trace.Mark();
  tis.WriteAccess(2, Access::RequestUseMask);
  EXPECT_EQ(tis.AccessOf(2), kActive);
  std::vector<sim::TraceEvent> events;
  for (const auto &e : tis.machine.trace.Since(mark)) {
    if (e.device == sim::TraceDevice::kTis) events.push_back(e);
  }
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].kind, "tis-write");
  EXPECT_EQ(events[1].kind, "tis-read");
  EXPECT_EQ(events[0].reg()->address, hw::TisAccess::Get(2).Offset());
  EXPECT_TRUE(events[0].reg()->write);
  EXPECT_EQ(events[1].reg()->value, kActive);
  EXPECT_EQ(events[1].reg()->width, 1u);
}

}  // namespace
