// SmmCallDispatcher's start-up: the two copies, the registration of software SMI 0x9B, the
// installation in the boot-services database, and every way start-up can end early.
#include "dispatcher_fixture.h"

namespace ucal_test {
namespace {

using StartupTest = DispatcherTest;

TEST_F(StartupTest, StartsTwiceRegistersSmi0x9bAndPublishesTheService) {
  ASSERT_EQ(Boot(), EFI_SUCCESS);
  // The first copy was loaded by the DXE foundation, the second by the SMM base into SMRAM.
  ASSERT_EQ(smm->Images().size(), 1u);
  EXPECT_EQ(smm->Images()[0].name, "SmmCallDispatcher");
  EXPECT_EQ(smm->Images()[0].entry_status, EFI_SUCCESS);
  EXPECT_NE(smm->Images()[0].handle, image);

  ASSERT_EQ(smm->SwHandlers().size(), 1u);
  EXPECT_EQ(smm->SwHandlers()[0]->context.SwSmiInputValue, UINTN{UCAL_SW_SMI_VALUE});

  auto handles = dxe->HandlesWith(kUcalServiceGuid);
  ASSERT_EQ(handles.size(), 1u);
  EXPECT_EQ(dxe->HandleInterface(handles[0], kUcalServiceGuid), service->Protocol());
  EXPECT_TRUE(service->Calls().empty()) << "start-up calls no operation";
}

TEST_F(StartupTest, WithoutTheServiceNoSmiIsRegisteredButTheProtocolIsPublishedEmpty) {
  ASSERT_EQ(Boot({.install_service = false}), EFI_SUCCESS);
  EXPECT_TRUE(smm->SwHandlers().empty());
  auto handles = dxe->HandlesWith(kUcalServiceGuid);
  ASSERT_EQ(handles.size(), 1u);
  EXPECT_EQ(dxe->HandleInterface(handles[0], kUcalServiceGuid), nullptr);
}

struct StartFailure {
  const char *name;
  Platform platform;
  EFI_STATUS expected;
  bool smi_registered;
};

TEST_F(StartupTest, FailuresEndStartUpWithTheirStatus) {
  const StartFailure cases[] = {
      {"no SMM base protocol", {.smm_faults = {.no_smm_base = true}}, EFI_NOT_FOUND, false},
      {"SMM system table unavailable", {.smm_faults = {.get_smst = EFI_ACCESS_DENIED}}, EFI_ACCESS_DENIED, false},
      {"no software-SMI dispatch protocol", {.smm_faults = {.no_sw_dispatch = true}}, EFI_NOT_FOUND, false},
      {"Register refuses", {.smm_faults = {.sw_register = EFI_OUT_OF_RESOURCES}}, EFI_OUT_OF_RESOURCES, false},
      // The handler stays registered; only the publication failed.
      {"installation refused", {.dxe_faults = {.install_protocol = EFI_OUT_OF_RESOURCES}}, EFI_DEVICE_ERROR, true},
  };
  for (const StartFailure &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Boot(c.platform), c.expected);
    EXPECT_EQ(smm->SwHandlers().size(), c.smi_registered ? 1u : 0u);
    EXPECT_TRUE(dxe->HandlesWith(kUcalServiceGuid).empty());
  }
}

}  // namespace
}  // namespace ucal_test
