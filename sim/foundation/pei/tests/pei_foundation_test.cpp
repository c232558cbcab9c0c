// The simulated PEI foundation behaves as the modules rely on: variable reads leave the buffer
// alone on failure, new HOB data is not cleared, the list ends where it should, faults bite.
#include "sim/foundation/pei/pei_foundation.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "hw/hw_access.h"

namespace {

// The vendor GUID used for the test variables and as the name of the GUID HOB.
const EFI_GUID kVendor = {0x11111111, 0x2222, 0x3333, {4, 5, 6, 7, 8, 9, 10, 11}};

// Finds instance 0 of the variable PPI. EXPECT_EQ records a failure without stopping the test, so
// the helper returns nullptr when the PPI is missing.
EFI_PEI_READ_ONLY_VARIABLE_PPI *VariablePpi(sim::PeiBoot &boot) {
  EFI_GUID guid = EFI_PEI_READ_ONLY_VARIABLE_PPI_GUID;
  VOID *ppi = nullptr;
  EXPECT_EQ((*boot.Services())->LocatePpi(boot.Services(), &guid, 0, nullptr, &ppi), EFI_SUCCESS);
  return static_cast<EFI_PEI_READ_ONLY_VARIABLE_PPI *>(ppi);
}

// With default readings, a missing variable gives EFI_NOT_FOUND, a too-small buffer gets the
// needed size (8) and keeps its old bytes, and a large enough buffer gets the data and attributes.
TEST(PeiFoundation, GetVariableLeavesBufferUnwrittenWhenMissingOrTooLarge) {
  sim::Machine machine;
  machine.variables.Set(u"Big", kVendor, 3, std::vector<uint8_t>(8, 0x42));
  sim::PeiBoot boot(machine);
  auto *vars = VariablePpi(boot);
  uint8_t buffer[4] = {1, 2, 3, 4};
  UINTN size = sizeof buffer;
  EXPECT_EQ(vars->GetVariable(boot.Services(), u"Absent", &kVendor, nullptr, &size, buffer), EFI_NOT_FOUND);
  EXPECT_EQ(vars->GetVariable(boot.Services(), u"Big", &kVendor, nullptr, &size, buffer), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(size, 8u);
  EXPECT_EQ(std::vector<uint8_t>(buffer, buffer + 4), (std::vector<uint8_t>{1, 2, 3, 4}));
  UINT32 attributes = 0;
  uint8_t big[8] = {};
  size = sizeof big;
  EXPECT_EQ(vars->GetVariable(boot.Services(), u"Big", &kVendor, &attributes, &size, big), EFI_SUCCESS);
  EXPECT_EQ(attributes, 3u);
  EXPECT_EQ(big[7], 0x42);

  // Each read is traced with what the caller asked and received.
  const auto reads = machine.trace.OfKind("var-read");
  ASSERT_EQ(reads.size(), 3u);
  ASSERT_NE(reads[1].variable(), nullptr);
  EXPECT_EQ(reads[1].variable()->name, "Big");
  // size_asked of 4 also shows that the EFI_NOT_FOUND read left size at 4.
  EXPECT_EQ(reads[1].variable()->size_asked, 4u);
  EXPECT_EQ(reads[1].variable()->size, 8u);
  EXPECT_EQ(reads[1].variable()->status, EFI_BUFFER_TOO_SMALL);
  EXPECT_TRUE(reads[1].variable()->data.empty());
  EXPECT_EQ(reads[2].variable()->status, EFI_SUCCESS);
  EXPECT_EQ(reads[2].variable()->data, std::vector<uint8_t>(8, 0x42));
  EXPECT_EQ(std::memcmp(reads[2].variable()->guid.data(), &kVendor, sizeof kVendor), 0);
}

TEST(PeiFoundation, GuidHobDataIsNotClearedAndListStaysTerminated) {
  sim::Machine machine;
  sim::PeiBoot boot(machine);
  VOID *hob = nullptr;
  // 24 is the size of the GUID HOB header (an 8-byte generic header plus a 16-byte GUID), and 12
  // is the data; 36 rounds up to 40.
  ASSERT_EQ((*boot.Services())->CreateHob(boot.Services(), EFI_HOB_TYPE_GUID_EXTENSION, 24 + 12, &hob), EFI_SUCCESS);
  auto *bytes = static_cast<uint8_t *>(hob);
  auto *header = static_cast<EFI_HOB_GENERIC_HEADER *>(hob);
  EXPECT_EQ(header->HobType, EFI_HOB_TYPE_GUID_EXTENSION);
  EXPECT_EQ(header->HobLength, 40);  // rounded up to a multiple of 8
  for (int i = 24; i < 36; i++) EXPECT_EQ(bytes[i], sim::PeiBoot::kHobFill);
  // Writes the HOB's GUID name at offset 8, right after the generic header, so that
  // GuidHobs(kVendor) finds it later.
  std::memcpy(bytes + 8, &kVendor, sizeof kVendor);

  VOID *list = nullptr;
  ASSERT_EQ((*boot.Services())->GetHobList(boot.Services(), &list), EFI_SUCCESS);
  auto *h = static_cast<EFI_HOB_GENERIC_HEADER *>(list);
  EXPECT_EQ(h->HobType, EFI_HOB_TYPE_HANDOFF);
  // Steps by HobLength: the hand-off HOB, then the HOB just created, then the end HOB, which shows
  // that the list was relinked correctly.
  h = reinterpret_cast<EFI_HOB_GENERIC_HEADER *>(reinterpret_cast<uint8_t *>(h) + h->HobLength);
  EXPECT_EQ(h, header);
  h = reinterpret_cast<EFI_HOB_GENERIC_HEADER *>(reinterpret_cast<uint8_t *>(h) + h->HobLength);
  EXPECT_EQ(h->HobType, EFI_HOB_TYPE_END_OF_HOB_LIST);
  EXPECT_EQ(boot.GuidHobs(kVendor).size(), 1u);
}

// All three faults at once. Hiding the variable PPI makes LocatePpi fail even though the PPI was
// installed, and the boot mode given to the constructor is still reported.
TEST(PeiFoundation, InjectedFaults) {
  sim::Machine machine;
  sim::PeiFaults faults;
  faults.create_hob = EFI_OUT_OF_RESOURCES;
  faults.allocate_pool = EFI_OUT_OF_RESOURCES;
  faults.hidden_ppis.push_back(EFI_PEI_READ_ONLY_VARIABLE_PPI_GUID);
  sim::PeiBoot boot(machine, BOOT_ON_S3_RESUME, faults);
  VOID *p = nullptr;
  EXPECT_EQ((*boot.Services())->CreateHob(boot.Services(), 4, 32, &p), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ((*boot.Services())->AllocatePool(boot.Services(), 12, &p), EFI_OUT_OF_RESOURCES);
  EFI_GUID guid = EFI_PEI_READ_ONLY_VARIABLE_PPI_GUID;
  EXPECT_EQ((*boot.Services())->LocatePpi(boot.Services(), &guid, 0, nullptr, &p), EFI_NOT_FOUND);
  // Starts from 0 so that the check proves GetBootMode wrote the S3 value.
  EFI_BOOT_MODE mode = 0;
  (*boot.Services())->GetBootMode(boot.Services(), &mode);
  EXPECT_EQ(mode, static_cast<EFI_BOOT_MODE>(BOOT_ON_S3_RESUME));
}

TEST(PeiFoundation, InstallPpiRejectsDescriptorWithoutPpiFlagAndKeepsNullInterfaces) {
  sim::Machine machine;
  sim::PeiBoot boot(machine);
  static EFI_GUID guid = kVendor;
  // Has TERMINATE_LIST but not EFI_PEI_PPI_DESCRIPTOR_PPI, so it is refused.
  EFI_PEI_PPI_DESCRIPTOR bad = {EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST, &guid, nullptr};
  EXPECT_EQ((*boot.Services())->InstallPpi(boot.Services(), &bad), EFI_INVALID_PARAMETER);
  // Two instances of one GUID. The first has a null interface and is still installed and found.
  EFI_PEI_PPI_DESCRIPTOR two[2] = {{EFI_PEI_PPI_DESCRIPTOR_PPI, &guid, nullptr},
                                   {EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST, &guid, &guid}};
  EXPECT_EQ((*boot.Services())->InstallPpi(boot.Services(), two), EFI_SUCCESS);
  // ppi starts non-null, so the nullptr check proves LocatePpi wrote the null interface.
  VOID *ppi = &ppi;
  EXPECT_EQ((*boot.Services())->LocatePpi(boot.Services(), &guid, 0, nullptr, &ppi), EFI_SUCCESS);
  EXPECT_EQ(ppi, nullptr);
  EXPECT_EQ((*boot.Services())->LocatePpi(boot.Services(), &guid, 1, nullptr, &ppi), EFI_SUCCESS);
  EXPECT_EQ(ppi, &guid);
}

}  // namespace
