#include "support/compress.h"

#include <bzlib.h>
#include <lzma.h>
#include <zlib.h>
#include <zstd.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace testsupport {

// One compressor: takes from `in`, writes into `out`; true once finished.
class Encoder {
 public:
  virtual ~Encoder() = default;
  virtual bool Encode(std::string_view& in, char*& out, std::size_t& room, bool finish) = 0;
};

namespace {

class GzipEncoder final : public Encoder {
 public:
  explicit GzipEncoder(const EncoderOptions& o) {
    std::memset(&z_, 0, sizeof z_);
    if (deflateInit2(&z_, o.level < 0 ? 6 : o.level, Z_DEFLATED, 16 + MAX_WBITS, 8,
                     Z_DEFAULT_STRATEGY) != Z_OK) {
      throw std::runtime_error("deflateInit2");
    }
  }
  ~GzipEncoder() override { deflateEnd(&z_); }
  bool Encode(std::string_view& in, char*& out, std::size_t& room, bool finish) override {
    z_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    z_.avail_in = static_cast<uInt>(in.size());
    z_.next_out = reinterpret_cast<Bytef*>(out);
    z_.avail_out = static_cast<uInt>(room);
    int rc = deflate(&z_, finish ? Z_FINISH : Z_NO_FLUSH);
    if (rc == Z_STREAM_ERROR) throw std::runtime_error("deflate");
    in.remove_prefix(in.size() - z_.avail_in);
    out = reinterpret_cast<char*>(z_.next_out);
    room = z_.avail_out;
    return rc == Z_STREAM_END;
  }

 private:
  z_stream z_;
};

class ZstdEncoder final : public Encoder {
 public:
  explicit ZstdEncoder(const EncoderOptions& o) : ctx_(ZSTD_createCCtx()) {
    if (o.level >= 0) ZSTD_CCtx_setParameter(ctx_, ZSTD_c_compressionLevel, o.level);
    if (o.zstd_window_log > 0) ZSTD_CCtx_setParameter(ctx_, ZSTD_c_windowLog, o.zstd_window_log);
    ZSTD_CCtx_setParameter(ctx_, ZSTD_c_checksumFlag, 1);
  }
  ~ZstdEncoder() override { ZSTD_freeCCtx(ctx_); }
  bool Encode(std::string_view& in, char*& out, std::size_t& room, bool finish) override {
    ZSTD_inBuffer src{in.data(), in.size(), 0};
    ZSTD_outBuffer dst{out, room, 0};
    std::size_t rc = ZSTD_compressStream2(ctx_, &dst, &src, finish ? ZSTD_e_end : ZSTD_e_continue);
    if (ZSTD_isError(rc)) throw std::runtime_error(ZSTD_getErrorName(rc));
    in.remove_prefix(src.pos);
    out += dst.pos;
    room -= dst.pos;
    return finish && rc == 0;
  }

 private:
  ZSTD_CCtx* ctx_;
};

class XzEncoder final : public Encoder {
 public:
  explicit XzEncoder(const EncoderOptions& o) {
    lzma_options_lzma lzma;
    if (lzma_lzma_preset(&lzma, o.level < 0 ? 6 : static_cast<std::uint32_t>(o.level))) {
      throw std::runtime_error("lzma_lzma_preset");
    }
    lzma_filter filters[] = {{LZMA_FILTER_LZMA2, &lzma}, {LZMA_VLI_UNKNOWN, nullptr}};
    if (lzma_stream_encoder(&z_, filters, LZMA_CHECK_CRC64) != LZMA_OK) {
      throw std::runtime_error("lzma_stream_encoder");
    }
  }
  ~XzEncoder() override { lzma_end(&z_); }
  bool Encode(std::string_view& in, char*& out, std::size_t& room, bool finish) override {
    z_.next_in = reinterpret_cast<const std::uint8_t*>(in.data());
    z_.avail_in = in.size();
    z_.next_out = reinterpret_cast<std::uint8_t*>(out);
    z_.avail_out = room;
    lzma_ret rc = lzma_code(&z_, finish ? LZMA_FINISH : LZMA_RUN);
    if (rc != LZMA_OK && rc != LZMA_STREAM_END) throw std::runtime_error("lzma_code");
    in.remove_prefix(in.size() - z_.avail_in);
    out = reinterpret_cast<char*>(z_.next_out);
    room = z_.avail_out;
    return rc == LZMA_STREAM_END;
  }

