#include "registry/blob_holders.h"

#include "errors/error.h"

namespace depotsync::registry {

BlobHolders::Upload::~Upload() { release(); }

BlobHolders::Upload::Upload(Upload&& other) noexcept
    : owner_(std::exchange(other.owner_, nullptr)), key_(std::move(other.key_)) {}

BlobHolders::Upload& BlobHolders::Upload::operator=(Upload&& other) noexcept {
  if (this != &other) {
    release();
    owner_ = std::exchange(other.owner_, nullptr);
    key_ = std::move(other.key_);
  }
  return *this;
}

void BlobHolders::Upload::release() {
  if (owner_ == nullptr) return;
  {
    std::lock_guard lock(owner_->mu_);
    owner_->sending_.erase(key_);
  }
  owner_->done_.notify_all();
  owner_ = nullptr;
}

void BlobHolders::Add(const std::string& host, const std::string& digest,
                      const std::string& repository) {
  std::lock_guard lock(mu_);
  holders_[{host, digest}].insert(repository);
}

BlobHolders::Found BlobHolders::Find(const context::Context& ctx, const std::string& host,
                                     const std::string& digest, const std::string& repository) {
  Key key{host, digest};
  std::unique_lock lock(mu_);
  const std::stop_token& stop = ctx.Token();
  done_.wait(lock, stop, [&] { return sending_.count(key) == 0; });
  if (stop.stop_requested()) throw CancelledError();
  Found found;
  if (auto it = holders_.find(key); it != holders_.end()) {
    for (const std::string& holder : it->second) {
      if (holder != repository) {
        found.from = holder;
        return found;
      }
    }
  }
  sending_.insert(key);
  found.upload = Upload(this, std::move(key));
  return found;
}

}  // namespace depotsync::registry
