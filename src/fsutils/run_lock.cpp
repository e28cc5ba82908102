#include "fsutils/run_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>

namespace depotsync::fsutils {

namespace {

std::string lockedText(const std::string& dir, const std::optional<long>& pid) {
  const std::string who = pid ? "pid " + std::to_string(*pid) : std::string("pid unknown");
  return "another depotsync run (" + who + ") is using " + dir;
}

}  // namespace

RunLockedError::RunLockedError(std::string dir, std::optional<long> pid)
    : ExitStatusError(lockedText(dir, pid), kRunLockedStatus), dir_(std::move(dir)), pid_(pid) {}

RunLock::RunLock(std::string dir) : dir_(std::move(dir)) {
  path_ = dir_.empty() ? std::string(kRunLockName) : dir_ + "/" + kRunLockName;
  // O_NONBLOCK: a FIFO planted at the name must not hang the open.
  fd_ = UniqueFd(::open(path_.c_str(),
                        O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK, 0644));
  if (fd_.get() < 0) throw PathError("open", path_, LastSystemError());
  struct stat st {};
  if (::fstat(fd_.get(), &st) != 0) throw PathError("stat", path_, LastSystemError());
  if (!S_ISREG(st.st_mode)) {
    throw PathError("open", path_, std::make_error_code(std::errc::invalid_argument),
                    "not a regular file");
  }
}

bool RunLock::TryLock() {
  while (::flock(fd_.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    if (errno == EWOULDBLOCK) return false;
    throw PathError("lock", path_, LastSystemError());
  }
  // Only for the message of a run that finds the lock taken; the lock itself
  // is the flock, so a failed write changes nothing about who runs.
  const std::string pid = std::to_string(::getpid()) + "\n";
  if (::ftruncate(fd_.get(), 0) == 0) {
    [[maybe_unused]] const ssize_t written = ::pwrite(fd_.get(), pid.data(), pid.size(), 0);
  }
  return true;
}

std::optional<long> RunLock::HolderPid() const {
  char buf[32];
  const ssize_t n = ::pread(fd_.get(), buf, sizeof buf, 0);
  if (n <= 0) return std::nullopt;
  long pid = 0;
  const char* end = buf + n;
  const auto [at, ec] = std::from_chars(buf, end, pid);
  if (ec != std::errc() || pid <= 0 || (at != end && *at != '\n')) return std::nullopt;
  return pid;
}

}  // namespace depotsync::fsutils
