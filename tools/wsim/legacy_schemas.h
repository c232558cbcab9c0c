// The schemas of the parts not yet declared field by field (legacy_schemas.cpp).
#pragma once

#include <nlohmann/json.hpp>

namespace wsim {

// {"machine": {"properties": {...}}, "report": {"stages": {stage name: definition}, "$defs": {...}}}
const nlohmann::json &LegacySchemas();

}  // namespace wsim
