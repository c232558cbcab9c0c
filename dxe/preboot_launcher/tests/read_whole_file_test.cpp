// ReadWholeFile against the simulated volume: the whole file in one buffer of its size, or NULL
// with nothing left allocated or open, whatever the file system does wrong.
#include <gtest/gtest.h>

#include "dxe_support_lib.h"
#include "preboot_fixture.h"
#include "preboot_launcher.h"

namespace preboot_test {
namespace {

class ReadWholeFileTest : public PrebootTest {
 protected:
  void SetUp() override {
    Boot();
    fs_ = &Disk("sata0");
    UseLinkedLauncher();
    ASSERT_EQ(fs_->Protocol()->OpenVolume(fs_->Protocol(), &root_), EFI_SUCCESS);
  }
  void TearDown() override {
    root_->Close(root_);
    PrebootTest::TearDown();
  }
  sim::SimFileSystem *fs_ = nullptr;
  EFI_FILE_PROTOCOL *root_ = nullptr;
};

TEST_F(ReadWholeFileTest, ReadsTheWholeFileIntoAPoolBufferOfItsSize) {
  std::vector<uint8_t> bytes(1000);
  for (size_t i = 0; i < bytes.size(); i++) bytes[i] = static_cast<uint8_t>(i * 7);
  fs_->Add(u"\\dir\\file.bin", sim::SimFile{bytes});
  UINT32 size = 0;
  CHAR16 path[] = u"\\dir\\file.bin";
  auto *buffer = static_cast<uint8_t *>(ReadWholeFile(root_, path, &size));
  ASSERT_NE(buffer, nullptr);
  EXPECT_EQ(size, 1000u);
  EXPECT_TRUE(boot_->IsPool(buffer));
  EXPECT_EQ(std::vector<uint8_t>(buffer, buffer + size), bytes);
  EXPECT_EQ(fs_->Reads(u"\\dir\\file.bin"), 1u);
  gBS->FreePool(buffer);
  ExpectPoolBalanced();
  EXPECT_EQ(fs_->OpenHandles(), 1u) << "only the root stays open";
}

struct ReadFault {
  const char *name;
  sim::SimFile file;
  bool exists;
};

std::vector<ReadFault> ReadFaults() {
  auto with = [](auto change) {
    sim::SimFile f{std::vector<uint8_t>(300, 0xA5)};
    change(f);
    return f;
  };
  return {
      {"Missing", {}, false},
      {"OpenFails", with([](sim::SimFile &f) { f.open_status = EFI_ACCESS_DENIED; }), true},
      {"InfoFails", with([](sim::SimFile &f) { f.info_status = EFI_DEVICE_ERROR; }), true},
      {"ReadFails", with([](sim::SimFile &f) { f.read_status = EFI_DEVICE_ERROR; }), true},
      {"Empty", with([](sim::SimFile &f) { f.bytes.clear(); }), true},
      {"SizeOf4GiB", with([](sim::SimFile &f) { f.reported_size = uint64_t{1} << 32; }), true},
      {"ReadClaimsMore", with([](sim::SimFile &f) { f.read_reports = 301; }), true},
  };
}

// The file system's readings where UEFI leaves it a choice: none of them turns a fault into a file.
struct FileSystemReading {
  const char *name;
  sim::SimFileSystemReadings readings;
};

std::vector<FileSystemReading> FileSystemReadings() {
  auto with = [](auto change) {
    sim::SimFileSystemReadings r;
    change(r);
    return r;
  };
  return {
      {"Default", {}},
      {"InfoSizeNotUpdated", with([](sim::SimFileSystemReadings &r) { r.info_size_on_too_small = false; })},
      {"InfoSizeGrows", with([](sim::SimFileSystemReadings &r) { r.info_size_grows = true; })},
      {"ShortReads", with([](sim::SimFileSystemReadings &r) { r.read_chunk = 7; })},
      {"ReadErrorKeepsSize", with([](sim::SimFileSystemReadings &r) { r.read_error_keeps_size = true; })},
      {"Warnings", with([](sim::SimFileSystemReadings &r) { r.success_status = EFI_WARN_FILE_SYSTEM; })},
  };
}

class ReadWholeFileReading : public ReadWholeFileTest, public ::testing::WithParamInterface<FileSystemReading> {};

class ReadWholeFileFault : public ReadWholeFileTest,
                           public ::testing::WithParamInterface<std::tuple<ReadFault, FileSystemReading>> {};

TEST_P(ReadWholeFileFault, GivesNullAndLeavesNothingBehind) {
  const ReadFault &fault = std::get<0>(GetParam());
  fs_->readings = std::get<1>(GetParam()).readings;
  if (fault.exists) fs_->Add(u"\\f", fault.file);
  UINT32 size = 12345;
  CHAR16 path[] = u"\\f";
  EXPECT_EQ(ReadWholeFile(root_, path, &size), nullptr);
  EXPECT_EQ(size, 0u);
  ExpectPoolBalanced();
  EXPECT_EQ(fs_->OpenHandles(), 1u) << "the file is closed again";
}

INSTANTIATE_TEST_SUITE_P(Faults, ReadWholeFileFault,
                         ::testing::Combine(::testing::ValuesIn(ReadFaults()), ::testing::ValuesIn(FileSystemReadings())),
                         [](const ::testing::TestParamInfo<std::tuple<ReadFault, FileSystemReading>> &info) {
                           return std::string(std::get<0>(info.param).name) + "_" + std::get<1>(info.param).name;
                         });

// Each reading with a whole, healthy file: the file is read, or (where the reading gives less than
// the file, so that a whole read cannot be told from a cut one) NULL is returned and nothing kept.
TEST_P(ReadWholeFileReading, HealthyFile) {
  const FileSystemReading &reading = GetParam();
  fs_->readings = reading.readings;
  std::vector<uint8_t> bytes(300, 0x5C);
  fs_->Add(u"\\f", sim::SimFile{bytes});
  UINT32 size = 0;
  CHAR16 path[] = u"\\f";
  auto *buffer = static_cast<uint8_t *>(ReadWholeFile(root_, path, &size));
  const bool unreadable = !reading.readings.info_size_on_too_small || reading.readings.info_size_grows;
  if (unreadable) {
    EXPECT_EQ(buffer, nullptr);
  } else {
    ASSERT_NE(buffer, nullptr);
    // A short read is passed on as read: the caller sees fewer bytes than the file holds.
    const size_t expected = reading.readings.read_chunk ? reading.readings.read_chunk : bytes.size();
    EXPECT_EQ(size, expected);
    EXPECT_EQ(std::vector<uint8_t>(buffer, buffer + size), std::vector<uint8_t>(bytes.begin(), bytes.begin() + expected));
    gBS->FreePool(buffer);
  }
  ExpectPoolBalanced();
  EXPECT_EQ(fs_->OpenHandles(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Readings, ReadWholeFileReading, ::testing::ValuesIn(FileSystemReadings()),
                         [](const ::testing::TestParamInfo<FileSystemReading> &info) { return info.param.name; });

}  // namespace
}  // namespace preboot_test
