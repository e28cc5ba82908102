/*
 * Lends each Run call a Transfer of its own from a stack of idle ones, which grows only when a
 * call finds it empty.
 */
#include "http/pool.h"

namespace depotsync::http {

TransferPool::TransferPool(TransferSettings settings) : settings_(std::move(settings)) {}

TransferPool::~TransferPool() = default;

TransferOutcome TransferPool::Run(const std::stop_token& token, const Request& request,
                                  io::Writer& w) {
  std::unique_ptr<Transfer> transfer = Acquire();
  TransferOutcome out = transfer->Run(token, request, w);
  // Not reached when Run throws: the handle is then destroyed with `transfer` instead of being
  // lent again.
  Release(std::move(transfer));
  return out;
}

std::unique_ptr<Transfer> TransferPool::Acquire() {
  {
    std::lock_guard lock(mu_);
    if (!idle_.empty()) {
      std::unique_ptr<Transfer> transfer = std::move(idle_.back());
      idle_.pop_back();
      return transfer;
    }
  }
  // Made outside the lock, so that building a handle does not hold up workers returning theirs.
  return std::make_unique<Transfer>(settings_, trustStore(), &share_);
}

X509_STORE* TransferPool::trustStore() {
  // Threads arriving during the first call wait for it; if it throws, the next caller tries again.
  std::call_once(store_once_, [this] { store_ = NewTrustStore(settings_); });
  return store_.get();
}

std::unique_ptr<TransferSet> TransferPool::NewSet(int limit) {
  return std::make_unique<TransferSet>(settings_, trustStore(), &share_, limit);
}

void TransferPool::Release(std::unique_ptr<Transfer> transfer) {
  std::lock_guard lock(mu_);
  idle_.push_back(std::move(transfer));
}

}  // namespace depotsync::http
