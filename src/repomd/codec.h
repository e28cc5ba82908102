// The decoders behind Decompress: one per compression, each a thin layer over
// its library, driven by one reader loop (decompress.cpp). Private to repomd.
#pragma once

#include <cstddef>
#include <memory>
#include <string_view>

namespace depotsync::repomd::detail {

// The bytes an xz stream starts with.
inline constexpr std::string_view kXzMagic(
    "\xfd"
    "7zXZ\0",
    6);

// A window of bytes that a decoder step consumes from or produces into.
struct Span {
  unsigned char* data = nullptr;
  std::size_t size = 0;
};

class Codec {
 public:
  virtual ~Codec() = default;
  // Decodes from `in` into `out`, advancing both. True: a member (a gzip
  // member, a zstd frame, a bzip2 stream) ended exactly where `in` now starts,
  // and the codec is ready for another one. Errors throw.
  virtual bool Decode(Span& in, Span& out) = 0;
  // The input ended in the middle of a member: true when the format still
  // calls that a clean end (xz, which reads concatenated streams and their
  // padding itself); may write what the decoder still holds into `out`.
  virtual bool Finish(Span& out) {
    (void)out;
    return false;
  }
};

std::unique_ptr<Codec> NewGzipCodec();
std::unique_ptr<Codec> NewZstdCodec();
std::unique_ptr<Codec> NewXzCodec();
std::unique_ptr<Codec> NewBzip2Codec();

}  // namespace depotsync::repomd::detail
