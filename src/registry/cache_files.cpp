#include "registry/cache_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/core.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <system_error>
#include <vector>

#include "errors/error.h"
#include "fsutils/fsutils.h"
#include "oci/index.h"
#include "registry/client.h"
#include "registry/log.h"
#include "repository/safe_path.h"

namespace depotsync::registry {

namespace {

struct DirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};

// The old blob directory opened without following a symbolic link, or null
// when it does not exist.
std::unique_ptr<DIR, DirCloser> openOldDir(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return nullptr;
    throw PathError("open", dir, LastSystemError());
  }
  DIR* d = ::fdopendir(fd);
  if (d == nullptr) {
    auto err = LastSystemError();
    ::close(fd);
    throw PathError("open", dir, err);
  }
  return std::unique_ptr<DIR, DirCloser>(d);
}

// The blobs of one manifest file, from `memo` while the file is unchanged.
const std::vector<std::string>& blobsOf(const std::string& path, const struct stat& st,
                                        ManifestBlobs& memo, ManifestBlobs& seen) {
  const std::int64_t mtime_ns =
      static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  ManifestBlobs::Entry entry{st.st_ino, st.st_size, mtime_ns, {}};
  auto it = memo.files.find(path);
  if (it != memo.files.end() && it->second.inode == entry.inode && it->second.size == entry.size &&
      it->second.mtime_ns == entry.mtime_ns) {
    entry.blobs = std::move(it->second.blobs);
  } else {
    try {
      const oci::Manifest m = oci::ParseFile(path).Get();
      entry.blobs = m.Blobs();
      // An index needs its children: their digests count as named too.
      for (const oci::Descriptor& d : m.Manifests) entry.blobs.push_back(d.Digest);
    } catch (const Error& e) {
      DS_LOG_DEBUG(RegistryLogger(), "not counting {}: {}", path, e.what());
    }
  }
  return seen.files.insert_or_assign(path, std::move(entry)).first->second.blobs;
}

// The blobs named by the manifests of the cache (tags and signature manifests
// of every image) other than `except`. A file that does not parse as a
// manifest (a download cut short) names nothing. The shared blob directory and
// linked directories are not entered.
std::set<std::string> namedBlobs(const std::string& output, const std::set<std::string>& except,
                                 ManifestBlobs& memo) {
  namespace fs = std::filesystem;
  std::set<std::string> named;
  ManifestBlobs seen;  // becomes the memo: files gone since drop out
  const fs::path root = location::CacheRoot(output);
  const fs::path blob_root = location::CachePath(output, location::Location::blobPath());
  std::error_code ec;
  fs::recursive_directory_iterator it(root, ec), end;
  if (ec) throw PathError("walk", root.string(), ec);
  for (; it != end; it.increment(ec)) {
    if (ec) throw PathError("walk", root.string(), ec);
    const fs::directory_entry& entry = *it;
    if (entry.path() == blob_root) {
      it.disable_recursion_pending();
      continue;
    }
    const fs::path dir = entry.path().parent_path();
    if (dir.filename() != "2" || dir.parent_path().filename() != "manifests") continue;
    if (except.contains(entry.path().string())) continue;
    const std::string path = entry.path().string();
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    for (const std::string& digest : blobsOf(path, st, memo, seen)) named.insert(digest);
  }
  memo = std::move(seen);
  return named;
}

}  // namespace

void RequireTag(const location::Location& loc) {
  if (loc.Tag.empty()) throw Error(fmt::format("image location {} has no tag", loc.String()));
}

std::string ManifestFileIn(const std::string& manifest_dir, std::string_view tag) {
  return repository::SafeJoin(manifest_dir, location::FileName(tag));
}

std::string ImageManifestFile(const std::string& output, const location::Location& loc) {
  RequireTag(loc);
  return ManifestFileIn(location::CachePath(output, loc.manifestPath()), loc.Tag);
}

void CheckSchemaVersion(const oci::Manifest& m) {
  if (m.SchemaVersion < 2) {
    throw Error(
        fmt::format("unsupported manifest schema version found {}, at least version 2 required",
                    m.SchemaVersion));
  }
}

