// The simulator's video inventory stage: on the default machine the video driver's two calls find
// the slot-6 controller on socket 1 and the routing registers of both sockets follow it; the
// one-socket machine of the other processor generation uses the target register at device 13;
// "SysBuses" is written on the first of two boots only; the text report shows all of it; a
// malformed video description is refused; the outside services' readings come from "peers".
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include "sim/core/trace.h"
#include "wsim/boot.h"
#include "wsim/machine_config.h"

namespace {

using nlohmann::json;

// Returns a pointer into the boot's "stages" array at the report of the stage named "Video
// inventory", or nullptr when no stage has that name; the pointer is valid only while the boot
// json lives.
const json *VideoStage(const json &boot) {
  for (const auto &s : boot["stages"]) {
    if (s["stage"] == "Video inventory") return &s["report"];
  }
  return nullptr;
}

// Formats each PCI write of a call as address, "+", a three-digit uppercase hex offset and the
// value padded to eight hex digits; offset 0x1C0 with value 0x80000 at 00:05.0 gives "00:05.0+1C0
// <- 0x00080000".
std::vector<std::string> Writes(const json &call) {
  std::vector<std::string> out;
  for (const auto &w : call["pci_writes"]) {
    // Eight bytes hold "+", up to six hex digits and the terminator; snprintf truncates rather
    // than overrunning if an offset were ever wider.
    char offset[8];
    std::snprintf(offset, sizeof offset, "+%03X", w["offset"].get<unsigned>());
    out.push_back(w["at"].get<std::string>() + offset + " <- " + sim::Hex(w["value"].get<uint64_t>(), 8));
  }
  return out;
}

// Collects the variable names a stage wrote, in call order across all its calls: each
// "variables_written" entry is cut at its first space, keeping the quoted name such as
// "\"SysBuses\""; an entry with no space is kept whole, since find returns npos.
std::vector<std::string> VariableWrites(const json &stage) {
  std::vector<std::string> out;
  for (const auto &c : stage["calls"]) {
    for (const auto &v : c["effects"]["variables_written"])
      out.push_back(v.get<std::string>().substr(0, v.get<std::string>().find(' ')));
  }
  return out;
}

TEST(WsimVideo, DefaultMachineRoutesToTheSlot6ControllerOnSocket1) {
  auto report = wsim::Simulate(wsim::LoadMachineFile("default"), 1);
  const json &boot = report["boots"][0];
  ASSERT_EQ(boot["ended"], "completed");
  const json *s = VideoStage(boot);
  ASSERT_TRUE(s);
  EXPECT_TRUE((*s)["protocol_found"].get<bool>());
  EXPECT_EQ((*s)["processor_signature"], 0x306E4);
  ASSERT_EQ((*s)["calls"].size(), 2u);
  // The first call is the one checked as GetPrimaryVgaHandles; the second carries the device path
  // of the chosen controller.
  const json &handles = (*s)["calls"][0];
  const json &path = (*s)["calls"][1];
  EXPECT_EQ(handles["service"], "PRIMARY_VGA_PROTOCOL.GetPrimaryVgaHandles");
  EXPECT_EQ(handles["handle"], "81:00.0 slot 6 display");
  EXPECT_EQ(handles["count"], 1);
  EXPECT_EQ(path["device_path"], "PciRoot(0x1)/Pci(0x2,0x0)/Pci(0x0,0x0)");

  // Both calls route: socket 0's VGA bit set, socket 1's clear, both targets socket 1, at device 22.
  const std::vector<std::string> routing = {"00:05.0+1C0 <- 0x00080000", "7F:16.1+0F0 <- 0x00000000",
                                            "7F:16.1+0F0 <- 0x00000040", "80:05.0+1C0 <- 0x00000000",
                                            "FF:16.1+0F0 <- 0x00000000", "FF:16.1+0F0 <- 0x00000040"};
  // Both calls produce the identical sequence, so the routing is written again on each call rather
  // than only once.
  EXPECT_EQ(Writes(handles), routing);
  EXPECT_EQ(Writes(path), routing);
  // The first call builds everything; the second reads no variable.
  EXPECT_GT(handles["pci_reads"].get<size_t>(), 0u);
  EXPECT_TRUE(path["effects"]["variables"].empty());
  EXPECT_EQ(VariableWrites(*s),
            (std::vector<std::string>{"\"SysBuses\"", "\"VgaDeviceCount\"", "\"VgaDeviceInfo\"", "\"Setup\""}));

  // One 16-bit entry per slot, index 0 for slot 1; the text report prints 0x0101 as "1:01-01" and
  // 0x0404 as "2:04-04".
  EXPECT_EQ((*s)["sys_buses"], json({0x0101, 0x0404, 0x0505, 0x0606, 0x0707, 0x8181, 0x8282, 0x00C8, 0x0800, 0x0900,
                                     0xFF00, 0x0A00, 0x00FA}));
  EXPECT_EQ((*s)["vga_device_count"], 4);
  // Each entry becomes "slot bus vendor [primary]"; only the slot-6 controller on bus 0x81 is
  // marked primary, matching the handle 81:00.0 found above, and slot 0 is listed last.
  std::vector<std::string> inventory;
  for (const auto &d : (*s)["inventory"]) {
    inventory.push_back(std::to_string(d["slot"].get<int>()) + " " + sim::Hex(d["bus"].get<unsigned>(), 2) + " " +
                        d["vendor"].get<std::string>() + (d["primary"].get<bool>() ? " primary" : ""));
  }
  EXPECT_EQ(inventory, (std::vector<std::string>{"2 0x04 Nvidia", "5 0x07 Unknown Vendor", "6 0x81 ATI primary",
                                                 "0 0x08 Matrox"}));
  EXPECT_EQ((*s)["setup_byte_336"]["after"], 4);

  ASSERT_EQ((*s)["sockets"].size(), 2u);
  // after_call[1] is each socket's state after the second call; socket 0 points VGA elsewhere
  // because the controller sits behind socket 1.
  const json &s0 = (*s)["sockets"][0]["after_call"][1];
  const json &s1 = (*s)["sockets"][1]["after_call"][1];
  EXPECT_TRUE(s0["vga_elsewhere"].get<bool>());
  EXPECT_FALSE(s1["vga_elsewhere"].get<bool>());
  EXPECT_EQ(s0["target_device22_socket"], 1);
  EXPECT_EQ(s1["target_device22_socket"], 1);
  // On this processor generation only the device-22 target is written, so the device-13 register
  // must equal its value before the stage.
  EXPECT_EQ(s0["target_device13"], (*s)["sockets"][0]["before"]["target_device13"]) << "device 13 untouched";
}

TEST(WsimVideo, OneSocketMachineUsesTheDevice13Register) {
  auto report = wsim::Simulate(wsim::LoadMachineFile("one-socket"), 1);
  const json *s = VideoStage(report["boots"][0]);
  ASSERT_TRUE(s);
  EXPECT_EQ((*s)["processor_signature"], 0x206D7);
  EXPECT_EQ((*s)["calls"][0]["handle"], "04:00.0 slot 2 display");
  // With one socket there are only three writes: the bit at 00:05.0 is cleared and the device-13
  // target at FF:0D.6 is written twice with socket 0.
  EXPECT_EQ(Writes((*s)["calls"][0]),
            (std::vector<std::string>{"00:05.0+1C0 <- 0x00000000", "FF:0D.6+0F0 <- 0x00000000",
                                      "FF:0D.6+0F0 <- 0x00000000"}));
  ASSERT_EQ((*s)["sockets"].size(), 1u);
  // after_call[0] is the state after the first call; here the device-22 target is the one left
  // untouched.
  const json &after = (*s)["sockets"][0]["after_call"][0];
  EXPECT_EQ(after["target_device13_socket"], 0);
  EXPECT_EQ(after["target_device22"], (*s)["sockets"][0]["before"]["target_device22"]) << "device 22 untouched";
}

TEST(WsimVideo, SysBusesWrittenOnTheFirstBootOnly) {
  auto report = wsim::Simulate(wsim::LoadMachineFile("default"), 2);
  ASSERT_EQ(report["boots"].size(), 2u);
  // Two boots of the same machine: only the first writes "SysBuses", since the second finds it and
  // "Setup" already holding the values.
  EXPECT_EQ(VariableWrites(*VideoStage(report["boots"][0]))[0], "\"SysBuses\"");
  EXPECT_EQ(VariableWrites(*VideoStage(report["boots"][1])),
            (std::vector<std::string>{"\"VgaDeviceCount\"", "\"VgaDeviceInfo\""}))
      << "same hardware: \"SysBuses\" and \"Setup\" already hold the values";
}

TEST(WsimVideo, TextReport) {
  auto report = wsim::Simulate(wsim::LoadMachineFile("default"), 1);
  std::ostringstream text;
  wsim::PrintReport(report, text);
  const std::string t = text.str();
  for (const char *expected : {"-- Video inventory --", "video driver -> GetPrimaryVgaHandles: handle of 81:00.0",
                               "video driver -> GetPrimaryVgaDevicePath: PciRoot(0x1)/Pci(0x2,0x0)/Pci(0x0,0x0)",
                               "slot bus ranges (\"SysBuses\"): 1:01-01 2:04-04",
                               "slot 6  bus 0x81  ATI             primary 81:00.0 slot 6 display",
                               "wrote variable \"SysBuses\"", "socket 1 (buses 0x80-0xFF)", "bit 19 clear"}) {
    // The whole report is printed on a miss so the differing line can be found.
    EXPECT_NE(t.find(expected), std::string::npos) << expected << "\n" << t;
  }
}

TEST(WsimVideo, MachinesWithoutAVideoPlatformStillStartTheDriver) {
  auto config = wsim::LoadMachineFile("default");
  // Without the "video" key the driver still starts, but its first call goes unanswered and no
  // device is counted.
  config.erase("video");
  auto report = wsim::Simulate(config, 1);
  const json *s = VideoStage(report["boots"][0]);
  ASSERT_TRUE(s);
  EXPECT_FALSE((*s)["platform"].get<bool>());
  EXPECT_FALSE((*s)["calls"][0]["answered"].get<bool>());
  EXPECT_EQ((*s)["vga_device_count"], 0);
}

TEST(WsimVideo, MalformedDescriptionsAreRefused) {
  // Cases: a device number 0x20, beyond PCI's range of 0 to 31; an unknown key; a bus list given
  // as a string; a duplicated address; and a description lacking "processor_signature".
  for (const char *bad :
       {R"({"processor_signature": 1, "pci": [{"at": "00:20.0"}]})",
        R"({"processor_signature": 1, "pci": [{"at": "00:01.0", "colour": 1}]})",
        R"({"processor_signature": 1, "sockets": [{"buses": "00"}]})",
        R"({"processor_signature": 1, "pci": [{"at": "00:01.0"}, {"at": "00:01.0"}]})", R"({"pci": []})"}) {
    // A fresh default machine per case, so each run holds exactly one malformed part.
    auto config = wsim::LoadMachineFile("default");
    config["video"] = json::parse(bad);
    sim::Machine machine;
    EXPECT_THROW(wsim::ApplyMachineConfig(config, machine), std::runtime_error) << bad;
  }
}

// The readings of the outside services, chosen in the machine file: the handles in reverse order
// give slots 2-4 the range of the root port above the switch (the last bridge decides),
// and a variable service that returns no attributes leaves "Setup" as it was.
TEST(WsimVideo, PeerReadingsFromTheMachineFile) {
  auto config = wsim::LoadMachineFile("default");
  config["video"]["peers"] = json::parse(R"({
    "pci_io": {"order": "reversed", "read_status": "0x3"},
    "variables": {"attributes": "never"},
    "socket_topology": {"present_value": 255, "fill": "0xA5"}})");
  auto report = wsim::Simulate(config, 1);
  const json *s = VideoStage(report["boots"][0]);
  ASSERT_TRUE(s);
  // Indices 1 and 3 are slots 2 and 4; with the handles reversed the root port's bridge is seen
  // last, so both slots get its range 0x0206.
  EXPECT_EQ((*s)["sys_buses"][1], 0x0206);
  EXPECT_EQ((*s)["sys_buses"][3], 0x0206);
  EXPECT_EQ((*s)["calls"][0]["handle"], "81:00.0 slot 6 display");
  // The variable service reports no attributes, so "Setup" is not written and byte 336 keeps its
  // earlier value.
  EXPECT_EQ(VariableWrites(*s), (std::vector<std::string>{"\"SysBuses\"", "\"VgaDeviceCount\"", "\"VgaDeviceInfo\""}));
  EXPECT_EQ((*s)["setup_byte_336"]["after"], (*s)["setup_byte_336"]["before"]);
}

