// Temporary files that a killed run left in a repository directory. An atomic
// file is removed by its own run on every ordinary way out, but not when the
// process dies; what stays is "<final base name><random decimal>" with the 0600
// of its creation, beside a name the repository's index lists.
#pragma once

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

// Removes, inside `repo_dir` only, each regular file that is named after one of
// `listed` (paths relative to `repo_dir`) plus a random suffix of an atomic
// file, lies in that file's directory and still has mode 0600, except the
// temporary files in `keep` (those of the running operation). Only directories
// that a listed path names are read; no symbolic link is followed, and a
// listed path that would leave `repo_dir` is ignored. A file that cannot be
// removed is logged and left. Returns the number of files removed.
std::size_t removeLeftovers(const std::string& repo_dir, const ListedNames& listed,
                            const std::vector<std::string>& keep);
// The same with the listed paths at hand.
std::size_t removeLeftovers(const std::string& repo_dir, const std::vector<std::string>& listed,
                            const std::vector<std::string>& keep);

}  // namespace depotsync::mirror
