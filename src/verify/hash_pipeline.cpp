/*
 * Hashes a stream in order with one hasher shared by two threads. Append and Filled fill the slot
 * at fill_; a full slot goes through HandOff to Run on the helper, which works from head_ onwards.
 * mu_ guards head_ and queued_, while a slot's bytes belong to the helper as long as queued_
 * counts it. One thread must make all the calls, and Final ends the stream.
 */
#include "verify/hash_pipeline.h"

#include <algorithm>
#include <cstring>

namespace depotsync::verify {

namespace {

using Buffer = std::unique_ptr<std::uint8_t[]>;

class SlotPool {
 public:
  Buffer Take() {
    {
      std::lock_guard lock(mu_);
      if (!free_.empty()) {
        Buffer b = std::move(free_.back());
        free_.pop_back();
        return b;
      }
    }
    return Buffer(new std::uint8_t[HashPipeline::kSlotSize]);
  }
  void Give(Buffer b) {
    if (!b) return;
    std::lock_guard lock(mu_);
    if (free_.size() < kKeep) free_.push_back(std::move(b));
  }

 private:
  static constexpr std::size_t kKeep = 64;  // 16 MiB at most stay cached
  std::mutex mu_;
  std::vector<Buffer> free_;
};

SlotPool& Pool() {
  static SlotPool* pool = new SlotPool;  // never destroyed: workers may outlive statics
  return *pool;
}

}  // namespace

HashPipeline::HashPipeline(DigestAlgorithm algorithm) : hasher_(algorithm) {}

HashPipeline::~HashPipeline() {
  StopHelper();
  for (Slot& slot : slots_) Pool().Give(std::move(slot.data));
}

void HashPipeline::StopHelper() {
  if (!helper_.joinable()) return;
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  helper_.join();
  stop_ = false;
}

void HashPipeline::Append(const void* data, std::size_t n) {
  // After 200 KiB hashed directly, 56 KiB are left: a chunk of 100 KiB then goes whole into the
  // ring, and so does everything after it.
  if (direct_ && n <= kSlotSize - direct_size_) {
    hasher_.Update(data, n);
    direct_size_ += n;
    return;
  }
  const auto* p = static_cast<const std::uint8_t*>(data);
  while (n > 0) {
    auto space = Space();
    std::size_t take = std::min(n, space.size());
    std::memcpy(space.data(), p, take);
    Filled(take);
    p += take;
    n -= take;
  }
}

std::span<std::uint8_t> HashPipeline::Space() {
  // The ring takes over for good: the bytes hashed directly came first.
  direct_ = false;
  Slot& slot = slots_[fill_];
  if (!slot.data) slot.data = Pool().Take();
  return {slot.data.get() + slot.size, kSlotSize - slot.size};
}

void HashPipeline::Filled(std::size_t n) {
  slots_[fill_].size += n;
  if (slots_[fill_].size == kSlotSize) HandOff();
}

void HashPipeline::HandOff() {
  if (!helper_.joinable()) helper_ = std::thread([this] { Run(); });
  std::unique_lock lock(mu_);
  ++queued_;
  cv_.notify_all();
  // The next slot to fill is free once fewer than all slots are queued.
  cv_.wait(lock, [this] { return queued_ < kSlots; });
  // The helper's step adds one to head_ and takes one from queued_, so their sum stays put: 1 + 3
  // and 2 + 2 both give slot 0.
  fill_ = (head_ + queued_) % kSlots;
  lock.unlock();
  Slot& next = slots_[fill_];
  if (!next.data) next.data = Pool().Take();
  next.size = 0;
}

void HashPipeline::Run() {
  std::unique_lock lock(mu_);
  for (;;) {
    cv_.wait(lock, [this] { return queued_ > 0 || stop_; });
    // Tests the queue and not stop_, so slots handed off before a stop are still hashed.
    if (queued_ == 0) return;
    Slot& slot = slots_[head_];
    lock.unlock();
    // Hashed without the lock so that the caller can go on; the slot still counts in queued_,
    // which keeps it from being refilled.
    hasher_.Update(slot.data.get(), slot.size);
    lock.lock();
    head_ = (head_ + 1) % kSlots;
    --queued_;
    cv_.notify_all();
  }
}

Bytes HashPipeline::Final() {
  {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [this] { return queued_ == 0; });
  }
  StopHelper();
  Slot& rest = slots_[fill_];
  if (rest.size > 0) hasher_.Update(rest.data.get(), rest.size);
  rest.size = 0;
  return hasher_.Final();
}

}  // namespace depotsync::verify
