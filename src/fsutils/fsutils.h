// Human-readable byte counts and the free space of a file system, for the size
// listing; the creation of the directories that hold downloaded files; the
// sorted listing of a directory; the limit on open descriptors.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace depotsync::fsutils {

// "%d B" below 1024; otherwise the count divided by the largest power of 1024
// (up to 1024^6) that does not exceed it, "%.1f %ciB" with the unit letter of
// "KMGTPE": 1536 -> "1.5 KiB", 1048575 -> "1024.0 KiB". A negative count is
// written in bytes.
std::string ByteCount(std::int64_t bytes);

// "\nAvailable disk space under <path>: <ByteCount(free)>", where free is the
// number of free blocks (including those reserved for the super-user) times the
// block size of the file system holding `path`. Throws Error("cannot check
// available space under <path> due to: <reason>") when it cannot be queried.
std::string FreeSpace(const std::string& path);

// Creates `dir` and its missing parents with the bits 0755 (less the umask).
// Throws PathError("mkdir", ...), also when a component exists as a non-directory.
void MakeDirs(const std::string& dir);

// The process's soft limit on open descriptors (UINT64_MAX when unlimited).
std::uint64_t OpenFileLimit();
// Raises the soft limit on open descriptors to `wanted`, or to the hard limit
// when that is lower; a higher soft limit stays. Returns OpenFileLimit after.
std::uint64_t RaiseOpenFileLimit(std::uint64_t wanted);

// Owns one file descriptor (-1: none) and closes it when destroyed.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd();
  UniqueFd(UniqueFd&& other) noexcept;
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_ = -1;
};

// The directory `relative` ("a/b", or "." for `root` itself) below the open
// directory `root`, reached one element at a time without following a
// symbolic link; -1 when it does not exist or is no plain directory, with
// errno that of the element that could not be opened.
UniqueFd OpenDirBelow(int root, const std::string& relative);

// Receives one directory entry: its NUL-terminated name and its d_type
// (DT_UNKNOWN where the file system gives none).
using DirEntryVisitor = std::function<void(const char* name, unsigned char type)>;
enum class DirRead { kDone, kOpenFailed, kReadFailed };
// Hands every entry of the directory `path` below `at` (AT_FDCWD or a directory
// descriptor, an O_PATH one too), "." and ".." aside, to `visit`. The directory
// is opened afresh (`at` stays as it was) with `open_flags` added to
// O_RDONLY | O_DIRECTORY | O_CLOEXEC. On a failure errno holds its cause.
DirRead VisitDirEntries(int at, const char* path, const DirEntryVisitor& visit, int open_flags = 0);

// The names in `dir` without "." and "..", sorted byte-wise: the lexical order
// of the directory walks. Throws PathError("open" or "readdirent", dir, ...).
std::vector<std::string> ReadDirNames(const std::string& dir);

// Which entries ReadDirNames keeps.
enum class DirEntries { kAll, kMaybeDirectories };
// ReadDirNames; with kMaybeDirectories the entries the directory itself marks
// as something other than a directory (symbolic links included) are left out,
// so a walk does not test each of 100,000 files; an entry of unknown kind stays.
std::vector<std::string> ReadDirNames(const std::string& dir, DirEntries which);

}  // namespace depotsync::fsutils