// Every reading the schema documents, set to the default it documents, boots as a machine without
// "peers" does: the schema's defaults are the reader's.
TEST(WsimVideo, SchemaDefaultsOfEveryPeerReadingAreTheReadersDefaults) {
  // The schema's peer section lists each service with its keys; every key is tried alone, set to
  // its documented default, and the whole video stage report must equal the one of the machine
  // without "peers".
  std::ifstream file(wsim::MachineDirectory() + "/machine.schema.json");
  const json schema = json::parse(file);
  const json &peers = schema["properties"]["video"]["properties"]["peers"]["properties"];
  const json plain = (*VideoStage(wsim::Simulate(wsim::LoadMachineFile("default"), 1)["boots"][0]));
  size_t keys = 0;
  for (const auto &[service, description] : peers.items()) {
    for (const auto &[key, field] : description["properties"].items()) {
      ASSERT_TRUE(field.contains("default")) << service << "." << key << " documents no default";
      auto config = wsim::LoadMachineFile("default");
      config["video"]["peers"][service][key] = field["default"];
      // Comparing the complete stage report catches any difference a default makes, not only the
      // fields other tests look at.
      EXPECT_EQ(*VideoStage(wsim::Simulate(config, 1)["boots"][0]), plain) << service << "." << key;
      keys++;
    }
  }
  // Makes sure the loop ran; an empty or relocated peer section in the schema would otherwise pass
  // without checking anything.
  EXPECT_GT(keys, 0u);
}

