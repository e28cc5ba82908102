// Feeds arbitrary bytes to the readers of an order's own files: as the bytes of
// a deployment-data ZIP archive to its central-directory reader, as the JSON
// order file of that archive and as the YAML cadence description of the
// deployment assets. Any input may fail with depotsync::Error; nothing else may
// escape, crash or hang.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "deploymentassets/deploymentassets.h"
#include "deploymentdata/central_directory.h"
#include "deploymentdata/deploymentdata.h"
#include "errors/error.h"
#include "io/io.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  try {
    depotsync::io::StringReader zip(text);
    (void)depotsync::deploymentdata::ReadCentralDirectory(zip);
  } catch (const depotsync::Error&) {
  }
  try {
    depotsync::deploymentdata::OrderOOM order;
    depotsync::deploymentdata::DecodeOrderOOM(text, order);
  } catch (const depotsync::Error&) {
  }
  try {
    depotsync::io::StringReader reader(text);
    (void)depotsync::deploymentassets::ParseCadenceData(reader);
  } catch (const depotsync::Error&) {
  }
  return 0;
}
