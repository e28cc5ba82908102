// The order's repositories (from the entitlements, or through the cadence
// chain of an Orvane 4 order) and the repositories of the local mirror, each
// filtered by repository type and platform, without duplicates, sorted by path.
#pragma once

#include <string>
#include <vector>

#include "context/context.h"
#include "mirror/config.h"
#include "repositorypath/repositorypath.h"

namespace depotsync::downloader {
class Downloader;
}
namespace depotsync::entitlements {
struct Entitlements;
}

namespace depotsync::mirror {

// The order's repositories limited to `limit_type` (empty: all types). Saves
// the entitlements and, for a version "2" order, the service's
// location_group_declarations.json; for a version "3" order the cadence chain.
repositorypath::Slice GetRepositoryList(const context::Context& ctx, const Mirror& m,
                                        const std::string& limit_type);
// The same for entitlements `e` the caller has fetched (and saved) through `d`,
// whose connection the further order files reuse.
repositorypath::Slice GetRepositoryList(const context::Context& ctx, const Mirror& m,
                                        const std::string& limit_type,
                                        const downloader::Downloader& d,
                                        const entitlements::Entitlements& e);

// The repositories of the mirror directory: every directory holding a complete
// "repodata" or "dists" directory, by its path relative to the mirror directory.
repositorypath::Slice GetLocalRepositoryList(const Mirror& m, const std::string& limit_type);

// Distinct PlatformID and Type values, sorted byte-wise.
std::vector<std::string> GetPlatformList(const repositorypath::Slice& paths);
std::vector<std::string> GetRepoTypes(const repositorypath::Slice& paths);

// The type and platform filters and de-duplication (first occurrence wins),
// sorted by Path. Throws NoRepositoriesError when nothing is left.
repositorypath::Slice filterRepoList(const Mirror& m, const std::string& limit_type,
                                     const repositorypath::Slice& paths);

}  // namespace depotsync::mirror
