// Whether a cached blob may be deleted after a push: the blobs an image run still
// needs are counted, one per image that will push them.
#pragma once

#include <memory>
#include <string>

namespace depotsync::registry {

class ReferenceCounter {
 public:
  virtual ~ReferenceCounter() = default;
  // One user of the blob is done; true when no user is left (also for a digest
  // that was never incremented).
  virtual bool Decrement(const std::string& digest) = 0;
  // One more user of the blob.
  virtual void Increment(const std::string& digest) = 0;
};

// Never deletes anything: Decrement is always false. Every client starts with it.
std::shared_ptr<ReferenceCounter> NewNoopRefCounter();
// A map from digest to count under a mutex.
std::shared_ptr<ReferenceCounter> NewRefCounter();

}  // namespace depotsync::registry
