#include "verify/hash_pipeline.h"

#include <algorithm>
#include <cstring>

namespace depotsync::verify {

HashPipeline::HashPipeline(DigestAlgorithm algorithm) : hasher_(algorithm) {
  slots_[0].data.resize(kSlotSize);
}

HashPipeline::~HashPipeline() { StopHelper(); }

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
  Slot& slot = slots_[fill_];
  return {slot.data.data() + slot.size, slot.data.size() - slot.size};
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
  fill_ = (head_ + queued_) % kSlots;
  lock.unlock();
  Slot& next = slots_[fill_];
  if (next.data.empty()) next.data.resize(kSlotSize);
  next.size = 0;
}

void HashPipeline::Run() {
  std::unique_lock lock(mu_);
  for (;;) {
    cv_.wait(lock, [this] { return queued_ > 0 || stop_; });
    if (queued_ == 0) return;
    Slot& slot = slots_[head_];
    lock.unlock();
    hasher_.Update(slot.data.data(), slot.size);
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
  hasher_.Update(rest.data.data(), rest.size);
  rest.size = 0;
  return hasher_.Final();
}

}  // namespace depotsync::verify
