/*
 * Decides whether a push can mount a blob or must send it, from a locked map of holders and a
 * claim per host and digest.
 */
#include "registry/blob_holders.h"

#include <utility>

namespace depotsync::registry {

void BlobHolders::Add(const std::string& host, const std::string& digest,
                      const std::string& repository) {
  std::lock_guard lock(mu_);
  holders_[{host, digest}].insert(repository);
}

BlobHolders::Found BlobHolders::Find(const context::Context& ctx, const std::string& host,
                                     const std::string& digest, const std::string& repository) {
  // Host names hold no line break, so the pair's text names it alone.
  Upload claim = sending_.Acquire(ctx, host + "\n" + digest);
  // The claim comes before mu_: waiting with mu_ held would block Add.
  Found found;
  std::lock_guard lock(mu_);
  if (auto it = holders_.find(Key{host, digest}); it != holders_.end()) {
    for (const std::string& holder : it->second) {
      if (holder != repository) {
        found.from = holder;
        return found;
      }
    }
  }
  // Also reached when `repository` is the sole holder; on the mount path the claim ends on return.
  found.upload = std::move(claim);
  return found;
}

}  // namespace depotsync::registry
