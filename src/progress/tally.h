// What the transfers of one item of a run (a repository, an image) did: the
// files or blobs fetched, found already present, removed or pushed, and their
// bytes. The run summary reads it; the workers of a transfer add to it
// concurrently, so every counter is atomic and no lock is taken.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "context/context.h"

namespace depotsync::progress {

struct Tally {
  std::atomic<std::uint64_t> fetched{0};  // downloaded
  std::atomic<std::uint64_t> reused{0};   // present already, not downloaded or sent again
  std::atomic<std::uint64_t> removed{0};  // old files removed
  std::atomic<std::uint64_t> pushed{0};   // sent to a destination (uploaded or mounted)
  std::atomic<std::uint64_t> bytes_fetched{0};
  std::atomic<std::uint64_t> bytes_pushed{0};
  std::atomic<std::uint64_t> bytes_reused{0};  // where the sizes are known
  std::atomic<std::uint64_t> bytes_removed{0};
  // Set where something new was committed into place or sent on: fetched
  // files that were rolled back afterwards leave an item unchanged.
  std::atomic<bool> changed{false};
  // 1 for an image pulled with a verification key but without a signature
  // that held.
  std::atomic<std::uint64_t> unsigned_images{0};

  void Fetched(std::uint64_t bytes) {
    fetched.fetch_add(1, std::memory_order_relaxed);
    bytes_fetched.fetch_add(bytes, std::memory_order_relaxed);
  }
  void Pushed(std::uint64_t bytes) {
    pushed.fetch_add(1, std::memory_order_relaxed);
    bytes_pushed.fetch_add(bytes, std::memory_order_relaxed);
  }
  void Reused(std::uint64_t n, std::uint64_t bytes = 0) {
    reused.fetch_add(n, std::memory_order_relaxed);
    bytes_reused.fetch_add(bytes, std::memory_order_relaxed);
  }
  void Removed(std::uint64_t n, std::uint64_t bytes = 0) {
    removed.fetch_add(n, std::memory_order_relaxed);
    bytes_removed.fetch_add(bytes, std::memory_order_relaxed);
  }
  void MarkChanged() { changed.store(true, std::memory_order_relaxed); }
  // After a commit: what this item fetched is in place now.
  void Committed() {
    if (fetched.load(std::memory_order_relaxed) > 0) MarkChanged();
  }
};

// The context key of an image's tally, which travels through the registry client.
inline constexpr const char* kTallyKey = "transfer_tally";

context::Context NewContextTally(const context::Context& ctx, std::shared_ptr<Tally> tally);
// The stored tally, or null when the context holds none.
std::shared_ptr<Tally> TallyFromContext(const context::Context& ctx);

}  // namespace depotsync::progress
