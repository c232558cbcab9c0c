// Host images load as separate copies, each with its own globals, as firmware images do.
#include <gtest/gtest.h>

#include <cstring>

#include "ppi/tpm_policy.h"
#include "sim/core/image_loader.h"
#include "sim/devices/cmos.h"
#include "sim/foundation/pei/pei_foundation.h"

namespace {

TEST(ImageLoader, TwoLoadsOfOneImageHaveTheirOwnData) {
  std::string error;
  auto first = sim::LoadImage("TpmPolicyPei", &error);
  ASSERT_TRUE(first) << error;
  auto second = sim::LoadImage("TpmPolicyPei", &error);
  ASSERT_TRUE(second) << error;

  sim::Machine machine;
  sim::PeiBoot boot(machine);
  ASSERT_EQ(boot.RunEntry(reinterpret_cast<EFI_PEIM_ENTRY_POINT>(first->entry())), EFI_SUCCESS);
  ASSERT_EQ(boot.RunEntry(reinterpret_cast<EFI_PEIM_ENTRY_POINT>(second->entry())), EFI_SUCCESS);
  const auto &ppis = boot.Ppis();
  ASSERT_EQ(ppis.size(), 3u);  // the variable PPI and one policy PPI from each copy
  EXPECT_NE(ppis[1].descriptor, ppis[2].descriptor);
  EXPECT_NE(ppis[1].descriptor->Ppi, ppis[2].descriptor->Ppi);

  // The image's GetPolicy runs against the simulator's hardware backend.
  machine.cmos().Store(0x6F, 0x05);
  TPM_POLICY_RECORD record;
  auto *ppi = static_cast<TPM_POLICY_PPI *>(ppis[2].descriptor->Ppi);
  ASSERT_EQ(ppi->GetPolicy(boot.Services(), &record), EFI_SUCCESS);
  EXPECT_EQ(record.PpStageRaw, 5);
}

// A released copy is kept for the next load of the image, with everything a boot wrote into its
// data put back as it was when the copy was first opened.
TEST(ImageLoader, AReleasedCopyComesBackAsItWasOpened) {
  sim::Machine machine;
  machine.cmos().Store(0x6F, 0x05);
  void *entry = nullptr;
  {
    std::string error;
    auto image = sim::LoadImage("TpmPolicyPei", &error);
    ASSERT_TRUE(image) << error;
    entry = image->entry();
    sim::PeiBoot boot(machine);
    ASSERT_EQ(boot.RunEntry(reinterpret_cast<EFI_PEIM_ENTRY_POINT>(image->entry())), EFI_SUCCESS);
    ASSERT_EQ(boot.Ppis().size(), 2u);
    // A boot's writes into the image's globals: its PPI and the descriptor naming it.
    auto *descriptor = const_cast<EFI_PEI_PPI_DESCRIPTOR *>(boot.Ppis()[1].descriptor);
    std::memset(descriptor->Ppi, 0xA5, sizeof(TPM_POLICY_PPI));
    std::memset(descriptor, 0x5A, sizeof *descriptor);
  }
  std::string error;
  auto again = sim::LoadImage("TpmPolicyPei", &error);
  ASSERT_TRUE(again) << error;
  EXPECT_EQ(again->entry(), entry);  // the kept copy, not a new one
  sim::PeiBoot boot(machine);
  ASSERT_EQ(boot.RunEntry(reinterpret_cast<EFI_PEIM_ENTRY_POINT>(again->entry())), EFI_SUCCESS);
  ASSERT_EQ(boot.Ppis().size(), 2u);
  EXPECT_EQ(boot.Ppis()[1].descriptor->Flags, EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST);
  auto *ppi = static_cast<TPM_POLICY_PPI *>(boot.Ppis()[1].descriptor->Ppi);
  ASSERT_EQ(ppi->Revision, 1u);
  TPM_POLICY_RECORD record;
  ASSERT_EQ(ppi->GetPolicy(boot.Services(), &record), EFI_SUCCESS);
  EXPECT_EQ(record.PpStageRaw, 5);
}

TEST(ImageLoader, MissingImageIsReported) {
  std::string error;
  EXPECT_EQ(sim::LoadImage("NoSuchImage", &error), nullptr);
  EXPECT_NE(error.find("not found"), std::string::npos);
}

}  // namespace
