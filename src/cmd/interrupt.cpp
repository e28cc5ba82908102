/*
 * Runs an operation under a signal-watched context and turns a signal into one error, then into an
 * exit status.
 */
#include "cmd/interrupt.h"

#include <cstdio>

#include "sig/sig.h"

namespace depotsync::cmd {

void RunInterruptible(const InterruptibleOperation& operation,
                      const std::string& interrupted_text) {
  const sig::InterruptibleContext watched;
  try {
    operation(watched.ctx());
  } catch (...) {
    // A signal outranks the operation's own error, often just its result.
    if (watched.Interrupted()) throw InterruptedError(interrupted_text);
    throw;
  }
  if (watched.Interrupted()) throw InterruptedError(interrupted_text);
}

int ReportInterrupted(const InterruptedError& interrupted) {
  // Buffered standard output goes first, keeping the message last.
  std::fflush(stdout);
  std::fprintf(stderr, "%s\n", interrupted.what());
  std::fflush(stderr);
  return interrupted.exit_status();
}

}  // namespace depotsync::cmd
