#include "repomd/decompress.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "errors/error.h"
#include "repomd/codec.h"

namespace depotsync::repomd {

namespace {

constexpr std::size_t kInput = std::size_t{64} * 1024;
// The libraries count in 32-bit units; one call fills at most this much.
constexpr std::size_t kMaxOutput = std::size_t{1} << 30;

std::unique_ptr<detail::Codec> newCodec(Compression c) {
  switch (c) {
    case Compression::kGzip:
      return detail::NewGzipCodec();
    case Compression::kZstd:
      return detail::NewZstdCodec();
    case Compression::kXz:
      return detail::NewXzCodec();
    case Compression::kBzip2:
      return detail::NewBzip2Codec();
    case Compression::kNone:
      break;
  }
  return nullptr;
}

[[noreturn]] void invalidHeader(Compression c) {
  throw Error(std::string(CompressionName(c)) + ": invalid header");
}

// Reads the stream from `src` through a codec, member after member. The first
// bytes, read to tell the format, are handed in as `head`.
class DecodingReader : public io::Reader {
 public:
  DecodingReader(io::Reader& src, Compression c, std::string_view head)
      : src_(src), compression_(c), codec_(newCodec(c)), input_(new unsigned char[kInput]) {
    std::memcpy(input_.get(), head.data(), head.size());
    in_ = {input_.get(), head.size()};
  }

  std::size_t Read(void* buf, std::size_t n) override {
    n = std::min(n, kMaxOutput);
    while (!end_ && n > 0) {
      if (in_.size == 0 && need_input_ && !eof_) {
        std::size_t got = src_.Read(input_.get(), kInput);
        if (got == 0) {
          eof_ = true;
        } else {
          in_ = {input_.get(), got};
        }
      }
      detail::Span out{static_cast<unsigned char*>(buf), n};
      if (eof_ && in_.size == 0) {
        if (member_start_ && any_member_) {  // a clean end after a whole member
          end_ = true;
          break;
        }
        if (member_start_) invalidHeader(compression_);
        bool clean = codec_->Finish(out);
        std::size_t produced = n - out.size;
        if (clean && produced == 0) end_ = true;
        if (produced > 0) return produced;
        if (!clean) throw Error("unexpected EOF");
        break;
      }
      const std::size_t before_in = in_.size;
      bool member_end = codec_->Decode(in_, out);
      std::size_t produced = n - out.size;
      bool consumed = in_.size != before_in;
      if (consumed || produced > 0) member_start_ = false;
      // A step that stopped with room left wants more input.
      need_input_ = out.size != 0;
      if (member_end) {
        any_member_ = true;
        member_start_ = true;
        need_input_ = true;
      } else if (!consumed && produced == 0 && in_.size > 0 && out.size > 0) {
        // No decoder stops with input and room left but at a member's end.
        throw Error(std::string(CompressionName(compression_)) + ": corrupt input");
      }
      if (produced > 0) return produced;
    }
    return 0;
  }

 private:
  io::Reader& src_;
  const Compression compression_;
  std::unique_ptr<detail::Codec> codec_;
  std::unique_ptr<unsigned char[]> input_;
  detail::Span in_;
  bool member_start_ = true;  // nothing of the current member consumed yet
  bool any_member_ = false;   // a whole member has been read
  bool need_input_ = true;    // the last step stopped for lack of input
  bool eof_ = false;
  bool end_ = false;
};

// The bytes read to tell the format, then the rest of the source.
class PlainReader : public io::Reader {
 public:
  PlainReader(io::Reader& src, std::string_view head) : src_(src), head_(head) {}
  std::size_t Read(void* buf, std::size_t n) override {
    if (pos_ < head_.size()) {
      n = std::min(n, head_.size() - pos_);
      std::memcpy(buf, head_.data() + pos_, n);
      pos_ += n;
      return n;
    }
    return src_.Read(buf, n);
  }

 private:
  io::Reader& src_;
  std::string head_;
  std::size_t pos_ = 0;
};

}  // namespace

std::string_view CompressionName(Compression c) {
  switch (c) {
    case Compression::kNone:
      return "none";
    case Compression::kGzip:
      return "gzip";
    case Compression::kZstd:
      return "zstd";
    case Compression::kXz:
      return "xz";
    case Compression::kBzip2:
      return "bzip2";
  }
  return "unknown";
}

std::optional<Compression> CompressionByMagic(std::string_view head) {
  auto starts = [&](std::string_view magic) { return head.substr(0, magic.size()) == magic; };
  if (starts("\x1f\x8b")) return Compression::kGzip;
  if (starts(std::string_view("\x28\xb5\x2f\xfd", 4))) return Compression::kZstd;
  // A skippable frame: 0x184D2A50 to 0x184D2A5F, little-endian.
  if (head.size() >= 4 && (static_cast<unsigned char>(head[0]) & 0xf0) == 0x50 &&
      head.substr(1, 3) == "\x2a\x4d\x18") {
    return Compression::kZstd;
  }
  if (starts(detail::kXzMagic)) return Compression::kXz;
  if (head.size() >= 4 && starts("BZh") && head[3] >= '1' && head[3] <= '9') {
    return Compression::kBzip2;
  }
  return std::nullopt;
}

std::optional<Compression> CompressionBySuffix(std::string_view path) {
  if (path.ends_with(".gz")) return Compression::kGzip;
  if (path.ends_with(".zst") || path.ends_with(".zstd")) return Compression::kZstd;
  if (path.ends_with(".xz")) return Compression::kXz;
  if (path.ends_with(".bz2")) return Compression::kBzip2;
  if (path.ends_with(".xml")) return Compression::kNone;
  return std::nullopt;
}

namespace {

// The stream of `src` once its first bytes are read: decoded when they show a
// compression, else as it is when `plain` allows, else refused in the name of
// `suggested`.
std::unique_ptr<io::Reader> open(io::Reader& src, bool plain, Compression suggested) {
  char head[kMagicBytes];
  std::size_t got = 0;
  while (got < sizeof head) {
    std::size_t n = src.Read(head + got, sizeof head - got);
    if (n == 0) break;
    got += n;
  }
  std::string_view first(head, got);
  if (std::optional<Compression> c = CompressionByMagic(first)) {
    return std::make_unique<DecodingReader>(src, *c, first);
  }
  if (plain) return std::make_unique<PlainReader>(src, first);
  invalidHeader(suggested);
}

}  // namespace

std::unique_ptr<io::Reader> Decompress(io::Reader& src, std::string_view path) {
  const std::optional<Compression> hint = CompressionBySuffix(path);
  return open(src, hint == Compression::kNone, hint.value_or(Compression::kGzip));
}

std::unique_ptr<io::Reader> DecompressIfCompressed(io::Reader& src) {
  return open(src, true, Compression::kNone);
}

}  // namespace depotsync::repomd
