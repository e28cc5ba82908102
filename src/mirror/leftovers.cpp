#include "mirror/leftovers.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <map>
#include <set>
#include <string_view>
#include <unordered_set>
#include <utility>

#include "errors/error.h"
#include "logsetup/log.h"
#include "repository/safe_path.h"
#include "transaction/atomic/file.h"

namespace depotsync::mirror {
namespace {

const logsetup::Logger logger("depotsync.mirror");

constexpr mode_t kTempMode = 0600;

// A directory descriptor, closed on every way out.
class DirFd {
 public:
  explicit DirFd(int fd) : fd_(fd) {}
  ~DirFd() {
    if (fd_ >= 0) ::close(fd_);
  }
  DirFd(const DirFd&) = delete;
  DirFd& operator=(const DirFd&) = delete;
  DirFd(DirFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  DirFd& operator=(DirFd&& other) noexcept {
    if (this != &other) {
      if (fd_ >= 0) ::close(fd_);
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

using FileId = std::pair<dev_t, ino_t>;
// Base names looked up by view, so the directory scan allocates nothing per entry.
struct NameHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view name) const {
    return std::hash<std::string_view>{}(name);
  }
};
using NameSet = std::unordered_set<std::string, NameHash, std::equal_to<>>;

// The directory `relative` below `root`, reached one element at a time without
// following a symbolic link; -1 when it does not exist or is no plain directory.
DirFd openBelow(int root, const std::string& relative) {
  DirFd current(::fcntl(root, F_DUPFD_CLOEXEC, 0));
  if (relative == ".") return current;
  std::string_view rest = relative;
  while (!rest.empty() && current.get() >= 0) {
    const std::size_t slash = rest.find('/');
    const std::string element(rest.substr(0, slash));
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    current = DirFd(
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

// Removes the leftovers of `bases` (the listed base names of one directory).
std::size_t sweepDirectory(int dir, const std::string& label, const NameSet& bases,
                           const std::set<FileId>& keep) {
  DIR* stream = ::fdopendir(::fcntl(dir, F_DUPFD_CLOEXEC, 0));
  if (stream == nullptr) return 0;
  std::vector<std::string> doomed;
  while (const dirent* entry = ::readdir(stream)) {
    const std::string_view name = entry->d_name;
    if (bases.count(name) != 0) continue;  // a listed file itself
    for (std::string_view base : transaction::atomic::TempNameBases(name)) {
      if (bases.count(base) == 0) continue;
      if (isLeftover(dir, entry->d_name, keep)) doomed.emplace_back(name);
      break;
    }
  }
  ::closedir(stream);
  std::size_t removed = 0;
  for (const std::string& name : doomed) {
    if (::unlinkat(dir, name.c_str(), 0) != 0) {
      DS_LOG_WARNING(logger, "cannot remove leftover temporary file {}/{}: {}", label, name,
                     LastSystemError().message());
      continue;
    }
    DS_LOG_DEBUG(logger, "removed leftover temporary file {}/{}", label, name);
    ++removed;
  }
  return removed;
}

}  // namespace

std::vector<std::string> listedNames(const repository::Metadata& md, bool packages) {
  std::vector<std::string> names{md.MetadataPath()};
  for (const repository::File& file : md.Paths()) names.push_back(file.Path);
  for (const repository::File& file : md.ExtraPaths()) names.push_back(file.Path);
  if (!packages) return names;
  for (const repository::PackagePtr& pkg : md.Packages()) {
    if (!pkg->Path().empty()) names.push_back(pkg->Path());
    for (const repository::PackagePtr& sub : pkg->SubPackages()) names.push_back(sub->Path());
  }
  return names;
}

std::size_t removeLeftovers(const std::string& repo_dir, const std::vector<std::string>& listed,
                            const std::vector<std::string>& keep) {
  std::map<std::string, NameSet> by_dir;
  for (const std::string& path : listed) {
    std::string clean;
    try {
      clean = repository::SafeRelativePath(path);
    } catch (const repository::UnsafePathError&) {
      continue;  // never a file of this repository; the run refuses it elsewhere
    }
    const std::size_t slash = clean.rfind('/');
    by_dir[slash == std::string::npos ? "." : clean.substr(0, slash)].insert(
        slash == std::string::npos ? clean : clean.substr(slash + 1));
  }
  std::set<FileId> kept;
  for (const std::string& name : keep) {
    struct stat st {};
    if (::lstat(name.c_str(), &st) == 0) kept.insert({st.st_dev, st.st_ino});
  }
  const DirFd root(::open(repo_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (root.get() < 0) return 0;  // never mirrored yet
  std::size_t removed = 0;
  for (const auto& [dir, bases] : by_dir) {
    const DirFd fd = openBelow(root.get(), dir);
    if (fd.get() < 0) continue;
    const std::string label = dir == "." ? repo_dir : repository::SafeJoin(repo_dir, dir);
    removed += sweepDirectory(fd.get(), label, bases, kept);
  }
  return removed;
}

}  // namespace depotsync::mirror
