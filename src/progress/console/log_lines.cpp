#include "progress/console/log_lines.h"

#include <fmt/core.h>

#include <algorithm>
#include <vector>

#include "progress/console/bar.h"
#include "progress/console/render.h"

namespace depotsync::progress::console {

namespace {

void add(Tally& sum, const Counters& c) {
  const std::int64_t current = c.current.load(std::memory_order_relaxed);
  const std::int64_t total = c.total.load(std::memory_order_relaxed);
  if (c.item_units.load(std::memory_order_relaxed)) {
    sum.items_done += current;
    sum.items_total += total;
    return;
  }
  sum.bytes_done += current;
  sum.bytes_total += total;
  if (c.counts_files.load(std::memory_order_relaxed)) {
    // Items lent to one file after another: as many items as workers.
    sum.items_done += c.files_done.load(std::memory_order_relaxed);
    sum.items_total += c.files_total.load(std::memory_order_relaxed);
    return;
  }
  sum.items_done += static_cast<std::int64_t>(c.workers.Complete());
  sum.items_total += static_cast<std::int64_t>(c.workers.Len());
}

}  // namespace

std::string StatusLine(const Tally& tally, double rate, const std::string& noun) {
  return fmt::format("progress: {} of {} {}, {} of {}, {}/s", GroupedCount(tally.items_done),
                     GroupedCount(tally.items_total), noun, FormatBytes(tally.bytes_done),
                     FormatBytes(tally.bytes_total),
                     FormatBytes(static_cast<std::int64_t>(std::max(rate, 0.0))));
}

// The counters of every bar made; shared with the makers handed out.
struct LogLines::Bars {
  mutable std::mutex mu;
  std::vector<std::shared_ptr<const Counters>> live;
  // What bars that are gone, with all their items, counted last.
  Tally retired;

  // Folds the counters nobody else holds any more into `retired`, so that a run
  // over many repositories does not keep every finished bar's item map. With
  // the only reference here, no other thread can change them or take a new one.
  Tally Sum() {
    std::lock_guard lock(mu);
    std::erase_if(live, [this](const std::shared_ptr<const Counters>& c) {
      if (c.use_count() != 1) return false;
      add(retired, *c);
      return true;
    });
    Tally sum = retired;
    for (const auto& c : live) add(sum, *c);
    return sum;
  }
};

LogLines::LogLines(std::string noun, Sink sink, std::chrono::milliseconds interval)
    : noun_(std::move(noun)),
      sink_(std::move(sink)),
      interval_(interval),
      bars_(std::make_shared<Bars>()),
      ticker_([this] { Tick(); }) {}

LogLines::~LogLines() { Stop(); }

std::function<std::unique_ptr<Progress>()> LogLines::Maker() const {
  return [bars = bars_]() -> std::unique_ptr<Progress> {
    auto bar = std::make_unique<Bar>();
    std::lock_guard lock(bars->mu);
    bars->live.push_back(bar->SharedCounters());
    return bar;
  };
}

Tally LogLines::Sum() const { return bars_->Sum(); }

void LogLines::Tick() {
  using Clock = std::chrono::steady_clock;
  Tally last;
  Clock::time_point last_at = Clock::now();
  std::unique_lock lock(mu_);
  while (!cv_.wait_for(lock, interval_, [this] { return stopping_; })) {
    const Tally now = bars_->Sum();
    if (now == last) continue;
    const Clock::time_point at = Clock::now();
    const std::chrono::duration<double> elapsed = at - last_at;
    const double rate = static_cast<double>(now.bytes_done - last.bytes_done) / elapsed.count();
    // Under the lock: Stop waits for a line being written, so none follows it.
    sink_(StatusLine(now, rate, noun_));
    last = now;
    last_at = at;
  }
}

void LogLines::Stop() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  if (ticker_.joinable()) ticker_.join();
}

}  // namespace depotsync::progress::console
