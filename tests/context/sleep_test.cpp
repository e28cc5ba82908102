#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "context/context.h"
#include "errors/error.h"

namespace depotsync::context {
namespace {

using std::chrono::hours;
using std::chrono::milliseconds;

TEST(Sleep, ReturnsAfterItsTimeWhenNotCancelled) {
  EXPECT_NO_THROW(Sleep(Context::Background(), milliseconds(1)));
}

// Sleeps that would last an hour: only the cancellation can end them before
// the test's own time-out.
TEST(Sleep, CancellationEndsTheWait) {
  auto [ctx, cancel] = Context::Background().WithCancel();
  cancel();
  EXPECT_THROW(Sleep(ctx, hours(1)), CancelledError);

  Context::WithCancelResult waiting = Context::Background().WithCancel();
  std::thread canceller([&waiting] { waiting.cancel(); });
  EXPECT_THROW(Sleep(waiting.ctx, hours(1)), CancelledError);
  canceller.join();
}

}  // namespace
}  // namespace depotsync::context
