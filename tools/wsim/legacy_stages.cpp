// The stages not yet in a subsystem folder of their own, at their places in the boot.
#include "sim/foundation/dxe/dxe_foundation.h"
#include "sim/platform/services/preboot_platform.h"
#include "wsim/subsystem.h"

namespace wsim {

Stage PrebootLaunchStage();

namespace {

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
  s.dxe_modules = {"PrebootAuthLauncher"};
  s.dxe_setup = [](BootContext &ctx) {
    SetUpPrebootPlatform(ctx);
  };
  s.stages = {
      At(kStagePreboot, PrebootLaunchStage()),
  };
  return s;
}

}  // namespace wsim
