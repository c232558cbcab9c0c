// Scenarios: several boots of one machine with what the operating system or the user does between
// them (set or delete a variable, arm a physical-presence request, change a file on a boot disk,
// restart warm or power-cycle), read strictly from a plain JSON file (tools/scenarios/*.json,
// described by tools/scenarios/scenario.schema.json).
#pragma once

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "wsim/boot.h"

namespace wsim {

struct Scenario {
  std::string name;  // the file's name without its extension
  std::string description;
  nlohmann::json machine;  // the machine description it names, loaded
  std::vector<BootStep> steps;
};

// Limits on what a scenario may ask for, so that a hostile file allocates nothing without bound.
inline constexpr size_t kScenarioMaxBoots = 100;
inline constexpr size_t kScenarioMaxActions = 64;       // per boot
inline constexpr size_t kScenarioMaxVariableSize = 0x10000;
inline constexpr size_t kScenarioMaxFileSize = 0x1000000;
inline constexpr size_t kScenarioMaxText = 1024;        // names, paths, descriptions

// Reads a scenario file; a name without a slash is looked up among the shipped scenarios. Throws
// std::runtime_error "<file>: <JSON pointer>: <what was expected>" for anything it cannot take.
Scenario LoadScenarioFile(const std::string &path_or_name);
// The same from text: `file` names it in messages and `base` is the folder a relative machine path
// is taken from.
Scenario LoadScenarioText(std::string_view text, const std::string &file, const std::filesystem::path &base);

// The JSON Schema of scenario files, made from their declared fields (wsim --print-schema scenario).
nlohmann::json ScenarioSchema();

// The shipped scenarios' folder.
std::filesystem::path ScenarioDirectory();

}  // namespace wsim
