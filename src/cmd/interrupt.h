// How a command ends when SIGINT or SIGTERM interrupts its operation: the
// operation's context is cancelled, the engine stops and returns (often with
// the cancellation error), and the command line alone reports the interrupt and
// chooses the exit status. Every operation context of a command is made here.
#pragma once

#include <functional>
#include <string>

#include "context/context.h"
#include "errors/error.h"

namespace depotsync::cmd {

// The exit status of an interrupted operation.
inline constexpr int kInterruptedStatus = 1;

inline constexpr const char* kMirrorInterrupted = "Mirror interrupted by signal";
inline constexpr const char* kVerifyInterrupted = "Verify interrupted by signal";

// The end of an interrupted operation; what() is the line for standard error.
class InterruptedError : public ExitStatusError {
 public:
  explicit InterruptedError(const std::string& text) : ExitStatusError(text, kInterruptedStatus) {}
};

using InterruptibleOperation = std::function<void(const context::Context&)>;

// Runs `operation` with a new context that the first SIGINT or SIGTERM cancels
// (a second one then ends the process the usual way). When a signal cancelled
// it, throws InterruptedError(`interrupted_text`) however the operation ended:
// an operation stopped by an interrupt often fails with the cancellation error
// or with a failure the interrupt caused, and still ends as interrupted. Else
// returns, or passes the operation's error up unchanged. No thread of the
// context's watcher is left when it returns.
void RunInterruptible(const InterruptibleOperation& operation,
                      const std::string& interrupted_text = kMirrorInterrupted);

// Writes the text of `interrupted` as the last line of standard error, after
// what standard output holds, and returns its exit status.
int ReportInterrupted(const InterruptedError& interrupted);

}  // namespace depotsync::cmd
