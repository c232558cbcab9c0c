// The HECI function and the ME behind it on their own, through configuration space and the BAR as
// the ME interface reaches them: the configuration registers, the host and ME control/status
// registers, and both circular buffers with their free-running pointers.
#include "hw/heci.h"

#include <gtest/gtest.h>

#include <vector>

#include "hw/chipset.h"
#include "hw/hw_access.h"
#include "sim/core/machine.h"
#include "sim/devices/chipset.h"
#include "sim/devices/heci.h"

namespace {

using Csr = hw::HeciCsr;
using Header = hw::HeciMessageHeader;

struct Heci {
  explicit Heci(sim::HeciConfig config = {}, uint32_t fd2 = 0)
      : chipset(machine.Add<sim::ChipsetDevice>(sim::ChipsetDevice::Config{.hpet_decode = 0, .fd2 = fd2})),
        device(machine.Add<sim::HeciDevice>(std::move(config), &chipset)),
        scope(machine.bus) {}
  UINTN Bar() const { return device.config.bar; }
  void EnableMemory() { hw::PciCommand::Get().FromValue(0).SetMemorySpace(1).WriteTo(hw::HeciConfigSpace()); }
  Csr HostCsr() const { return Csr::Host().ReadFrom(hw::MmioSpace(Bar())); }
  Csr MeCsr() const { return Csr::Me().ReadFrom(hw::MmioSpace(Bar())); }
  // One fragment into the host buffer, then H_IG with the host ready.
  void Send(uint8_t me_address, const std::vector<uint8_t> &body) {
    const hw::MmioSpace bar(Bar());
    bar.Write<uint32_t>(hw::HeciHostBufferWindow::Get().Offset(), Header::FromValue(0)
                                                                      .SetMeAddress(me_address)
                                                                      .SetLength(static_cast<uint32_t>(body.size()))
                                                                      .SetMessageComplete(1)
                                                                      .RegValue());
    for (size_t i = 0; i < body.size(); i += 4) {
      uint32_t slot = 0;
      for (size_t j = 0; j < 4 && i + j < body.size(); j++) slot |= uint32_t{body[i + j]} << (8 * j);
      bar.Write<uint32_t>(hw::HeciHostBufferWindow::Get().Offset(), slot);
    }
    Csr::Host().FromValue(0).SetReady(1).SetInterruptGenerate(1).WriteTo(bar);
  }
  // Every slot the ME buffer holds.
  std::vector<uint32_t> Receive() {
    std::vector<uint32_t> slots;
    for (uint32_t n = MeCsr().FilledSlots(); n > 0; n--) {
      slots.push_back(hw::MmioSpace(Bar()).Read<uint32_t>(hw::HeciMeBufferWindow::Get().Offset()));
    }
    return slots;
  }