TEST(WsimVideo, MalformedPeerReadingsAreRefused) {
  // Each case carries one bad value: an unknown order, a status given by name where a number is
  // read, a failure entry with a field its member does not take or lacking one it needs, a
  // misspelt key, an unknown service or entry order, and a zero present value.
  for (const char *bad : {
           R"({"pci_io": {"order": "backwards"}})",
           R"({"pci_io": {"read_status": "EFI_DEVICE_ERROR"}})",
           R"({"pci_io": {"failures": [{"at": "00:01.0", "member": "get_location", "offset": 25}]}})",
           R"({"pci_io": {"failures": [{"at": "00:01.0", "member": "pci_read", "status": "EFI_SUCCESS"}]}})",
           R"({"pci_io": {"failures": [{"at": "00:01.0", "member": "pci_write"}]}})",
           R"({"variables": {"size_on_too_small": "larger"}})",
           R"({"variables": {"attributs": "never"}})",
           R"({"tokens": {"status": "EFI_NOT_FOUND"}})",
           R"({"irq_routing": {"entry_order": "sorted"}})",
           R"({"socket_topology": {"present_value": 0}})",
           R"({"sockets": {}})",
       }) {
    auto config = wsim::LoadMachineFile("default");
    config["video"]["peers"] = json::parse(bad);
    sim::Machine machine;
    EXPECT_THROW(wsim::ApplyMachineConfig(config, machine), std::runtime_error) << bad;
  }
}

}  // namespace
