// The order's entitlements as the listing operations read them, the registry
// login they carry, and the helpers for the small order files that the
// listings fetch and save below the mirror directory.
#pragma once

#include <exception>
#include <string>
#include <string_view>
#include <vector>

#include "context/context.h"
#include "downloader/downloader.h"
#include "entitlements/entitlements.h"
#include "mirror/config.h"

namespace depotsync::mirror {

// Largest order file (entitlements, cadence and deployable-unit files) held in
// memory; a larger response is refused.
inline constexpr std::size_t kMaxOrderFileSize = 64u << 20;

// The run's downloader (Config::RunDownloader), which every order file and
// repository of the run shares.
const downloader::Downloader& runDownloader(const Config& cfg);

// The body of `path` from the delivery service, in memory. Throws the
// downloader's errors unchanged, and Error when the body exceeds kMaxOrderFileSize.
std::string fetchOrderFile(const context::Context& ctx, const downloader::Downloader& d,
                           std::string_view path);

// The most order files fetchOrderFiles asks for at once.
inline constexpr int kOrderFilesInFlight = 8;

// One answer of fetchOrderFiles: the body, or the failure of its fetch.
struct OrderFile {
  std::string body;
  std::exception_ptr error;
};

// The bodies of `paths`, fetched side by side (up to kOrderFilesInFlight at
// once) and returned in the order of `paths`; every fetch is attempted, each
// failure is kept in its entry, so that a caller meets them in its own order
// whatever order the answers came in. Throws CancelledError when `ctx` ended.
std::vector<OrderFile> fetchOrderFiles(const context::Context& ctx, const downloader::Downloader& d,
                                       const std::vector<std::string>& paths);
// The body of an entry; its failure thrown.
const std::string& bodyOf(const OrderFile& file);

// Where a file that the service names by `service_path` is saved: the mirror
// directory joined with the cleaned path (leading slashes dropped). A path that
// would leave the mirror directory, or names the directory itself, is refused
// with repository::UnsafePathError.
std::string orderFilePath(const Config& cfg, std::string_view service_path);

// Fetches "/entitlements.json", fills the empty source-registry fields of the
// Config from it, and saves the re-encoded record as <Output>/entitlements.json.
entitlements::Entitlements parseEntitlementsFile(const context::Context& ctx, const Mirror& m);
entitlements::Entitlements parseEntitlementsFile(const context::Context& ctx, const Mirror& m,
                                                 const downloader::Downloader& d);

// The order's own registry block when location, user name and password are all
// set; NoRegistryCredentialsAvailableError otherwise.
entitlements::Registry GetDockerCredentials(const context::Context& ctx, const Mirror& m);

}  // namespace depotsync::mirror