  sim::Machine machine;
  sim::ChipsetDevice &chipset;
  sim::HeciDevice &device;
  sim::BusScope scope;
};

// Configuration registers at every width, and all ones for each while FD2 hides the function.
TEST(HeciDevice, ConfigurationSpace) {
  sim::HeciConfig custom;
  custom.bar0_reads = 0;
  const struct {
    const char *name;
    sim::HeciConfig config;
    uint32_t fd2;
    uint16_t offset;
    unsigned width;
    uint32_t expected;
  } cases[] = {
      {"identifier", {}, 0, hw::PciVendorDeviceId::Get().Offset(), 4, 0x1E3A8086},
      {"vendor word", {}, 0, 0x00, 2, 0x8086},
      {"device word", {}, 0, 0x02, 2, 0x1E3A},
      {"command and status", {}, 0, hw::PciCommand::Get().Offset(), 4, 0x00100000},
      {"status word", {}, 0, hw::PciStatus::Get().Offset(), 2, hw::PciStatus::CapabilitiesListMask},
      {"class code", {}, 0, hw::PciClassRevision::Get().Offset(), 4, 0x07800000},
      {"BAR0", {}, 0, hw::HeciBar0::Get().Offset(), 4, sim::HeciConfig::kDefaultBar | 0x4},
      {"BAR0 read as 0", custom, 0, hw::HeciBar0::Get().Offset(), 4, 0},
      {"firmware status", {}, 0, hw::HeciFirmwareStatus::Get().Offset(), 4, 0x1E000255},
      {"firmware status byte 3", {}, 0, hw::HeciFirmwareStatus::Get().Offset() + 3, 1, 0x1E},
      {"unimplemented register", {}, 0, 0x80, 4, 0},
      {"hidden identifier", {}, hw::FunctionDisable2::MeInterface1DisableMask, 0x00, 4, 0xFFFFFFFF},
      {"hidden vendor word", {}, hw::FunctionDisable2::MeInterface1DisableMask, 0x00, 2, 0xFFFF},
      {"hidden status byte", {}, hw::FunctionDisable2::MeInterface1DisableMask, 0x40, 1, 0xFF},
      {"another function hidden", {}, hw::FunctionDisable2::MeInterface2DisableMask, 0x00, 2, 0x8086},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    Heci heci(c.config, c.fd2);
    const UINTN at = hw::kHeciConfigBase + c.offset;
    const uint32_t value = c.width == 1 ? MmioRead8(at) : c.width == 2 ? MmioRead16(at) : MmioRead32(at);
    EXPECT_EQ(value, c.expected);
    ASSERT_EQ(heci.device.config_accesses.size(), 1u);
    EXPECT_EQ(heci.device.config_accesses[0].hidden, c.fd2 == hw::FunctionDisable2::MeInterface1DisableMask);
  }
}

// The BAR answers only once memory decoding is on; then H_CSR shows the host's bits and its
// buffer's depth, ME_CSR_HA the ME's readiness, and neither ME register takes host writes.
TEST(HeciDevice, ControlStatusRegisters) {
  sim::HeciConfig config;
  config.ready_after_polls = 2;
  Heci heci(config);
  EXPECT_EQ(heci.HostCsr().RegValue(), 0xFFFFFFFFu) << "memory decoding off";
  heci.EnableMemory();
  EXPECT_EQ(heci.HostCsr().Depth(), 128u);
  EXPECT_EQ(heci.HostCsr().Reset(), 1u);
  EXPECT_EQ(heci.HostCsr().Ready(), 0u);
  EXPECT_EQ(heci.MeCsr().Ready(), 0u);
  EXPECT_EQ(heci.MeCsr().Ready(), 1u) << "ready after two polls";
  EXPECT_EQ(heci.MeCsr().Depth(), 128u);
  Csr::Host().FromValue(0).SetReady(1).SetInterruptEnable(1).WriteTo(hw::MmioSpace(heci.Bar()));
  EXPECT_EQ(heci.HostCsr().Ready(), 1u);
  EXPECT_EQ(heci.HostCsr().Reset(), 0u);
  EXPECT_EQ(heci.HostCsr().InterruptEnable(), 1u);
  Csr::Me().FromValue(0).WriteTo(hw::MmioSpace(heci.Bar()));
  EXPECT_EQ(heci.MeCsr().Ready(), 1u) << "ME_CSR_HA is read-only to the host";
  heci.machine.Reset();
  EXPECT_EQ(hw::PciCommand::Get().ReadFrom(hw::HeciConfigSpace()).MemorySpace(), 0u);
}

// Messages of many lengths go round both buffers: the ME echoes each, and the free-running 8-bit
// pointers wrap past 255 while the filled count (their difference) stays right.
TEST(HeciDevice, CircularBuffersWrapTheirPointers) {
  Heci heci;
  heci.EnableMemory();
  const size_t lengths[] = {0, 1, 4, 5, 120, 300, 508, 9, 200, 77};
  uint32_t host_slots = 0, me_slots = 0;
  for (size_t length : lengths) {
    SCOPED_TRACE(length);
    std::vector<uint8_t> body(length);
    for (size_t i = 0; i < length; i++) body[i] = static_cast<uint8_t>(i * 7 + length);
    heci.Send(3, body);
    host_slots += 1 + static_cast<uint32_t>((length + 3) / 4);
    EXPECT_EQ(heci.HostCsr().WritePointer(), host_slots & 0xFF);
    EXPECT_EQ(heci.HostCsr().FilledSlots(), 0u) << "drained";
    const auto reply = heci.Receive();
    me_slots += static_cast<uint32_t>(reply.size());
    EXPECT_EQ(heci.MeCsr().ReadPointer(), me_slots & 0xFF);
    ASSERT_FALSE(reply.empty());
    const auto header = Header::FromValue(reply[0]);
    EXPECT_EQ(header.Length(), length);
    EXPECT_EQ(header.MeAddress(), 3u);
    EXPECT_EQ(header.MessageComplete(), 1u);
    std::vector<uint8_t> echoed;
    for (size_t i = 0; i < length; i++) echoed.push_back(static_cast<uint8_t>(reply[1 + i / 4] >> (8 * (i % 4))));
    EXPECT_EQ(echoed, body);
  }
  EXPECT_GT(host_slots, 256u);
  EXPECT_GT(me_slots, 256u);
  EXPECT_EQ(heci.device.requests.size(), std::size(lengths));
}

// What a full or empty buffer does: slots written to a full host buffer are lost and counted; a
// read of an empty ME buffer gives all ones; a reply larger than the ME buffer comes in fragments,
// the next one after the host's H_IG.
TEST(HeciDevice, FullAndEmptyBuffers) {
  sim::HeciConfig config;
  config.host_depth = 8;
  config.me_depth = 4;
  Heci heci(config);
  heci.EnableMemory();
  EXPECT_EQ(hw::MmioSpace(heci.Bar()).Read<uint32_t>(hw::HeciMeBufferWindow::Get().Offset()), 0xFFFFFFFFu);
  EXPECT_EQ(heci.device.underflow_reads, 1u);

  const hw::MmioSpace bar(heci.Bar());
  for (uint32_t slot = 0; slot < 10; slot++) bar.Write<uint32_t>(hw::HeciHostBufferWindow::Get().Offset(), slot);
  EXPECT_EQ(heci.device.overflow_writes, 2u);
  EXPECT_EQ(heci.HostCsr().FilledSlots(), 8u);

  heci.machine.Reset();
  heci.EnableMemory();
  heci.Send(1, std::vector<uint8_t>(20, 0xEE));
  ASSERT_EQ(heci.device.requests.size(), 1u);
  std::vector<size_t> fragment_lengths;
  for (int round = 0; round < 4 && fragment_lengths.size() < 2; round++) {
    const auto slots = heci.Receive();
    if (!slots.empty()) fragment_lengths.push_back(Header::FromValue(slots[0]).Length());
    Csr::Host().FromValue(0).SetReady(1).SetInterruptGenerate(1).WriteTo(bar);
  }
  EXPECT_EQ(fragment_lengths, (std::vector<size_t>{12, 8})) << "(depth - 1) slots of body per fragment";
}

}  // namespace
