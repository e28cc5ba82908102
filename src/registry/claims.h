// Exclusive claims on names shared by one client's workers: a worker about to
// transfer something that another worker is transferring waits for that
// transfer to end and then looks again, so that a blob several images need
// travels once.
#pragma once

#include <condition_variable>
#include <mutex>
#include <set>
#include <string>

#include "context/context.h"

namespace depotsync::registry {

class Claims {
 public:
  // Holds one name until it ends (scope or move); others waiting for the name
  // are woken then.
  class Claim {
   public:
    Claim() = default;
    ~Claim();
    Claim(Claim&& other) noexcept;
    Claim& operator=(Claim&& other) noexcept;
    Claim(const Claim&) = delete;
    Claim& operator=(const Claim&) = delete;

    // Ends the claim before its scope does.
    void Release();

   private:
    friend class Claims;
    Claim(Claims* owner, std::string name) : owner_(owner), name_(std::move(name)) {}
    Claims* owner_ = nullptr;
    std::string name_;
  };

  // Claims `name`, first waiting while another claim holds it. A cancelled
  // `ctx` ends the wait with CancelledError.
  Claim Acquire(const context::Context& ctx, std::string name);

 private:
  std::mutex mu_;
  std::condition_variable_any done_;
  std::set<std::string> held_;
};

}  // namespace depotsync::registry
