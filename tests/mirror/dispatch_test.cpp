// The worker pool: sequential and parallel modes, error collection, an empty
// list, a refused pool size, and cancellation while items are queued.
#include "mirror/dispatch.h"

#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "errors/error.h"
#include "io/io.h"
#include "mirror/cancel_wrapper.h"

namespace depotsync::mirror {
namespace {

// Exercises the worker pool and the cancellable stream wrapper. Seven of the tests build names
// with Items, run a Recorder's callback through DispatchWork, and compare what the recorder saw
// with what the pool size should allow. A name placed in the recorder's failing set makes the
// callback throw ItemError, whose item field tells a test which failure came out. The cancellation
// test with running items replaces the recorder by latches that fix the interleaving of two
// workers.
class ItemError : public Error {
 public:
  explicit ItemError(const std::string& item) : Error("failed " + item), item(item) {}
  std::string item;
};

std::vector<std::string> Items(int n) {
  std::vector<std::string> items;
  for (int i = 0; i < n; ++i) items.push_back("item" + std::to_string(i));
  return items;
}

// Two calls on one thread give equal values, which is all the thread checks rely on.
std::size_t Self() { return std::hash<std::thread::id>{}(std::this_thread::get_id()); }

// Records which items ran and in which threads, failing the items in `failing`.
struct Recorder {
  std::set<std::string> failing;
  // Guards seen and threads while workers call back concurrently; the tests read both without it,
  // after DispatchWork has returned.
  std::mutex mu;
  std::vector<std::string> seen;
  std::set<std::size_t> threads;  // hashes of the thread ids

