// A tiny program for the interrupt tests: it makes an operation context with
// GetContext, says "ready" and waits, so the test can send it real signals.
//   wait: wait for the cancellation, then CheckContext.
//   hold: wait for the cancellation, say "cancelled", then wait for a second signal.
//   done: cancel the context itself, CheckContext (must return), wait until the
//         watcher has switched notification off, say "ready", then wait for a signal.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

#include "mirror/context_signals.h"

namespace {

void Say(const char* line) {
  std::printf("%s\n", line);
  std::fflush(stdout);
}

void WaitCancelled(const depotsync::context::Context& ctx) {
  while (!ctx.Cancelled()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

bool DefaultDisposition() {
  struct sigaction current {};
  sigaction(SIGINT, nullptr, &current);
  return current.sa_handler == SIG_DFL;
}

}  // namespace

int main(int argc, char** argv) {
  const char* mode = argc > 1 ? argv[1] : "wait";
  auto [ctx, cancel] = depotsync::mirror::GetContext();
  if (std::strcmp(mode, "done") == 0) {
    cancel();
    depotsync::mirror::CheckContext(ctx);
    while (!DefaultDisposition()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    Say("ready");
    while (true) pause();
  }
  Say("ready");
  WaitCancelled(ctx);
  if (std::strcmp(mode, "hold") == 0) {
    Say("cancelled");
    while (true) pause();
  }
  depotsync::mirror::CheckContext(ctx);
  Say("not interrupted");
  return 0;
}
