#include "mirror/leftovers.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <set>
#include <string_view>
#include <utility>

#include "errors/error.h"
#include "fsutils/fsutils.h"
#include "logsetup/log.h"
#include "oci/manifest.h"
#include "registry/location/location.h"
#include "repository/safe_path.h"
#include "transaction/atomic/file.h"

namespace depotsync::mirror {
namespace {

const logsetup::Logger logger("depotsync.mirror");

using FileId = std::pair<dev_t, ino_t>;

std::string joinRelative(const std::string& dir, std::string_view name) {
  if (dir == ".") return std::string(name);
  std::string out = dir;
  out.append("/").append(name);
  return out;
}

// One file to remove: its directory relative to the walked root ("." for the
// root itself) and its name.
struct Candidate {
  std::string dir;
  std::string name;
};

// Receives an entry whose name has the temporary shape, with its lstat.
using ShapedEntry =
    std::function<void(const std::string& rel, const char* name, const struct stat& st)>;

// Depth-first below the open directory `dir` (`rel` relative to the walked
// root). Only entries whose name could carry the random suffix are examined
// (and entries of unknown kind, to find directories); a symbolic link is never
// entered, so the walk stays below its root.
void walkShaped(int dir, const std::string& rel, const ShapedEntry& take) {
  std::vector<std::string> subdirs;
  fsutils::VisitDirEntries(dir, ".", [&](const char* name, unsigned char type) {
    if (type == DT_DIR) {
      subdirs.emplace_back(name);
      return;
    }
    if (type == DT_LNK) return;
    const bool shaped = !transaction::atomic::TempNameBases(name).empty();
    if (!shaped && type != DT_UNKNOWN) return;
    struct stat st {};
    if (::fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return;
    if (S_ISDIR(st.st_mode)) {
      subdirs.emplace_back(name);
    } else if (shaped) {
      take(rel, name, st);
    }
  });
  for (const std::string& sub : subdirs) {
    const fsutils::UniqueFd fd(
        ::openat(dir, sub.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (fd.get() >= 0) walkShaped(fd.get(), joinRelative(rel, sub), take);
  }
}

std::size_t removeCandidates(const std::string& root_dir, int root,
                             const std::vector<Candidate>& candidates) {
  std::size_t removed = 0;
  for (const Candidate& c : candidates) {
    const fsutils::UniqueFd fd = fsutils::OpenDirBelow(root, c.dir);
    if (fd.get() < 0) continue;
    const std::string label = c.dir == "." ? root_dir : root_dir + "/" + c.dir;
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

// "sha256_" and 64 lower-case hexadecimal digits: the cache file of a digest.
bool isDigestFileName(std::string_view name) {
  constexpr std::string_view kPrefix = "sha256_";
  constexpr std::size_t kHexDigits = 64;
  if (name.size() != kPrefix.size() + kHexDigits || !name.starts_with(kPrefix)) return false;
  for (char c : name.substr(kPrefix.size())) {
    if ((c < '0' || c > '9') && (c < 'a' || c > 'f')) return false;
  }
  return true;
}

// Whether the file holds a manifest that decodes; a file that cannot be read
// counts as one (nothing is removed on a doubt).
bool holdsManifest(const std::string& path) {
  try {
    return oci::ParseFile(path).error == nullptr;
  } catch (const Error&) {
    return true;
  }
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

// The tree is read once; the listed names are walked only when it holds
// temporary-looking files, and never kept: a 100,000-package index costs no
// copy of its paths.
std::size_t removeLeftovers(const std::string& repo_dir, const ListedNames& listed,
                            const std::vector<std::string>& keep) {
  const fsutils::UniqueFd root(::open(repo_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (root.get() < 0) return 0;  // never mirrored yet
  std::set<FileId> kept;
  for (const std::string& name : keep) {
    struct stat st {};
    if (::lstat(name.c_str(), &st) == 0) kept.insert({st.st_dev, st.st_ino});
  }
  std::set<std::string, std::less<>> found;  // relative paths
  walkShaped(root.get(), ".", [&](const std::string& rel, const char* name, const struct stat& st) {
    if (transaction::atomic::LooksUnfinished(name, st) && kept.count({st.st_dev, st.st_ino}) == 0) {
      found.insert(joinRelative(rel, name));
    }
  });
  if (found.empty()) return 0;
  listed([&](std::string_view path) {
    try {
      if (auto it = found.find(repository::SafeRelativePath(path)); it != found.end()) {
        found.erase(it);
      }
    } catch (const repository::UnsafePathError&) {
      // Never a file of the repository: the run refuses it elsewhere.
    }
  });
  std::vector<Candidate> candidates;
  candidates.reserve(found.size());
  for (const std::string& path : found) {
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos) {
      candidates.push_back({".", path});
    } else {
      candidates.push_back({path.substr(0, slash), path.substr(slash + 1)});
    }
  }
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

bool isManifestDir(std::string_view rel) {
  constexpr std::string_view kManifestDir = "manifests/2";
  return rel == kManifestDir || rel.ends_with("/manifests/2");
}

bool isCacheLeftover(const std::string& dir, std::string_view name, const struct stat& st,
                     bool manifest_dir) {
  if (!transaction::atomic::LooksUnfinished(name, st)) return false;
  for (std::string_view base : transaction::atomic::TempNameBases(name)) {
    if (isDigestFileName(base)) return true;
  }
  return manifest_dir && !holdsManifest(dir + "/" + std::string(name));
}

std::size_t removeCacheLeftovers(const std::string& output) {
  const std::string cache = registry::location::CacheRoot(output);
  const fsutils::UniqueFd root(::open(cache.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (root.get() < 0) return 0;  // nothing pulled yet
  std::vector<Candidate> candidates;
  walkShaped(root.get(), ".", [&](const std::string& rel, const char* name, const struct stat& st) {
    const std::string dir = rel == "." ? cache : cache + "/" + rel;
    if (isCacheLeftover(dir, name, st, isManifestDir(rel))) candidates.push_back({rel, name});
  });
  return removeCandidates(cache, root.get(), candidates);
}

}  // namespace depotsync::mirror
