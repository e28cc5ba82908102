/*
 * File-system helpers over POSIX calls: sizes as text, directory creation and listing, descriptor
 * ownership and the open-file limit. FreeSpace, MakeDirs and ReadDirNames throw on failure, while
 * OpenDirBelow and VisitDirEntries return a status and leave the cause in errno, which the caller
 * must read before another call changes it. ReadDirNames joins the two styles by turning the
 * status of VisitDirEntries into a PathError.
 */
#include "fsutils/fsutils.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <limits>
#include <string_view>
#include <system_error>
#include <utility>

#include "errors/error.h"

namespace depotsync::fsutils {

std::string ByteCount(std::int64_t bytes) {
  constexpr std::int64_t kUnit = 1024;
  if (bytes < kUnit) return fmt::format("{} B", bytes);
  // div is the unit that matches exp. For 1048576, n starts at 1024, one round runs, and div =
  // 1048576 with exp = 1 gives "1.0 MiB".
  std::int64_t div = kUnit;
  int exp = 0;
  // Stops at 1024^6 (EiB): the next power no longer fits in 64 bits.
  for (std::int64_t n = bytes / kUnit; n >= kUnit && exp < 5; n /= kUnit) {
    div *= kUnit;
    ++exp;
  }
  return fmt::format("{:.1f} {}iB", static_cast<double>(bytes) / static_cast<double>(div),
                     "KMGTPE"[exp]);
}

std::string FreeSpace(const std::string& path) {
  struct statfs st {};
  if (::statfs(path.c_str(), &st) != 0) {
    // errno is saved before the formatting, which could change it.
    const std::error_code code(errno, std::generic_category());
    throw Error(
        fmt::format("cannot check available space under {} due to: {}", path, code.message()));
  }
  const auto free_bytes =
      static_cast<std::int64_t>(st.f_bfree) * static_cast<std::int64_t>(st.f_bsize);
  return fmt::format("\nAvailable disk space under {}: {}", path, ByteCount(free_bytes));
}

void MakeDirs(const std::string& dir) {
  if (dir.empty()) return;
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return;
    throw PathError("mkdir", dir, std::make_error_code(std::errc::not_a_directory));
  }
  // Parents come first. The recursion ends at an existing directory, at a name without a slash, or
  // at a slash in first position, whose parent is the root.
  if (const auto slash = dir.rfind('/'); slash != std::string::npos && slash > 0) {
    MakeDirs(dir.substr(0, slash));
  }
  // EEXIST is accepted because the directory may have appeared since the stat, or the recursion
  // may have just made it: "a/b/" first creates "a/b".
  if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) {
    throw PathError("mkdir", dir, LastSystemError());
  }
}

std::vector<std::string> ReadDirNames(const std::string& dir) {
  return ReadDirNames(dir, DirEntries::kAll);
}

std::vector<std::string> ReadDirNames(const std::string& dir, DirEntries which) {
  const bool dirs_only = which == DirEntries::kMaybeDirectories;
  std::vector<std::string> names;
  const DirRead read =
      VisitDirEntries(AT_FDCWD, dir.c_str(), [&](const char* name, unsigned char type) {
        if (!dirs_only || type == DT_DIR || type == DT_UNKNOWN) names.emplace_back(name);
      });
  if (read == DirRead::kOpenFailed) throw PathError("open", dir, LastSystemError());
  if (read == DirRead::kReadFailed) throw PathError("readdirent", dir, LastSystemError());
  std::sort(names.begin(), names.end());
  return names;
}

UniqueFd::~UniqueFd() {
  if (fd_ >= 0) ::close(fd_);
}

// The source is left with -1, so its destructor closes nothing.
UniqueFd::UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  // Without this test a self-move would close the descriptor and keep its number.
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

UniqueFd OpenDirBelow(int root, const std::string& relative) {
  // Works on a duplicate, so the loop can close each directory it leaves while the caller's root
  // stays open.
  UniqueFd current(::fcntl(root, F_DUPFD_CLOEXEC, 0));
  if (relative == ".") return current;
  std::string_view rest = relative;
  while (!rest.empty() && current.get() >= 0) {
    const std::size_t slash = rest.find('/');
    // An empty element, as in "a//b", makes the openat fail with ENOENT.
    const std::string element(rest.substr(0, slash));
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    // O_NOFOLLOW covers only the last component of a path, hence one open per element. The new
    // directory is opened before the assignment closes its parent.
    current = UniqueFd(
        ::openat(current.get(), element.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  }
  return current;
}

DirRead VisitDirEntries(int at, const char* path, const DirEntryVisitor& visit, int open_flags) {
  const int fd = ::openat(at, path, O_RDONLY | O_DIRECTORY | O_CLOEXEC | open_flags);
  if (fd < 0) return DirRead::kOpenFailed;
  DIR* handle = ::fdopendir(fd);
  if (handle == nullptr) {
    // On failure fdopendir has not taken over fd, so it is closed here, with errno kept across the
    // close.
    const int error = errno;
    ::close(fd);
    errno = error;
    return DirRead::kOpenFailed;
  }
  int error = 0;
  for (;;) {
    // readdir returns null both at the end and on an error; only errno tells them apart, and the
    // visitor may have changed it since the last round.
    errno = 0;
    const dirent* entry = ::readdir(handle);
    if (entry == nullptr) {
      error = errno;
      break;
    }
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") visit(entry->d_name, entry->d_type);
  }
  ::closedir(handle);
  // Set again because closedir may change it; after a complete read errno is 0.
  errno = error;
  return error == 0 ? DirRead::kDone : DirRead::kReadFailed;
}

namespace {

// Maps "unlimited" to the largest value so that limits can be compared as plain numbers.
std::uint64_t fromRlim(rlim_t value) {
  return value == RLIM_INFINITY ? std::numeric_limits<std::uint64_t>::max()
                                : static_cast<std::uint64_t>(value);
}

}  // namespace

// A result of 0 can mean that the limit could not be read.
std::uint64_t OpenFileLimit() {
  struct rlimit limit {};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
  return fromRlim(limit.rlim_cur);
}

std::uint64_t RaiseOpenFileLimit(std::uint64_t wanted) {
  struct rlimit limit {};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
  // With a soft limit of 1024, a hard limit of 4096 and 65536 wanted, the target is 4096.
  const std::uint64_t target = std::min(wanted, fromRlim(limit.rlim_max));
  if (fromRlim(limit.rlim_cur) < target) {
    // RLIM_INFINITY is the largest value, as fromRlim has it.
    limit.rlim_cur = static_cast<rlim_t>(target);
    ::setrlimit(RLIMIT_NOFILE, &limit);  // a refusal keeps the limit as it was
  }
  // Read again instead of returning target, so a refused raise reports the limit really in force.
  return OpenFileLimit();
}

}  // namespace depotsync::fsutils
