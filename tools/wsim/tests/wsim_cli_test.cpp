// The wsim command as a script sees it: its exit codes, its options, and relative paths taken from
// the caller's folder.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#ifndef WSIM_EXE
#error "WSIM_EXE names the wsim executable"
#endif

namespace {

namespace fs = std::filesystem;

struct Result {
  int code = -1;
  std::string out, err;
};

class WsimCli : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("wsim_cli_test_" + std::to_string(getpid()) + "_" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Runs wsim in the test's folder with `env` before it, its report to `report` (a file there).
  Result Wsim(const std::string &args, const std::string &env = "", const std::string &report = "stdout.txt") {
    const std::string command =
        "cd '" + dir_.string() + "' && " + env + " '" WSIM_EXE "' " + args + " > " + report + " 2> stderr.txt";
    const int status = std::system(command.c_str());
    Result r;
    r.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    r.out = Read("stdout.txt");
    r.err = Read("stderr.txt");
    return r;
  }
  std::string Read(const std::string &name) {
    std::ifstream in(dir_ / name);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  fs::path dir_;
};

TEST_F(WsimCli, OptionsThatAnswerWithoutBooting) {
  struct Case {
    const char *args;
    int code;
    const char *out, *err;
  } cases[] = {
      {"--version", 0, "wsim 0.", ""},
      {"--help", 0, "Exit codes:\n  0  every boot ran as the machine describes", ""},
      {"--list-machines", 0, "pp-request-22       Physical-presence request 22", ""},
      {"--boots 0", 2, "", "--boots"},
      {"--no-such-option", 2, "", "no-such-option"},
      {"--machine no-such-machine", 3, "", "no-such-machine.json: no such file"},
      {"--machine .", 3, "", "wsim: .: is a folder, not a machine file"},
      // Outputs that cannot be written are found before the boot.
      {"--json /nonexistent/dir/out.json", 8, "", "cannot write /nonexistent/dir/out.json (No such file"},
      {"--out /proc/wsim-out", 8, "", "cannot make the folder /proc/wsim-out"},
      {"--json .", 8, "", "cannot write . (a folder)"},
      // An empty value means nothing, so it is refused rather than taken as "none".
      {"--scenario ''", 2, "", "--scenario: an empty value"},
      {"--json ''", 2, "", "--json: an empty value"},
      {"--out ''", 2, "", "--out: an empty value"},
      {"--machine ''", 2, "", "--machine: an empty value"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.args);
    const Result r = Wsim(c.args);
    EXPECT_EQ(r.code, c.code) << r.err;
    EXPECT_NE(r.out.find(c.out), std::string::npos) << r.out;
    EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
  }
}

TEST_F(WsimCli, ARefusedMachineNamesItsKey) {
  std::ofstream(dir_ / "mine.json") << R"({"me": {"misbehavior": "never_ready"}})";
  const Result r = Wsim("--machine ./mine.json");
  EXPECT_EQ(r.code, 3);
  EXPECT_EQ(r.err, "wsim: ./mine.json: /me/misbehavior: unknown key; did you mean \"misbehaviour\"?\n");
  EXPECT_EQ(r.out, "");
}

TEST_F(WsimCli, RelativePathsAreTheCallersAndModuleFailuresAreNoSuccess) {
  std::ofstream(dir_ / "mine.json") << R"({"name": "mine", "pei_modules": ["TpmPolicyPei"], "dxe": {"modules": []}})";
  Result r = Wsim("--machine ./mine.json --json out.json");
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.out.find("Simulated workstation: mine"), std::string::npos);
  EXPECT_NE(Read("out.json").find("\"machine\": \"mine\""), std::string::npos);

  r = Wsim("--machine ./mine.json -q", "SIM_IMAGE_DIR=/nonexistent");
  EXPECT_EQ(r.code, 4) << r.err;
  EXPECT_NE(r.err.find("wsim: boot 1: TpmPolicyPei"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("wsim: exit 4: a module did not load"), std::string::npos) << r.err;
}

// A file or folder in the caller's folder named like a shipped machine or scenario does not hide
// it: a bare name is always the shipped one; a file of one's own is named as a path.
TEST_F(WsimCli, ABareNameIsTheShippedOneWhateverTheFolderHolds) {
  fs::create_directories(dir_ / "default");
  fs::create_directories(dir_ / "pp-clear");
  std::ofstream(dir_ / "pp-request-22") << "not a machine";
  for (const char *args : {"-q", "-q --scenario pp-clear", "-q --machine pp-request-22"}) {
    SCOPED_TRACE(args);
    const Result r = Wsim(args);
    EXPECT_EQ(r.code, 0) << r.err;
  }
  EXPECT_EQ(Wsim("-q --machine ./pp-request-22").code, 3);
}

// Output errors: a report that does not reach a full device, a --json file on one; a refused
// machine leaves an existing --json file as it was.
TEST_F(WsimCli, OutputErrorsHaveTheirOwnCode) {
  Result r = Wsim("", "", "/dev/full");
  EXPECT_EQ(r.code, 8);
  EXPECT_NE(r.err.find("wsim: cannot write the report to standard output"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("wsim: exit 8: the report or the artifacts could not be written"), std::string::npos);

  r = Wsim("-q --json /dev/full");
  EXPECT_EQ(r.code, 8);
  EXPECT_NE(r.err.find("cannot write /dev/full"), std::string::npos) << r.err;

  std::ofstream(dir_ / "report.json") << "the last good report";
  std::ofstream(dir_ / "bad.json") << R"({"colour": 1})";
  r = Wsim("-q --machine ./bad.json --json report.json");
  EXPECT_EQ(r.code, 3);
  EXPECT_EQ(Read("report.json"), "the last good report");
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 4) << "no file left behind";
}

// --out replaces what an earlier run wrote (no old file beside the new ones) and refuses a folder
// holding anything else.
TEST_F(WsimCli, OutReplacesAnEarlierRunAndNothingElse) {
  Result r = Wsim("-q --scenario pp-clear --out boots");
  ASSERT_EQ(r.code, 0) << r.err;
  ASSERT_TRUE(fs::exists(dir_ / "boots" / "boot-5" / "eventlog.bin"));
  r = Wsim("-q --machine pp-request-22 --out boots");  // one boot, reset in PEI
  ASSERT_EQ(r.code, 0) << r.err;
  std::vector<std::string> left;
  for (const auto &e : fs::recursive_directory_iterator(dir_ / "boots")) {
    left.push_back(fs::relative(e.path(), dir_ / "boots").string());
  }
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"boot-1", "boot-1/hobs.json", "boot-1/post-codes.txt",
                                            "boot-1/variables.json"}));

  std::ofstream(dir_ / "boots" / "notes.txt") << "mine";
  r = Wsim("-q --out boots");
  EXPECT_EQ(r.code, 8);
  EXPECT_NE(r.err.find("boots/notes.txt: not written by wsim"), std::string::npos) << r.err;
  EXPECT_EQ(Read("boots/notes.txt"), "mine");
  EXPECT_TRUE(fs::exists(dir_ / "boots" / "boot-1" / "hobs.json"));
}

