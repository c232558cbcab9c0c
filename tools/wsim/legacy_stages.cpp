// The stages not yet in a subsystem folder of their own, at their places in the boot.
#include "sim/foundation/dxe/dxe_foundation.h"
#include "wsim/subsystem.h"

namespace wsim {

Stage DxeFoundationStage();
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
      At(kStageDxeFoundation, DxeFoundationStage()),
      At(kStageConsole, DxeConsoleStage()),
  };
  return s;
}

}  // namespace wsim
