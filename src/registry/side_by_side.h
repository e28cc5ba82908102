// The blobs of one image transferred side by side: a client-wide bound on the
// blob transfers in flight (shared by all images and workers of the client),
// the runner of one image's blob steps on several threads, and the image's
// progress items shared by those threads.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>

#include "context/context.h"

namespace depotsync::registry {

// A counting semaphore: at most `count` holders at once.
class TransferSlots {
 public:
  // `count` below 1 counts as 1.
  explicit TransferSlots(int count);
  int count() const { return count_; }

  class Slot {
   public:
    Slot() = default;
    ~Slot();
    Slot(Slot&& other) noexcept;
    Slot& operator=(Slot&& other) noexcept;
    Slot(const Slot&) = delete;
    Slot& operator=(const Slot&) = delete;

   private:
    friend class TransferSlots;
    explicit Slot(TransferSlots* owner) : owner_(owner) {}
    TransferSlots* owner_ = nullptr;
  };
  // Waits for a free slot; a cancelled `ctx` ends the wait with CancelledError.
  // Never taken while waiting for anything but the network, so holders always
  // end their hold.
  Slot Acquire(const context::Context& ctx);

 private:
  void release();

  const int count_;
  std::mutex mu_;
  std::condition_variable_any freed_;
  int used_ = 0;
};

// Runs `step(i)` for i in [0, n) on up to `threads` threads (the caller and
// helpers), each step with a context of its own whose progress items count
// into the image's items of `ctx` (a step binds its item to its stream). After the
// first failure no further step starts; the steps under way end, and the
// first error is thrown. With one thread (or one step) the steps run in order
// on the caller, stopping at the first failure.
void ForEachSideBySide(const context::Context& ctx, int threads, std::size_t n,
                       const std::function<void(const context::Context&, std::size_t)>& step);

}  // namespace depotsync::registry
