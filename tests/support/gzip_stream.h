// Test helper: a gzip stream compressed while it is read. It inflates to
// `head`, then `count` copies of `unit`, then `tail`, and compresses only as
// much as the reader takes, so a test can hand a parser a gibibyte of inflated
// text (about a megabyte compressed) without making it in advance.
#pragma once

#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>

#include "io/io.h"

namespace testsupport {

class GzipStream : public depotsync::io::Reader {
 public:
  GzipStream(std::string head, const std::string& unit, std::uint64_t count, std::string tail)
      : head_(std::move(head)), tail_(std::move(tail)), units_left_(unit.empty() ? 0 : count) {
    std::memset(&z_, 0, sizeof z_);
    if (deflateInit2(&z_, 9, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
      throw std::runtime_error("deflateInit2");
    }
    // Whole units only, so that a unit never straddles two inputs.
    const std::size_t per_block = unit.empty() ? 0 : std::max<std::size_t>(1, 65536 / unit.size());
    for (std::size_t i = 0; i < per_block; ++i) block_ += unit;
    units_per_block_ = per_block;
    unit_size_ = unit.size();
  }
  ~GzipStream() override { deflateEnd(&z_); }
  GzipStream(const GzipStream&) = delete;
  GzipStream& operator=(const GzipStream&) = delete;

  std::size_t Read(void* buf, std::size_t n) override {
    if (done_ || n == 0) return 0;
    z_.next_out = static_cast<Bytef*>(buf);
    z_.avail_out = static_cast<uInt>(std::min<std::size_t>(n, 1u << 30));
    const uInt room = z_.avail_out;
    for (;;) {
      if (z_.avail_in == 0 && !finishing_) refill();
      int rc = deflate(&z_, finishing_ ? Z_FINISH : Z_NO_FLUSH);
      if (rc == Z_STREAM_ERROR) throw std::runtime_error("deflate");
      std::size_t produced = room - z_.avail_out;
      if (rc == Z_STREAM_END) done_ = true;
      if (produced > 0 || done_) return produced;
    }
  }

 private:
  void feed(const std::string& text, std::size_t length) {
    z_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
    z_.avail_in = static_cast<uInt>(length);
  }

  // Points the input at the next part: the head, blocks of units, the tail.
  void refill() {
    if (phase_ == 0) {
      phase_ = 1;
      feed(head_, head_.size());
    } else if (phase_ == 1 && units_left_ > 0) {
      std::uint64_t units = std::min<std::uint64_t>(units_left_, units_per_block_);
      units_left_ -= units;
      feed(block_, static_cast<std::size_t>(units) * unit_size_);
    } else if (phase_ <= 1) {
      phase_ = 2;
      feed(tail_, tail_.size());
    } else {
      finishing_ = true;
    }
  }

  z_stream z_;
  std::string head_;
  std::string tail_;
  std::string block_;
  std::size_t units_per_block_ = 0;
  std::size_t unit_size_ = 0;
  std::uint64_t units_left_;
  int phase_ = 0;
  bool finishing_ = false;
  bool done_ = false;
};

}  // namespace testsupport
