/*
 * Runs gpgv as a child process and turns its exit status and output into a verdict. The child
 * writes stdout and stderr into one pipe, which the parent drains to the end before it waits for
 * the exit status. A gpgv that started but did not accept the signature is a normal result with
 * good left false; failures to start it or wait for it are thrown.
 */
#include "repository/apt/gpgv.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "errors/error.h"

extern char** environ;

namespace depotsync::repository::apt {
namespace {

// Enough of gpgv's output to name the key and the reason.
constexpr std::size_t kMaxOutput = 8192;

class Pipe {
 public:
  Pipe() {
    // O_CLOEXEC closes both pipe descriptors when the child executes gpgv; the copies that dup2
    // makes as 1 and 2 do not carry the flag and stay open.
    if (::pipe2(fds_, O_CLOEXEC) != 0) throw Error(std::string("pipe: ") + std::strerror(errno));
  }
  ~Pipe() {
    closeEnd(0);
    closeEnd(1);
  }
  Pipe(const Pipe&) = delete;
  Pipe& operator=(const Pipe&) = delete;
  int read_end() const { return fds_[0]; }
  int write_end() const { return fds_[1]; }
  // Setting the entry to -1 makes a second call harmless, so the destructor cannot close a
  // descriptor number that has been reused since.
  void closeEnd(int i) {
    if (fds_[i] >= 0) ::close(fds_[i]);
    fds_[i] = -1;
  }

 private:
  int fds_[2] = {-1, -1};
};

}  // namespace

GpgvResult RunGpgv(const std::string& keyring, const std::vector<std::string>& files) {
  const std::string keyring_arg = keyring.find('/') == std::string::npos ? "./" + keyring : keyring;
  // The "--" ends the options, so a file name that starts with a dash is still taken as a file.
  std::vector<std::string> args = {"gpgv", "--status-fd", "1", "--keyring", keyring_arg, "--"};
  args.insert(args.end(), files.begin(), files.end());
  std::vector<char*> argv;
  argv.reserve(args.size() + 1);
  // The pointers refer to the strings in args, which must not change or go away before the spawn.
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);

  Pipe out;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out.write_end(), 1);
  posix_spawn_file_actions_adddup2(&actions, out.write_end(), 2);
  pid_t pid = -1;
  const int rc = ::posix_spawnp(&pid, "gpgv", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawnp returns the error number itself, so errno is not consulted here.
  if (rc == ENOENT) throw Error("cannot run gpgv: not found (install the gpgv package)");
  if (rc != 0) throw Error(std::string("cannot run gpgv: ") + std::strerror(rc));
  // While the parent holds a write end, read never reports end of file and the loop below would
  // not finish.
  out.closeEnd(1);

  std::string output;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(out.read_end(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    // Read to the end so gpgv never blocks on a full pipe; keep the start.
    if (output.size() < kMaxOutput) {
      output.append(buf, std::min(static_cast<std::size_t>(n), kMaxOutput - output.size()));
    }
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) throw Error(std::string("waiting for gpgv: ") + std::strerror(errno));
  }
  GpgvResult result;
  // A gpgv killed by a signal has no exit status and counts as failed.
  const bool exited_ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  result.good = exited_ok && output.find("[GNUPG:] GOODSIG ") != std::string::npos;
  while (!output.empty() && (output.back() == '\n' || output.back() == '\r')) output.pop_back();
  result.detail = std::move(output);
  return result;
}

}  // namespace depotsync::repository::apt
