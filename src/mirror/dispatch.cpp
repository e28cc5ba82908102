#include "mirror/dispatch.h"

#include <fmt/core.h>

#include <atomic>
#include <exception>
#include <mutex>
#include <thread>

#include "errors/error.h"

namespace depotsync::mirror {
namespace {

// The items queue, filled and closed before any worker starts: taking an item is
// one atomic increment.
class ItemQueue {
 public:
  explicit ItemQueue(const std::vector<std::string>& items) : items_(items) {}
  const std::string* Next() {
    std::size_t i = next_.fetch_add(1, std::memory_order_relaxed);
    return i < items_.size() ? &items_[i] : nullptr;
  }

 private:
  const std::vector<std::string>& items_;
  std::atomic<std::size_t> next_{0};
};

// One slot per worker, in the order the workers ended.
class ResultChannel {
 public:
  void Send(std::exception_ptr error) {
    std::lock_guard lock(mu_);
    if (error && !first_) first_ = std::move(error);
  }
  std::exception_ptr First() {
    std::lock_guard lock(mu_);
    return first_;
  }

 private:
  std::mutex mu_;
  std::exception_ptr first_;
};

void sequential(const std::vector<std::string>& items, const DispatchFunc& f) {
  for (const std::string& item : items) f(item);
}

void worker(const context::Context& ctx, ItemQueue& queue, const DispatchFunc& f,
            ResultChannel& results) {
  std::exception_ptr last;
  while (const std::string* item = queue.Next()) {
    if (ctx.Cancelled()) break;
    try {
      f(*item);
    } catch (...) {
      last = std::current_exception();
    }
  }
  results.Send(std::move(last));
}

}  // namespace

void DispatchWork(const context::Context& ctx, int pool_size, const std::vector<std::string>& items,
                  const DispatchFunc& f) {
  if (pool_size < -1) {
    throw Error(fmt::format(
        "invalid number of workers {}: use -1 for sequential work or a count of 0 or more",
        pool_size));
  }
  if (pool_size == -1) {
    sequential(items, f);
    return;
  }
  if (items.empty()) return;
  ItemQueue queue(items);
  ResultChannel results;
  std::size_t count = pool_size == 0 ? 1 : static_cast<std::size_t>(pool_size);
  // A worker beyond the item count would find the queue empty at once.
  if (count > items.size()) count = items.size();
  {
    std::vector<std::jthread> workers;
    workers.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
      workers.emplace_back([&] { worker(ctx, queue, f, results); });
    }
  }  // every worker has ended here
  if (std::exception_ptr first = results.First()) std::rethrow_exception(first);
}

}  // namespace depotsync::mirror
