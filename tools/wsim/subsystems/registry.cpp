// The subsystems of the simulated workstation, in boot order: their machine-file sections are read
// in this order, their devices built in it, their default modules dispatched in it; their stages
// run by their declared places (wsim/subsystem.h). A new subsystem is a folder under subsystems/
// and one line here.
#include "wsim/subsystem.h"

namespace wsim {

Subsystem PeiSubsystem();
Subsystem PpRequestSubsystem();
Subsystem TpmPolicySubsystem();
Subsystem MeSubsystem();
Subsystem KeyboardSubsystem();
Subsystem VideoSubsystem();
Subsystem UcalSubsystem();
Subsystem TpmSubsystem();
Subsystem TrustedBootSubsystem();
Subsystem TcgPlatformSubsystem();
Subsystem EventLogSubsystem();
Subsystem DxeSubsystem();
Subsystem PrebootSubsystem();

const std::vector<Subsystem> &Subsystems() {
  static const std::vector<Subsystem> all = {
      PeiSubsystem(),
      TpmPolicySubsystem(),
      MeSubsystem(),
      TpmSubsystem(),
      TrustedBootSubsystem(),
      PpRequestSubsystem(),
      TcgPlatformSubsystem(),
      EventLogSubsystem(),
      DxeSubsystem(),
      KeyboardSubsystem(),
      VideoSubsystem(),
      UcalSubsystem(),
      PrebootSubsystem(),  // last: PrebootAuthLauncher is the last DXE driver
  };
  return all;
}

std::vector<std::string> DefaultPeiModules() {
  std::vector<std::string> out;
  for (const Subsystem &s : Subsystems()) out.insert(out.end(), s.pei_modules.begin(), s.pei_modules.end());
  return out;
}

std::vector<std::string> DefaultDxeModules() {
  std::vector<std::string> out;
  for (const Subsystem &s : Subsystems()) out.insert(out.end(), s.dxe_modules.begin(), s.dxe_modules.end());
  return out;
}

}  // namespace wsim
