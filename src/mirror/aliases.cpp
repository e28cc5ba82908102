/*
 * Serves verified files under second names and clears out names that have lapsed. Both entry
 * points open the repository directory once and resolve the directories below it from that
 * descriptor, so a symbolic link on the way is noticed rather than followed. stageAliases only
 * adds pending links to the journal and belongs before its commit; removeStaleAliases deletes on
 * disk at once and belongs after it.
 */
#include "mirror/aliases.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <set>
#include <vector>

#include "errors/error.h"
#include "errors/escape.h"
#include "fsutils/fsutils.h"
#include "logsetup/log.h"
#include "repository/safe_path.h"

namespace depotsync::mirror {
namespace {

const logsetup::Logger logger("depotsync.mirror");

constexpr mode_t kFileMode = 0644;

// "a/b/c" gives "a/b"; a bare "c" gives ".", the repository directory itself.
std::string directoryOf(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? "." : path.substr(0, slash);
}

// Whether every element of `relative` that exists below `root` is a directory
// reached without following a symbolic link (missing ones are made as plain
// directories later).
bool plainDirectories(int root, const std::string& relative) {
  // Only the outcome counts, the descriptor closes with the statement. Any errno but ENOENT, a
  // permission failure included, makes the path unfit.
  return fsutils::OpenDirBelow(root, relative).get() >= 0 || errno == ENOENT;
}

void checkPlain(int root, const std::string& dir, const std::string& relative) {
  const std::string parent = directoryOf(relative);
  if (!plainDirectories(root, parent)) {
    throw Error("refusing to link " + QuoteText(relative) + ": " + QuoteText(dir + "/" + parent) +
                " is no plain directory");
  }
}

}  // namespace

std::size_t stageAliases(LocalRepo& repo, const repository::Metadata& md,
                         const std::function<bool(const std::string& path)>& held) {
  const std::vector<repository::Alias> aliases = md.Aliases();
  if (aliases.empty()) return 0;
  const fsutils::UniqueFd root(::open(repo.Dir().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (root.get() < 0) throw PathError("open", repo.Dir(), LastSystemError());
  std::size_t staged = 0;
  for (const repository::Alias& alias : aliases) {
    const std::string of = repository::SafeRelativePath(alias.Of);
    const std::string path = repository::SafeRelativePath(alias.Path);
    // Asked with the path as the index lists it, not with the cleaned form in `of`.
    if (!held(alias.Of)) {
      DS_LOG_DEBUG(logger, "no {}: {} is not mirrored", path, of);
      continue;
    }
    // Link is given full path names, not `root`, so the parents of both ends are checked
    // beforehand.
    checkPlain(root.get(), repo.Dir(), of);
    checkPlain(root.get(), repo.Dir(), path);
    auto link = repo.journal().Link(repo.FilePath(of), repo.FilePath(path));
    if (!link) continue;
    link->ChpermsOnCommit(kFileMode);
    DS_LOG_DEBUG(logger, "{} staged as {}", of, path);
    ++staged;
  }
  return staged;
}

std::size_t removeStaleAliases(const LocalRepo& repo, const repository::Metadata& md) {
  std::set<std::string> current;
  // Cleaned so that the text can equal dir + "/" + name in the comparison below.
  for (const repository::Alias& alias : md.Aliases()) current.insert(repository::Clean(alias.Path));
  const fsutils::UniqueFd root(::open(repo.Dir().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (root.get() < 0) return 0;
  std::size_t removed = 0;
  for (const std::string& listed : md.AliasDirectories()) {
    const std::string dir = repository::SafeRelativePath(listed);
    const fsutils::UniqueFd fd = fsutils::OpenDirBelow(root.get(), dir);
    if (fd.get() < 0) continue;
    // Names are gathered first and unlinked afterwards, so the directory does not change while it
    // is being read.
    std::vector<std::string> stale;
    fsutils::VisitDirEntries(fd.get(), ".", [&](const char* name, unsigned char type) {
      if (type == DT_DIR) return;
      if (current.count(dir + "/" + name) == 0) stale.emplace_back(name);
    });
    for (const std::string& name : stale) {
      struct stat st {};
      // The entry type may be unknown on some file systems, so directories are ruled out again
      // here. A symbolic link is judged as itself, so a stale one is unlinked and its target
      // stays.
      if (::fstatat(fd.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || S_ISDIR(st.st_mode)) {
        continue;
      }
      if (::unlinkat(fd.get(), name.c_str(), 0) != 0) {
        DS_LOG_WARNING(logger, "cannot remove {}/{}/{}: {}", repo.Dir(), dir, name,
                       LastSystemError().message());
        continue;
      }
      DS_LOG_DEBUG(logger, "removed {}/{}: the index no longer names it", dir, name);
      ++removed;
    }
  }
  return removed;
}

}  // namespace depotsync::mirror
