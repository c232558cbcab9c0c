// The flash part on its own, as the measuring modules reach it (PhysToPtr and MMIO reads): its
// signature, the default image's regions, writes at its edges, and what a restart keeps.
#include "sim/devices/firmware_flash.h"

#include <gtest/gtest.h>

#include <cstring>
#include <stdexcept>

#include "hw/flash.h"
#include "hw/hw_access.h"
#include "sim/core/machine.h"

namespace {

TEST(FirmwareFlash, SignatureRegionsAndOneMapping) {
  for (bool signature : {true, false}) {
    SCOPED_TRACE(signature);
    sim::Machine machine;
    auto &flash = sim::AddFirmwareFlash(machine, signature);
    EXPECT_EQ(&sim::AddFirmwareFlash(machine), &flash) << "mapped once";
    EXPECT_EQ(sim::FindFirmwareFlash(machine), &flash);
    sim::BusScope scope(machine.bus);
    EXPECT_EQ(MmioRead32(hw::kFlashSignatureAddress) == hw::kFlashSignature, signature);
    // Both measured ranges lie wholly in the part.
    EXPECT_NE(PhysToPtr(hw::kFlashRange1Base, hw::kFlashRange1Length), nullptr);
    EXPECT_NE(PhysToPtr(hw::kFlashRange2Base, hw::kFlashRange2Length), nullptr);
    EXPECT_NE(PhysToPtr(0xFFFFFFF0, 16), nullptr) << "the reset vector's bytes";
    const auto regions = sim::DefaultFirmwareRegions();
    const void *crtm = PhysToPtr(regions.AddressA, regions.SizeA);
    ASSERT_NE(crtm, nullptr);
    EXPECT_EQ(std::memcmp(crtm, sim::kCrtmVersion, sizeof sim::kCrtmVersion), 0);
    EXPECT_NE(PhysToPtr(regions.AddressC, regions.SizeC), nullptr);
  }
}

// Writes inside the part land; a write reaching past either end is refused whole.
TEST(FirmwareFlash, WritesStayInsideThePart) {
  const uint64_t end = hw::kFlashBase + hw::kFlashSize;
  const struct {
    const char *name;
    uint64_t address;
    size_t size;
    bool inside;
  } cases[] = {
      {"first bytes", hw::kFlashBase, 4, true},
      {"last bytes", end - 4, 4, true},
      {"nothing at the end", end, 0, true},
      {"one byte before the part", hw::kFlashBase - 1, 2, false},
      {"one byte past the end", end - 3, 4, false},
      {"past the end", end + 1, 0, false},
      {"far away", 0x1000, 4, false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    sim::Machine machine;
    auto &flash = sim::AddFirmwareFlash(machine);
    const auto before = flash;
    const std::vector<uint8_t> bytes(c.size, 0x5A);
    if (c.inside) {
      EXPECT_NO_THROW(sim::WriteFlash(machine, c.address, bytes));
      if (c.size != 0) EXPECT_EQ(flash[c.address - hw::kFlashBase], 0x5A);
    } else {
      EXPECT_THROW(sim::WriteFlash(machine, c.address, bytes), std::out_of_range);
      EXPECT_TRUE(flash == before) << "refused whole";
    }
  }
}

// Flash is not RAM: its contents survive every restart.
TEST(FirmwareFlash, ContentsSurviveRestarts) {
  sim::Machine machine;
  sim::AddFirmwareFlash(machine);
  sim::WriteFlash(machine, hw::kFlashRange1Base, {1, 2, 3});
  machine.Reset();
  machine.PowerCycle();
  sim::BusScope scope(machine.bus);
  EXPECT_EQ(MmioRead32(hw::kFlashRange1Base) & 0xFFFFFF, 0x030201u);
}

}  // namespace
