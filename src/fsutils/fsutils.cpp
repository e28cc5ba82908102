#include "fsutils/fsutils.h"

#include <fmt/format.h>
#include <sys/statfs.h>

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

}  // namespace depotsync::fsutils
