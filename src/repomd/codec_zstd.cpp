/*
 * Decodes zstd frames through the library's streaming interface. One decompression context keeps
 * the state between Decode calls, and its window limit, set once in the constructor, bounds the
 * memory a frame's header can ask for.
 */
#include <zstd.h>
#include <zstd_errors.h>

#include <bit>
#include <new>
#include <string>

#include "bounds/bounds.h"
#include "errors/error.h"
#include "repomd/codec.h"
#include "repomd/decompress.h"

namespace depotsync::repomd::detail {

namespace {

[[noreturn]] void zstdError(std::size_t rc) {
  switch (ZSTD_getErrorCode(rc)) {
    case ZSTD_error_prefix_unknown:
      throw Error("zstd: invalid header");
    case ZSTD_error_checksum_wrong:
      throw Error("zstd: invalid checksum");
    case ZSTD_error_frameParameter_windowTooLarge:
      throw bounds::LimitError("window of the zstd stream", kMaxWindowBytes);
    case ZSTD_error_memory_allocation:
      throw std::bad_alloc();
    default:
      throw Error(std::string("zstd: corrupt input: ") + ZSTD_getErrorName(rc));
  }
}

class ZstdCodec final : public Codec {
 public:
  ZstdCodec() : ctx_(ZSTD_createDCtx()) {
    if (ctx_ == nullptr) throw std::bad_alloc();
    // The parameter takes the base-2 logarithm of the window size. The count of trailing zero bits
    // equals it only for a power of two: 1 << 27 would give 27.
    std::size_t rc =
        ZSTD_DCtx_setParameter(ctx_, ZSTD_d_windowLogMax, std::countr_zero(kMaxWindowBytes));
    if (ZSTD_isError(rc)) zstdError(rc);
  }
  ~ZstdCodec() override { ZSTD_freeDCtx(ctx_); }
  ZstdCodec(const ZstdCodec&) = delete;
  ZstdCodec& operator=(const ZstdCodec&) = delete;

  // A frame ends when the decoder reports it decoded and flushed; the next
  // call starts the next frame.
  bool Decode(Span& in, Span& out) override {
    ZSTD_inBuffer src{in.data, in.size, 0};
    ZSTD_outBuffer dst{out.data, out.size, 0};
    std::size_t rc = ZSTD_decompressStream(ctx_, &dst, &src);
    in = {in.data + src.pos, in.size - src.pos};
    out = {out.data + dst.pos, out.size - dst.pos};
    // Error codes share the return type with normal results, so this test comes before `rc` is
    // read as progress. Above 0, `rc` is a hint that the frame needs more input or more room; 0
    // means it is complete and written out.
    if (ZSTD_isError(rc)) zstdError(rc);
    return rc == 0;
  }

 private:
  ZSTD_DCtx* ctx_;
};

}  // namespace

std::unique_ptr<Codec> NewZstdCodec() { return std::make_unique<ZstdCodec>(); }

}  // namespace depotsync::repomd::detail
