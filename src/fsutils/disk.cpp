/*
 * Implements Disk with the Linux system calls themselves, turning errno into a returned error code
 * instead of throwing.
 */
#include "fsutils/disk.h"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include "errors/error.h"

namespace depotsync::fsutils {

namespace {

class OsDisk final : public Disk {
 public:
  std::error_code SyncData(int fd) override {
    return ::fdatasync(fd) != 0 ? LastSystemError() : std::error_code{};
  }

  std::error_code SyncFileSystem(int fd) override {
    return ::syncfs(fd) != 0 ? LastSystemError() : std::error_code{};
  }

  std::error_code SyncDirectory(const std::string& dir) override {
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return LastSystemError();
    // The flush error is captured before the close, which could overwrite errno.
    const std::error_code ec = ::fsync(fd) != 0 ? LastSystemError() : std::error_code{};
    ::close(fd);
    return ec;
  }

  std::error_code Rename(const std::string& from, const std::string& to) override {
    return ::rename(from.c_str(), to.c_str()) != 0 ? LastSystemError() : std::error_code{};
  }
};

}  // namespace

// The shared object is built on the first call and holds no data of its own.
Disk& RealDisk() {
  static OsDisk disk;
  return disk;
}

}  // namespace depotsync::fsutils
