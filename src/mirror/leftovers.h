// Temporary files that a killed run left in a repository directory or in the
// image cache. An atomic file is removed by its own run on every ordinary way
// out, but not when the process dies; what stays is "<final base name><random
// decimal>" with the 0600 of its creation. Final names change from one revision
// of an index to the next (yum metadata files carry their digest in the name),
// so the sweep goes by that shape alone, not by the names an index lists now.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "repository/repository.h"

namespace depotsync::mirror {

// Receives one listed path (relative to the repository) at a time.
using NameVisitor = std::function<void(std::string_view path)>;
// Hands every listed path to its visitor; may be called more than once.
using ListedNames = std::function<void(const NameVisitor& visit)>;

// Visits every path that `md` names, relative to the repository: the top-level
// file, the listed and extra metadata files, and the package files with their
// sub-packages' (without them when `packages` is false). Before `md` is parsed
// only the top-level file.
void visitListedNames(const repository::Metadata& md, bool packages, const NameVisitor& visit);

// Removes, anywhere below `repo_dir` and inside it only, each file that
// atomic::LooksUnfinished takes for an unfinished temporary file, whatever
// final name it was meant for, except the temporary files in `keep` (those of
// the running operation) and the paths of `listed` (relative to `repo_dir`):
// a file the index names is the repository's own. No symbolic link is
// followed. A file that cannot be removed is logged and left. Returns the
// number of files removed.
std::size_t removeLeftovers(const std::string& repo_dir, const ListedNames& listed,
                            const std::vector<std::string>& keep);
// The same with the listed paths at hand.
std::size_t removeLeftovers(const std::string& repo_dir, const std::vector<std::string>& listed,
                            const std::vector<std::string>& keep);

// Whether the cache entry `name` in the cache directory `dir` (`st` from lstat)
// is an unfinished temporary file. Cache files from older versions of the tool
// kept the 0600 of their creation when committed, so beside the shape of
// atomic::LooksUnfinished the name must be that of a digest file
// ("sha256_<64 hex>") plus the random suffix or, in a manifest directory
// (`manifest_dir`), the file must hold no readable manifest (a killed download
// leaves it empty or cut off): a blob or a manifest whose final name ends in
// digits is never taken for one.
bool isCacheLeftover(const std::string& dir, std::string_view name, const struct stat& st,
                     bool manifest_dir);

// Whether the directory `rel` (relative to the cache root) is an image's
// manifest directory: "manifests/2" or ".../manifests/2".
bool isManifestDir(std::string_view rel);

// Removes, below the image cache of the mirror directory `output` and inside
// it only, every file isCacheLeftover accepts. The cache root may be a link;
// nothing below it is followed. Returns the number of files removed; a cache
// that does not exist yet has none.
std::size_t removeCacheLeftovers(const std::string& output);

}  // namespace depotsync::mirror
