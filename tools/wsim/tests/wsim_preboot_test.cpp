// The simulator's preboot launcher stage: on the default machine the application is verified,
// started and returns 0; without it the not-found screen waits for a key; an application that
// reports an error brings the error screen; a USB boot option leaves every disk untouched; a
// malformed description is refused before the first boot.
#include <gtest/gtest.h>

#include <functional>
#include <sstream>

#include "wsim/boot.h"
#include "wsim/machine_config.h"

namespace {

using nlohmann::json;

// Searches the boot's "stages" array in order and returns a pointer to the "report" of the first
// stage whose "stage" equals name, or nullptr when none matches. The pointer refers into boot, so
// it is only usable while the report that holds boot is alive. Callers assert it is non-null
// before dereferencing it.
const json *StageReport(const json &boot, const std::string &name) {
  for (const auto &s : boot["stages"]) {
    if (s["stage"] == name) return &s["report"];
  }
  return nullptr;
}

// Returns the first entry of the stage's "devices" whose "name" matches. On a miss it records a
// non-fatal failure naming the device and returns a reference to a static null json, so the caller
// still receives a valid reference.
const json &Device(const json &stage, const std::string &name) {
  for (const auto &d : stage["devices"]) {
    if (d["name"] == name) return d;
  }
  static const json none;
  ADD_FAILURE() << "no device " << name;
  return none;
}

std::vector<std::string> Operations(const json &device) {
  std::vector<std::string> out;
  for (const auto &a : device["accesses"]) {
    out.push_back(a["operation"].get<std::string>() + " " + a["path"].get<std::string>() + " " +
                  a["status"].get<std::string>());
  }
  return out;
}

// Renders the report through PrintReport into a string, so tests can search the human-readable
// output with find instead of walking the JSON.
std::string Text(const wsim::Report &report) {
  std::ostringstream os;
  wsim::PrintReport(report, os);
  return os.str();
}

// Copies a JSON array of strings into a vector, keeping element order; get<std::string> throws if
// an element is not a string.
std::vector<std::string> Strings(const json &array) {
  std::vector<std::string> out;
  for (const auto &s : array) out.push_back(s.get<std::string>());
  return out;
}

TEST(WsimPreboot, DefaultMachineVerifiesStartsAndGetsZero) {
  // Simulates one boot of the shipped default machine, so report["boots"] is expected to hold
  // exactly one entry.
  const wsim::Report report = wsim::Simulate(wsim::LoadMachineFile("default"), 1);
  const json &boot = report["boots"][0];
  // This is an assert rather than an expect, because the stage checks below mean nothing if the
  // boot ended some other way.
  ASSERT_EQ(boot["ended"], "completed");
  const json *s = StageReport(boot, "Preboot launcher");
  ASSERT_NE(s, nullptr);
  EXPECT_TRUE((*s)["launch_protocol"].get<bool>());
  EXPECT_EQ((*s)["boot_option"], "nvme0");
  EXPECT_EQ((*s)["result"], 0);

  // What the launcher read first: "FilterBootOrder", with a zero-sized buffer.
  const json &variables = (*s)["calls"][0]["effects"]["variables"];
  // Asserting here stops the test before variables[0] is indexed on an empty array.
  ASSERT_FALSE(variables.empty());
  EXPECT_EQ(variables[0]["name"], "FilterBootOrder");
  // A request for size 0 answered with EFI_BUFFER_TOO_SMALL is the sizing probe; the text report
  // below states the variable's 4-byte size.
  EXPECT_EQ(variables[0]["size_asked"], 0);
  EXPECT_EQ(variables[0]["status"], "EFI_BUFFER_TOO_SMALL");

  // Only the internal disks are searched, in handle order, and left closed.
  for (const char *untouched : {"usb0", "cdrom0", "pxe4", "pxe6"}) {
    // Streaming the device name makes a failing iteration say which device was accessed.
    EXPECT_TRUE(Device(*s, untouched)["accesses"].empty()) << untouched;
  }
  // For sata0 the expected list is exact: the volume is opened, the .s12 file is not found, and
  // the root is closed, in that order.
  EXPECT_EQ(Operations(Device(*s, "sata0")),
            (std::vector<std::string>{"OpenVolume \\ EFI_SUCCESS", "Open \\EFI\\WinMagic\\WmsInit64.s12 EFI_NOT_FOUND",
                                      "Close \\ EFI_SUCCESS"}));
  const json &nvme = Device(*s, "nvme0");
  // No handle on the boot disk may stay open after the launcher returns.
  EXPECT_EQ(nvme["open_handles_after"], 0);
  // This is only a lower bound, so the check holds however many reads the file system needs.
  EXPECT_GE(nvme["accesses"].size(), 10u);

  ASSERT_EQ((*s)["verifications"].size(), 1u);
  EXPECT_TRUE((*s)["verifications"][0]["valid"].get<bool>());
  EXPECT_TRUE((*s)["verifications"][0]["key_is_build_key"].get<bool>());
  ASSERT_EQ((*s)["images"].size(), 1u);
  EXPECT_EQ((*s)["images"][0]["name"], "WmsInit64");
  EXPECT_TRUE((*s)["images"][0]["started"].get<bool>());
  EXPECT_EQ((*s)["images"][0]["exit_status"], 0);
  EXPECT_EQ((*s)["images"][0]["exit_status_name"], "EFI_SUCCESS");
  EXPECT_EQ((*s)["application"]["starts"], 1);
  EXPECT_FALSE((*s)["application"]["load_options_present"].get<bool>());
  EXPECT_EQ((*s)["application"]["load_options_size"], 0);
  // Empty platform actions, state queries and console output separate the success path from the
  // not-found and error screens tested below.
  EXPECT_TRUE((*s)["platform_actions"].empty());
  EXPECT_TRUE((*s)["state_queries"].empty());
  EXPECT_EQ((*s)["console_output"], "");

  const std::string text = Text(report);
  EXPECT_NE(text.find("-- Preboot launcher --"), std::string::npos);
  EXPECT_NE(text.find("gate: the boot target passed; \"FilterBootOrder\" exists (4 bytes)"), std::string::npos);
  EXPECT_NE(text.find("usb0 (usb) PciRoot(0x0)/Pci(0x14,0x0)/USB(0x1,0x0)/HD(1,GPT): not opened"), std::string::npos);
  EXPECT_NE(text.find("the build's PrebootAppKey: valid"), std::string::npos);
  EXPECT_NE(text.find("started, exit status 0x0 (EFI_SUCCESS)"), std::string::npos);
  EXPECT_NE(text.find("Launch returned 0x0 (EFI_SUCCESS)"), std::string::npos);
  EXPECT_NE(text.find("console: nothing written"), std::string::npos);
}

// "flip_bit" tampers with a file after the signatures are made: the application's signature is of
// its bytes before the bit was inverted, so the launcher finds it invalid and starts nothing.
TEST(WsimPreboot, AFlippedBitIsInvertedAfterSigning) {
  json machine = wsim::LoadMachineFile("default");
  for (json &d : machine["preboot"]["devices"]) {
    // Only the nvme0 entry is changed; the other devices keep their default files.
    if (d["name"] == "nvme0") d["files"]["\\EFI\\WinMagic\\WmsInit64.efi"]["flip_bit"] = 1000;
  }
  const wsim::Report report = wsim::Simulate(machine, 1);
  const json *s = StageReport(report["boots"][0], "Preboot launcher");
  ASSERT_NE(s, nullptr);
  ASSERT_EQ((*s)["verifications"].size(), 1u);
  EXPECT_FALSE((*s)["verifications"][0]["valid"].get<bool>());
  EXPECT_TRUE((*s)["images"].empty());
  // A null "application" shows that no start was recorded at all, which is stronger than a start
  // count of zero.
  EXPECT_TRUE((*s)["application"].is_null()) << "the application never ran";
}

TEST(WsimPreboot, NotFoundMachineShowsTheNotFoundScreenAndWaits) {
  const wsim::Report report = wsim::Simulate(wsim::LoadMachineFile("preboot-not-found"), 1);
  const json *s = StageReport(report["boots"][0], "Preboot launcher");
  ASSERT_NE(s, nullptr);
  // This is the same value that the text check below names PREBOOT_APP_NOT_FOUND.
  EXPECT_EQ((*s)["result"], 0xFFF7);
  EXPECT_TRUE((*s)["verifications"].empty());
  EXPECT_TRUE((*s)["images"].empty());
  // There is exactly one platform-state query, selector 0, and the FALSE answer is what this
  // machine's screen follows.
  ASSERT_EQ((*s)["state_queries"].size(), 1u);
  EXPECT_EQ((*s)["state_queries"][0]["selector"], 0);
  EXPECT_FALSE((*s)["state_queries"][0]["answer"].get<bool>());
  EXPECT_EQ(Strings((*s)["screen"]),
            (std::vector<std::string>{"", "", "The preboot authentication application cannot be found.", "",
                                      "Press any key to attempt boot without authenticating."}));
  // Order matters here: the cursor is hidden and the attribute set before the screen is cleared.
  EXPECT_EQ(Strings((*s)["console_calls"]),
            (std::vector<std::string>{"EnableCursor(FALSE)", "SetAttribute(0x0F)", "ClearScreen()"}));
  // One wait and one read means a single key press dismisses the screen.
  EXPECT_EQ((*s)["key_waits"], 1);
  EXPECT_EQ((*s)["keys_read"], 1);
  const std::string text = Text(report);
  EXPECT_NE(text.find("Launch returned 0xFFF7 (PREBOOT_APP_NOT_FOUND)"), std::string::npos);
  EXPECT_NE(text.find("platform state: QueryState(0) answered FALSE"), std::string::npos);
  EXPECT_NE(text.find("  |The preboot authentication application cannot be found."), std::string::npos);
}

TEST(WsimPreboot, ErrorMachineShowsTheErrorScreen) {
  const wsim::Report report = wsim::Simulate(wsim::LoadMachineFile("preboot-error"), 1);
  const json *s = StageReport(report["boots"][0], "Preboot launcher");
  ASSERT_NE(s, nullptr);
  // The launcher's result is the application's own exit status, passed through unchanged.
  EXPECT_EQ((*s)["result"], EFI_ACCESS_DENIED);
  EXPECT_EQ((*s)["images"][0]["exit_status"], EFI_ACCESS_DENIED);
  EXPECT_EQ((*s)["images"][0]["exit_status_name"], "EFI_ACCESS_DENIED");
  EXPECT_EQ(Strings((*s)["screen"]),
            (std::vector<std::string>{"", "", "An error was reported by the preboot authentication application.",
                                      "If it occurs again, please contact an Ostra support representative.", "",
                                      "Press any key to continue."}));
  EXPECT_EQ((*s)["key_waits"], 1);
  // Both arrays are empty, so the error screen is not preceded by any platform action or state
  // query.
  EXPECT_TRUE((*s)["platform_actions"].empty());
  EXPECT_TRUE((*s)["state_queries"].empty());
}

// Loads the default machine, lets change edit only its "preboot" object, and returns the whole
// configuration. Every other section stays at its default.
json DefaultWith(const std::function<void(json &preboot)> &change) {
  json config = wsim::LoadMachineFile("default");
  change(config["preboot"]);
  return config;
}

TEST(WsimPreboot, UsbBootOptionLeavesEveryDiskUntouched) {
  const wsim::Report report = wsim::Simulate(DefaultWith([](json &p) { p["boot_option"] = "usb0"; }), 1);
  const json *s = StageReport(report["boots"][0], "Preboot launcher");
  ASSERT_NE(s, nullptr);
  EXPECT_EQ((*s)["result"], 0);
  // With a USB boot option the variable list is empty: the launcher returns before it reads
  // "FilterBootOrder".
  EXPECT_TRUE((*s)["calls"][0]["effects"]["variables"].empty());
  // This checks every device in the stage report, not a fixed list, so a device added to the
  // machine is covered too.
  for (const auto &d : (*s)["devices"]) EXPECT_TRUE(d["accesses"].empty()) << d["name"];
  EXPECT_TRUE((*s)["images"].empty());
  EXPECT_NE(Text(report).find("gate: Launch returned without reading \"FilterBootOrder\""), std::string::npos);
}

// Each boot of several searches and starts once: the once-per-boot flag lives in the driver's
// image, which every boot loads afresh.
TEST(WsimPreboot, EveryBootStartsTheApplicationOnce) {
  const wsim::Report report = wsim::Simulate(wsim::LoadMachineFile("default"), 2);
  // Asserted so the loop below really inspects two boots.
  ASSERT_EQ(report["boots"].size(), 2u);
  for (const auto &boot : report["boots"]) {
    const json *s = StageReport(boot, "Preboot launcher");
    ASSERT_NE(s, nullptr);
    EXPECT_EQ((*s)["application"]["starts"], 1);
  }
}

// The shipped machine whose outside services all take another reading ends as preboot-error does.
TEST(WsimPreboot, OtherReadingsOfEveryServiceEndAsTheDefaultsDo) {
  const wsim::Report report = wsim::Simulate(wsim::LoadMachineFile("preboot-peers"), 1);
  const json &boot = report["boots"][0];
  ASSERT_EQ(boot["ended"], "completed");
  const json *s = StageReport(boot, "Preboot launcher");
  ASSERT_NE(s, nullptr);
  EXPECT_EQ((*s)["result"], EFI_ACCESS_DENIED);
  // The value is compared with false directly, so a missing field would also fail the check.
  EXPECT_EQ((*s)["application"]["load_options_present"], false);
  EXPECT_EQ(Strings((*s)["screen"]),
            (std::vector<std::string>{"", "", "An error was reported by the preboot authentication application.",
                                      "If it occurs again, please contact an Ostra support representative.", "",
                                      "Press any key to continue."}));
  EXPECT_EQ((*s)["keys_read"], 1);
  const json *console = StageReport(boot, "Console at end of boot");
  ASSERT_NE(console, nullptr);
  // Zero outstanding pool buffers at the end of the boot.
  EXPECT_EQ((*console)["pool_outstanding"]["buffers"], 0) << "the exit data is freed";
  const json *hii = StageReport(boot, "HII database");
  ASSERT_NE(hii, nullptr);
  // Exactly one package list must exist, and it must not be reported lost.
  ASSERT_EQ((*hii)["package_lists"].size(), 1u);
  EXPECT_FALSE((*hii)["package_lists"][0]["lost"].get<bool>());
}

// Readings a driver cannot work with end it in its closed way, as the report shows.
TEST(WsimPreboot, ReadingsTheDriversCannotUseEndClosed) {
  // Each case has a name for the failure trace, a change to the configuration, and checks on the
  // single resulting boot.
  struct Case {
    const char *name;
    std::function<void(json &config)> change;
    std::function<void(const json &boot)> expect;
  };
  // Returns nvme0's device entry by reference; if no device has that name, it falls back to the
  // configuration itself.
  auto nvme = [](json &c) -> json & {
    for (auto &d : c["preboot"]["devices"]) {
      if (d["name"] == "nvme0") return d;
    }
    return c;
  };
  // Dereferences the stage report without a null check and returns a copy of it on each call.
  auto launcher = [](const json &boot) { return *StageReport(boot, "Preboot launcher"); };
  const std::vector<Case> cases = {
      {"short reads",
       [&](json &c) { nvme(c)["file_system_readings"] = {{"read_chunk", 100}}; },
       [&](const json &b) {
         // With reads returning at most 100 bytes at a time, the launcher ends with the not-found
         // result and starts no image.
         EXPECT_EQ(launcher(b)["result"], 0xFFF7);
         EXPECT_TRUE(launcher(b)["images"].empty());
       }},
      {"GetInfo size not stored",
       [&](json &c) { nvme(c)["file_system_readings"] = {{"info_size_on_too_small", false}}; },
       [&](const json &b) { EXPECT_EQ(launcher(b)["result"], 0xFFF7); }},
      {"signature refuses all",
       [](json &c) { c["preboot"]["signature_check"] = "refuses_all"; },
       [&](const json &b) {
         EXPECT_EQ(launcher(b)["result"], 0xFFF7);
         ASSERT_EQ(launcher(b)["verifications"].size(), 1u);
         EXPECT_FALSE(launcher(b)["verifications"][0]["valid"].get<bool>());
       }},
      {"image loaded but not to be started",
       [](json &c) { c["dxe"]["images"] = {{"buffer_image_policy", "security_violation_loaded"}}; },
       [&](const json &b) {
         EXPECT_EQ(launcher(b)["result"], 0xFFF7);
         ASSERT_EQ(launcher(b)["images"].size(), 1u);
         EXPECT_FALSE(launcher(b)["images"][0]["started"].get<bool>());
         EXPECT_TRUE(launcher(b)["images"][0]["unloaded"].get<bool>());
       }},
      {"keyboard failing every read",
       [](json &c) {
         // Every key read fails, and the exit status is forced to access denied so the error
         // screen is reached. The key wait is then recorded without any key being read.
         c["dxe"]["console"] = {{"key_read", "device_error"}};
         c["preboot"]["app_exit_status"] = "EFI_ACCESS_DENIED";
       },
       [&](const json &b) {
         EXPECT_EQ(launcher(b)["result"], EFI_ACCESS_DENIED);
         EXPECT_EQ(launcher(b)["key_waits"], 1);
         EXPECT_EQ(launcher(b)["keys_read"], 0);
       }},
      {"HII database keeping a reference",
       [](json &c) { c["dxe"]["hii"] = {{"copies_package_list", false}}; },
       [](const json &b) {
         // This case checks the HII stage instead of the launcher: the package list is now
         // reported lost.
         const json &lists = (*StageReport(b, "HII database"))["package_lists"];
         ASSERT_EQ(lists.size(), 1u);
         EXPECT_TRUE(lists[0]["lost"].get<bool>());
       }},
  };
  // Each case loads a fresh default machine, so changes never accumulate from one case to the
  // next.
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    json config = wsim::LoadMachineFile("default");
    c.change(config);
    const wsim::Report report = wsim::Simulate(config, 1);
    // Even these readings must let the boot end as "completed"; only the stage reports differ.
    ASSERT_EQ(report["boots"][0]["ended"], "completed");
    c.expect(report["boots"][0]);
    // Printing the report must not throw for any of these cases.
    EXPECT_NO_THROW(Text(report));
  }
}

