/*
 * Decodes gzip members through zlib's streaming inflate. One z_stream lives as long as the codec
 * and carries the decoding state between Decode calls, while the input and output windows are set
 * anew on each call. At a member's end the state is reset, ready for the next header.
 */
#include <zlib.h>

#include <cstring>
#include <new>
#include <string>

#include "errors/error.h"
#include "repomd/codec.h"

namespace depotsync::repomd::detail {

namespace {

[[noreturn]] void gzipError(int rc, const z_stream& z) {
  const char* msg = z.msg != nullptr ? z.msg : "";
  // zlib reports damaged headers and wrong checksums under the same code, Z_DATA_ERROR, so its
  // message text has to tell them apart.
  if (std::strstr(msg, "header") != nullptr || std::strstr(msg, "compression method") != nullptr) {
    throw Error("gzip: invalid header");
  }
  if (rc == Z_MEM_ERROR) throw std::bad_alloc();
  if (std::strstr(msg, "incorrect data check") != nullptr ||
      std::strstr(msg, "incorrect length check") != nullptr) {
    throw Error("gzip: invalid checksum");
  }
  throw Error(std::string("flate: corrupt input") + (*msg ? std::string(": ") + msg : ""));
}

class GzipCodec final : public Codec {
 public:
  GzipCodec() {
    std::memset(&z_, 0, sizeof z_);
    // 16 + MAX_WBITS: gzip framing only; a zlib or raw deflate stream is a header error.
    if (inflateInit2(&z_, 16 + MAX_WBITS) != Z_OK) throw std::bad_alloc();
  }
  ~GzipCodec() override { inflateEnd(&z_); }
  GzipCodec(const GzipCodec&) = delete;
  GzipCodec& operator=(const GzipCodec&) = delete;

  bool Decode(Span& in, Span& out) override {
    z_.next_in = in.data;
    z_.avail_in = static_cast<uInt>(in.size);
    z_.next_out = out.data;
    z_.avail_out = static_cast<uInt>(out.size);
    int rc = inflate(&z_, Z_NO_FLUSH);
    in = {z_.next_in, z_.avail_in};
    out = {z_.next_out, z_.avail_out};
    // Z_BUF_ERROR only means that no progress was possible with the given windows. The stream
    // stays usable, so the caller can go on with more input or room.
    if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR) gzipError(rc, z_);
    if (rc != Z_STREAM_END) return false;
    // Another member may follow; it must start with a gzip header again.
    if (inflateReset(&z_) != Z_OK) throw Error("gzip: reset failed");
    return true;
  }

 private:
  z_stream z_;
};

}  // namespace

std::unique_ptr<Codec> NewGzipCodec() { return std::make_unique<GzipCodec>(); }

}  // namespace depotsync::repomd::detail