namespace {

// The cached children of the index `m` (below `dir`), nested ones too, by
// file; a child the cache lacks is left out.
struct CachedChild {
  std::string digest;
  oci::Manifest manifest;
};

void cachedChildren(const std::string& dir, const oci::Manifest& m, int depth,
                    std::map<std::string, CachedChild>& out) {
  if (depth >= oci::kMaxIndexDepth) return;
  for (const oci::Descriptor& d : m.Manifests) {
    location::CheckDigest(d.Digest);
    const std::string file = ManifestFileIn(dir, d.Digest);
    struct stat st {};
    if (out.contains(file) || ::lstat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    oci::Manifest child = oci::ParseFile(file).Get();
    const bool index = child.IsIndex();
    auto it = out.emplace(file, CachedChild{d.Digest, std::move(child)}).first;
    if (index) cachedChildren(dir, it->second.manifest, depth + 1, out);
  }
}

}  // namespace

void RemoveImageFiles(const std::string& output, const location::Location& source,
                      ReferenceCounter& refs, ManifestBlobs* read) {
  ManifestBlobs none;
  const std::string manifest_file = ImageManifestFile(output, source);
  DS_LOG_DEBUG(RegistryLogger(), "parsing manifest file {}", manifest_file);
  oci::Manifest m = oci::ParseFile(manifest_file).Get();
  // Of an index, its children go with it, unless another cached index (another
  // tag of the image) names them: then they and their blobs stay.
  std::map<std::string, CachedChild> children;
  if (m.IsIndex()) {
    cachedChildren(location::CachePath(output, source.manifestPath()), m, 0, children);
  }
  std::set<std::string> image_files = {manifest_file};
  for (const auto& [file, child] : children) image_files.insert(file);
  std::optional<std::set<std::string>> named;  // read once, when a file may go
  auto namedElsewhere = [&](const std::string& digest) {
    if (!named) named = namedBlobs(output, image_files, read != nullptr ? *read : none);
    return named->contains(digest);
  };
  std::vector<std::string> removals;
  std::vector<std::string> blobs = m.Blobs();
  std::vector<std::string> child_files;
  for (const auto& [file, child] : children) {
    if (namedElsewhere(child.digest)) {
      DS_LOG_DEBUG(RegistryLogger(), "keeping {}: another cached manifest names it", file);
      continue;
    }
    child_files.push_back(file);
    for (const std::string& blob : child.manifest.Blobs()) blobs.push_back(blob);
  }
  // An index holds one count per blob, however many of its children name it.
  std::set<std::string> seen;
  for (const std::string& digest : blobs) {
    if (m.IsIndex() && !seen.insert(digest).second) continue;
    if (!refs.Decrement(digest)) continue;
    // Other tags of the image, images of earlier runs and signatures keep
    // their blobs, whether or not this run pushes them.
    if (namedElsewhere(digest)) {
      DS_LOG_DEBUG(RegistryLogger(), "keeping {}: another cached manifest names it", digest);
      continue;
    }
    removals.push_back(location::BlobFile(output, digest));
  }
  // The children before the index, which names them.
  for (std::string& file : child_files) removals.push_back(std::move(file));
  removals.push_back(manifest_file);
  for (const std::string& path : removals) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) continue;
    DS_LOG_DEBUG(RegistryLogger(), "removing {}", path);
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
      throw PathError("remove", path, LastSystemError());
    }
  }
}

void migrateBlob(const std::string& old_dir, const std::string& blob_dir) {
  auto dir = openOldDir(old_dir);
  if (!dir) return;
  DS_LOG_DEBUG(RegistryLogger(), "migrating blobs {} -> {}", old_dir, blob_dir);
  fsutils::MakeDirs(blob_dir);
  // The names are read first: renaming entries away while reading the
  // directory may make readdir skip others.
  std::vector<std::string> names;
  while (const dirent* entry = ::readdir(dir.get())) {
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  const int dir_fd = ::dirfd(dir.get());
  for (const std::string& name : names) {
    std::string from = old_dir;
    (from += '/') += name;
    // Only regular files move: a symbolic link could name a file outside the
    // cache, which would then be served as a blob.
    struct stat st {};
    if (::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      throw PathError("stat", from, LastSystemError());
    }
    if (!S_ISREG(st.st_mode)) {
      throw PathError("rename", from, std::make_error_code(std::errc::invalid_argument),
                      "not a regular file");
    }
    const std::string to = repository::SafeJoin(blob_dir, name);
    if (::renameat(dir_fd, name.c_str(), AT_FDCWD, to.c_str()) != 0) {
      throw PathError("rename", from, LastSystemError());
    }
  }
  dir.reset();
  DS_LOG_DEBUG(RegistryLogger(), "attempting to remove old blob dir: {}", old_dir);
  (void)::rmdir(old_dir.c_str());
}

}  // namespace depotsync::registry
