// The cancellable context of one operation, cancelled by the first interrupt.
#pragma once

#include "context/context.h"

namespace depotsync::mirror {

// A new cancellable context whose interrupt watcher is already running: the first
// SIGINT cancels it. Call the cancel function when the operation is done.
context::Context::WithCancelResult GetContext();

// When the context was cancelled by an interrupt: writes "Mirror interrupted by
// signal" to standard error and ends the process with status 1. Otherwise returns.
// (A context not made by GetContext counts as interrupted when it was cancelled.)
void CheckContext(const context::Context& ctx);

// When an interrupt has cancelled any context made by GetContext in this process:
// writes "Mirror interrupted by signal" to standard error and ends the process
// with status 1. The command line calls it when a handler fails, so that an
// interrupted operation ends with status 1 even when it also returned an error.
void CheckInterrupted();

}  // namespace depotsync::mirror
