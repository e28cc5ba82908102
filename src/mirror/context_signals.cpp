#include "mirror/context_signals.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "sig/sig.h"

namespace depotsync::mirror {

namespace {
// Context value set by the watcher just before it cancels the context.
constexpr const char* kInterruptedKey = "depotsync.mirror.interrupted";

std::atomic<bool> interrupted_any{false};

// Workers of the interrupted operation may still be running: the process ends
// without running static destructors under them, after flushing what was printed.
[[noreturn]] void ExitInterrupted() {
  std::fflush(stdout);
  std::fputs("Mirror interrupted by signal\n", stderr);
  std::fflush(stderr);
  std::_Exit(1);
}
}  // namespace

context::Context::WithCancelResult GetContext() {
  auto [ctx, cancel] = context::Context::Background().WithCancel();
  auto interrupted = std::make_shared<std::atomic<bool>>(false);
  context::Context with_flag = ctx.WithValue(kInterruptedKey, interrupted);
  sig::StartHandleSignals(with_flag, [interrupted, cancel = cancel] {
    interrupted->store(true);
    interrupted_any.store(true);
    cancel();
  });
  return {with_flag, cancel};
}

void CheckContext(const context::Context& ctx) {
  if (!ctx.Cancelled()) return;
  auto interrupted = ctx.Value<std::atomic<bool>>(kInterruptedKey);
  if (interrupted && !interrupted->load()) return;
  ExitInterrupted();
}

void CheckInterrupted() {
  if (interrupted_any.load()) ExitInterrupted();
}

}  // namespace depotsync::mirror
