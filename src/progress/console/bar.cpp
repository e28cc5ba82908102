/*
 * Draws one progress line from counters that its items update, and shares the terminal with the
 * log. Reader and Writer hand out items tied to the same Counters, and Draw renders a snapshot of
 * these to `output_`. On a terminal, Start launches the Redraw thread and registers the bar with
 * the log, which then calls Clear and Restore around its records; Stop undoes both and writes the
 * final line. `mu_` guards the output and the state flags, while the counters are relaxed atomics
 * outside it.
 */
#include "progress/console/bar.h"

#include <unistd.h>

#include "logsetup/log.h"
#include "progress/console/items.h"
#include "progress/console/render.h"

namespace depotsync::progress::console {

namespace {

const logsetup::Logger& Log() {
  static const logsetup::Logger logger("depotsync.progress.console");
  return logger;
}

// Width of the line when the destination is not a terminal (only the final line
// is written there).
constexpr int kPlainWidth = 100;
// Erase from the cursor to the end of the line.
constexpr const char* kEraseLine = "\x1b[K";

}  // namespace

std::unique_ptr<Progress> New() { return std::make_unique<Bar>(); }

Bar::Bar()
    : counters_(std::make_shared<Counters>()),
      stderr_output_(STDERR_FILENO),
      output_(&stderr_output_) {}

// The drawer must be joined before the members go: destroying a joinable std::thread ends the
// program.
Bar::~Bar() { Bar::Stop(); }

Bar& Bar::IncrementTotalSize(std::int64_t n) {
  counters_->total.fetch_add(n, std::memory_order_relaxed);
  return *this;
}

Bar& Bar::WithTotalSize(std::int64_t n) {
  counters_->total.store(n, std::memory_order_relaxed);
  return *this;
}

Bar& Bar::WithWidth(int width) {
  width_.store(width, std::memory_order_relaxed);
  return *this;
}

void Bar::SetOutput(io::Writer* destination) {
  std::lock_guard lock(mu_);
  // The destination is not owned. It must outlive a running bar, as Stop, also when called by the
  // destructor, writes to it.
  output_ = destination != nullptr ? destination : &stderr_output_;
}

std::shared_ptr<progress::Reader> Bar::Reader(io::ReadSeeker* source) {
  ItemId id = NewItemId();
  auto item = std::make_shared<ItemReader>(counters_, source, id);
  DS_LOG_DEBUG(Log(), "{} reading", ItemIdText(id));
  counters_->workers.Set(id, kReading);
  return item;
}

std::shared_ptr<progress::Writer> Bar::Writer(io::Writer* destination) {
  ItemId id = NewItemId();
  auto item = std::make_shared<ItemWriter>(counters_, destination, id);
  DS_LOG_DEBUG(Log(), "{} writing", ItemIdText(id));
  counters_->workers.Set(id, kWriting);
  return item;
}

Bar& Bar::WithItemUnits() {
  counters_->item_units.store(true, std::memory_order_relaxed);
  return *this;
}

Bar& Bar::Increment(std::int64_t n) {
  counters_->current.fetch_add(n, std::memory_order_relaxed);
  return *this;
}

Bar& Bar::IncrementFiles(std::int64_t n) {
  counters_->files_total.fetch_add(n, std::memory_order_relaxed);
  // Even n = 0 switches the log lines from counting workers to counting files.
  counters_->counts_files.store(true, std::memory_order_relaxed);
  return *this;
}

Bar& Bar::FileDone() {
  counters_->files_done.fetch_add(1, std::memory_order_relaxed);
  return *this;
}

bool Bar::OnTerminal() const {
  // An output that is no Terminal casts to null and counts as not a terminal. Callers hold `mu_`,
  // since SetOutput may replace the pointer.
  auto* terminal = dynamic_cast<const Terminal*>(output_);
  return terminal != nullptr && terminal->IsTerminal();
}

int Bar::LineWidth() const {
  int wanted = width_.load(std::memory_order_relaxed);
  auto* terminal = dynamic_cast<const Terminal*>(output_);
  int columns = terminal != nullptr && terminal->IsTerminal() ? terminal->Columns() : 0;
  // One column stays free: writing the last column makes some terminals wrap.
  int fit = columns > 1 ? columns - 1 : kPlainWidth;
  // On 80 columns `fit` is 79: a wanted 50 gives 50, while 120 or 0 gives 79.
  return wanted > 0 && wanted < fit ? wanted : fit;
}

std::string Bar::Line() const {
  Snapshot s;
  s.current = Current();
  s.total = Total();
  s.elapsed = std::chrono::steady_clock::now() - started_;
  s.items = counters_->item_units.load(std::memory_order_relaxed);
  return RenderLine(s, LineWidth());
}

void Bar::Draw(bool final) {
  std::string text;
  if (OnTerminal()) {
    // The return goes back to the first column, and erasing after the text removes what a longer
    // previous frame left. Without a newline the next frame overwrites this one.
    text = "\r" + Line() + kEraseLine + (final ? "\n" : "");
  } else if (final) {
    text = Line() + "\n";
  } else {
    return;
  }
  output_->Write(text.data(), text.size());
}

void Bar::Redraw() {
  std::unique_lock lock(mu_);
  while (!stopping_) {
    if (!hidden_) Draw(false);
    // Waiting releases `mu_`, so Clear, Restore and Stop can get in between frames. The predicate
    // lets Stop end the wait before the interval is over.
    cv_.wait_for(lock, kRedrawInterval, [this] { return stopping_; });
  }
}

Bar& Bar::Start() {
  {
    std::lock_guard lock(mu_);
    if (running_) return *this;
    running_ = true;
    stopping_ = false;
    started_ = std::chrono::steady_clock::now();
    // `running_` is already set, so Stop still writes the final line although no thread was
    // started.
    if (!OnTerminal()) return *this;
    drawer_ = std::thread([this] { Redraw(); });
  }
  // Outside the bar's lock: the log calls Clear and Restore under its own.
  logsetup::SetConsoleLine(this);
  return *this;
}

// The line stays away (the drawer skips its frames) until Restore.
void Bar::Clear() {
  std::lock_guard lock(mu_);
  if (!running_ || stopping_) return;
  hidden_ = true;
  std::string text = std::string("\r") + kEraseLine;
  output_->Write(text.data(), text.size());
}

void Bar::Restore() {
  std::lock_guard lock(mu_);
  // Reset even while stopping, so that a later Start does not begin with a hidden line.
  hidden_ = false;
  if (running_ && !stopping_) Draw(false);
}

void Bar::Stop() {
  // Called without `mu_`: the log holds its own lock when it calls Clear, which takes `mu_`, so
  // the opposite order here could deadlock.
  logsetup::RemoveConsoleLine(this);
  {
    std::lock_guard lock(mu_);
    if (!running_) return;
    stopping_ = true;
  }
  cv_.notify_all();
  // Joined outside the lock, which Redraw needs to see `stopping_`. Only then is the final line
  // drawn, so no frame can follow its newline.
  if (drawer_.joinable()) drawer_.join();
  std::lock_guard lock(mu_);
  Draw(true);
  running_ = false;
}

}  // namespace depotsync::progress::console
