// MeInterfacePei's entry: both PPIs in one install when the interface comes up, nothing otherwise,
// and success returned in every case; then the installed service used as an outside caller would.
#include <gtest/gtest.h>

#include <functional>

#include "me_fixture.h"
#include "sim/core/image_loader.h"
#include "sim/foundation/pei/pei_foundation.h"

namespace {

using metest::MeTest;

// Kept as named objects so the lookups below can compare against them; LocatePpi later gets a
// mutable copy because it takes a non-const GUID pointer.
const EFI_GUID kServiceGuid = ME_HOST_INTERFACE_PPI_GUID;
const EFI_GUID kReadyGuid = ME_INTERFACE_READY_PPI_GUID;

// The foundation installs one PPI of its own before the entry runs, so the module's two
// descriptors are expected at positions 1 and 2 of the boot's record.
TEST_F(MeTest, EntryInstallsBothPpisInOneList) {
  sim::PeiBoot boot(machine);
  EXPECT_EQ(boot.RunEntry(reinterpret_cast<EFI_PEIM_ENTRY_POINT>(MeInterfacePeiEntry)), EFI_SUCCESS);
  ASSERT_EQ(boot.Ppis().size(), 3u);  // the variable PPI, then ours
  const EFI_PEI_PPI_DESCRIPTOR *list = boot.Ppis()[1].descriptor;
  // The ready descriptor sitting right after the service descriptor in memory shows both came from
  // one array passed to a single install call.
  EXPECT_EQ(boot.Ppis()[2].descriptor, list + 1);
  // 0x10 is EFI_PEI_PPI_DESCRIPTOR_PPI; the second entry also carries
  // EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST, which ends the list the foundation walks.
  EXPECT_EQ(list[0].Flags, 0x00000010u);
  EXPECT_EQ(list[1].Flags, 0x80000010u);
  EXPECT_TRUE(GuidEqual(list[0].Guid, &kServiceGuid));
  EXPECT_TRUE(GuidEqual(list[1].Guid, &kReadyGuid));
  // The service descriptor points at the module's global record itself, so later tests can call
  // mMeHostInterfacePpi directly.
  EXPECT_EQ(list[0].Ppi, &mMeHostInterfacePpi);
  auto *ready = static_cast<ME_INTERFACE_READY_PPI *>(list[1].Ppi);
  EXPECT_EQ(ready->Revision, 1u);
  EXPECT_EQ(ready->Reserved1, 0u);
  EXPECT_EQ(ready->Reserved2, 0u);
  // After the entry the platform record has no handler list, so only the status and FD2 codes are
  // served until a list is attached.
  EXPECT_EQ(mMePlatformOps.Revision, 1u);
  EXPECT_EQ(mMePlatformOps.HandlerList, nullptr);
  // A ready host side shows the entry really brought the HECI interface up before installing
  // anything.
  EXPECT_TRUE(heci->host_ready());
}

// The name becomes the test suffix; setup breaks one thing on the fixture, the HECI configuration
// or the chipset before the device is reset.
struct EntryFailure {
  const char *name;
  std::function<void(MeTest &, sim::HeciConfig &, sim::ChipsetDevice &)> setup;
};

class EntryFailureTest : public MeTest, public ::testing::WithParamInterface<EntryFailure> {};

TEST_P(EntryFailureTest, InstallsNothingAndStillSucceeds) {
  // Restart must follow setup so that HECI configuration changes reach the device; chipset changes
  // take effect at once.
  GetParam().setup(*this, heci->config, *chipset);
  Restart();
  sim::PeiBoot boot(machine);
  EXPECT_EQ(boot.RunEntry(reinterpret_cast<EFI_PEIM_ENTRY_POINT>(MeInterfacePeiEntry)), EFI_SUCCESS);
  EXPECT_FALSE(boot.HasPpi(kServiceGuid));
  EXPECT_FALSE(boot.HasPpi(kReadyGuid));
  // Asking the foundation through LocatePpi checks its own database, not only the boot's record of
  // installs.
  VOID *ppi = nullptr;
  EFI_GUID guid = kServiceGuid;
  EXPECT_EQ((*boot.Services())->LocatePpi(boot.Services(), &guid, 0, nullptr, &ppi), EFI_NOT_FOUND);
}

// Each row breaks a different step of bringing the interface up: BAR0 reading all ones or zero,
// FD2 bit 1 set, PCH strap 10 set to 0x80, or the ME never reporting ready.
INSTANTIATE_TEST_SUITE_P(
    Table, EntryFailureTest,
    ::testing::Values(
        EntryFailure{"Bar0AllOnes", [](MeTest &, sim::HeciConfig &c, sim::ChipsetDevice &) { c.bar0_reads = 0xFFFFFFFF; }},
        EntryFailure{"Bar0Zero", [](MeTest &, sim::HeciConfig &c, sim::ChipsetDevice &) { c.bar0_reads = 0; }},
        EntryFailure{"FunctionDisabled", [](MeTest &, sim::HeciConfig &, sim::ChipsetDevice &ch) { ch.fd2 = 0x2; }},
        EntryFailure{"SoftStrap", [](MeTest &, sim::HeciConfig &, sim::ChipsetDevice &ch) { ch.SetPchStrap(10, 0x80); }},
        EntryFailure{"NeverReady", [](MeTest &, sim::HeciConfig &c, sim::ChipsetDevice &) { c.never_ready = true; }}),
    [](const ::testing::TestParamInfo<EntryFailure> &info) { return std::string(info.param.name); });

// With no HECI device only the foundation's own PPI remains, so the count stays at one.
TEST(MeInterfaceEntry, AbsentDeviceInstallsNothing) {
  sim::Machine machine;  // no HECI device at all
  sim::ChipsetDevice &chipset = machine.Add<sim::ChipsetDevice>();
  machine.Add<sim::HpetDevice>(&chipset);
  sim::PeiBoot boot(machine);
  EXPECT_EQ(boot.RunEntry(reinterpret_cast<EFI_PEIM_ENTRY_POINT>(MeInterfacePeiEntry)), EFI_SUCCESS);
  EXPECT_EQ(boot.Ppis().size(), 1u);
}

// The fault makes the install call fail with EFI_OUT_OF_RESOURCES; the entry still reports
// success.
TEST_F(MeTest, FailedInstallIsIgnored) {
  sim::PeiFaults faults;
  faults.install_ppi = EFI_OUT_OF_RESOURCES;
  sim::PeiBoot boot(machine, BOOT_WITH_FULL_CONFIGURATION, faults);
  EXPECT_EQ(boot.RunEntry(reinterpret_cast<EFI_PEIM_ENTRY_POINT>(MeInterfacePeiEntry)), EFI_SUCCESS);
}

// The host image, loaded as the foundation loads it, serves an outside caller through the PPI.
TEST_F(MeTest, LoadedImageServesAnOutsideCaller) {
  std::string error;
  // The image is loaded and entered as the foundation would enter it, so the PPI pointer found
  // below belongs to that loaded copy.
  auto image = sim::LoadImage("MeInterfacePei", &error);
  ASSERT_TRUE(image) << error;
  sim::PeiBoot boot(machine);
  ASSERT_EQ(boot.RunEntry(reinterpret_cast<EFI_PEIM_ENTRY_POINT>(image->entry())), EFI_SUCCESS);
  auto *ppi = static_cast<ME_HOST_INTERFACE_PPI *>(boot.FindPpi(kServiceGuid));
  ASSERT_NE(ppi, nullptr);
  // The buffer is 16 + max(700, 64) = 716 bytes, so the 64-byte room adds nothing here; length
  // starts at zero and is set by the call.
  auto m = metest::SignatureMessage(0x00, 0x07, metest::Pattern(700), 64);
  UINT32 length = 0;
  ASSERT_EQ(ppi->SendAndReceive(ppi, m.data(), &length), EFI_SUCCESS);
  EXPECT_EQ(length, 700u);
  EXPECT_EQ(std::vector<uint8_t>(m.bytes.begin() + 16, m.bytes.begin() + 716), metest::Pattern(700));
  UINT32 status = 0;
  // The request code through DeviceControl has to give the same value the device was configured
  // with.
  EXPECT_EQ(ppi->Platform->DeviceControl(ppi->Platform, ME_REQUEST_FIRMWARE_STATUS, &status), EFI_SUCCESS);
  EXPECT_EQ(status, heci->config.firmware_status);
}

}  // namespace
