// What a command working on a mirror directory adds around its operation: the
// directory's run lock when it writes there, so that two runs never interleave
// their journals and leftovers removal; and, when standard error is no
// terminal, periodic status lines in the log in place of the animated bars.
#pragma once

#include <memory>
#include <string>

#include "cmd/interrupt.h"
#include "context/context.h"
#include "fsutils/run_lock.h"
#include "mirror/config.h"

namespace depotsync::cmd {

enum class RunLocking {
  kNone,      // the command only reads the mirror
  kCreate,    // it writes: the directory is created (as the run would) and locked
  kIfExists,  // it writes only into what exists (a diff's primed files): an
              // existing directory is locked, a missing one left alone
};

struct MirrorRun {
  RunLocking locking = RunLocking::kNone;
  // What the status lines count ("files", "items"); empty for none.
  std::string progress_noun;
  std::string interrupted_text = kMirrorInterrupted;
};

// Runs `operation` through RunInterruptible, holding the run lock of
// cfg.Output for the whole operation as `run` asks. Unless cfg.WithoutProgress
// is set or standard error is a terminal, the bars the engine makes are also
// reported as status lines at Info every LogLines::kInterval; their ticker is
// joined before this returns.
void RunOnMirror(mirror::Config& cfg, const MirrorRun& run,
                 const InterruptibleOperation& operation);

// The run lock of `dir` as `locking` asks (null when it asks for none). A lock
// held by another run ends the command with RunLockedError, or with the
// "wait-lock" option is waited for: logged once at Info, ended by the
// cancellation of `ctx` (CancelledError).
std::unique_ptr<fsutils::RunLock> LockMirror(const context::Context& ctx, const std::string& dir,
                                             RunLocking locking);

}  // namespace depotsync::cmd
