#include <lzma.h>

#include <new>
#include <string>

#include "bounds/bounds.h"
#include "errors/error.h"
#include "repomd/codec.h"
#include "repomd/decompress.h"

namespace depotsync::repomd::detail {

namespace {

[[noreturn]] void xzError(lzma_ret rc) {
  switch (rc) {
    case LZMA_FORMAT_ERROR:
      throw Error("xz: invalid header");
    case LZMA_MEMLIMIT_ERROR:
      throw bounds::LimitError("memory of the xz decoder", kMaxWindowBytes);
    case LZMA_MEM_ERROR:
      throw std::bad_alloc();
    case LZMA_OPTIONS_ERROR:
      throw Error("xz: corrupt input: unsupported options");
    default:
      throw Error("xz: corrupt input");
  }
}

// One stream after the other, each with a decoder of its own. Between and
// after streams the format allows padding: zero bytes in multiples of four.
class XzCodec final : public Codec {
 public:
  XzCodec() { init(); }
  ~XzCodec() override { lzma_end(&z_); }
  XzCodec(const XzCodec&) = delete;
  XzCodec& operator=(const XzCodec&) = delete;

  bool Decode(Span& in, Span& out) override {
    if (between_) {
      while (in.size > 0 && in.data[0] == 0) {
        in = {in.data + 1, in.size - 1};
        ++padding_;
      }
      if (in.size == 0) return false;
      if (padding_ % 4 != 0) throw Error("xz: corrupt input: padding");
      between_ = false;
      magic_seen_ = 0;
      init();
    }
    // Checked here, as liblzma waits for the whole stream header: bytes after a
    // stream that cannot start another are not mistaken for a cut-off one.
    for (std::size_t i = 0; magic_seen_ < kXzMagic.size() && i < in.size; ++i, ++magic_seen_) {
      if (in.data[i] != static_cast<unsigned char>(kXzMagic[magic_seen_])) {
        throw Error("xz: invalid header");
      }
    }
    z_.next_in = in.data;
    z_.avail_in = in.size;
    z_.next_out = out.data;
    z_.avail_out = out.size;
    lzma_ret rc = lzma_code(&z_, LZMA_RUN);
    in = {const_cast<unsigned char*>(z_.next_in), z_.avail_in};
    out = {z_.next_out, z_.avail_out};
    if (rc == LZMA_STREAM_END) {
      between_ = true;
      padding_ = 0;
      return true;
    }
    if (rc != LZMA_OK) xzError(rc);
    return false;
  }

  // Only padding after the last whole stream is a clean end.
  bool Finish(Span& out) override {
    (void)out;
    return between_ && padding_ % 4 == 0;
  }

 private:
  void init() {
    lzma_end(&z_);
    z_ = LZMA_STREAM_INIT;
    lzma_ret rc = lzma_stream_decoder(&z_, kMaxWindowBytes, 0);
    if (rc != LZMA_OK) xzError(rc);
  }

  lzma_stream z_ = LZMA_STREAM_INIT;
  bool between_ = false;  // a stream ended; padding or the next stream follows
  std::size_t padding_ = 0;
  std::size_t magic_seen_ = 0;  // bytes of the current stream's magic checked
};

}  // namespace

std::unique_ptr<Codec> NewXzCodec() { return std::make_unique<XzCodec>(); }

}  // namespace depotsync::repomd::detail
