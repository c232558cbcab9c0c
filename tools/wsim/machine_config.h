// Builds a simulated machine from its readable description (tools/machines/*.json).
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "efi/types.h"
#include "guid/trusted_boot_hobs.h"
#include "sim/core/machine.h"

namespace wsim {

// Applies a description to a fresh machine: variables, CMOS, memory, and each subsystem's devices.
// Throws std::runtime_error with a readable message when the description is malformed.
void ApplyMachineConfig(const nlohmann::json &config, sim::Machine &machine);

// Loads a description file; a name without a slash is looked up among the shipped machines.
nlohmann::json LoadMachineFile(const std::string &path_or_name);

// "8-4-4-4-12" registry format to EFI_GUID; throws std::runtime_error when malformed.
EFI_GUID ParseGuid(const std::string &text);
// "00 01 ff" or "0001ff" to bytes; throws std::runtime_error when malformed.
std::vector<uint8_t> ParseHex(const std::string &text);
// A JSON number or a "0x.." string.
uint64_t ParseNumber(const nlohmann::json &value);

// The firmware regions a description names for FIRMWARE_REGION_HOB ("flash"."regions"), or the
// default firmware image's (machine_config_trusted_boot.cpp).
FIRMWARE_REGION_HOB_DATA FirmwareRegionsOf(const nlohmann::json &config);

// The override PPIs a description asks the platform to install ("tcg_platform"), with the status
// each answers (machine_config_tcg_platform.cpp). Throws std::runtime_error when malformed.
struct TcgPlatformOverrides {
  std::optional<EFI_STATUS> pp_override;
  std::optional<EFI_STATUS> counter_check_override;
};
TcgPlatformOverrides TcgPlatformOverridesOf(const nlohmann::json &config);

}  // namespace wsim
