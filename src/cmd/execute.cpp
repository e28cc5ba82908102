#include "cmd/execute.h"

#include <fcntl.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <string>
#include <vector>

#include "cmd/command.h"
#include "cmd/root.h"
#include "fsutils/fsutils.h"

namespace depotsync::cmd {

namespace {

constexpr std::uint64_t kWantedOpenFiles = 16384;

// A standard descriptor closed by the caller (`2>&-`) would be handed to the
// next file opened, the log file or a mirrored file, and console writes would
// land in it: each closed one is held by /dev/null instead.
void holdStandardDescriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) >= 0 || errno != EBADF) continue;
    // The lowest free descriptor is `fd` itself.
    if (::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY) < 0) return;
  }
}

}  // namespace

int Execute(int argc, char** argv) {
  holdStandardDescriptors();
  // A console whose reader went away (`depotsync mirror 2>&1 | head -1`) must not
  // end a run between its downloads and its commit: writes to it fail with EPIPE
  // and are dropped instead.
  std::signal(SIGPIPE, SIG_IGN);
  // New package files wait open, a few thousand at a time, to be made durable
  // together; a common soft limit of 1,024 descriptors would make the groups
  // small and the flushes many.
  fsutils::RaiseOpenFileLimit(kWantedOpenFiles);
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  return ExecuteTree(RootCmd(), args);
}

}  // namespace depotsync::cmd
