// Host images load as separate copies, each with its own globals, as firmware images do.
#include <gtest/gtest.h>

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

TEST(ImageLoader, MissingImageIsReported) {
  std::string error;
  EXPECT_EQ(sim::LoadImage("NoSuchImage", &error), nullptr);
  EXPECT_NE(error.find("not found"), std::string::npos);
}

}  // namespace
