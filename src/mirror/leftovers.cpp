#include "mirror/leftovers.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <map>
#include <set>
#include <string_view>
#include <utility>

#include "errors/error.h"
#include "fsutils/fsutils.h"
#include "logsetup/log.h"
#include "repository/safe_path.h"
#include "transaction/atomic/file.h"

namespace depotsync::mirror {
namespace {

const logsetup::Logger logger("depotsync.mirror");

constexpr mode_t kTempMode = 0600;

using FileId = std::pair<dev_t, ino_t>;

// The directory `relative` below `root`, reached one element at a time without
// following a symbolic link; -1 when it does not exist or is no plain directory.
fsutils::UniqueFd openBelow(int root, const std::string& relative) {
  fsutils::UniqueFd current(::fcntl(root, F_DUPFD_CLOEXEC, 0));
  if (relative == ".") return current;
  std::string_view rest = relative;
  while (!rest.empty() && current.get() >= 0) {
    const std::size_t slash = rest.find('/');
    const std::string element(rest.substr(0, slash));
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    current = fsutils::UniqueFd(
        ::openat(current.get(), element.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  }
  return current;
}

bool isLeftover(int dir, const char* name, const std::set<FileId>& keep) {
  struct stat st {};
  if (::fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
  return S_ISREG(st.st_mode) && (st.st_mode & 07777) == kTempMode &&
         keep.count({st.st_dev, st.st_ino}) == 0;
}

// A listed path split into its directory ("." for the root) and base name;
// false for a path that would leave the repository (never a file of it: the
// run refuses it elsewhere).
bool splitListed(std::string_view path, std::string& dir, std::string& base) {
  std::string clean;
  try {
    clean = repository::SafeRelativePath(path);
  } catch (const repository::UnsafePathError&) {
    return false;
  }
  const std::size_t slash = clean.rfind('/');
  dir = slash == std::string::npos ? "." : clean.substr(0, slash);
  base = slash == std::string::npos ? clean : clean.substr(slash + 1);
  return true;
}

// A file that looks like the temporary file of a listed name: its directory,
// its name and the names it may be the temporary file of.
struct Candidate {
  std::string dir;
  std::string name;
  std::vector<std::string> bases;
  bool listed_itself = false;
  bool of_listed = false;
};

// The temporary-looking files of `dir` (relative to the repository) that
// isLeftover accepts.
void findCandidates(int dir, const std::string& relative, const std::set<FileId>& keep,
                    std::vector<Candidate>& out) {
  fsutils::VisitDirEntries(dir, ".", [&](const char* name, unsigned char) {
    const std::vector<std::string_view> bases = transaction::atomic::TempNameBases(name);
    if (bases.empty() || !isLeftover(dir, name, keep)) return;
    out.push_back({relative, name, {bases.begin(), bases.end()}});
  });
}

std::size_t removeCandidates(const std::string& repo_dir, int root,
                             const std::vector<Candidate>& candidates) {
  std::size_t removed = 0;
  for (const Candidate& c : candidates) {
    if (c.listed_itself || !c.of_listed) continue;
    const fsutils::UniqueFd fd = openBelow(root, c.dir);
    if (fd.get() < 0) continue;
    const std::string label = c.dir == "." ? repo_dir : repository::SafeJoin(repo_dir, c.dir);
    if (::unlinkat(fd.get(), c.name.c_str(), 0) != 0) {
      DS_LOG_WARNING(logger, "cannot remove leftover temporary file {}/{}: {}", label, c.name,
                     LastSystemError().message());
      continue;
    }
    DS_LOG_DEBUG(logger, "removed leftover temporary file {}/{}", label, c.name);
    ++removed;
  }
  return removed;
}

}  // namespace

void visitListedNames(const repository::Metadata& md, bool packages, const NameVisitor& visit) {
  visit(md.MetadataPath());
  for (const repository::File& file : md.Paths()) visit(file.Path);
  for (const repository::File& file : md.ExtraPaths()) visit(file.Path);
  if (!packages) return;
  for (const repository::PackagePtr& pkg : md.Packages()) {
    if (!pkg->Path().empty()) visit(pkg->Path());
    for (const repository::PackagePtr& sub : pkg->SubPackages()) visit(sub->Path());
  }
}

// The listed names are walked twice and never kept: once for the directories
// to read, once more, only when a directory holds temporary-looking files, to
// tell whose they are. A 100,000-package index costs no copy of its paths.
std::size_t removeLeftovers(const std::string& repo_dir, const ListedNames& listed,
                            const std::vector<std::string>& keep) {
  const fsutils::UniqueFd root(::open(repo_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (root.get() < 0) return 0;  // never mirrored yet
  std::set<std::string> dirs;
  std::string dir, base;
  listed([&](std::string_view path) {
    if (splitListed(path, dir, base)) dirs.insert(dir);
  });
  std::set<FileId> kept;
  for (const std::string& name : keep) {
    struct stat st {};
    if (::lstat(name.c_str(), &st) == 0) kept.insert({st.st_dev, st.st_ino});
  }
  std::vector<Candidate> candidates;
  for (const std::string& relative : dirs) {
    const fsutils::UniqueFd fd = openBelow(root.get(), relative);
    if (fd.get() >= 0) findCandidates(fd.get(), relative, kept, candidates);
  }
  if (candidates.empty()) return 0;
  std::multimap<std::string, Candidate*, std::less<>> by_dir;
  for (Candidate& c : candidates) by_dir.emplace(c.dir, &c);
  listed([&](std::string_view path) {
    if (!splitListed(path, dir, base)) return;
    for (auto [it, end] = by_dir.equal_range(dir); it != end; ++it) {
      Candidate& c = *it->second;
      if (c.name == base) c.listed_itself = true;
      for (const std::string& b : c.bases) c.of_listed = c.of_listed || b == base;
    }
  });
  return removeCandidates(repo_dir, root.get(), candidates);
}

std::size_t removeLeftovers(const std::string& repo_dir, const std::vector<std::string>& listed,
                            const std::vector<std::string>& keep) {
  return removeLeftovers(
      repo_dir,
      [&](const NameVisitor& visit) {
        for (const std::string& path : listed) visit(path);
      },
      keep);
}

}  // namespace depotsync::mirror
