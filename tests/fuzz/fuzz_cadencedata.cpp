// Feeds arbitrary bytes to the order-file decoders: as a master-cadence file
// (with its cadences sorted and the latest chosen), a cadence file, a
// deployable-unit file (with its repository paths), entitlements (encoded
// again), and to the flatten rewrite, whose output must decode again. Any input
// may fail with depotsync::Error; nothing may crash, leak or hang.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "cadencedata/cadencedata.h"
#include "entitlements/entitlements.h"
#include "errors/error.h"

using namespace depotsync;

namespace {

template <class F>
void Tolerate(F&& f) {
  try {
    f();
  } catch (const Error&) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  Tolerate([&] {
    cadencedata::MCData mc = cadencedata::ParseMCFile(text);
    cadencedata::CadSlice supported = mc.GetSupportedCadenceList();
    if (!mc.CadenceList.empty()) (void)mc.CadenceList.Latest();
    supported.Sort();
  });
  Tolerate([&] {
    cadencedata::RelSlice releases = cadencedata::ParseCadFile(text).GetReleaseList();
    releases.Sort();
  });
  Tolerate([&] { (void)cadencedata::ParseLODFile(text).GetRepositoryList(); });
  Tolerate([&] {
    io::StringReader in(text);
    (void)entitlements::ParseEntitlements(in).Encode();
  });
  Tolerate([&] {
    const std::string flat = cadencedata::RewriteLODDUUnitPath(text);
    // What the rewrite writes must itself be a valid deployable-unit file.
    try {
      (void)cadencedata::RewriteLODDUUnitPath(flat);
    } catch (const Error&) {
      std::abort();
    }
  });
  return 0;
}
