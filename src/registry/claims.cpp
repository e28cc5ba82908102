/*
 * Hands out exclusive names from one locked set, with waiters sleeping on a condition variable
 * until a release erases theirs.
 */
#include "registry/claims.h"

#include <utility>

#include "errors/error.h"

namespace depotsync::registry {

Claims::Claim::~Claim() { Release(); }

Claims::Claim::Claim(Claim&& other) noexcept
    : owner_(std::exchange(other.owner_, nullptr)), name_(std::move(other.name_)) {}

Claims::Claim& Claims::Claim::operator=(Claim&& other) noexcept {
  if (this != &other) {
    Release();
    owner_ = std::exchange(other.owner_, nullptr);
    name_ = std::move(other.name_);
  }
  return *this;
}

void Claims::Claim::Release() {
  if (owner_ == nullptr) return;
  {
    std::lock_guard lock(owner_->mu_);
    owner_->held_.erase(name_);
  }
  // All are woken because waiters for different names share this one condition variable.
  owner_->done_.notify_all();
  owner_ = nullptr;
}

Claims::Claim Claims::Acquire(const context::Context& ctx, std::string name) {
  std::unique_lock lock(mu_);
  const std::stop_token& stop = ctx.Token();
  done_.wait(lock, stop, [&] { return held_.count(name) == 0; });
  // Checked even when the name is free, so a cancelled context never gains a claim.
  if (stop.stop_requested()) throw CancelledError();
  held_.insert(name);
  return Claim(this, std::move(name));
}

}  // namespace depotsync::registry