// Refusals quote what they were given bounded and escaped, and name the file.
TEST_F(WsimCli, RefusalsAreBoundedEscapedAndNameTheFile) {
  std::ofstream(dir_ / "s.json") << R"({"machine": "default", "boots": [{"actions": [{"do": "pp_request", "request": 5e999}]}]})";
  Result r = Wsim("-q --scenario ./s.json");
  EXPECT_EQ(r.code, 3);
  EXPECT_EQ(r.err, "wsim: ./s.json: number overflow parsing '5e999'\n");

  std::ofstream(dir_ / "m.json") << "{\"\\u001b]0;owned\\u0007" << std::string(100000, 'k') << "\": 1}";
  r = Wsim("-q --machine ./m.json");
  EXPECT_EQ(r.code, 3);
  EXPECT_EQ(r.err.find('\x1B'), std::string::npos) << "no escape sequence reaches the terminal";
  EXPECT_NE(r.err.find("wsim: ./m.json: /\\x1B]0;owned\\x07kkk"), std::string::npos) << r.err;
  EXPECT_LT(r.err.size(), 600u);
}

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define WSIM_CLI_ASAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define WSIM_CLI_ASAN 1
#endif

#ifdef WSIM_CLI_ASAN
// This build refuses --images firmware and names the simulator that runs it: a program a release
// build makes (build/<preset>/wsim, as this one is build/<preset>/wsim).
TEST_F(WsimCli, TheAsanRefusalOfFirmwareImagesNamesARealProgram) {
  const Result r = Wsim("-q --images firmware");
  EXPECT_EQ(r.code, 2);
  const size_t at = r.err.find("build/release/");
  ASSERT_NE(at, std::string::npos) << r.err;
  const std::string named = r.err.substr(at, r.err.find_first_of(", )", at) - at);
  const fs::path self(WSIM_EXE);
  ASSERT_EQ(self.parent_path().parent_path().filename(), "build") << "this build is not build/<preset>/wsim";
  EXPECT_EQ(fs::path(named).parent_path().parent_path(), "build") << named;
  EXPECT_EQ(fs::path(named).filename(), self.filename()) << named;
}
#endif

}  // namespace
