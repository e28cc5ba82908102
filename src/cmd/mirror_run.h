// What a command working on a mirror directory adds around its operation: the
// directory's run lock when it writes there, so that two runs never interleave
// their journals and leftovers removal; and, when standard error is no
// terminal, periodic status lines in the log in place of the animated bars.
#pragma once

#include <memory>
#include <string>

#include "cmd/command.h"
#include "cmd/interrupt.h"
#include "context/context.h"
#include "fsutils/run_lock.h"
#include "mirror/config.h"

namespace depotsync::cmd {

struct MirrorRun {
  // What the status lines count ("files", "items"); empty for none.
  std::string progress_noun;
  std::string interrupted_text = kMirrorInterrupted;
};

// Runs `operation` of `cmd` through RunInterruptible, holding the run lock of
// cfg.Output for the whole operation as the command's row asks
// (cmd.info().locking). Unless cfg.WithoutProgress is set or standard error is
// a terminal, the bars the engine makes are also reported as status lines at
// Info every LogLines::kInterval; their ticker is joined before this returns.
void RunOnMirror(const Command& cmd, mirror::Config& cfg, const MirrorRun& run,
                 const InterruptibleOperation& operation);

// The run lock of `dir` as `locking` asks (null when it asks for none). A lock
// held by another run ends the command with RunLockedError, or with the
// "wait-lock" option is waited for: logged once at Info, ended by the
// cancellation of `ctx` (CancelledError).
std::unique_ptr<fsutils::RunLock> LockMirror(const context::Context& ctx, const std::string& dir,
                                             RunLocking locking);

// `locking` for a run that writes only into what exists (it reads the
// directory and removes from it): a directory is never created for it.
RunLocking ExistingOnly(RunLocking locking);

}  // namespace depotsync::cmd
