// wsim's exit status follows what the boot recorded: a table of recorded boots, and boots in which
// modules could not load.
#include "wsim/exit_status.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <set>
#include <sstream>

#include "wsim/boot.h"
#include "wsim/machine_config.h"

namespace {

using nlohmann::json;
using wsim::ExitStatus;

// Builds one recorded boot with three stages in a fixed order. The PEI and DXE stages each report
// a "modules" list, while the console stage's report is taken whole, so callers put the pool
// fields there.
json Boot(json pei_modules, json dxe_modules, json console) {
  return {{"boot", 1},
          {"stages",
           {{{"stage", "PEI dispatch"}, {"report", {{"modules", pei_modules}}}},
            {{"stage", "DXE foundation"}, {"report", {{"modules", dxe_modules}}}},
            {{"stage", "Console at end of boot"}, {"report", console}}}}};
}

// Each case pairs a report with the status VerdictOf must give and the number of problems it must
// list. The counts show that every problem is listed even when a higher-ranking status wins: the
// image fault together with a failed PEIM gives kImageFault with 2 problems.
TEST(ExitStatus, FollowsTheRecords) {
  const json ok_pei = json::array({{{"module", "TpmPolicyPei"}, {"status", "EFI_SUCCESS"}}});
  const json ok_dxe = json::array({{{"module", "KeyboardLayoutDxe"}, {"status", "EFI_SUCCESS"}}});
  // The console report with no outstanding pool buffers or bytes and no pool errors; the leak and
  // pool error cases differ from it in one field each.
  const json clean = {{"pool_outstanding", {{"buffers", 0}, {"bytes", 0}}}, {"pool_errors", json::array()}};
  // `what` names the case in failure output, and `problems` is the expected size of
  // Verdict::problems, not an index.
  struct Case {
    const char *what;
    json report;
    ExitStatus status;
    size_t problems;
  } cases[] = {
      {"all well", {{"boots", {Boot(ok_pei, ok_dxe, clean)}}}, ExitStatus::kBooted, 0},
      {"no boots recorded", {{"boots", json::array()}}, ExitStatus::kBooted, 0},
      {"a boot that ended in a reset before DXE",
       {{"boots", {{{"boot", 1}, {"stages", json::array()}}}}},
       ExitStatus::kBooted,
       0},
      {"a driver that reset the machine, with no status",
       {{"boots",
         {Boot(ok_pei, json::array({{{"module", "R"}, {"status", nullptr}, {"smram_copy", nullptr}}}), clean)}}},
       ExitStatus::kBooted,
       0},
      {"a warning is no failure",
       {{"boots", {Boot(json::array({{{"module", "A"}, {"status", "status 0x4"}}}), ok_dxe, clean)}}},
       ExitStatus::kBooted,
       0},
      {"a PEI module not loaded",
       {{"boots",
         {Boot(json::array({{{"module", "NoSuchPei"}, {"loaded", false}, {"load_error", "no image"}}}), ok_dxe,
               clean)}}},
       ExitStatus::kModuleFailed,
       1},
      {"a PEIM entry point failed",
       {{"boots", {Boot(json::array({{{"module", "A"}, {"status", "EFI_NOT_FOUND"}}}), ok_dxe, clean)}}},
       ExitStatus::kModuleFailed,
       1},
      {"a driver failed to start",
       {{"boots", {Boot(ok_pei, json::array({{{"module", "B"}, {"status", "EFI_UNSUPPORTED"}}}), clean)}}},
       ExitStatus::kModuleFailed,
       1},
      {"an SMM driver's SMRAM copy failed",
       {{"boots",
         {Boot(ok_pei,
               json::array({{{"module", "C"}, {"status", "EFI_SUCCESS"}, {"smram_copy", "status 0x8000000000000063"}}}),
               clean)}}},
       ExitStatus::kModuleFailed,
       1},
      {"a fault inside an image ends the boot, before a failed module",
       {{"boots",
         {[&] {
           // The PEIM failing with EFI_NOT_FOUND is kept under the fault, so the two problems
           // expected are the fault and that module.
           json boot = Boot(json::array({{{"module", "A"}, {"status", "EFI_NOT_FOUND"}}}), ok_dxe, clean);
           // The fault is recorded under the boot's "image_fault" key. The case at 106 records one
           // under "fault" with "in_image" set, and both must yield kImageFault.
           boot["image_fault"] = {{"module", "TpmPolicyPei"}, {"address", 0x800123}, {"instruction", "0F 0B"},
                                  {"what", "undefined instruction"}};
           return boot;
         }()}}},
       ExitStatus::kImageFault,
       2},
      {"a pool leak",
       {{"boots",
         {Boot(ok_pei, ok_dxe,
               {{"pool_outstanding", {{"buffers", 2}, {"bytes", 64}}}, {"pool_errors", json::array()}})}}},
       ExitStatus::kPoolProblem,
       1},
      {"a pool error",
       {{"boots",
         {Boot(ok_pei, ok_dxe,
               {{"pool_outstanding", {{"buffers", 0}, {"bytes", 0}}}, {"pool_errors", {"double free"}}})}}},
       ExitStatus::kPoolProblem,
       1},
      {"a module failure outranks a leak, and both are told",
       {{"boots",
         {Boot(ok_pei, ok_dxe, clean),
          Boot(json::array({{{"module", "A"}, {"loaded", false}, {"load_error", "no image"}}}), ok_dxe,
               {{"pool_outstanding", {{"buffers", 1}, {"bytes", 8}}}, {"pool_errors", json::array()}})}}},
       ExitStatus::kModuleFailed,
       2},
      {"a fault inside an image outranks a module failure",
       {{"boots",
         {[&] {
           json b = Boot(json::array({{{"module", "A"}, {"status", "EFI_NOT_FOUND"}}}), ok_dxe, clean);
           // A fault record carrying "in_image": true, set beside the same failed PEIM, so this
           // case too expects 2 problems.
           b["fault"] = {{"stage", "Preboot launcher"}, {"signal", "SIGSEGV"}, {"in_image", true}};
           return b;
         }()}}},
       ExitStatus::kImageFault,
       2},
  };
  // Every case runs even after a failure, because EXPECT_EQ does not stop the loop; the case's
  // name is streamed so the failing one can be told apart.
  for (const Case &c : cases) {
    const wsim::Verdict v = wsim::VerdictOf(c.report);
    EXPECT_EQ(v.status, c.status) << c.what;
    EXPECT_EQ(v.problems.size(), c.problems) << c.what;
  }
}

// Each entry of ExitCodes must have a status value no other entry has, since a repeated insert
// returns false, and a meaning that is not empty.
TEST(ExitStatus, CodesAreDistinctAndDocumented) {
  std::set<int> codes;
  for (const auto &c : wsim::ExitCodes()) {
    EXPECT_TRUE(codes.insert(static_cast<int>(c.status)).second);
    EXPECT_NE(std::string(c.meaning), "");
  }
  // Pins the table at eight distinct codes, so adding or removing a status means changing this
  // count.
  EXPECT_EQ(codes.size(), 8u);
}

// Every shipped machine is simulated with the argument 1 and must end in kBooted; on failure, the
// first problem is printed beside the machine's name.
TEST(ExitStatus, EveryShippedMachineBootsAsDescribed) {
  for (const auto &[name, description] : wsim::ListMachines()) {
    const wsim::Verdict v = wsim::VerdictOf(wsim::Simulate(wsim::LoadMachineFile(name), 1));
    EXPECT_EQ(v.status, ExitStatus::kBooted) << name << ": " << (v.problems.empty() ? "" : v.problems[0]);
  }
}

// Booted for real: a machine naming a module that does not exist, and a boot with no images at all,
// neither exit 0 nor say "Boot completed".
TEST(ExitStatus, ABootWithoutItsModulesIsNoCompletedBoot) {
  auto config = wsim::LoadMachineFile("default");
  // Adds a module name that has no image beside a real one and empties the DXE list. Exactly one
  // problem is expected, so an empty DXE list is not counted as a problem on its own.
  config["pei_modules"] = {"TpmPolicyPei", "NoSuchPei"};
  config["dxe"]["modules"] = json::array();
  wsim::Report report = wsim::Simulate(config, 1);
  wsim::Verdict v = wsim::VerdictOf(report);
  EXPECT_EQ(v.status, ExitStatus::kModuleFailed);
  ASSERT_EQ(v.problems.size(), 1u);
  EXPECT_NE(v.problems[0].find("NoSuchPei"), std::string::npos) << v.problems[0];

  // The variable is saved so that it can be put back as it was, or unset if it was absent.
  const char *saved = std::getenv("SIM_IMAGE_DIR");
  const std::string restore = saved ? saved : "";
  // Pointing the image directory at a path that does not exist leaves the default machine's
  // modules without images, so at least five problems are expected.
  setenv("SIM_IMAGE_DIR", "/nonexistent", 1);
  report = wsim::Simulate(wsim::LoadMachineFile("default"), 1);
  // The variable is restored right after the simulation and before any check runs, so later tests
  // see the environment they started with.
  saved ? setenv("SIM_IMAGE_DIR", restore.c_str(), 1) : unsetenv("SIM_IMAGE_DIR");
  v = wsim::VerdictOf(report);
  EXPECT_EQ(v.status, ExitStatus::kModuleFailed);
  EXPECT_GE(v.problems.size(), 5u);
  std::ostringstream text;
  // The printed report, not only the verdict, must not claim a completed boot.
  wsim::PrintReport(report, text);
  EXPECT_EQ(text.str().find("Boot completed"), std::string::npos) << text.str();
}

}  // namespace
