// wsim --state, --trace and --timeline as a user runs them: a machine kept in a folder between
// runs (and shared with swtpm), refused when damaged or foreign, and the boot's records as lines
// and as a Chrome trace-event timeline that nests as the report does.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#ifndef WSIM_EXE
#error "WSIM_EXE names the wsim executable"
#endif

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

std::vector<uint8_t> ReadBytes(const fs::path &path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void WriteBytes(const fs::path &path, const std::vector<uint8_t> &bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

bool Have(const char *program) {
  return std::system(("command -v " + std::string(program) + " >/dev/null 2>&1").c_str()) == 0;
}

class WsimState : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("wsim_state_test_" + std::to_string(getpid()) + "_" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Runs wsim in the test's folder; returns its exit code, standard error in err_.
  int Wsim(const std::string &args) {
    const std::string command =
        "cd '" + dir_.string() + "' && '" WSIM_EXE "' -q " + args + " > stdout.txt 2> stderr.txt";
    const int status = std::system(command.c_str());
    std::ifstream in(dir_ / "stderr.txt");
    std::stringstream s;
    s << in.rdbuf();
    err_ = s.str();
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  json ReadJson(const std::string &name) {
    std::ifstream in(dir_ / name);
    return json::parse(in);
  }
  // A boot of a report without what says how it was started.
  static json Comparable(json boot) {
    boot.erase("boot");
    boot.erase("started_by");
    boot.erase("summary");  // its text names the boot's number
    return boot;
  }

  fs::path dir_;
  std::string err_;
};

// Request 22's staged boots, one wsim run each on one state folder, give what --boots 4 gives.
TEST_F(WsimState, StagedBootsAcrossRunsAreTheBootsOfOneRun) {
  ASSERT_EQ(Wsim("--machine pp-request-22 --boots 4 --json four.json"), 0) << err_;
  const json four = ReadJson("four.json");
  ASSERT_EQ(four["boots"].size(), 4u);
  for (int n = 1; n <= 4; n++) {
    const std::string name = "run" + std::to_string(n) + ".json";
    ASSERT_EQ(Wsim("--machine pp-request-22 --state machine --json " + name), 0) << err_;
    const json one = ReadJson(name);
    ASSERT_EQ(one["boots"].size(), 1u);
    EXPECT_EQ(Comparable(one["boots"][0]), Comparable(four["boots"][n - 1])) << "boot " << n;
  }
  const json state = ReadJson("machine/wsim-state.json");
  EXPECT_EQ(state["boots"], 4);
  EXPECT_EQ(four["boots"][3]["cmos_pp_stage"], 0);
}

// A damaged or foreign folder is refused with exit 3 before anything in it changes.
TEST_F(WsimState, DamagedOrForeignStateIsRefusedAndKept) {
  ASSERT_EQ(Wsim("--machine pp-request-22 --state machine"), 0) << err_;
  const fs::path folder = dir_ / "machine";
  std::map<std::string, std::vector<uint8_t>> kept;
  for (const char *f : {"wsim-state.json", "flash.bin", "tpm-00.permall"}) kept[f] = ReadBytes(folder / f);

  struct Case {
    const char *what, *file;
    std::function<void(std::vector<uint8_t> &)> damage;  // nullptr: the folder is left as it is
    const char *args, *said;
  } cases[] = {
      {"a CMOS digit changed", "wsim-state.json",
       [](std::vector<uint8_t> &b) {
         const std::string text(b.begin(), b.end());
         b[text.find("\"cmos\": \"") + 9] ^= 1;
       },
       "--machine pp-request-22", "SHA-256"},
      {"the state file cut short", "wsim-state.json", [](std::vector<uint8_t> &b) { b.resize(b.size() / 2); },
       "--machine pp-request-22", "not JSON"},
      {"a flash byte flipped", "flash.bin", [](std::vector<uint8_t> &b) { b[b.size() / 3] ^= 0x40; },
       "--machine pp-request-22", "flash.bin"},
      {"the TPM file cut short", "tpm-00.permall", [](std::vector<uint8_t> &b) { b.resize(b.size() - 7); },
       "--machine pp-request-22", "header says"},
      {"a byte of the TPM's blob flipped", "tpm-00.permall", [](std::vector<uint8_t> &b) { b[b.size() / 2] ^= 0x10; },
       "--machine pp-request-22", "libtpms"},
      {"encrypted TPM state", "tpm-00.permall", [](std::vector<uint8_t> &b) { b[5] = 1; }, "--machine pp-request-22",
       "encrypted"},
      {"another machine", nullptr, nullptr, "--machine default", "belongs to another machine"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    if (c.file) {
      auto bytes = kept[c.file];
      c.damage(bytes);
      WriteBytes(folder / c.file, bytes);
    }
    EXPECT_EQ(Wsim(std::string(c.args) + " --state machine"), 3);
    EXPECT_NE(err_.find(c.said), std::string::npos) << err_;
    if (c.file) {
      auto bytes = kept[c.file];
      c.damage(bytes);
      EXPECT_EQ(ReadBytes(folder / c.file), bytes) << "the refused file was overwritten";
      WriteBytes(folder / c.file, kept[c.file]);
    }
    for (const auto &[f, bytes] : kept) {
      if (!c.file || f != c.file) EXPECT_EQ(ReadBytes(folder / f), bytes) << f;
    }
    EXPECT_FALSE(fs::exists(folder / "wsim-state.json.new"));
  }
  EXPECT_EQ(Wsim("--machine pp-request-22 --state machine"), 0) << "the repaired folder boots: " << err_;
}

// One TPM 1.2 command to swtpm over its Unix socket; the response, or empty.
std::vector<uint8_t> SwtpmCommand(const fs::path &socket_path, const std::vector<uint8_t> &command) {
  const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::snprintf(address.sun_path, sizeof address.sun_path, "%s", socket_path.c_str());
  bool connected = false;
  for (int i = 0; i < 100 && !connected; i++) {
    connected = connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0;
    if (!connected) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  std::vector<uint8_t> response;
  if (connected && write(fd, command.data(), command.size()) == static_cast<ssize_t>(command.size())) {
    uint8_t buffer[4096];
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n > 0) response.assign(buffer, buffer + n);
  }
  close(fd);
  return response;
}

// The permanent flags' disable and deactivated bytes as swtpm's TPM answers them from a folder.
std::pair<int, int> SwtpmDisabledDeactivated(const fs::path &folder) {
  const fs::path socket_path = folder.parent_path() / "swtpm.sock";
  const pid_t pid = fork();
  if (pid == 0) {
    const std::string state = "dir=" + folder.string(), server = "type=unixio,path=" + socket_path.string();
    execlp("swtpm", "swtpm", "socket", "--tpmstate", state.c_str(), "--server", server.c_str(), "--flags",
           "not-need-init,startup-clear", static_cast<char *>(nullptr));
    _exit(127);
  }
  // TPM_ORD_GetCapability(TPM_CAP_FLAG, TPM_CAP_FLAG_PERMANENT) (TPM Main Part 3, 7.1)
  const std::vector<uint8_t> command = {0x00, 0xC1, 0, 0, 0, 22, 0, 0, 0, 0x65, 0, 0, 0, 4, 0, 0, 0, 4, 0, 0, 1, 8};
  const auto response = SwtpmCommand(socket_path, command);
  kill(pid, SIGTERM);
  waitpid(pid, nullptr, 0);
  // tag, size, return code, respSize, then TPM_PERMANENT_FLAGS: tag (2 bytes), disable, ownership, deactivated
  if (response.size() < 19 || response[9] != 0) return {-1, -1};
  return {response[16], response[18]};
}

// A TPM made by swtpm_setup boots in wsim, and the TPM wsim leaves runs in swtpm.
TEST_F(WsimState, SharesItsTpmWithSwtpm) {
  if (!Have("swtpm") || !Have("swtpm_setup")) GTEST_SKIP() << "swtpm is not installed (apt-get install swtpm-tools)";
  const fs::path folder = dir_ / "machine";
  fs::create_directories(folder);
  ASSERT_EQ(std::system(("swtpm_setup --tpm-state '" + folder.string() + "' --createek >/dev/null 2>&1").c_str()), 0);
  // swtpm_setup leaves its TPM enabled and activated; request 22 ends with it the same, cleared.
  const auto made = SwtpmDisabledDeactivated(folder);
  ASSERT_EQ(made, std::make_pair(0, 0));
  ASSERT_EQ(Wsim("--machine pp-request-22 --state machine --json first.json"), 0) << err_;
  const json first = ReadJson("first.json");
  // Stage 1 of request 22 enables and activates the swtpm-made TPM, which already is.
  EXPECT_EQ(first["boots"][0]["ended"], "reset");
  for (int n = 2; n <= 4; n++) ASSERT_EQ(Wsim("--machine pp-request-22 --state machine --json last.json"), 0) << err_;
  const json last = ReadJson("last.json");
  EXPECT_EQ(last["boots"][0]["ended"], "completed");
  // The flags swtpm reads from the folder wsim left are the flags wsim's report gave at the end.
  const json flags = last["boots"][0]["summary"]["tpm"];
  const auto after = SwtpmDisabledDeactivated(folder);
  ASSERT_NE(after.first, -1) << "swtpm did not run wsim's TPM";
  EXPECT_EQ(after.first == 0, flags.value("enabled", false));
  EXPECT_EQ(after.second == 0, flags.value("active", false));
  EXPECT_EQ(Wsim("--machine pp-request-22 --state machine"), 0) << "wsim boots again after swtpm: " << err_;
}

// Every call, TPM command and ME message of the report is a slice of the timeline, nested as the
// report nests them: calls in their boot, each call's TPM commands inside it, in order.
TEST_F(WsimState, TimelineNestsAsTheReport) {
  ASSERT_EQ(Wsim("--machine pp-request-22 --boots 4 --json report.json --timeline timeline.json"), 0) << err_;
  const json report = ReadJson("report.json"), timeline = ReadJson("timeline.json");
  struct Slice {
    std::string name, cat;
    double begin, end;
  };
  std::vector<Slice> slices;
  size_t post_codes = 0;
  for (const json &e : timeline.at("traceEvents")) {
    if (e.at("ph") == "X") {
      slices.push_back({e.at("name"), e.at("cat"), e.at("ts"), e.at("ts").get<double>() + e.at("dur").get<double>()});
    }
    if (e.at("ph") == "i" && e.at("cat") == "post") post_codes++;
  }
  auto inside = [](const Slice &in, const Slice &out) { return in.begin > out.begin && in.end < out.end; };
  // Slices nest or follow each other, never overlap.
  for (size_t i = 0; i < slices.size(); i++) {
    for (size_t j = i + 1; j < slices.size(); j++) {
      const Slice &a = slices[i], &b = slices[j];
      EXPECT_TRUE(a.end < b.begin || b.end < a.begin || inside(a, b) || inside(b, a)) << a.name << " / " << b.name;
    }
  }
  size_t report_post_codes = 0;
  for (const json &boot : report["boots"]) {
    SCOPED_TRACE("boot " + boot["boot"].dump());
    report_post_codes += boot["post_codes"].size();
    const std::string boot_name = "boot " + boot["boot"].dump();
    auto b = std::find_if(slices.begin(), slices.end(), [&](const Slice &s) { return s.cat == "boot" && s.name == boot_name; });
    ASSERT_NE(b, slices.end());
    // The report's calls, by service: the TPM commands of each, in order.
    std::multimap<std::string, std::vector<std::string>> calls;
    std::function<void(const json &)> collect = [&](const json &j) {
      if (j.is_object() && j.contains("caller") && j.contains("service") && j.contains("effects")) {
        std::vector<std::string> commands;
        for (const json &c : j["effects"]["tpm_commands"]) commands.push_back(c["command"]);
        calls.emplace(j["service"], commands);
      }
      if (j.is_object() && j.contains("smi") && j.contains("eax")) {  // the SMM part's own call records
        char service[32];
        std::snprintf(service, sizeof service, "software SMI 0x%02X", j["smi"].get<unsigned>());
        calls.emplace(service, std::vector<std::string>{});
      }
      if (j.is_structured()) {
        for (const json &v : j) collect(v);
      }
    };
    collect(boot["stages"]);
    std::multimap<std::string, std::vector<std::string>> sliced;
    for (const Slice &call : slices) {
      if (call.cat != "call" || !inside(call, *b)) continue;
      std::vector<std::string> commands;
      for (const Slice &t : slices) {
        if (t.cat == "tpm" && inside(t, call)) commands.push_back(t.name);
      }
      sliced.emplace(call.name, commands);
    }
    EXPECT_EQ(sliced, calls);
    for (const Slice &s : slices) {
      if (s.cat == "stage" && s.begin > b->begin && s.begin < b->end) EXPECT_TRUE(inside(s, *b)) << s.name;
    }
  }
  EXPECT_EQ(post_codes, report_post_codes);
  EXPECT_GT(std::count_if(slices.begin(), slices.end(), [](const Slice &s) { return s.cat == "heci"; }), 0);
}

// --trace prints the chosen categories only, one line per record, as the report has them.
TEST_F(WsimState, TraceLinesOfTheChosenCategories) {
  ASSERT_EQ(Wsim("--trace tpm --trace-file trace.txt --json report.json"), 0) << err_;
  std::ifstream in(dir_ / "trace.txt");
  std::string line;
  std::vector<std::string> commands;
  size_t lines = 0;
  while (std::getline(in, line)) {
    lines++;
    EXPECT_NE(line.find(" tpm "), std::string::npos) << line;
    // After the time and the category, "> " begins a span and "< " ends it.
    const size_t text = line.find_first_not_of(' ', line.find(" tpm ") + 5);
    if (line.compare(text, 2, "> ") == 0) commands.push_back(line.substr(text + 2));
  }
  EXPECT_GT(lines, commands.size());
  // Every TPM command the report lists is a span in the trace (the trace also has the later phase's).
  const json report = ReadJson("report.json");
  std::map<std::string, int> traced, reported;
  for (const std::string &c : commands) traced[c.substr(0, c.find(' '))]++;
  std::function<void(const json &)> count = [&](const json &j) {
    if (j.is_object() && j.contains("command") && j.contains("return_name")) reported[j["command"]]++;
    if (j.is_structured()) {
      for (const json &v : j) count(v);
    }
  };
  count(report["boots"]);
  ASSERT_FALSE(reported.empty());
  for (const auto &[name, n] : reported) EXPECT_GE(traced[name], n) << name;
  EXPECT_EQ(Wsim("--trace tpm,nonsense"), 2);
  EXPECT_NE(err_.find("nonsense"), std::string::npos) << err_;
}

}  // namespace
