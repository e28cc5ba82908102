/*
 * Writes drawn text to a file descriptor and asks the system for the width of its terminal.
 */
#include "progress/console/terminal.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>

namespace depotsync::progress::console {

FdOutput::FdOutput(int fd) : fd_(fd), terminal_(::isatty(fd) == 1) {}

void FdOutput::Write(const void* buf, std::size_t n) {
  const char* p = static_cast<const char*>(buf);
  while (n > 0) {
    ssize_t put = ::write(fd_, p, n);
    if (put < 0 && errno == EINTR) continue;
    // Any other error, or a write that takes nothing, drops the rest; retrying here could loop
    // forever.
    if (put <= 0) return;
    p += put;
    n -= static_cast<std::size_t>(put);
  }
}

int FdOutput::Columns() const {
  struct winsize ws {};
  if (::ioctl(fd_, TIOCGWINSZ, &ws) != 0) return 0;
  return ws.ws_col;
}

}  // namespace depotsync::progress::console
