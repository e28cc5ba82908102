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
  explicit ItemQueue(std::size_t count) : count_(count) {}
  // The next item's index; false when none is left.
  bool Next(std::size_t& index) {
    index = next_.fetch_add(1, std::memory_order_relaxed);
    return index < count_;
  }

 private:
  std::size_t count_;
  std::atomic<std::size_t> next_{0};
};

using IndexFunc = std::function<void(std::size_t index)>;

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

void worker(const context::Context& ctx, ItemQueue& queue, const IndexFunc& f,
            ResultChannel& results) {
  std::exception_ptr last;
  std::size_t index = 0;
  while (queue.Next(index)) {
    if (ctx.Cancelled()) break;
    try {
      f(index);
    } catch (...) {
      last = std::current_exception();
    }
  }
  results.Send(std::move(last));
}

}  // namespace

void DispatchWork(const context::Context& ctx, int pool_size, const std::vector<std::string>& items,
                  const DispatchFunc& f) {
  DispatchWork(ctx, pool_size, items.size(), [&](std::size_t index) { f(items[index]); });
}

void DispatchWork(const context::Context& ctx, int pool_size, std::size_t count,
                  const IndexFunc& f) {
  if (pool_size < -1) {
    throw Error(fmt::format(
        "invalid number of workers {}: use -1 for sequential work or a count of 0 or more",
        pool_size));
  }
  if (pool_size == -1) {
    for (std::size_t index = 0; index < count; ++index) f(index);
    return;
  }
  if (count == 0) return;
  ItemQueue queue(count);
  ResultChannel results;
  std::size_t workers_count = pool_size == 0 ? 1 : static_cast<std::size_t>(pool_size);
  // A worker beyond the item count would find the queue empty at once.
  if (workers_count > count) workers_count = count;
  {
    std::vector<std::jthread> workers;
    workers.reserve(workers_count);
    for (std::size_t i = 0; i < workers_count; ++i) {
      workers.emplace_back([&] { worker(ctx, queue, f, results); });
    }
  }  // every worker has ended here
  if (std::exception_ptr first = results.First()) std::rethrow_exception(first);
}

}  // namespace depotsync::mirror
