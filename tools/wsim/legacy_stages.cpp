// The stages not yet in a subsystem folder of their own, at their places in the boot.
#include "wsim/subsystem.h"

namespace wsim {

Stage PeiDispatchStage();
Stage MeInterfaceStage();
Stage TpmPlatformStage();
Stage TrustedBootStage();
Stage TcgPlatformStage();
Stage EventLogStage();
Stage PeiImagesStage();
Stage DxeFoundationStage();
Stage KeyboardLayoutsStage();
Stage VideoInventoryStage();
Stage SmmCallsStage();
Stage PrebootLaunchStage();
Stage DxeConsoleStage();

namespace {

Stage At(int order, Stage stage) {
  stage.order = order;
  return stage;
}

}  // namespace

Subsystem LegacyStagesSubsystem() {
  Subsystem s;
  s.name = "legacy";
  s.stages = {
      At(kStagePeiDispatch, PeiDispatchStage()),
      At(kStageMe, MeInterfaceStage()),
      At(kStageTpmPlatform, TpmPlatformStage()),
      At(kStageTrustedBoot, TrustedBootStage()),
      At(kStageTcgPlatform, TcgPlatformStage()),
      At(kStageEventLog, EventLogStage()),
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
