// The flatten rewrite of a deployable-unit file: decoded as a generic value and
// encoded again, so that the saved file has sorted keys at every level.
#include <nlohmann/json.hpp>

#include "cadencedata/cadencedata.h"
#include "errors/error.h"
#include "jsoncodec/jsoncodec.h"

namespace depotsync::cadencedata {

std::string rewriteLODDUField(std::string_view bytes, const std::string& field,
                              const std::string& value) {
  nlohmann::json doc = jsoncodec::ParseWholeSorted(bytes);
  if (!doc.is_object()) {
    throw Error("deployable unit file: expected a JSON object, found " +
                std::string(doc.type_name()));
  }
  auto units = doc.find("deployableUnits");
  if (units == doc.end() || !units->is_array()) {
    throw Error("deployable unit file: \"deployableUnits\" is not a list of objects");
  }
  for (auto& unit : *units) {
    if (!unit.is_object()) {
      throw Error("deployable unit file: \"deployableUnits\" is not a list of objects");
    }
    unit[field] = value;
  }
  return jsoncodec::Encode(doc);
}

std::string RewriteLODDUUnitPath(std::string_view bytes) {
  return rewriteLODDUField(bytes, "unitPath", "");
}

}  // namespace depotsync::cadencedata
