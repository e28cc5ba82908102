/*
 * Builds a list of repository paths from one of two sources, the order's entitlements or a walk of
 * the mirror directory, and passes either through filterRepoList. For an order, the entitlements'
 * Version picks the route: "2" lists straight from them, "3" follows a chain of files in which
 * each fetch takes what the one before returned. Both sources may yield the same path twice, since
 * duplicates are dropped only in the filter. An empty result leaves as NoRepositoriesError, not as
 * an empty list.
 */
#include "mirror/repo_list.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <set>

#include "fsutils/fsutils.h"
#include "logsetup/log.h"
#include "mirror/cadences.h"
#include "mirror/entitlements_ops.h"
#include "mirror/listing_errors.h"
#include "mirror/repo_type.h"
#include "repository/safe_path.h"
#include "repositorypath/filter.h"
#include "transaction/atomic/file.h"

namespace depotsync::mirror {
namespace {

const logsetup::Logger logger("depotsync.mirror");

using repositorypath::RepositoryPath;
using repositorypath::Slice;

// The process's file-creation mask, read without changing it.
mode_t CurrentUmask() {
  // The umask system call can read the mask only by setting it, which would briefly affect files
  // created by other threads, so the kernel's text report is parsed instead.
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    // The value after the six characters of the label is octal; stoul skips the blank before it,
    // so "0022" gives 022.
    if (line.rfind("Umask:", 0) == 0)
      return static_cast<mode_t>(std::stoul(line.substr(6), nullptr, 8));
  }
  // Reached when the file cannot be opened or has no such line.
  return 022;
}

// The service's location_group_declarations.json, byte for byte. A failed
// download leaves the previous copy (if any) in place.
void saveDeclarations(const context::Context& ctx, const Mirror& m,
                      const downloader::Downloader& d) {
  const std::string path = "/location_group_declarations.json";
  d.Retrying(ctx, path, [&] {
    // Opened inside the retried step, so an attempt never appends to the partial body of an
    // earlier one. Commit comes last: an exception from the download skips it.
    auto file = transaction::atomic::Open(
        repository::SafeJoin(m.cfg->Output, "location_group_declarations.json"));
    // Gives the mode a plainly created file would get: with mask 022, 0666 becomes 0644.
    file->Chperms(0666 & ~CurrentUmask());
    d.GetContext(ctx, path, *file);
    file->Commit();
  });
}

Slice cadenceRepositories(const context::Context& ctx, const Mirror& m,
                          const downloader::Downloader& d, const std::string& mc_path) {
  const auto mc = fetchMCFile(ctx, m, d, mc_path);
  const auto cads = fetchCadFiles(ctx, m, d, mc);
  Slice out;
  // The lists are joined in file order and may overlap; filterRepoList later keeps the first of
  // equal paths.
  for (const auto& lod : fetchLODFiles(ctx, m, d, cads)) {
    Slice part = lod.GetRepositoryList();
    out.insert(out.end(), std::make_move_iterator(part.begin()),
               std::make_move_iterator(part.end()));
  }
  return out;
}

// The member pointer selects the field, and the set both sorts the values and drops repeats.
std::vector<std::string> distinct(const Slice& paths, std::string RepositoryPath::*field) {
  std::set<std::string> values;
  for (const RepositoryPath& rp : paths) values.insert(rp.*field);
  return {values.begin(), values.end()};
}

// Depth-first in lexical order; symbolic links are not followed.
void walkLocal(const std::string& dir, const std::string& rel, Slice& found) {
  for (const std::string& name :
       fsutils::ReadDirNames(dir, fsutils::DirEntries::kMaybeDirectories)) {
    std::string child = dir;
    child.append("/").append(name);
    struct stat st {};
    // lstat reports a link as a link, so the directory test below skips it and a link cycle cannot
    // trap the recursion.
    if (::lstat(child.c_str(), &st) != 0) throw PathError("lstat", child, LastSystemError());
    if (!S_ISDIR(st.st_mode)) continue;
    if (name == "repodata" || name == "dists") {
      // The type is detected on the parent `dir`, which is the repository, not on the metadata
      // directory just met. A parent holding both names is added twice here and reduced to one by
      // the filter.
      if (!DetectRepositoryType(dir).empty()) {
        found.push_back(repositorypath::New(rel));
      } else {
        DS_LOG_DEBUG(logger, "skipping incomplete repository: {}", child);
      }
    }
    // Keeps "./" out of the paths: below the root, "a" stays "a", and its child "b" becomes "a/b".
    // The walk also goes on below a repository, so nested ones are found.
    std::string child_rel = rel == "." ? name : rel;
    if (rel != ".") child_rel.append("/").append(name);
    walkLocal(child, child_rel, found);
  }
}

}  // namespace

