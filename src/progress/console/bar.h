// The console implementation of the progress interfaces: one bar line fed by
// atomic counters (one atomic addition per read or write, no lock) and redrawn
// by a background thread a few times a second. On a terminal the line is
// redrawn in place and fitted to the terminal width; on anything else nothing is
// animated and Stop() writes the final line once.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "logsetup/log.h"
#include "progress/console/terminal.h"
#include "progress/console/work_status.h"
#include "progress/progress.h"

namespace depotsync::progress::console {

// What the bar and its items share; items keep it alive after the bar is gone.
struct Counters {
  std::atomic<std::int64_t> current{0};
  std::atomic<std::int64_t> total{0};
  // A bar of things rather than bytes: current and total count them.
  std::atomic<bool> item_units{false};
  // The files of items lent to one file after another (IncrementFiles), when
  // `counts_files`; else each item is one file, and `workers` counts them.
  std::atomic<bool> counts_files{false};
  std::atomic<std::int64_t> files_done{0};
  std::atomic<std::int64_t> files_total{0};
  WorkStatus workers;
};

// On a terminal the bar also serves as the console line of the log: records
// are written on lines of their own above it.
class Bar : public Progress, private logsetup::ConsoleLine {
 public:
  static constexpr std::chrono::milliseconds kRedrawInterval{200};

  Bar();
  ~Bar() override;
  Bar(const Bar&) = delete;
  Bar& operator=(const Bar&) = delete;

  Bar& IncrementTotalSize(std::int64_t n) override;
  std::shared_ptr<progress::Reader> Reader(io::ReadSeeker* source) override;
  void SetOutput(io::Writer* destination) override;
  Bar& Start() override;
  void Stop() override;
  Bar& WithTotalSize(std::int64_t n) override;
  // The width of the whole line; never wider than the terminal.
  Bar& WithWidth(int width) override;
  std::shared_ptr<progress::Writer> Writer(io::Writer* destination) override;
  Bar& WithItemUnits() override;
  Bar& Increment(std::int64_t n) override;
  Bar& IncrementFiles(std::int64_t n) override;
  Bar& FileDone() override;

  std::int64_t Current() const { return counters_->current.load(std::memory_order_relaxed); }
  std::int64_t Total() const { return counters_->total.load(std::memory_order_relaxed); }
  const WorkStatus& Workers() const { return counters_->workers; }
  // The bar's counts, readable after the bar and its items are gone.
  std::shared_ptr<const Counters> SharedCounters() const { return counters_; }
  void workDone(const ItemId& id) { counters_->workers.Set(id, kDone); }

 private:
  bool OnTerminal() const;
  int LineWidth() const;
  std::string Line() const;
  void Draw(bool final);
  void Redraw();
  void Clear() override;
  void Restore() override;

  std::shared_ptr<Counters> counters_;
  FdOutput stderr_output_;
  io::Writer* output_;
  std::atomic<int> width_{0};
  std::chrono::steady_clock::time_point started_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool running_ = false;
  bool stopping_ = false;
  bool hidden_ = false;  // a log record is being written in the bar's place
  std::thread drawer_;
};

// New console bar: total 0, byte units, drawing to standard error.
std::unique_ptr<Progress> New();

}  // namespace depotsync::progress::console
