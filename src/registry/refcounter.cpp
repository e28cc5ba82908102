/*
 * Two interchangeable answers to whether a blob's last user is gone: one keeps no state and says
 * no, the other counts users per digest under a mutex, so that lowering and testing a count are
 * one step.
 */
#include "registry/refcounter.h"

#include <map>
#include <mutex>

namespace depotsync::registry {

namespace {

class NoopRefCounter : public ReferenceCounter {
 public:
  bool Decrement(const std::string&) override { return false; }
  void Increment(const std::string&) override {}
};

class RefCounter : public ReferenceCounter {
 public:
  bool Decrement(const std::string& digest) override {
    std::lock_guard lock(mu_);
    // A digest not seen before starts at 0 and drops to -1, hence the test for <= 0.
    return --counts_[digest] <= 0;
  }
  void Increment(const std::string& digest) override {
    std::lock_guard lock(mu_);
    ++counts_[digest];
  }

 private:
  std::mutex mu_;
  std::map<std::string, long long> counts_;
};

}  // namespace

std::shared_ptr<ReferenceCounter> NewNoopRefCounter() { return std::make_shared<NoopRefCounter>(); }

std::shared_ptr<ReferenceCounter> NewRefCounter() { return std::make_shared<RefCounter>(); }

}  // namespace depotsync::registry
