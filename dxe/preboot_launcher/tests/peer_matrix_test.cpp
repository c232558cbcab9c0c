// PrebootAuthLauncher's main paths against every reading of every outside service it calls, where
// the launcher's contract with it (and UEFI 2.10 for the members it calls) leaves its behaviour open: the file
// systems, the handle order, LoadImage/StartImage and the loaded image, the signature and platform
// action services, console output and input, and the variable services. A reading either leaves
// every path as the default services do, or makes the launcher end in one named, closed way.
#include <gtest/gtest.h>

#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "guid/preboot_test_app.h"
#include "preboot_fixture.h"
#include "preboot_launcher.h"
#include "sim/platform/callers/boot_manager.h"

namespace preboot_test {
namespace {

// What a reading does to the paths.
enum class Effect {
  kNone,              // every path as with the default services
  kAppNotFound,       // the application cannot be read, verified or loaded: every path ends "not found"
  kQueryUnanswered,   // QueryState writes nothing: the preset FALSE stands, the not-found screen shows
  kNoText,            // the console refuses the text; the key wait still happens
  kKeyWaitEnds,       // the key wait ends at the first failing key read, without a key
};

// The services of one boot, as a reading sets them.
struct Services {
  sim::DxeOptions options;
  sim::SimFileSystemReadings file_system;
  sim::PlatformActionReadings platform_action;
  sim::ImageSignatureReading signature = sim::ImageSignatureReading::kChecks;
  bool disks_reversed = false;  // the second disk's handle comes first
  uint8_t exit_way = PREBOOT_TEST_APP_EXIT_RETURN;
};

struct Reading {
  const char *name;  // <service>_<reading>
  Effect effect;
  std::function<void(Services &)> set;
};

std::vector<Reading> Readings() {
  using KeyRead = sim::DxeReadings::KeyRead;
  using Policy = sim::DxeReadings::BufferImagePolicy;
  using Query = sim::PlatformActionReadings::Query;
  return {
      {"AllDefault", Effect::kNone, [](Services &) {}},
      // File system and file protocols (UEFI 2.10, 13.4 and 13.5).
      {"FileInfoSizeNotUpdated", Effect::kAppNotFound,
       [](Services &s) { s.file_system.info_size_on_too_small = false; }},
      {"FileInfoSizeGrowsWhenAskedTwice", Effect::kAppNotFound,
       [](Services &s) { s.file_system.info_size_grows = true; }},
      {"FileShortReads", Effect::kAppNotFound, [](Services &s) { s.file_system.read_chunk = 100; }},
      {"FileReadErrorKeepsSize", Effect::kNone, [](Services &s) { s.file_system.read_error_keeps_size = true; }},
      {"FileWarnings", Effect::kNone, [](Services &s) { s.file_system.success_status = EFI_WARN_FILE_SYSTEM; }},
      // Boot services: handle order, images.
      {"HandlesReversed", Effect::kNone, [](Services &s) { s.disks_reversed = true; }},
      {"LoadImageSecurityViolation", Effect::kAppNotFound,
       [](Services &s) { s.options.readings.buffer_image_policy = Policy::kSecurityViolation; }},
      {"LoadImageSecurityViolationLoaded", Effect::kAppNotFound,
       [](Services &s) { s.options.readings.buffer_image_policy = Policy::kSecurityViolationLoaded; }},
      {"LoadOptionsFilePath", Effect::kNone, [](Services &s) { s.options.readings.load_options_file_path = true; }},
      {"AppExitsThroughExit", Effect::kNone, [](Services &s) { s.exit_way = PREBOOT_TEST_APP_EXIT_SERVICE; }},
      {"AppExitsWithExitData", Effect::kNone, [](Services &s) { s.exit_way = PREBOOT_TEST_APP_EXIT_WITH_DATA; }},
      // IMAGE_SIGNATURE_PROTOCOL.
      {"SignatureTrueNonCanonical", Effect::kNone,
       [](Services &s) { s.signature = sim::ImageSignatureReading::kChecksTrueNonCanonical; }},
      {"SignatureRefusesAll", Effect::kAppNotFound,
       [](Services &s) { s.signature = sim::ImageSignatureReading::kRefusesAll; }},
      // PLATFORM_ACTION_PROTOCOL.
      {"RequestActionFails", Effect::kNone, [](Services &s) { s.platform_action.request_action_fails = true; }},
      {"QueryAnswersWithError", Effect::kNone, [](Services &s) { s.platform_action.query = Query::kAnswersWithError; }},
      {"QueryFailsWithoutAnswer", Effect::kQueryUnanswered,
       [](Services &s) { s.platform_action.query = Query::kFailsWithoutAnswer; }},
      {"QueryAnswersNonCanonical", Effect::kNone,
       [](Services &s) { s.platform_action.query = Query::kAnswersNonCanonical; }},
      // Console output (UEFI 2.10, 12.4) and input (12.3).
      {"OutputStringWarns", Effect::kNone,
       [](Services &s) { s.options.readings.output_string_status = EFI_WARN_UNKNOWN_GLYPH; }},
      {"OutputStringFails", Effect::kNoText,
       [](Services &s) { s.options.readings.output_string_status = EFI_DEVICE_ERROR; }},
      {"EnableCursorUnsupported", Effect::kNone,
       [](Services &s) { s.options.readings.enable_cursor_unsupported = true; }},
      {"KeySpuriousWake", Effect::kNone, [](Services &s) { s.options.readings.key_read = KeyRead::kSpuriousWake; }},
      {"KeyDeviceError", Effect::kKeyWaitEnds,
       [](Services &s) { s.options.readings.key_read = KeyRead::kDeviceError; }},
      // Variable services (UEFI 2.10, 8.2): "FilterBootOrder" asked with DataSize 0.
      {"VariableSizeNotUpdated", Effect::kNone,
       [](Services &s) { s.options.readings.get_variable_size_on_too_small = false; }},
  };
}

enum class Screen { kNone, kNotFound, kError };

struct Path {
  const char *name;
  std::optional<uint64_t> exit_status;  // the application's on the first disk; nullopt: none anywhere
  bool tampered_first;                  // the first disk's copy is tampered, the second disk has a good one
  bool query_answer;
  // With the default services:
  uint64_t result;
  unsigned starts;
  std::vector<uint32_t> actions;
  Screen screen;
};

std::vector<Path> Paths() {
  return {
      {"Starts", 0, false, false, EFI_SUCCESS, 1, {}, Screen::kNone},
      {"TamperedCopySkipped", 0, true, false, EFI_SUCCESS, 1, {}, Screen::kNone},
      {"ActionForFF01", 0xFF01, false, false, 0xFF01, 1, {7}, Screen::kNone},
      {"ErrorScreen", EFI_ACCESS_DENIED, false, false, EFI_ACCESS_DENIED, 1, {}, Screen::kError},
      {"NotFoundScreen", std::nullopt, false, false, PREBOOT_APP_NOT_FOUND, 0, {}, Screen::kNotFound},
      {"NotFoundPlatformSaysNoScreen", std::nullopt, false, true, PREBOOT_APP_NOT_FOUND, 0, {}, Screen::kNone},
  };
}

void PrintTo(const Reading &r, std::ostream *os) { *os << r.name; }
void PrintTo(const Path &p, std::ostream *os) { *os << p.name; }

const char kNotFoundText[] =
    "\r\n\r\nThe preboot authentication application cannot be found.\r\n\r\nPress any key to attempt boot without "
    "authenticating.\r\n";
const char kErrorText[] =
    "\r\n\r\nAn error was reported by the preboot authentication application.\r\nIf it occurs again, please contact an "
    "Ostra support representative.\r\n\r\nPress any key to continue.\r\n";

class PeerMatrix : public PrebootTest, public ::testing::WithParamInterface<std::tuple<Reading, Path>> {
 protected:
  void SetUp() override {
    if (!CanSign()) GTEST_SKIP() << "no private key for the build's PrebootAppKey";
  }
};

TEST_P(PeerMatrix, LaunchEndsAsTheReadingAllows) {
  const Reading &reading = std::get<0>(GetParam());
  const Path &path = std::get<1>(GetParam());
  Services services;
  reading.set(services);

  signature_reading_ = services.signature;
  Boot({}, services.options);
  action_->query_answer = path.query_answer;
  action_->readings = services.platform_action;
  sim::SimFileSystem *first = nullptr, *second = nullptr;
  if (services.disks_reversed) {
    second = &Disk("nvme0", sim::BootDeviceKind::kNvmePartition);
    first = &Disk("sata0");
  } else {
    first = &Disk("sata0");
    second = &Disk("nvme0", sim::BootDeviceKind::kNvmePartition);
  }
  first->readings = second->readings = services.file_system;
  if (path.exit_status) {
    if (path.tampered_first) {
      std::vector<uint8_t> tampered = AppImage();
      tampered[tampered.size() / 2] ^= 0x01;
      PutApplication(*first, tampered, AppSignature());
      PutApplication(*second);
    } else {
      PutApplication(*first);
    }
    SetExitStatus(*path.exit_status);
  }
  SetExitWay(services.exit_way);
  SetFilterBootOrder();
  boot_->QueueKey(EFI_INPUT_KEY{SCAN_ESC, 0});
  ASSERT_NE(LoadLauncher(), nullptr);

  // What this reading makes of the path.
  uint64_t result = path.result;
  unsigned starts = path.starts;
  std::vector<uint32_t> actions = path.actions;
  Screen screen = path.screen;
  if (reading.effect == Effect::kAppNotFound) {
    result = PREBOOT_APP_NOT_FOUND;
    starts = 0;
    actions.clear();
    screen = path.query_answer ? Screen::kNone : Screen::kNotFound;
  }
  if (reading.effect == Effect::kQueryUnanswered && result == PREBOOT_APP_NOT_FOUND) screen = Screen::kNotFound;

  sim::LaunchCall call = sim::CallLaunch(*boot_, std::nullopt);
  ASSERT_TRUE(call.protocol_found);
  EXPECT_EQ(call.result, result);
  EXPECT_EQ(AppStarts(), starts);
  std::vector<uint32_t> requested;
  for (const auto &r : action_->Requests()) requested.push_back(r.action);
  EXPECT_EQ(requested, actions);
  EXPECT_EQ(action_->Queries().size(), result == PREBOOT_APP_NOT_FOUND ? 1u : 0u);

  const std::string text = screen == Screen::kNotFound ? kNotFoundText : screen == Screen::kError ? kErrorText : "";
  EXPECT_EQ(boot_->ConsoleTranscript(), reading.effect == Effect::kNoText ? "" : text);
  if (screen == Screen::kNone) {
    EXPECT_EQ(boot_->KeyWaits(), 0u);
    EXPECT_EQ(boot_->PendingKeys(), 1u);
  } else if (reading.effect == Effect::kKeyWaitEnds) {
    EXPECT_EQ(boot_->FailedKeyReads(), 1u) << "the wait goes on reading a device that keeps failing";
    EXPECT_TRUE(boot_->KeysRead().empty());
  } else {
    ASSERT_EQ(boot_->KeysRead().size(), 1u);
    EXPECT_EQ(boot_->KeysRead()[0].ScanCode, SCAN_ESC);
  }

  // Whatever the reading: the started application saw no load options, every image loaded was
  // started or given back, and nothing is left allocated or open.
  if (starts != 0) {
    ASSERT_TRUE(AppRecord().has_value());
    EXPECT_EQ(AppRecord()->LoadOptionsPresent, 0u);
    EXPECT_EQ(AppRecord()->LoadOptionsSize, 0u);
  }
  for (const auto &image : boot_->Images()) {
    if (image->name == "WmsInit64") EXPECT_TRUE(image->started || image->unloaded) << "an image left loaded";
  }
  ExpectPoolBalanced();
  ExpectFilesClosed();
}

INSTANTIATE_TEST_SUITE_P(Services, PeerMatrix, ::testing::Combine(::testing::ValuesIn(Readings()), ::testing::ValuesIn(Paths())),
                         [](const ::testing::TestParamInfo<std::tuple<Reading, Path>> &info) {
                           return std::string(std::get<0>(info.param).name) + "_" + std::get<1>(info.param).name;
                         });

}  // namespace
}  // namespace preboot_test
