// The further names under which a mirror serves its listed files (apt's by-hash
// copies): staged in the repository's journal as hard links of the verified
// files before the commit, so that they switch with the index that names them,
// and those the committed index no longer names removed after it.
#pragma once

#include <cstddef>
#include <functional>
#include <string>

#include "mirror/local_repo.h"
#include "repository/repository.h"

namespace depotsync::mirror {

// For each alias of `md` whose listed file `held` says the run holds (fetched
// into the journal or up to date in place), a pending hard link of that file
// at the alias's path; an alias that already is that file is left as it is.
// Both paths stay inside the repository directory: a directory on the way that
// is a symbolic link (or no directory) fails with an Error, nothing is
// followed. Returns the number of links staged.
std::size_t stageAliases(LocalRepo& repo, const repository::Metadata& md,
                         const std::function<bool(const std::string& path)>& held);

// Removes from each alias directory of `md` what is no alias of `md`, the
// directories reached without following a symbolic link and nothing below
// them entered. A file that cannot be removed is logged and left. Returns the
// number of files removed.
std::size_t removeStaleAliases(const LocalRepo& repo, const repository::Metadata& md);

}  // namespace depotsync::mirror
