// The wsim command as a script sees it: its exit codes, its options, and relative paths taken from
// the caller's folder.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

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

  // Runs wsim in the test's folder with `env` before it.
  Result Wsim(const std::string &args, const std::string &env = "") {
    const std::string command =
        "cd '" + dir_.string() + "' && " + env + " '" WSIM_EXE "' " + args + " > stdout.txt 2> stderr.txt";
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
      {"--json /nonexistent/dir/out.json", 2, "", "cannot write /nonexistent/dir/out.json"},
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

}  // namespace
