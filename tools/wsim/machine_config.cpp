// Machine descriptions: the variables and the CMOS bank, and the order in which each device's and
// stand-in's part of the description is applied.
#include "wsim/machine_config.h"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "wsim/boot.h"

#ifndef WSIM_MACHINE_DIR
#define WSIM_MACHINE_DIR "tools/machines"
#endif

namespace wsim {

using nlohmann::json;

EFI_GUID ParseGuid(const std::string &text) {
  unsigned d1, d2, d3, b[8];
  int used = 0;
  if (text.size() != 36 ||
      std::sscanf(text.c_str(), "%8x-%4x-%4x-%2x%2x-%2x%2x%2x%2x%2x%2x%n", &d1, &d2, &d3, &b[0], &b[1], &b[2], &b[3],
                  &b[4], &b[5], &b[6], &b[7], &used) != 11 ||
      used != 36) {
    throw std::runtime_error("malformed GUID \"" + text + "\"");
  }
  EFI_GUID g{d1, static_cast<UINT16>(d2), static_cast<UINT16>(d3), {}};
  for (int i = 0; i < 8; i++) g.Data4[i] = static_cast<UINT8>(b[i]);
  return g;
}

std::vector<uint8_t> ParseHex(const std::string &text) {
  std::vector<uint8_t> out;
  std::string digits;
  for (char c : text) {
    if (c == ' ' || c == ':' || c == ',') continue;
    if (!std::isxdigit(static_cast<unsigned char>(c))) throw std::runtime_error("malformed hex \"" + text + "\"");
    digits.push_back(c);
  }
  if (digits.size() % 2) throw std::runtime_error("odd number of hex digits in \"" + text + "\"");
  for (size_t i = 0; i < digits.size(); i += 2)
    out.push_back(static_cast<uint8_t>(std::stoul(digits.substr(i, 2), nullptr, 16)));
  return out;
}

uint64_t ParseNumber(const json &value) {
  if (value.is_number_unsigned() || value.is_number_integer()) return value.get<uint64_t>();
  if (value.is_string()) {
    const std::string s = value.get<std::string>();
    size_t used = 0;
    uint64_t v = 0;
    try {
      v = std::stoull(s, &used, 0);
    } catch (const std::exception &) {
      used = 0;
    }
    if (used == s.size() && !s.empty()) return v;
  }
  throw std::runtime_error("expected a number, got " + value.dump());
}

EFI_STATUS ParseStatus(const json &value) {
  if (value.is_string()) {
    const std::string name = value.get<std::string>();
    if (name == StatusName(EFI_SUCCESS)) return EFI_SUCCESS;
    for (UINTN code = 1; code < 64; code++) {
      if (StatusName(ENCODE_ERROR(code)) == name) return ENCODE_ERROR(code);
    }
    if (name.rfind("EFI_", 0) == 0) throw std::runtime_error("unknown status \"" + name + "\"");
  }
  return static_cast<EFI_STATUS>(ParseNumber(value));
}

namespace {

std::u16string Wide(const std::string &s) { return std::u16string(s.begin(), s.end()); }

void ApplyVariables(const json &config, sim::Machine &machine) {
  const json variables = config.value("variables", json::array());
  for (const auto &v : variables) {
    const std::string name = v.at("name").get<std::string>();
    std::vector<uint8_t> data;
    if (v.contains("data")) data = ParseHex(v["data"].get<std::string>());
    if (v.contains("size")) data.resize(ParseNumber(v["size"]), 0);
    const json set = v.value("set", json::object());
    for (const auto &[offset, value] : set.items()) {
      uint64_t at = ParseNumber(json(offset));
      if (at >= data.size())
        throw std::runtime_error("variable \"" + name + "\": offset " + offset + " beyond its size");
      data[at] = static_cast<uint8_t>(ParseNumber(value));
    }
    uint32_t attributes = static_cast<uint32_t>(ParseNumber(v.value("attributes", json(7))));
    machine.variables.Set(Wide(name), ParseGuid(v.at("guid").get<std::string>()), attributes, std::move(data));
  }
}

void ApplyCmos(const json &config, sim::Machine &machine) {
  const json cmos = config.value("cmos", json::object());
  for (const auto &[reg, value] : cmos.items()) {
    uint64_t index = ParseNumber(json(reg));
    if (index >= machine.cmos.size()) throw std::runtime_error("CMOS register " + reg + " out of range");
    machine.cmos[index] = static_cast<uint8_t>(ParseNumber(value));
  }
}

}  // namespace

// One part of the description each, in its own file.
void ApplyMeConfig(const json &config, sim::Machine &machine);   // "me": machine_config_me.cpp
void ApplyTpmConfig(const json &config, sim::Machine &machine);  // "tpm": machine_config_tpm.cpp
void ApplyFlashConfig(const json &config, sim::Machine &machine, PlatformSettings &platform);  // "flash"
void ApplyPpRequestConfig(const json &config, sim::Machine &machine);                          // "pp_request"
void ApplyTcgPlatformConfig(const json &config, PlatformSettings &platform);                   // "tcg_platform"
void ApplyVideoConfig(const json &config, sim::Machine &machine, PlatformSettings &platform);   // "video"
void ApplyUcalConfig(const json &config, sim::Machine &machine, PlatformSettings &platform);    // "ucal"
void ApplyPrebootConfig(const json &config, sim::Machine &machine, PlatformSettings &platform);  // "preboot"

PlatformSettings ApplyMachineConfig(const json &config, sim::Machine &machine) {
  if (!config.is_object()) throw std::runtime_error("a machine description is a JSON object");
  PlatformSettings platform;
  ApplyVariables(config, machine);
  ApplyCmos(config, machine);
  ApplyMeConfig(config, machine);
  ApplyTpmConfig(config, machine);
  ApplyFlashConfig(config, machine, platform);
  ApplyPpRequestConfig(config, machine);  // after the variables and CMOS it overrides
  ApplyTcgPlatformConfig(config, platform);
  ApplyVideoConfig(config, machine, platform);
  ApplyUcalConfig(config, machine, platform);
  ApplyPrebootConfig(config, machine, platform);
  return platform;
}

json LoadMachineFile(const std::string &path_or_name) {
  std::filesystem::path path(path_or_name);
  if (path_or_name.find('/') == std::string::npos && !std::filesystem::exists(path)) {
    path = std::filesystem::path(WSIM_MACHINE_DIR) / (path_or_name + (path.has_extension() ? "" : ".json"));
  }
  std::ifstream in(path);
  if (!in) throw std::runtime_error("cannot open machine description " + path.string());
  try {
    return json::parse(in, nullptr, true, /*ignore_comments=*/true);
  } catch (const json::parse_error &e) {
    throw std::runtime_error("machine description " + path.string() + ": " + e.what());
  }
}

}  // namespace wsim
