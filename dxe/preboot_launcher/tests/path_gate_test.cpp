// The boot-target gate: which device paths IsFixedDiskPath and IsNetworkPath accept, malformed
// paths included, and what Launch does with each (search, or return at once untouched).
#include <gtest/gtest.h>

#include "preboot_fixture.h"
#include "preboot_launcher.h"

namespace preboot_test {
namespace {

using sim::BootDeviceKind;

std::vector<uint8_t> Path(BootDeviceKind kind) { return sim::BootDevicePath(kind); }

// The nodes of a path without its end node.
std::vector<uint8_t> Nodes(BootDeviceKind kind) {
  std::vector<uint8_t> p = Path(kind);
  p.resize(p.size() - 4);
  return p;
}

std::vector<uint8_t> Join(std::initializer_list<std::vector<uint8_t>> parts) {
  std::vector<uint8_t> out;
  for (const auto &p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

const std::vector<uint8_t> kEnd = {0x7F, 0xFF, 0x04, 0x00};
const std::vector<uint8_t> kEndInstance = {0x7F, 0x01, 0x04, 0x00};
// The hard-drive partition node alone (the last node of a SATA partition's path).
std::vector<uint8_t> HardDriveNode() {
  std::vector<uint8_t> sata = Nodes(BootDeviceKind::kSataPartition);
  return std::vector<uint8_t>(sata.end() - sizeof(HARDDRIVE_DEVICE_PATH), sata.end());
}
const std::vector<uint8_t> kHardDrive = HardDriveNode();

struct GateCase {
  const char *name;
  std::optional<std::vector<uint8_t>> path;  // nullopt: NULL
  bool fixed_disk;
  bool network;
};

std::vector<GateCase> GateCases() {
  return {
      {"Null", std::nullopt, false, false},
      {"SataPartition", Path(BootDeviceKind::kSataPartition), true, false},
      {"NvmePartition", Path(BootDeviceKind::kNvmePartition), true, false},
      {"UsbPartition", Path(BootDeviceKind::kUsbPartition), false, false},
      {"CdRom", Path(BootDeviceKind::kCdRom), false, false},
      {"PxeIpv4", Path(BootDeviceKind::kPxeIpv4), false, true},
      {"PxeIpv6", Path(BootDeviceKind::kPxeIpv6), false, true},
      {"EndNodeOnly", kEnd, false, false},
      {"OldEndNodeEndsToo", Join({{0xFF, 0xFF, 0x04, 0x00}, kHardDrive, kEnd}), false, false},
      // Only the first instance counts: the partition in the second one is not looked at.
      {"PartitionInSecondInstance", Join({Nodes(BootDeviceKind::kCdRom), kEndInstance, kHardDrive, kEnd}), false,
       false},
      // A node claiming fewer bytes than its own header: the walk stops there, whatever follows.
      {"LengthZeroBeforePartition", Join({{0x01, 0x01, 0x00, 0x00}, kHardDrive, kEnd}), false, false},
      {"LengthThreeBeforePartition", Join({{0x01, 0x01, 0x03, 0x00}, kHardDrive, kEnd}), false, false},
      {"LengthOneBeforeIpv4", Join({{0x03, 0x0B, 0x01, 0x00}, Nodes(BootDeviceKind::kPxeIpv4), kEnd}), false, false},
      {"PartitionWithLengthTwo", Join({{0x04, 0x01, 0x02, 0x00}, kEnd}), false, false},
  };
}

class PathGate : public PrebootTest, public ::testing::WithParamInterface<GateCase> {};

TEST_P(PathGate, PathTestsClassifyTheBootTarget) {
  const GateCase &c = GetParam();
  // Each path in a buffer of exactly its size, so that a read past it is caught by the sanitizer.
  std::vector<uint8_t> bytes = c.path.value_or(std::vector<uint8_t>{});
  const auto *path = c.path ? reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(bytes.data()) : nullptr;
  EXPECT_EQ(IsFixedDiskPath(path), c.fixed_disk ? TRUE : FALSE);
  EXPECT_EQ(IsNetworkPath(path), c.network ? TRUE : FALSE);
}

// Launch with each boot target, the variable present and the application on an internal disk:
// a target that passes (NULL, internal partition, network) searches and starts; any other returns
// EFI_SUCCESS without opening a file system.
TEST_P(PathGate, LaunchSearchesOnlyForTargetsThatPass) {
  if (!CanSign()) GTEST_SKIP() << "no private key for the build's PrebootAppKey";
  const GateCase &c = GetParam();
  const bool passes = !c.path || c.fixed_disk || c.network;
  Boot();
  sim::SimFileSystem &disk = Disk("sata0");
  PutApplication(disk);
  SetFilterBootOrder();
  PREBOOT_AUTH_LAUNCH_PROTOCOL *launch = LoadLauncher();
  ASSERT_NE(launch, nullptr);

  std::vector<uint8_t> bytes = c.path.value_or(std::vector<uint8_t>{});
  EFI_STATUS result = launch->Launch(c.path ? reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(bytes.data()) : nullptr);
  EXPECT_EQ(result, EFI_SUCCESS);
  if (passes) {
    EXPECT_EQ(AppStarts(), 1u);
  } else {
    EXPECT_EQ(AppStarts(), 0u);
    EXPECT_TRUE(disk.Accesses().empty());
    EXPECT_TRUE(verifier_->Calls().empty());
  }
  EXPECT_TRUE(boot_->ConsoleTranscript().empty());
  ExpectPoolBalanced();
}

INSTANTIATE_TEST_SUITE_P(Targets, PathGate, ::testing::ValuesIn(GateCases()),
                         [](const ::testing::TestParamInfo<GateCase> &info) { return info.param.name; });

}  // namespace
}  // namespace preboot_test
