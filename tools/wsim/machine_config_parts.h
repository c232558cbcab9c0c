// A machine description once read and checked: what each part of the file asks for, in the
// simulator's own types. Reading (Read<Part>) refuses a malformed file; applying (Apply<Part>)
// builds the machine from what was read and cannot fail on the file's account.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "sim/devices/chipset.h"
#include "sim/devices/heci.h"
#include "sim/devices/pci_topology.h"
#include "sim/devices/tpm12.h"
#include "sim/foundation/pei/pei_foundation.h"
#include "wsim/machine_config.h"
#include "wsim/machine_reader.h"

namespace wsim {

struct MachineDescription {
  std::string name, description;

  struct Variable {
    std::u16string name;
    EFI_GUID guid{};
    uint32_t attributes = 0;
    std::vector<uint8_t> data;
  };
  std::vector<Variable> variables;
  std::vector<std::pair<uint8_t, uint8_t>> cmos;  // register, value

  struct Me {
    sim::ChipsetDevice::Config chipset;
    uint64_t hpet_start = 0, hpet_step = 0;
    std::optional<sim::HeciConfig> heci;  // none: the machine has no HECI function
    bool soft_strap = false;              // the PCH soft strap that disables the ME
  } me;

  struct Tpm {
    bool present = true;
    uint16_t vendor_id = 0, device_id = 0;
    std::optional<bool> disabled, deactivated;  // permanent flags set before the first boot
    sim::TpmFaults faults;
    sim::TpmServiceReadings readings;
  } tpm;

  struct Flash {
    bool present = true, signature = true;
    std::vector<std::pair<uint64_t, std::vector<uint8_t>>> writes;  // address, bytes
  } flash;

  sim::VariablePpiReadings variable_ppi;  // the read-only variable PPI's readings

  struct PpRequest {
    uint8_t request = 0, stage = 1;
  };
  std::optional<PpRequest> pp_request;

  struct Video {
    uint32_t processor_signature = 0;
    sim::PciTopologyConfig pci;
  };
  std::optional<Video> video;

  std::optional<EFI_STATUS> preboot_app_exit_status;  // the test application's, a variable

  // What the platform stand-ins are given at every boot (pure data, filled while reading).
  PlatformSettings platform;
};

// One part of the description each, in machine_config_<part>.cpp. `root` is the whole description.
void ReadMe(MachineReader &root, MachineDescription &d);
void ReadTpm(MachineReader &root, MachineDescription &d);
void ReadFlash(MachineReader &root, MachineDescription &d);
void ReadPpRequest(MachineReader &root, MachineDescription &d);
void ReadTcgPlatform(MachineReader &root, MachineDescription &d);
void ReadVariablePpi(MachineReader &root, MachineDescription &d);
void ReadVideo(MachineReader &root, MachineDescription &d);
void ReadUcal(MachineReader &root, MachineDescription &d);
void ReadPreboot(MachineReader &root, MachineDescription &d, const std::string &folder);
// Parts the boot's stages read themselves ("boot_mode", "pei_modules", "dxe", "me"."sample_request"):
// checked here so that a malformed one is refused before the first boot.
void CheckStageSettings(MachineReader &root);
// "dxe"."smm": the SMM foundation's processors, SMRAM and the readings of its services
// (machine_config_smm.cpp); the DXE stage builds each boot's foundation from it.
sim::SmmOptions ReadSmmOptions(MachineReader smm);
void CheckMeSampleRequest(MachineReader &me);

void ApplyMe(const MachineDescription &d, sim::Machine &machine);
void ApplyTpm(const MachineDescription &d, sim::Machine &machine);
void ApplyFlash(const MachineDescription &d, sim::Machine &machine);
void ApplyPpRequest(const MachineDescription &d, sim::Machine &machine);
void ApplyVariablePpi(const MachineDescription &d, sim::Machine &machine);
void ApplyVideo(const MachineDescription &d, sim::Machine &machine);
void ApplyUcal(const MachineDescription &d, sim::Machine &machine);
void ApplyPreboot(const MachineDescription &d, sim::Machine &machine);

}  // namespace wsim
