// Interrupt handling: the first SIGINT or SIGTERM during an operation cancels the
// operation's context instead of ending the process; notification is then
// switched off so a second one ends the process the usual way.
#pragma once

#include <functional>

#include "context/context.h"

namespace depotsync::sig {

// Waits for the first of: the end of `ctx`, or SIGINT or SIGTERM. On the signal
// logs "Received signal interrupt; aborting" (SIGTERM: "terminated") at Info and
// calls `cancel`. In both
// cases the notification is turned off before it returns.
void HandleSignals(const context::Context& ctx, const std::function<void()>& cancel);

// Like HandleSignals on a background thread. The notification is on when this
// returns, so an interrupt right after it already reaches `cancel`.
void StartHandleSignals(const context::Context& ctx, std::function<void()> cancel);

}  // namespace depotsync::sig
