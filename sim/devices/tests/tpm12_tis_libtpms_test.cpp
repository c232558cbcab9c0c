// A command through the TIS FIFO to a powered TPM (libtpms): the response read back through the
// FIFO is the one the chip gives the platform for the same command.
#include <gtest/gtest.h>

#include <vector>

#include "hw/hw_access.h"
#include "hw/tis.h"
#include "sim/core/machine.h"
#include "sim/devices/tpm12.h"
#include "tcg/tpm12_command.h"

namespace {

TEST(TpmTisLibtpms, GetCapabilityThroughTheFifo) {
  sim::Machine machine;
  auto &tpm = machine.Add<sim::Tpm12>();
  ASSERT_EQ(tpm.PowerOn(), static_cast<uint32_t>(TPM_SUCCESS));
  sim::BusScope scope(machine.bus);
  const hw::MmioSpace space;
  hw::TisAccess::Get().FromValue(0).SetRequestUse(1).WriteTo(space);
  hw::TisStatus::Get().FromValue(0).SetCommandReady(1).WriteTo(space);
  for (uint8_t b : sim::Tpm12::GetCapabilityCommand(TPM_CAP_FLAG, TPM_CAP_FLAG_PERMANENT)) {
    hw::TisDataFifo::Get().FromValue(b).WriteTo(space);
  }
  hw::TisStatus::Get().FromValue(0).SetGo(1).WriteTo(space);
  std::vector<uint8_t> response;
  while (hw::TisStatus::Get().ReadFrom(space).DataAvailable()) {
    response.push_back(hw::TisDataFifo::Get().ReadFrom(space).RegValue());
    ASSERT_LT(response.size(), 4096u);
  }
  const tcg::ResponseView view(response.data(), static_cast<uint32_t>(response.size()));
  EXPECT_EQ(view.Check(), EFI_SUCCESS);
  EXPECT_EQ(view.ReturnCode(), static_cast<uint32_t>(TPM_SUCCESS));
  EXPECT_EQ(response, tpm.ReadPermanentFlags().raw);
}

}  // namespace