 private:
  lzma_stream z_ = LZMA_STREAM_INIT;
};

class Bzip2Encoder final : public Encoder {
 public:
  explicit Bzip2Encoder(const EncoderOptions& o) {
    std::memset(&z_, 0, sizeof z_);
    if (BZ2_bzCompressInit(&z_, o.level < 1 ? 9 : o.level, 0, 0) != BZ_OK) {
      throw std::runtime_error("BZ2_bzCompressInit");
    }
  }
  ~Bzip2Encoder() override { BZ2_bzCompressEnd(&z_); }
  bool Encode(std::string_view& in, char*& out, std::size_t& room, bool finish) override {
    z_.next_in = const_cast<char*>(in.data());
    z_.avail_in = static_cast<unsigned>(in.size());
    z_.next_out = out;
    z_.avail_out = static_cast<unsigned>(room);
    int rc = BZ2_bzCompress(&z_, finish ? BZ_FINISH : BZ_RUN);
    if (rc < 0) throw std::runtime_error("BZ2_bzCompress");
    in.remove_prefix(in.size() - z_.avail_in);
    out = z_.next_out;
    room = z_.avail_out;
    return rc == BZ_STREAM_END;
  }

 private:
  bz_stream z_;
};

std::unique_ptr<Encoder> newEncoder(Compression c, const EncoderOptions& o) {
  switch (c) {
    case Compression::kGzip:
      return std::make_unique<GzipEncoder>(o);
    case Compression::kZstd:
      return std::make_unique<ZstdEncoder>(o);
    case Compression::kXz:
      return std::make_unique<XzEncoder>(o);
    case Compression::kBzip2:
      return std::make_unique<Bzip2Encoder>(o);
    case Compression::kNone:
      break;
  }
  throw std::runtime_error("no encoder");
}

}  // namespace

std::string Compress(std::string_view text, Compression c, const EncoderOptions& options) {
  if (c == Compression::kNone) return std::string(text);
  std::unique_ptr<Encoder> encoder = newEncoder(c, options);
  std::string out;
  char block[65536];
  for (;;) {
    char* at = block;
    std::size_t room = sizeof block;
    bool finish = text.empty();
    bool done = encoder->Encode(text, at, room, finish);
    out.append(block, static_cast<std::size_t>(at - block));
    if (done) return out;
  }
}

CompressedStream::CompressedStream(Compression c, std::string head, const std::string& unit,
                                   std::uint64_t count, std::string tail,
                                   const EncoderOptions& options)
    : encoder_(newEncoder(c, options)),
      head_(std::move(head)),
      tail_(std::move(tail)),
      units_left_(unit.empty() ? 0 : count) {
  // Whole units only, so that a unit never straddles two inputs.
  const std::size_t per_block = unit.empty() ? 0 : std::max<std::size_t>(1, 65536 / unit.size());
  for (std::size_t i = 0; i < per_block; ++i) block_ += unit;
  units_per_block_ = per_block;
  unit_size_ = unit.size();
}

CompressedStream::~CompressedStream() = default;

std::size_t CompressedStream::Read(void* buf, std::size_t n) {
  if (done_ || n == 0) return 0;
  char* out = static_cast<char*>(buf);
  std::size_t room = std::min<std::size_t>(n, 1u << 30);
  const std::size_t asked = room;
  for (;;) {
    if (pending_.empty() && !finishing_) refill();
    if (encoder_->Encode(pending_, out, room, finishing_)) done_ = true;
    std::size_t produced = asked - room;
    if (produced > 0 || done_) return produced;
  }
}

// Points the input at the next part: the head, blocks of units, the tail.
void CompressedStream::refill() {
  if (phase_ == 0) {
    phase_ = 1;
    pending_ = head_;
  } else if (phase_ == 1 && units_left_ > 0) {
    std::uint64_t units = std::min<std::uint64_t>(units_left_, units_per_block_);
    units_left_ -= units;
    pending_ = std::string_view(block_).substr(0, static_cast<std::size_t>(units) * unit_size_);
  } else if (phase_ <= 1) {
    phase_ = 2;
    pending_ = tail_;
  } else {
    finishing_ = true;
  }
}

}  // namespace testsupport
