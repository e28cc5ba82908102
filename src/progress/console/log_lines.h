// Progress of a run without a terminal: an unattended run (stderr into a file
// or a pipe) draws no animated bar, so it would say nothing between its start
// and the end of each transfer. LogLines makes the same console bars the engine
// draws otherwise, adds up what all of them count, and hands a status line to a
// sink (the log) at a fixed interval:
//   "progress: 1,234 of 100,000 files, 1.20 GiB of 9.80 GiB, 85.30 MiB/s"
// Totals are those the engine gave its bars, so they grow as the run reaches
// more work (each repository adds its packages when its transfer begins). The
// files are those the bars count (Progress::IncrementFiles), or else their
// items, each one file. A bar of things (manifests) adds to the items, not the
// bytes; the rate is that of the last interval. No line is written while nothing changed since the
// previous one: a long metadata step or a stalled transfer leaves the last line
// as the latest word instead of repeating it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "progress/progress.h"

namespace depotsync::progress::console {

// What all bars of a run have counted.
struct Tally {
  std::int64_t items_done = 0;
  std::int64_t items_total = 0;
  std::int64_t bytes_done = 0;
  std::int64_t bytes_total = 0;

  bool operator==(const Tally&) const = default;
};

// `noun` names the items ("files", "items"); `rate` is in bytes per second.
std::string StatusLine(const Tally& tally, double rate, const std::string& noun);

class LogLines {
 public:
  using Sink = std::function<void(const std::string& line)>;
  static constexpr std::chrono::milliseconds kInterval{10000};

  // Starts the ticker thread; `sink` is called on it, never after Stop.
  LogLines(std::string noun, Sink sink, std::chrono::milliseconds interval = kInterval);
  ~LogLines();
  LogLines(const LogLines&) = delete;
  LogLines& operator=(const LogLines&) = delete;

  // Makes console bars counted by this object (a mirror::Config ProgressMaker).
  // The maker may outlive the object; its bars are then no longer reported.
  std::function<std::unique_ptr<Progress>()> Maker() const;

  // What the bars made so far have counted.
  Tally Sum() const;

  // Stops and joins the ticker; no line is written after it returns.
  void Stop();

 private:
  struct Bars;

  void Tick();

  std::string noun_;
  Sink sink_;
  std::chrono::milliseconds interval_;
  std::shared_ptr<Bars> bars_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stopping_ = false;
  std::thread ticker_;
};

}  // namespace depotsync::progress::console
