// Every single-bit flip of the application image and of its signature file is refused: the
// verifier sees the flipped bytes, answers FALSE, and nothing is loaded or started.
#include <gtest/gtest.h>

#include "preboot_fixture.h"
#include "preboot_launcher.h"
#include "sim/platform/outside/preboot_app_files.h"

namespace preboot_test {
namespace {

class Corruption : public PrebootTest {
 protected:
  void SetUp() override {
    if (!CanSign()) GTEST_SKIP() << "no private key for the build's PrebootAppKey";
    Boot();
    disk_ = &Disk("sata0");
    // A smaller image than the other tests use: every one of its bits is flipped in turn.
    std::vector<uint8_t> image = sim::PrebootTestAppImage(512);
    PutApplication(*disk_, image, Sign(image));
    UseLinkedLauncher();
    RecordLoadImage();
    // The unflipped files pass, so every refusal below is the flip's doing.
    ASSERT_EQ(FindAndStartPrebootApp(), 0u);
    ASSERT_EQ(AppStarts(), 1u);
  }

  // Flips every bit of one file in turn and runs the search for each.
  void FlipEveryBitOf(const char16_t *path) {
    sim::SimFile *file = disk_->Find(path);
    const std::vector<uint8_t> original = file->bytes;
    const size_t calls_before = verifier_->Calls().size();
    const size_t loads_before = LoadImages().size();
    size_t refused = 0;
    for (size_t bit = 0; bit < original.size() * 8; bit++) {
      file->bytes = original;
      file->bytes[bit / 8] ^= static_cast<uint8_t>(1u << (bit % 8));
      mark_ = boot_->PoolMark();
      if (FindAndStartPrebootApp() != PREBOOT_APP_NOT_FOUND) {
        ADD_FAILURE() << "a flip of bit " << bit << " was accepted";
        break;
      }
      const auto &call = verifier_->Calls().back();
      if (call.valid || (call.signature != file->bytes && call.image_bytes != file->bytes)) {
        ADD_FAILURE() << "bit " << bit << ": the verifier did not judge the flipped bytes";
        break;
      }
      ASSERT_TRUE(boot_->OutstandingPoolSince(mark_).empty()) << "bit " << bit;
      refused++;
    }
    file->bytes = original;
    EXPECT_EQ(refused, original.size() * 8);
    EXPECT_EQ(verifier_->Calls().size() - calls_before, original.size() * 8);
    EXPECT_EQ(LoadImages().size(), loads_before) << "a flipped image was loaded";
    EXPECT_EQ(AppStarts(), 1u);
    ExpectFilesClosed();
  }

  sim::SimFileSystem *disk_ = nullptr;
};

TEST_F(Corruption, EveryBitOfTheSignatureFile) { FlipEveryBitOf(kSignaturePath); }

TEST_F(Corruption, EveryBitOfTheImage) { FlipEveryBitOf(kImagePath); }

}  // namespace
}  // namespace preboot_test
