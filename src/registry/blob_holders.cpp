#include "registry/blob_holders.h"

namespace depotsync::registry {

void BlobHolders::Add(const std::string& host, const std::string& digest,
                      const std::string& repository) {
  std::lock_guard lock(mu_);
  holders_[{host, digest}].insert(repository);
}

std::optional<std::string> BlobHolders::Other(const std::string& host, const std::string& digest,
                                              const std::string& repository) const {
  std::lock_guard lock(mu_);
  auto it = holders_.find({host, digest});
  if (it == holders_.end()) return std::nullopt;
  for (const std::string& holder : it->second) {
    if (holder != repository) return holder;
  }
  return std::nullopt;
}

}  // namespace depotsync::registry
