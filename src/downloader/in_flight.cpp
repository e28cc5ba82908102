#include "downloader/in_flight.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <unordered_map>
#include <utility>
#include <vector>

#include "context/context.h"
#include "downloader/downloader.h"
#include "errors/error.h"
#include "http/retry.h"
#include "http/transfer_set.h"
#include "http/url.h"

namespace depotsync::downloader::detail {

namespace {

using Clock = std::chrono::steady_clock;

struct Item {
  std::unique_ptr<Fetch> fetch;
  std::string url;
  int attempts = 0;  // made so far
  Clock::time_point not_before{};
};

// The files of one GetAll: running on the set, or waiting for their host's
// gate (a retry, or a host that asked for a pause); the rest are not taken
// from `next` before there is room, so that a paused host does not pull the
// whole list into memory.
class Driver {
 public:
  Driver(http::TransferSet& set, const http::Retrier& retrier, const std::string& base,
         const context::Context& ctx, const NextFetch& next, const FetchFailed& failed)
      : set_(set), retrier_(retrier), base_(base), ctx_(ctx), next_(next), failed_(failed) {}

  void Run() {
    while (!ctx_.Cancelled()) {
      fill();
      if (running_.empty() && waiting_.empty()) return;
      Clock::time_point until = Clock::time_point::max();
      for (const Item& item : waiting_) until = std::min(until, item.not_before);
      if (running_.empty()) {
        pause(until);
        continue;
      }
      for (http::TransferSet::Done& done : set_.Wait(ctx_.Token(), until)) finished(done);
    }
    // Cancelled: what runs ends now, what waits is not tried again.
    for (http::TransferSet::Done& done : set_.Wait(ctx_.Token(), Clock::now())) finished(done);
    std::vector<Item> waiting = std::exchange(waiting_, {});
    for (Item& item : waiting) fail(std::move(item), std::make_exception_ptr(CancelledError()));
  }

 private:
  // Nothing runs: sleeps until the first waiting file is due, or cancellation.
  void pause(Clock::time_point until) const {
    const Clock::time_point now = Clock::now();
    if (until <= now) return;
    try {
      context::Sleep(ctx_, std::chrono::ceil<std::chrono::milliseconds>(until - now));
    } catch (const CancelledError&) {
      // Run sees the cancellation.
    }
  }

  std::size_t room() const {
    const std::size_t busy = running_.size() + waiting_.size();
    const auto limit = static_cast<std::size_t>(set_.limit());
    return busy < limit ? limit - busy : 0;
  }

  // Starts the waiting files that are due, then new ones while there is room.
  void fill() {
    const Clock::time_point now = Clock::now();
    std::vector<Item> due;
    for (auto it = waiting_.begin(); it != waiting_.end();) {
      if (it->not_before <= now) {
        due.push_back(std::move(*it));
        it = waiting_.erase(it);
      } else {
        ++it;
      }
    }
    for (Item& item : due) start(std::move(item));
    while (!drained_ && room() > 0) {
      std::unique_ptr<Fetch> fetch = next_();
      if (!fetch) {
        drained_ = true;
        break;
      }
      Item item;
      item.url = JoinURL(base_, fetch->Path());
      item.fetch = std::move(fetch);
      start(std::move(item));
    }
  }

  void start(Item item) {
    try {
      // A host that asked for a pause gets it from every transfer.
      const http::Millis pause = retrier_.GateWait(item.url);
      if (pause > http::Millis(0)) {
        item.not_before = Clock::now() + pause;
        waiting_.push_back(std::move(item));
        return;
      }
      http::CheckURL(item.url);
    } catch (...) {
      fail(std::move(item), std::current_exception());
      return;
    }
    try {
      io::Writer& w = item.fetch->Begin();
      ++item.attempts;
      set_.Start(next_id_, GetRequest(item.url), w);
    } catch (...) {
      item.fetch->Abandon();
      fail(std::move(item), std::current_exception());
      return;
    }
    running_.emplace(next_id_++, std::move(item));
  }

  void finished(http::TransferSet::Done& done) {
    auto node = running_.extract(done.id);
    if (node.empty()) return;
    Item item = std::move(node.mapped());
    std::exception_ptr error;
    if (done.outcome.Ok()) {
      try {
        item.fetch->End();
        retrier_.Answered(item.url);
        return;
      } catch (...) {
        error = std::current_exception();
      }
    } else {
      error = FailureOf(done.outcome, item.url);
    }
    item.fetch->Abandon();
    if (!ctx_.Cancelled() && again(item, error)) {
      // The gate of its host is closed for the wait now; start() finds it so.
      item.not_before = Clock::now();
      waiting_.push_back(std::move(item));
      return;
    }
    fail(std::move(item), error);
  }

  bool again(const Item& item, const std::exception_ptr& error) const {
    try {
      std::rethrow_exception(error);
    } catch (const Error& e) {
      return retrier_.ShouldRetry(item.url, item.attempts, e);
    } catch (...) {
      return false;
    }
  }

  void fail(Item item, std::exception_ptr error) {
    failed_(std::move(item.fetch), std::move(error));
  }

  http::TransferSet& set_;
  const http::Retrier& retrier_;
  const std::string& base_;
  const context::Context& ctx_;
  const NextFetch& next_;
  const FetchFailed& failed_;
  std::unordered_map<std::uint64_t, Item> running_;
  std::vector<Item> waiting_;
  bool drained_ = false;
  std::uint64_t next_id_ = 0;
};

}  // namespace

void DriveFetches(http::TransferSet& set, const http::Retrier& retrier, const std::string& base,
                  const context::Context& ctx, const NextFetch& next, const FetchFailed& failed) {
  Driver(set, retrier, base, ctx, next, failed).Run();
}

}  // namespace depotsync::downloader::detail
