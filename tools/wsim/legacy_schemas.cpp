// The schemas of the machine-file sections and report parts not yet declared field by field, kept
// by hand until they move into subsystem folders; wsim --print-schema merges them in. None is left.
#include "wsim/legacy_schemas.h"

namespace wsim {

const nlohmann::json &LegacySchemas() {
  static const nlohmann::json schemas = nlohmann::json::parse(R"json(
{
 "machine": {
  "properties": {}
 },
 "report": {
  "stages": {},
  "$defs": {}
 }
}
)json");
  return schemas;
}

}  // namespace wsim