  // The callback holds a raw this, so the recorder must outlive the DispatchWork call.
  DispatchFunc Func() {
    return [this](const std::string& item) {
      {
        std::lock_guard lock(mu);
        seen.push_back(item);
        threads.insert(Self());
      }
      // Recorded first, thrown second: a failing item still shows up in seen. The set is not
      // changed during a run, so reading it needs no lock.
      if (failing.count(item)) throw ItemError(item);
    };
  }
  // A multiset ignores the order workers finish in but keeps duplicates, so an item run twice
  // breaks the comparison.
  std::multiset<std::string> SeenSet() const { return {seen.begin(), seen.end()}; }
};

TEST(DispatchWorkTest, EveryItemRunsOnceWithoutFailures) {
  const std::vector<std::string> items = Items(50);
  for (int pool : {-1, 0, 1, 4, 64}) {
    SCOPED_TRACE(pool);
    Recorder rec;
    EXPECT_NO_THROW(DispatchWork({}, pool, items, rec.Func()));
    EXPECT_EQ(rec.SeenSet(), std::multiset<std::string>(items.begin(), items.end()));
    if (pool == -1) {
      EXPECT_EQ(rec.seen, items);  // in order
      EXPECT_EQ(rec.threads, std::set<std::size_t>{Self()});
    }
    // Sizes 0 and 1 both mean one worker that is not the caller. For 4 and 64 the thread count is
    // left unchecked, since scheduling decides which workers get an item.
    if (pool == 0 || pool == 1) {
      EXPECT_EQ(rec.threads.size(), 1u);
      EXPECT_EQ(rec.threads.count(Self()), 0u);
    }
  }
}

TEST(DispatchWorkTest, SequentialStopsAtTheFirstFailure) {
  Recorder rec;
  rec.failing = {"item2", "item4"};
  try {
    DispatchWork({}, -1, Items(6), rec.Func());
    FAIL() << "no error";
  } catch (const ItemError& e) {
    EXPECT_EQ(e.item, "item2");
  }
  // item2 is recorded and then throws, so item3 and the also failing item4 are never reached.
  EXPECT_EQ(rec.seen, (std::vector<std::string>{"item0", "item1", "item2"}));
}

TEST(DispatchWorkTest, PoolAttemptsEveryItemAndReturnsTheError) {
  const std::vector<std::string> items = Items(40);
  for (int pool : {0, 4}) {
    SCOPED_TRACE(pool);
    Recorder rec;
    rec.failing = {"item7"};
    try {
      DispatchWork({}, pool, items, rec.Func());
      FAIL() << "no error";
    } catch (const ItemError& e) {
      EXPECT_EQ(e.item, "item7");  // the item's own error, type kept
    }
    EXPECT_EQ(rec.SeenSet(), std::multiset<std::string>(items.begin(), items.end()));
  }
}

TEST(DispatchWorkTest, AWorkerKeepsItsLastError) {
  // One worker takes the items in queue order, so its later failure replaces the earlier.
  Recorder rec;
  rec.failing = {"item1", "item3"};
  try {
    DispatchWork({}, 0, Items(5), rec.Func());
    FAIL() << "no error";
  } catch (const ItemError& e) {
    EXPECT_EQ(e.item, "item3");
  }
  EXPECT_EQ(rec.seen.size(), 5u);
}

TEST(DispatchWorkTest, EmptyListStartsNoWork) {
  for (int pool : {-1, 0, 8}) {
    Recorder rec;
    EXPECT_NO_THROW(DispatchWork({}, pool, {}, rec.Func()));
    EXPECT_TRUE(rec.seen.empty());
  }
}

TEST(DispatchWorkTest, PoolSizeBelowMinusOneIsRefused) {
  Recorder rec;
  try {
    DispatchWork({}, -2, Items(3), rec.Func());
    FAIL() << "no error";
  } catch (const Error& e) {
    EXPECT_NE(std::string(e.what()).find("invalid number of workers -2"), std::string::npos);
  }
  EXPECT_TRUE(rec.seen.empty());
}

TEST(DispatchWorkTest, CancellationStopsNewItemsAndWaitsForRunningOnes) {
  auto [ctx, cancel] = context::Context{}.WithCancel();
  // Holds each of the first two items until both are inside the callback, so both workers are busy
  // when the cancel comes.
  std::latch both_running(2);
  // Keeps the second worker from finishing before the cancel; otherwise it could go back to the
  // queue and start a third item.
  std::latch cancelled(1);
  std::atomic<int> started{0};
  std::atomic<int> finished{0};
  auto f = [&, cancel = cancel](const std::string&) {
    int order = ++started;
    // Later items bypass the latches, which are single use, so an unwanted third start appears as
    // a wrong count.
    if (order <= 2) {
      both_running.arrive_and_wait();
      if (order == 1) {
        cancel();
        cancelled.count_down();
      }
      cancelled.wait();
    }
    ++finished;
  };
  EXPECT_NO_THROW(DispatchWork(ctx, 2, Items(20), f));
  EXPECT_EQ(started.load(), 2);
  EXPECT_EQ(finished.load(), 2);  // both running items ended before the pool returned
}

TEST(DispatchWorkTest, SequentialModeIgnoresTheContext) {
  auto [ctx, cancel] = context::Context{}.WithCancel();
  cancel();
  Recorder rec;
  DispatchWork(ctx, -1, Items(3), rec.Func());
  EXPECT_EQ(rec.seen.size(), 3u);
  Recorder pooled;
  // The same ended context lets a pool start nothing, while the sequential run above still handled
  // all three items.
  DispatchWork(ctx, 3, Items(3), pooled.Func());
  EXPECT_TRUE(pooled.seen.empty());
}

TEST(CancelWrapperTest, ForwardsUntilTheContextEnds) {
  auto [ctx, cancel] = context::Context{}.WithCancel();
  io::StringReader inner("abcdef");
  CancelWrapper wrapped(ctx, inner);
  char buf[3];
  ASSERT_EQ(wrapped.Read(buf, 3), 3u);
  EXPECT_EQ(std::string(buf, 3), "abc");
  EXPECT_EQ(wrapped.Seek(1, io::Whence::kStart), 1);
  cancel();
  EXPECT_THROW(wrapped.Read(buf, 3), CancelledError);
  EXPECT_THROW(wrapped.Seek(0, io::Whence::kStart), CancelledError);
  // Nothing was forwarded after the cancel: the stream is where it was.
  ASSERT_EQ(inner.Read(buf, 3), 3u);
  // The earlier seek left the stream at offset 1. A forwarded read would have moved it to "e", a
  // forwarded seek back to "a".
  EXPECT_EQ(std::string(buf, 3), "bcd");
}

}  // namespace
}  // namespace depotsync::mirror
