// The stages not yet in a subsystem folder of their own, at their places in the boot: none is left.
#include "wsim/subsystem.h"

namespace wsim {

Subsystem LegacyStagesSubsystem() {
  Subsystem s;
  s.name = "legacy";
  return s;
}

}  // namespace wsim
