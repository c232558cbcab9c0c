// The stages not yet in a subsystem folder of their own, at their places in the boot.
#include "sim/devices/pci_topology.h"
#include "sim/foundation/dxe/dxe_foundation.h"
#include "sim/platform/services/board_firmware.h"
#include "sim/platform/services/preboot_platform.h"
#include "wsim/subsystem.h"

namespace wsim {

Stage PeiDispatchStage();
Stage MeInterfaceStage();
Stage PeiImagesStage();
Stage DxeFoundationStage();
Stage KeyboardLayoutsStage();
Stage VideoInventoryStage();
Stage SmmCallsStage();
Stage PrebootLaunchStage();
Stage DxeConsoleStage();

void InstallUcalService(BootContext &ctx);  // stage_smm_calls.cpp

namespace {

// The board firmware's PCI handles and protocols around the video inventory.
void SetUpBoardFirmware(BootContext &ctx) {
  sim::PciTopology *topology = ctx.machine.Find<sim::PciTopology>();
  if (ctx.platform && ctx.platform->board_firmware && topology) {
    auto board = std::make_shared<sim::BoardFirmware>(*ctx.dxe, *topology, *ctx.platform->board_firmware);
    ctx.board = board.get();
    ctx.stand_ins.push_back(board);
  }
}

// The platform's services and boot devices around the preboot launcher: its entry point looks for
// PLATFORM_ACTION_PROTOCOL.
void SetUpPrebootPlatform(BootContext &ctx) {
  if (ctx.platform != nullptr) {
    auto preboot = std::make_shared<sim::PrebootPlatform>(*ctx.dxe, ctx.platform->preboot);
    ctx.preboot = preboot.get();
    ctx.stand_ins.push_back(preboot);
  }
}

Stage At(int order, Stage stage) {
  stage.order = order;
  return stage;
}

}  // namespace

Subsystem LegacyStagesSubsystem() {
  Subsystem s;
  s.name = "legacy";
  s.pei_modules = {"MeInterfacePei", "MeVersionPei"};
  s.dxe_modules = {"KeyboardLayoutDxe", "VideoInventoryDxe", "SmmCallDispatcher", "PrebootAuthLauncher"};
  s.smm_setup = InstallUcalService;
  s.dxe_setup = [](BootContext &ctx) {
    SetUpBoardFirmware(ctx);
    SetUpPrebootPlatform(ctx);
  };
  s.stages = {
      At(kStagePeiDispatch, PeiDispatchStage()),
      At(kStageMe, MeInterfaceStage()),
      At(kStagePeiImages, PeiImagesStage()),
      At(kStageDxeFoundation, DxeFoundationStage()),
      At(kStageKeyboard, KeyboardLayoutsStage()),
      At(kStageVideo, VideoInventoryStage()),
      At(kStagePreboot, PrebootLaunchStage()),
      At(kStageSmmCalls, SmmCallsStage()),
      At(kStageConsole, DxeConsoleStage()),
  };
  return s;
}

}  // namespace wsim
