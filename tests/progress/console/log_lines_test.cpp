// Status lines of a run without a terminal: the sum over all bars the engine
// made, written by a ticker with a short interval.
#include "progress/console/log_lines.h"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "io/io.h"

namespace depotsync::progress::console {
namespace {

using namespace std::chrono_literals;

constexpr auto kTick = 20ms;

// The lines a LogLines wrote, and a wait for the next one.
class Lines {
 public:
  LogLines::Sink Sink() {
    return [this](const std::string& line) {
      std::lock_guard lock(mu_);
      lines_.push_back(line);
    };
  }
  std::vector<std::string> Get() {
    std::lock_guard lock(mu_);
    return lines_;
  }
  // Waits (up to a generous bound, not a timing check) for line number `n`.
  bool WaitFor(std::size_t n) {
    for (int i = 0; i < 1000 && Get().size() < n; ++i) std::this_thread::sleep_for(kTick / 4);
    return Get().size() >= n;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

void write(progress::Writer& item, std::size_t n) { item.Write(std::string(n, 'x').data(), n); }

TEST(StatusLineTest, CountsAreGroupedAndBytesInBinaryUnits) {
  const struct {
    Tally tally;
    double rate;
    const char* line;
  } cases[] = {
      {{0, 0, 0, 0}, 0, "progress: 0 of 0 files, 0 B of 0 B, 0 B/s"},
      {{1234, 100000, 1288490189, 10522669875},
       89443942.4,
       "progress: 1,234 of 100,000 files, 1.20 GiB of 9.80 GiB, 85.30 MiB/s"},
      {{999, 1000, 512, 1536}, 1536, "progress: 999 of 1,000 files, 512 B of 1.50 KiB, 1.50 KiB/s"},
      // Bytes counted twice after a rewind make the interval's rate negative.
      {{1, 1, 10, 10}, -5, "progress: 1 of 1 files, 10 B of 10 B, 0 B/s"},
  };
  for (const auto& c : cases) EXPECT_EQ(StatusLine(c.tally, c.rate, "files"), c.line);
}

TEST(LogLinesTest, SumsItemsAndBytesOfEveryBarIncludingFinishedOnes) {
  Lines lines;
  LogLines log("files", lines.Sink(), 1h);
  auto maker = log.Maker();
  io::StringWriter sink;
  {
    std::unique_ptr<Progress> packages = maker();
    auto a = packages->Writer(&sink);
    auto b = packages->Writer(&sink);
    a->WithSize(100);
    b->WithSize(50);
    write(*a, 100);
    write(*b, 20);
    std::unique_ptr<Progress> manifests = maker();
    manifests->WithItemUnits().WithTotalSize(3).Increment(1);
    EXPECT_EQ(log.Sum(),
              (Tally{.items_done = 2, .items_total = 5, .bytes_done = 120, .bytes_total = 150}));
  }
  // Both bars and their items are gone; what they counted still counts.
  std::unique_ptr<Progress> next = maker();
  auto c = next->Writer(&sink);
  c->WithSize(7);
  EXPECT_EQ(log.Sum(),
            (Tally{.items_done = 2, .items_total = 6, .bytes_done = 120, .bytes_total = 157}));
  EXPECT_TRUE(lines.Get().empty());
}

// Items lent to one file after another (as many as workers): the files the bar
// counts are the files, however few items carried them.
TEST(LogLinesTest, FilesOfLentItemsAreCountedNotTheItems) {
  Lines lines;
  LogLines log("files", lines.Sink(), 1h);
  io::StringWriter sink;
  std::unique_ptr<Progress> bar = log.Maker()();
  bar->IncrementFiles(5).IncrementTotalSize(50);
  auto a = bar->Writer(&sink);
  auto b = bar->Writer(&sink);
  for (int i = 0; i < 3; ++i) {
    write(i % 2 == 0 ? *a : *b, 10);
    bar->FileDone();
  }
  EXPECT_EQ(log.Sum(),
            (Tally{.items_done = 3, .items_total = 5, .bytes_done = 30, .bytes_total = 50}));
  // Once the bar and its items are gone, what they counted still counts.
  a.reset();
  b.reset();
  bar.reset();
  EXPECT_EQ(log.Sum(),
            (Tally{.items_done = 3, .items_total = 5, .bytes_done = 30, .bytes_total = 50}));
}

TEST(LogLinesTest, TickerWritesOnlyChangesAndNothingAfterStop) {
  Lines lines;
  LogLines log("files", lines.Sink(), kTick);
  auto maker = log.Maker();
  io::StringWriter sink;
  std::unique_ptr<Progress> bar = maker();
  auto item = bar->Writer(&sink);
  item->WithSize(2048);
  write(*item, 1024);
  ASSERT_TRUE(lines.WaitFor(1));
  EXPECT_EQ(lines.Get()[0].rfind("progress: 0 of 1 files, 1.00 KiB of 2.00 KiB, ", 0), 0)
      << lines.Get()[0];

  // Unchanged counts over many intervals add no line.
  std::this_thread::sleep_for(10 * kTick);
  EXPECT_EQ(lines.Get().size(), 1U);

  write(*item, 1024);
  ASSERT_TRUE(lines.WaitFor(2));
  EXPECT_EQ(lines.Get()[1].rfind("progress: 1 of 1 files, 2.00 KiB of 2.00 KiB, ", 0), 0)
      << lines.Get()[1];

  log.Stop();
  const std::size_t at_stop = lines.Get().size();
  auto more = bar->Writer(&sink);
  more->WithSize(10);
  write(*more, 10);
  std::this_thread::sleep_for(5 * kTick);
  EXPECT_EQ(lines.Get().size(), at_stop);
}

TEST(LogLinesTest, MakerOutlivingItsLogStillMakesWorkingBars) {
  std::function<std::unique_ptr<Progress>()> maker;
  {
    Lines lines;
    LogLines log("items", lines.Sink(), kTick);
    maker = log.Maker();
  }
  std::unique_ptr<Progress> bar = maker();
  io::StringWriter sink;
  auto item = bar->Writer(&sink);
  write(*item, 3);
  EXPECT_EQ(sink.str(), "xxx");
}

}  // namespace
}  // namespace depotsync::progress::console
