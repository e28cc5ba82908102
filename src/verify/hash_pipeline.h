// Hashing that runs beside the data transfer instead of after it: bytes are
// staged in a small ring of slots and a helper thread hashes full slots while the
// caller goes on writing or reading the next ones. Memory is bounded by the ring
// (kSlots x kSlotSize), whatever the size of the stream. The first kSlotSize
// bytes given to Append are hashed at once in the caller's thread, straight from
// the caller's buffer: a stream of at most one slot (most package files) is
// neither copied nor hashed after its end, and never starts the helper.
#pragma once

#include <array>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <span>
#include <thread>
#include <vector>

#include "verify/digest.h"

namespace depotsync::verify {

class HashPipeline {
 public:
  static constexpr std::size_t kSlots = 4;
  static constexpr std::size_t kSlotSize = std::size_t{256} * 1024;

  // Throws Error("unsupported hash") like Hasher.
  explicit HashPipeline(DigestAlgorithm algorithm);
  ~HashPipeline();
  HashPipeline(const HashPipeline&) = delete;
  HashPipeline& operator=(const HashPipeline&) = delete;

  // Hashes `n` bytes at once while the stream is within its first slot, else
  // copies them into the ring; full slots go to the helper.
  void Append(const void* data, std::size_t n);
  // Free space of the slot being filled (never empty), for reading straight into
  // it; `Filled(n)` then accounts for the n bytes put there.
  std::span<std::uint8_t> Space();
  void Filled(std::size_t n);
  // Waits for the helper, hashes the rest and returns the digest of all bytes.
  Bytes Final();

 private:
  // Slot buffers come from a process-wide free list and go back to it: a fresh
  // 256 KiB buffer per file would cost an mmap, its page faults and a zero fill.
  struct Slot {
    std::unique_ptr<std::uint8_t[]> data;
    std::size_t size = 0;
  };
  void HandOff();
  void Run();
  void StopHelper();

  Hasher hasher_;
  std::array<Slot, kSlots> slots_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::size_t head_ = 0;    // oldest slot waiting for the helper
  std::size_t queued_ = 0;  // slots waiting for (or being hashed by) the helper
  std::size_t fill_ = 0;    // slot the caller fills; owned by the caller
  bool stop_ = false;
  bool direct_ = true;           // still hashing in the caller's thread
  std::size_t direct_size_ = 0;  // bytes hashed that way
  std::thread helper_;
};

}  // namespace depotsync::verify
