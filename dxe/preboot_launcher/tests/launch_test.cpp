// Launch as the boot code sees it: the entry point's install, "FilterBootOrder", at most one search
// per boot, and what each exit status of the application leads to (platform action, console
// screen and key wait, or nothing).
#include <gtest/gtest.h>

#include "guid/filter_boot_order.h"
#include "preboot_fixture.h"
#include "preboot_launcher.h"
#include "sim/platform/callers/boot_manager.h"
#include "sim/platform/outside/preboot_app_files.h"

namespace preboot_test {
namespace {

const EFI_GUID kLaunchGuid = PREBOOT_AUTH_LAUNCH_PROTOCOL_GUID;
const EFI_GUID kPlatformActionGuid = PLATFORM_ACTION_PROTOCOL_GUID;

class Launcher : public PrebootTest {
 protected:
  void SetUp() override {
    if (!CanSign()) GTEST_SKIP() << "no private key for the build's PrebootAppKey";
  }
};

TEST_F(Launcher, EntryInstallsTheLaunchProtocolWhenThePlatformActionServiceIsThere) {
  Boot();
  EFI_STATUS status = EFI_NOT_STARTED;
  EXPECT_NE(LoadLauncher(&status), nullptr);
  EXPECT_EQ(status, EFI_SUCCESS);
}

TEST_F(Launcher, EntryAsksToBeUnloadedWithoutThePlatformActionService) {
  sim::DxeFaults faults;
  faults.hidden_protocols = {kPlatformActionGuid};
  Boot(faults);
  EFI_STATUS status = EFI_SUCCESS;
  EXPECT_EQ(LoadLauncher(&status), nullptr);
  EXPECT_EQ(status, EFI_REQUEST_UNLOAD_IMAGE);
  EXPECT_FALSE(boot_->HasProtocol(kLaunchGuid));
}

TEST_F(Launcher, EntryAsksToBeUnloadedWhenTheInstallFails) {
  Boot();
  boot_->faults.install_protocol = EFI_OUT_OF_RESOURCES;
  EFI_STATUS status = EFI_SUCCESS;
  EXPECT_EQ(LoadLauncher(&status), nullptr);
  EXPECT_EQ(status, EFI_REQUEST_UNLOAD_IMAGE);
}

// Without the variable nothing is searched and the launcher stays idle: once the variable exists,
// the next call searches.
TEST_F(Launcher, FilterBootOrderAbsentThenPresent) {
  Boot();
  sim::SimFileSystem &disk = Disk("sata0");
  PutApplication(disk);
  PREBOOT_AUTH_LAUNCH_PROTOCOL *launch = LoadLauncher();
  ASSERT_NE(launch, nullptr);

  EXPECT_EQ(launch->Launch(nullptr), EFI_SUCCESS);
  EXPECT_EQ(launch->Launch(nullptr), EFI_SUCCESS);
  EXPECT_TRUE(disk.Accesses().empty());
  EXPECT_EQ(AppStarts(), 0u);

  SetFilterBootOrder();
  EXPECT_EQ(launch->Launch(nullptr), EFI_SUCCESS);
  EXPECT_EQ(AppStarts(), 1u);
  ExpectPoolBalanced();
}

// A variable store that fails the read is treated as "variable absent": no search, still idle.
TEST_F(Launcher, FilterBootOrderUnreadableMeansNoSearch) {
  sim::DxeFaults faults;
  faults.get_variable[FILTER_BOOT_ORDER_VARIABLE_NAME] = EFI_DEVICE_ERROR;
  Boot(faults);
  sim::SimFileSystem &disk = Disk("sata0");
  PutApplication(disk);
  SetFilterBootOrder();
  PREBOOT_AUTH_LAUNCH_PROTOCOL *launch = LoadLauncher();
  EXPECT_EQ(launch->Launch(nullptr), EFI_SUCCESS);
  EXPECT_TRUE(disk.Accesses().empty());
  boot_->faults.get_variable.clear();
  EXPECT_EQ(launch->Launch(nullptr), EFI_SUCCESS);
  EXPECT_EQ(AppStarts(), 1u);
}

// After any completed search, later calls return EFI_SUCCESS without touching disks or console:
// after a start, and after a search that found nothing (and showed its screen).
TEST_F(Launcher, AtMostOneSearchPerBoot) {
  for (bool with_application : {true, false}) {
    SCOPED_TRACE(with_application ? "application started" : "nothing found");
    Boot();
    sim::SimFileSystem &disk = Disk("sata0");
    if (with_application) PutApplication(disk);
    SetFilterBootOrder();
    PREBOOT_AUTH_LAUNCH_PROTOCOL *launch = LoadLauncher();
    EXPECT_EQ(launch->Launch(nullptr), with_application ? EFI_SUCCESS : PREBOOT_APP_NOT_FOUND);
    const size_t accesses = disk.Accesses().size();
    const std::string transcript = boot_->ConsoleTranscript();
    const unsigned waits = boot_->KeyWaits();

    std::vector<uint8_t> sata = sim::BootDevicePath(sim::BootDeviceKind::kSataPartition);
    EXPECT_EQ(launch->Launch(nullptr), EFI_SUCCESS);
    EXPECT_EQ(launch->Launch(reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(sata.data())), EFI_SUCCESS);
    EXPECT_EQ(disk.Accesses().size(), accesses);
    EXPECT_EQ(boot_->ConsoleTranscript(), transcript);
    EXPECT_EQ(boot_->KeyWaits(), waits);
    EXPECT_EQ(AppStarts(), with_application ? 1u : 0u);
    EXPECT_EQ(action_->Queries().size(), with_application ? 0u : 1u);
    ExpectPoolBalanced();
  }
}

// The application itself calls Launch while it runs: the inner call finds the search already
// under way and returns at once; the application is started once.
TEST_F(Launcher, ApplicationCallingLaunchAgainIsNotStartedTwice) {
  Boot();
  sim::SimFileSystem &disk = Disk("sata0");
  unsigned runs = 0;
  EFI_STATUS inner = EFI_NOT_STARTED;
  std::vector<uint8_t> image = boot_->FunctionImageFile([&](EFI_HANDLE, EFI_SYSTEM_TABLE *) -> EFI_STATUS {
    runs++;
    auto *launch = static_cast<PREBOOT_AUTH_LAUNCH_PROTOCOL *>(sim::DxeBoot::Current()->FindProtocol(kLaunchGuid));
    inner = launch->Launch(nullptr);
    return EFI_SUCCESS;
  });
  PutApplication(disk, image, Sign(image));
  SetFilterBootOrder();
  PREBOOT_AUTH_LAUNCH_PROTOCOL *launch = LoadLauncher();
  EXPECT_EQ(launch->Launch(nullptr), EFI_SUCCESS);
  EXPECT_EQ(runs, 1u);
  EXPECT_EQ(inner, EFI_SUCCESS);
  EXPECT_EQ(verifier_->Calls().size(), 1u);
}

// ---- The exit-status table ------------------------------------------------------------------------

// The screen as the user sees it: the leading "\r\n" of each message leaves a blank line above it.
const std::vector<std::string> kNotFoundScreen = {
    "",
    "",
    "The preboot authentication application cannot be found.",
    "",
    "Press any key to attempt boot without authenticating.",
};
const std::vector<std::string> kErrorScreen = {
    "",
    "",
    "An error was reported by the preboot authentication application.",
    "If it occurs again, please contact an Ostra support representative.",
    "",
    "Press any key to continue.",
};
const char kNotFoundTranscript[] =
    "\r\n\r\nThe preboot authentication application cannot be found.\r\n\r\nPress any key to attempt boot without "
    "authenticating.\r\n";
const char kErrorTranscript[] =
    "\r\n\r\nAn error was reported by the preboot authentication application.\r\nIf it occurs again, please contact an "
    "Ostra support representative.\r\n\r\nPress any key to continue.\r\n";

struct ExitCase {
  const char *name;
  std::optional<uint64_t> exit_status;  // nullopt: no application on the disk
  bool query_answer;                    // what QueryState answers
  EFI_STATUS result;
  std::vector<uint32_t> actions;  // RequestAction codes, each with TRUE
  unsigned queries;
  const char *transcript;                  // nullptr: no console output at all
  const std::vector<std::string> *screen;  // the screen as the user sees it
};

std::vector<ExitCase> ExitCases() {
  return {
      {"Success", 0, false, EFI_SUCCESS, {}, 0, nullptr, nullptr},
      {"FF01RequestsAction7", 0xFF01, false, 0xFF01, {7}, 0, nullptr, nullptr},
      {"FF02RequestsAction5", 0xFF02, false, 0xFF02, {5}, 0, nullptr, nullptr},
      {"FF03DoesNothing", 0xFF03, false, 0xFF03, {}, 0, nullptr, nullptr},
      {"NotFoundShowsItsScreen",
       std::nullopt,
       false,
       PREBOOT_APP_NOT_FOUND,
       {},
       1,
       kNotFoundTranscript,
       &kNotFoundScreen},
      {"NotFoundButPlatformSaysNoScreen", std::nullopt, true, PREBOOT_APP_NOT_FOUND, {}, 1, nullptr, nullptr},
      // An application returning the not-found code counts as not found.
      {"ApplicationReturnsFFF7", 0xFFF7, false, PREBOOT_APP_NOT_FOUND, {}, 1, kNotFoundTranscript, &kNotFoundScreen},
      {"OtherStatusIsAnError", 0x1234, false, 0x1234, {}, 0, kErrorTranscript, &kErrorScreen},
      {"FF04IsAnError", 0xFF04, false, 0xFF04, {}, 0, kErrorTranscript, &kErrorScreen},
      {"EfiErrorIsAnError", EFI_ACCESS_DENIED, false, EFI_ACCESS_DENIED, {}, 0, kErrorTranscript, &kErrorScreen},
      {"WarningIsAnError",
       EFI_WARN_DELETE_FAILURE,
       false,
       EFI_WARN_DELETE_FAILURE,
       {},
       0,
       kErrorTranscript,
       &kErrorScreen},
  };
}

class ExitStatus : public Launcher, public ::testing::WithParamInterface<ExitCase> {};

TEST_P(ExitStatus, ActionScreenAndKeyWait) {
  const ExitCase &c = GetParam();
  Boot();
  action_->query_answer = c.query_answer;
  sim::SimFileSystem &disk = Disk("sata0");
  if (c.exit_status) {
    PutApplication(disk);
    SetExitStatus(*c.exit_status);
  }
  SetFilterBootOrder();
  // The user first presses a key with neither scan code nor character; the wait goes on to the next.
  boot_->QueueKey(EFI_INPUT_KEY{0, 0});
  boot_->QueueKey(EFI_INPUT_KEY{SCAN_ESC, 0});
  ASSERT_NE(LoadLauncher(), nullptr);

  sim::LaunchCall call = sim::CallLaunch(*boot_, std::nullopt);
  ASSERT_TRUE(call.protocol_found);
  EXPECT_EQ(call.result, c.result);
  EXPECT_EQ(AppStarts(), c.exit_status ? 1u : 0u);

  std::vector<uint32_t> actions;
  for (const auto &r : action_->Requests()) {
    actions.push_back(r.action);
    EXPECT_TRUE(r.now);
  }
  EXPECT_EQ(actions, c.actions);
  ASSERT_EQ(action_->Queries().size(), c.queries);
  for (const auto &q : action_->Queries()) EXPECT_EQ(q.selector, 0u);

  if (c.transcript == nullptr) {
    EXPECT_EQ(boot_->ConsoleTranscript(), "");
    EXPECT_TRUE(boot_->ConsoleCalls().empty());
    EXPECT_EQ(boot_->KeyWaits(), 0u);
    EXPECT_EQ(boot_->PendingKeys(), 2u);
  } else {
    EXPECT_EQ(boot_->ConsoleTranscript(), c.transcript);
    EXPECT_EQ(boot_->ScreenLines(), *c.screen);
    EXPECT_EQ(boot_->ConsoleCalls(),
              (std::vector<std::string>{"EnableCursor(FALSE)", "SetAttribute(0x0F)", "ClearScreen()"}));
    EXPECT_EQ(boot_->At(0, 2).attribute, EFI_TEXT_ATTR(EFI_WHITE, EFI_BLACK));
    // Both keys were read: the empty one did not end the wait.
    EXPECT_EQ(boot_->PendingKeys(), 0u);
    ASSERT_EQ(boot_->KeysRead().size(), 2u);
    EXPECT_EQ(boot_->KeysRead()[1].ScanCode, SCAN_ESC);
  }
  ExpectPoolBalanced();
  ExpectFilesClosed();
}

INSTANTIATE_TEST_SUITE_P(Table, ExitStatus, ::testing::ValuesIn(ExitCases()),
                         [](const ::testing::TestParamInfo<ExitCase> &info) { return info.param.name; });

// Without a console the screens print nothing and the key wait returns at once.
TEST_F(Launcher, ScreensWithoutAConsole) {
  for (uint64_t status : {uint64_t{0x1234}, uint64_t{0xFFF7}}) {
    sim::DxeOptions options;
    options.con_out = false;
    options.con_in = false;
    Boot({}, options);
    sim::SimFileSystem &disk = Disk("sata0");
    PutApplication(disk);
    SetExitStatus(status);
    SetFilterBootOrder();
    ASSERT_NE(LoadLauncher(), nullptr);
    EXPECT_EQ(sim::CallLaunch(*boot_, std::nullopt).result, status);
    EXPECT_EQ(boot_->ConsoleTranscript(), "");
    EXPECT_EQ(boot_->KeyWaits(), 0u);
  }
}

// A key wait that cannot be satisfied (no key will ever come) ends instead of spinning.
TEST_F(Launcher, FailingKeyWaitDoesNotHang) {
  sim::DxeOptions options;
  options.idle_key.reset();
  Boot({}, options);
  Disk("sata0");
  SetFilterBootOrder();
  ASSERT_NE(LoadLauncher(), nullptr);
  EXPECT_EQ(sim::CallLaunch(*boot_, std::nullopt).result, PREBOOT_APP_NOT_FOUND);
  EXPECT_EQ(boot_->ConsoleTranscript(), kNotFoundTranscript);
}

}  // namespace
}  // namespace preboot_test
