/*
 * Wraps an operation on a mirror directory with status lines and the run lock. RunOnMirror sets up
 * the status lines first, then takes the lock inside the interruptible operation, so that a signal
 * can also end the wait for the lock.
 */
#include "cmd/mirror_run.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>

#include "cmd/config_registry.h"
#include "fsutils/fsutils.h"
#include "logsetup/log.h"
#include "progress/console/log_lines.h"

namespace depotsync::cmd {

namespace {

const logsetup::Logger logger("depotsync.cmd");
// Status lines are the mirror's run progress.
const logsetup::Logger mirror_logger("depotsync.mirror");

// How often a waiting run tries the lock again.
constexpr std::chrono::milliseconds kLockRetry{200};
// A run writes its pid right after it took the lock: one that finds the lock
// taken and no pid yet reads again after this.
constexpr std::chrono::milliseconds kPidGrace{100};

// stat follows symbolic links, so a link to a directory counts as one.
bool isDirectory(const std::string& dir) {
  struct stat st {};
  return ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::unique_ptr<progress::console::LogLines> statusLines(mirror::Config& cfg,
                                                         const std::string& noun) {
  if (noun.empty() || cfg.WithoutProgress || ::isatty(STDERR_FILENO) != 0) return nullptr;
  auto lines = std::make_unique<progress::console::LogLines>(
      noun, [](const std::string& line) { DS_LOG_INFO(mirror_logger, "{}", line); });
  // The config now holds a maker obtained from `lines`, so the caller keeps the returned object
  // until the engine is done.
  cfg.ProgressMaker = lines->Maker();
  return lines;
}

}  // namespace

std::unique_ptr<fsutils::RunLock> LockMirror(const context::Context& ctx, const std::string& dir,
                                             RunLocking locking) {
  if (locking == RunLocking::kNone) return nullptr;
  if (locking == RunLocking::kCreate) {
    fsutils::MakeDirs(dir);
  } else if (!isDirectory(dir)) {
    // Without a directory there is nothing to lock, and the operation runs without one.
    return nullptr;
  }
  auto lock = std::make_unique<fsutils::RunLock>(dir);
  if (lock->TryLock()) return lock;
  if (!lock->HolderPid()) context::Sleep(ctx, kPidGrace);
  if (!Config().GetBool("wait-lock")) throw lock->Held();
  DS_LOG_INFO(logger, "{}, waiting for it to end", lock->Held().what());
  // Sleeps before trying, since the attempt above has just failed; a cancelled context ends the
  // loop by an exception from Sleep.
  do {
    context::Sleep(ctx, kLockRetry);
  } while (!lock->TryLock());
  return lock;
}

RunLocking ExistingOnly(RunLocking locking) {
  return locking == RunLocking::kCreate ? RunLocking::kIfExists : locking;
}

void RunOnMirror(const Command& cmd, mirror::Config& cfg, const MirrorRun& run,
                 const InterruptibleOperation& operation) {
  // Declared outside the operation, so the status lines outlive both the engine's work and the
  // lock.
  const std::unique_ptr<progress::console::LogLines> lines = statusLines(cfg, run.progress_noun);
  RunInterruptible(
      [&](const context::Context& ctx) {
        // Held until the operation returns or throws, and released before RunInterruptible ends.
        const std::unique_ptr<fsutils::RunLock> lock =
            LockMirror(ctx, cfg.Output, cmd.info().locking);
        operation(ctx);
      },
      run.interrupted_text);
}

}  // namespace depotsync::cmd
