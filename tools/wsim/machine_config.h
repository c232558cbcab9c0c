// Builds a simulated machine from its readable description (tools/machines/*.json). Each subsystem
// reads its own sections (tools/wsim/subsystems/<name>/); the JSON stays out of sim/, which the
// module tests link.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "efi/types.h"
#include "guid/trusted_boot_hobs.h"
#include "sim/core/machine.h"

namespace wsim {

// Applies a description to a fresh machine: variables, CMOS, memory, and each subsystem's devices.
// Throws MachineFileError (machine_reader.h), naming the offending key, when the description is
// malformed.
void ApplyMachineConfig(const nlohmann::json &config, sim::Machine &machine);

// Reads and checks a description's text without touching the file system (beyond the host files
// a preboot device names); `name` is the file name its refusals start with. Throws
// MachineFileError when the text is no well-formed description.
nlohmann::json LoadMachineText(std::string_view text, std::string_view name);

// Loads a description file; a name without a slash that names no file here is looked up among the
// shipped machines. Throws MachineFileError for an unreadable file or a malformed description.
nlohmann::json LoadMachineFile(const std::string &path_or_name);

// The folder of the shipped machines, and each machine's name with its one-line "description".
std::string MachineDirectory();
std::vector<std::pair<std::string, std::string>> ListMachines();

// "8-4-4-4-12" registry format to EFI_GUID; throws std::runtime_error when malformed.
EFI_GUID ParseGuid(const std::string &text);
// "00 01 ff" or "0001ff" to bytes; throws std::runtime_error when malformed.
std::vector<uint8_t> ParseHex(const std::string &text);
// A JSON number or a "0x.." string.
uint64_t ParseNumber(const nlohmann::json &value);
// A status by name ("EFI_SUCCESS", "EFI_DEVICE_ERROR") or by number; throws std::runtime_error for
// an unknown "EFI_..." name.
EFI_STATUS ParseStatus(const nlohmann::json &value);

}  // namespace wsim
