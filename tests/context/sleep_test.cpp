#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "context/context.h"
#include "errors/error.h"

namespace depotsync::context {
namespace {

using std::chrono::hours;
using std::chrono::milliseconds;
using std::chrono::steady_clock;

TEST(Sleep, LastsItsTimeWhenNotCancelled) {
  const Context::WithCancelResult cancellable = Context::Background().WithCancel();
  for (const Context& ctx : {Context::Background(), cancellable.ctx}) {
    const steady_clock::time_point start = steady_clock::now();
    EXPECT_NO_THROW(Sleep(ctx, milliseconds(50)));
    EXPECT_GE(steady_clock::now() - start, milliseconds(50));
  }
}

// Sleeps that would last an hour: only the cancellation can end them before
// the test's own time-out. Each ends with CancelledError, and no earlier than
// the cancellation: it waited for it, rather than failing at once.
TEST(Sleep, CancellationEndsTheWait) {
  struct Case {
    std::string name;
    // Cancels the context to sleep on, `sleeper`, or the context it came from.
    std::function<void(const CancelFunc& sleeper, const CancelFunc& parent)> cancel;
    bool before_the_sleep;
  };
  const std::vector<Case> cases = {
      {"cancelled before", [](const CancelFunc& sleeper, const CancelFunc&) { sleeper(); }, true},
      {"cancelled meanwhile", [](const CancelFunc& sleeper, const CancelFunc&) { sleeper(); },
       false},
      {"parent cancelled meanwhile", [](const CancelFunc&, const CancelFunc& parent) { parent(); },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Context::WithCancelResult parent = Context::Background().WithCancel();
    const Context::WithCancelResult sleeper = parent.ctx.WithCancel();
    steady_clock::time_point cancelled_at;
    const auto cancel = [&] {
      cancelled_at = steady_clock::now();
      c.cancel(sleeper.cancel, parent.cancel);
    };
    std::thread canceller;
    if (c.before_the_sleep) {
      cancel();
    } else {
      // Most likely the sleep has begun by then; either way it must end.
      canceller = std::thread([&] {
        std::this_thread::sleep_for(milliseconds(20));
        cancel();
      });
    }
    EXPECT_THROW(Sleep(sleeper.ctx, hours(1)), CancelledError);
    const steady_clock::time_point returned_at = steady_clock::now();
    if (canceller.joinable()) canceller.join();
    EXPECT_GE(returned_at, cancelled_at);
  }
}

}  // namespace
}  // namespace depotsync::context
