#include "fsutils/fsutils.h"

#include <dirent.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <sys/statfs.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "errors/error.h"

namespace depotsync::fsutils {

std::string ByteCount(std::int64_t bytes) {
  constexpr std::int64_t kUnit = 1024;
  if (bytes < kUnit) return fmt::format("{} B", bytes);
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
  if (const auto slash = dir.rfind('/'); slash != std::string::npos && slash > 0) {
    MakeDirs(dir.substr(0, slash));
  }
  if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) {
    throw PathError("mkdir", dir, LastSystemError());
  }
}

std::vector<std::string> ReadDirNames(const std::string& dir) {
  return ReadDirNames(dir, DirEntries::kAll);
}

std::vector<std::string> ReadDirNames(const std::string& dir, DirEntries which) {
  const bool dirs_only = which == DirEntries::kMaybeDirectories;
  DIR* handle = ::opendir(dir.c_str());
  if (handle == nullptr) throw PathError("open", dir, LastSystemError());
  std::vector<std::string> names;
  errno = 0;
  while (dirent* entry = ::readdir(handle)) {
    std::string_view name = entry->d_name;
    const bool skipped = dirs_only && entry->d_type != DT_DIR && entry->d_type != DT_UNKNOWN;
    if (name != "." && name != ".." && !skipped) names.emplace_back(name);
    errno = 0;
  }
  const int read_errno = errno;
  ::closedir(handle);
  if (read_errno != 0) throw PathError("readdirent", dir, {read_errno, std::generic_category()});
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace depotsync::fsutils
