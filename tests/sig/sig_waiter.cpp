// A tiny program for the interrupt tests: it runs an operation the way a
// command does (RunInterruptible), says "ready" and waits, so the test can send
// it real signals.
//   wait: wait for the cancellation; the interrupt is reported as a command does.
//   hold: wait for the cancellation, say "cancelled", then wait for a second signal.
//   done: the operation returns at once; once the watcher has switched
//         notification off, say "ready", then wait for a signal.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

#include "cmd/interrupt.h"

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
  try {
    depotsync::cmd::RunInterruptible([&](const depotsync::context::Context& ctx) {
      if (std::strcmp(mode, "done") == 0) return;
      Say("ready");
      WaitCancelled(ctx);
      if (std::strcmp(mode, "hold") == 0) {
        Say("cancelled");
        while (true) pause();
      }
    });
  } catch (const depotsync::cmd::InterruptedError& e) {
    return depotsync::cmd::ReportInterrupted(e);
  }
  if (std::strcmp(mode, "done") == 0) {
    while (!DefaultDisposition()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    Say("ready");
    while (true) pause();
  }
  Say("not interrupted");
  return 0;
}