TEST(WsimPreboot, MalformedDescriptionsAreRefused) {
  // Each change edits only "preboot" through DefaultWith, and every one must make Simulate throw
  // std::runtime_error. Devices are chosen by index: [0] is edited for kind, files and readings,
  // [1] is renamed, and [2] has no file system.
  const std::vector<std::function<void(json &)>> changes = {
      [](json &p) { p["boot_option"] = "floppy"; },
      [](json &p) { p["devices"][0]["kind"] = "floppy"; },
      [](json &p) { p["devices"][0]["files"]["\\EFI\\WinMagic\\WmsInit64.s12"]["of"] = "\\nothing"; },
      [](json &p) { p["devices"][0]["files"]["\\EFI\\WinMagic\\WmsInit64.efi"]["content"] = "elsewhere"; },
      [](json &p) { p["devices"][1]["name"] = "usb0"; },
      [](json &p) { p["surprise"] = true; },
      [](json &p) { p["app_exit_status"] = "EFI_NO_SUCH_STATUS"; },
      [](json &p) { p["app_exit"] = "vanish"; },
      [](json &p) { p["query_state_reading"] = "maybe"; },
      [](json &p) { p["devices"][2]["file_system_readings"] = {{"read_chunk", 1}}; },  // pxe4: no file system
      [](json &p) { p["devices"][0]["file_system_readings"] = {{"success_status", "EFI_DEVICE_ERROR"}}; },
      [](json &p) { p["devices"][0]["file_system_readings"] = {{"read_chunks", 1}}; },
  };
  // The index is streamed so a change that was accepted can be identified.
  for (size_t i = 0; i < changes.size(); i++) {
    EXPECT_THROW(wsim::Simulate(DefaultWith(changes[i]), 1), std::runtime_error) << "change " << i;
  }
  // The readings of the foundation's services, in "dxe".
  for (const json &dxe : {json{{"hii", {{"new_package_list_status", "EFI_OUT_OF_RESOURCES"}}}},
                          json{{"hii", {{"copies", false}}}}, json{{"console", {{"key_read", "sometimes"}}}},
                          json{{"images", {{"buffer_image_policy", "refuse"}}}},
                          json{{"variables", {{"size_on_too_small", 1}}}}}) {
    // The whole "dxe" section is replaced by each entry, so only that one reading is under test.
    json config = wsim::LoadMachineFile("default");
    config["dxe"] = dxe;
    // The configuration is serialized and reloaded through LoadMachineText under a file name, so
    // the refusal must happen while the description is loaded, before any simulation.
    EXPECT_THROW(wsim::LoadMachineText(config.dump(), "mine.json"), std::runtime_error) << dxe.dump();
  }
}

}  // namespace
