// Interrupt handling: the first SIGINT or SIGTERM during an operation cancels the
// operation's context instead of ending the process; notification is then
// switched off so a second one ends the process the usual way.
#pragma once

#include <atomic>
#include <functional>
#include <thread>

#include "context/context.h"

namespace depotsync::sig {

// Waits for the first of: the end of `ctx`, or SIGINT or SIGTERM. On the signal
// logs "Received signal interrupt; aborting" (SIGTERM: "terminated") at Info and
// calls `cancel`. In both
// cases the notification is turned off before it returns.
void HandleSignals(const context::Context& ctx, const std::function<void()>& cancel);

// An operation context that the first SIGINT or SIGTERM cancels: a watcher
// thread runs HandleSignals for the object's lifetime, and notification is on
// when the constructor returns. The destructor cancels the context and joins
// the watcher, so no thread of it outlives the object and the process can end
// the usual way afterwards.
class InterruptibleContext {
 public:
  InterruptibleContext();
  ~InterruptibleContext();
  InterruptibleContext(const InterruptibleContext&) = delete;
  InterruptibleContext& operator=(const InterruptibleContext&) = delete;

  const context::Context& ctx() const { return ctx_; }
  // Whether a signal cancelled the context (set before the cancellation).
  bool Interrupted() const { return interrupted_.load(); }

 private:
  context::Context ctx_;
  context::CancelFunc cancel_;
  std::atomic<bool> interrupted_{false};
  std::thread watcher_;
};

}  // namespace depotsync::sig
