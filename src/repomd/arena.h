// Append-only storage for the text of a parsed index: fixed chunks, so that
// pointers into it stay valid, and no per-string allocation overhead.
#pragma once

#include <cstddef>
#include <memory>
#include <vector>

namespace depotsync::repomd {

class Arena {
 public:
  static constexpr std::size_t kChunk = std::size_t{256} * 1024;

  char* Allocate(std::size_t n) {
    if (n > left_) grow(n);
    char* p = cur_;
    cur_ += n;
    left_ -= n;
    return p;
  }

 private:
  void grow(std::size_t n) {
    std::size_t size = n > kChunk ? n : kChunk;
    // Not value-initialised: untouched pages cost no memory.
    chunks_.emplace_back(new char[size]);
    cur_ = chunks_.back().get();
    left_ = size;
  }

  std::vector<std::unique_ptr<char[]>> chunks_;
  char* cur_ = nullptr;
  std::size_t left_ = 0;
};

}  // namespace depotsync::repomd