Slice GetRepositoryList(const context::Context& ctx, const Mirror& m,
                        const std::string& limit_type) {
  const downloader::Downloader& d = runDownloader(*m.cfg);
  return GetRepositoryList(ctx, m, limit_type, d, parseEntitlementsFile(ctx, m, d));
}

Slice GetRepositoryList(const context::Context& ctx, const Mirror& m, const std::string& limit_type,
                        const downloader::Downloader& d, const entitlements::Entitlements& e) {
  Slice list;
  if (e.Version == "2") {
    saveDeclarations(ctx, m, d);
    list = e.GetRepositoryList();
  } else if (e.Version == "3") {
    // Any other Version leaves the list empty, which filterRepoList turns into its exception.
    list = cadenceRepositories(ctx, m, d, e.MasterCadence);
  }
  return filterRepoList(m, limit_type, list);
}

Slice GetLocalRepositoryList(const Mirror& m, const std::string& limit_type) {
  const std::string root = m.cfg->Output;
  struct stat st {};
  // Unlike the walk, this follows a link, so the mirror root itself may be a symbolic link to a
  // directory.
  if (::stat(root.c_str(), &st) != 0) throw PathError("lstat", root, LastSystemError());
  Slice found;
  if (S_ISDIR(st.st_mode)) walkLocal(root, ".", found);
  return filterRepoList(m, limit_type, found);
}

std::vector<std::string> GetPlatformList(const Slice& paths) {
  return distinct(paths, &RepositoryPath::PlatformID);
}

std::vector<std::string> GetRepoTypes(const Slice& paths) {
  return distinct(paths, &RepositoryPath::Type);
}

Slice filterRepoList(const Mirror& m, const std::string& limit_type, const Slice& paths) {
  repositorypath::FilterSlice type_filter;
  if (!limit_type.empty()) type_filter.push_back(repositorypath::NewFilter(limit_type));
  const auto& platform = m.cfg->PlatformFilter;
  const bool by_platform = platform && !platform->IsZero();
  std::set<std::string> seen;
  Slice kept;
  for (const RepositoryPath& rp : paths) {
    // With a limit set, a path stays only if its Type matches and its SubType does not.
    if (!limit_type.empty() &&
        (!type_filter.MatchString(rp.Type) || type_filter.MatchString(rp.SubType))) {
      DS_LOG_DEBUG(logger, "skipping {} due to type filter", rp.Path);
      continue;
    }
    if (by_platform && !platform->MatchRepositoryPath(rp)) {
      DS_LOG_DEBUG(logger, "skipping {} due to platform filter", rp.Path);
      continue;
    }
    // Tested after both filters, so only paths that passed them are recorded as seen.
    if (!seen.insert(rp.Path).second) {
      DS_LOG_DEBUG(logger, "skipping {} because it is already in the list", rp.Path);
      continue;
    }
    kept.push_back(rp);
  }
  if (kept.empty()) {
    // The platforms and types offered with the error come from the unfiltered input, and only for
    // a filter that was in use, so they show what could have been chosen.
    throw NoRepositoriesError(
        kNoRepositoriesMsg, by_platform ? GetPlatformList(paths) : std::vector<std::string>{},
        limit_type.empty() ? std::vector<std::string>{} : GetRepoTypes(paths));
  }
  kept.Sort();
  return kept;
}

}  // namespace depotsync::mirror
