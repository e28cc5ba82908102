// Which package files a mirror run would fetch: the files that the upstream
// index lists and the local copy lacks, for one repository or for all of the
// order's repositories. Nothing here prints.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "context/context.h"
#include "mirror/config.h"
#include "mirror/remote_repo.h"

namespace depotsync::mirror {

// Primes the upstream index with `ctx` and computes the needed set like a
// mirror run does. Everything priming fetched is rolled back afterwards: the
// mirror is left exactly as it was found.
RemoteRepo::NeededSet Diff(const context::Context& ctx, RemoteRepo& repo);

// The keys (repository path joined with the package's Path) of the packages
// that the repository at `path` of `type` lacks. Every error is thrown,
// including an unsupported repository type.
std::vector<std::string> DiffOne(const context::Context& ctx, const Mirror& m,
                                 const std::string& path, const std::string& type);

// The same for every repository of the order of type `type` (empty: all):
// repository path -> needed keys (possibly none). Repositories of an
// unsupported type are skipped with a Warning and get no entry; any other
// error ends the operation with no result.
std::map<std::string, std::vector<std::string>> DiffAll(const context::Context& ctx,
                                                        const Mirror& m, const std::string& type);

}  // namespace depotsync::mirror
