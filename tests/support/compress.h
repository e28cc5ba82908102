// Test and benchmark helper: compression in every format yum metadata comes
// in, in memory (Compress) or while it is read (CompressedStream, which lets a
// test hand a parser a gibibyte of inflated text without making it first).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "io/io.h"
#include "repomd/decompress.h"

namespace testsupport {

using depotsync::repomd::Compression;

struct EncoderOptions {
  int level = -1;           // the library's default when negative
  int zstd_window_log = 0;  // zstd: a window of 2^this bytes when set
};

class Encoder;

std::string Compress(std::string_view text, Compression c, const EncoderOptions& options = {});

// A stream that inflates to `head`, `count` copies of `unit`, then `tail`,
// compressed as it is read.
class CompressedStream : public depotsync::io::Reader {
 public:
  CompressedStream(Compression c, std::string head, const std::string& unit, std::uint64_t count,
                   std::string tail, const EncoderOptions& options = {});
  ~CompressedStream() override;
  CompressedStream(const CompressedStream&) = delete;
  CompressedStream& operator=(const CompressedStream&) = delete;

  std::size_t Read(void* buf, std::size_t n) override;

 private:
  void refill();

  std::unique_ptr<Encoder> encoder_;
  std::string head_;
  std::string tail_;
  std::string block_;
  std::size_t units_per_block_ = 0;
  std::size_t unit_size_ = 0;
  std::uint64_t units_left_;
  std::string_view pending_;  // input not yet taken by the encoder
  int phase_ = 0;
  bool finishing_ = false;
  bool done_ = false;
};

}  // namespace testsupport
