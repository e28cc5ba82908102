#include <bzlib.h>

#include <cstring>
#include <new>
#include <string>

#include "errors/error.h"
#include "repomd/codec.h"

namespace depotsync::repomd::detail {

namespace {

[[noreturn]] void bzip2Error(int rc) {
  switch (rc) {
    case BZ_DATA_ERROR_MAGIC:
      throw Error("bzip2: invalid header");
    case BZ_MEM_ERROR:
      throw std::bad_alloc();
    default:  // BZ_DATA_ERROR: damaged data or a wrong block or stream CRC
      throw Error("bzip2: corrupt input");
  }
}

// One stream after the other: each ends with BZ_STREAM_END and the decoder is
// made afresh for the next.
class Bzip2Codec final : public Codec {
 public:
  Bzip2Codec() { init(); }
  ~Bzip2Codec() override { BZ2_bzDecompressEnd(&z_); }
  Bzip2Codec(const Bzip2Codec&) = delete;
  Bzip2Codec& operator=(const Bzip2Codec&) = delete;

  bool Decode(Span& in, Span& out) override {
    z_.next_in = reinterpret_cast<char*>(in.data);
    z_.avail_in = static_cast<unsigned>(in.size);
    z_.next_out = reinterpret_cast<char*>(out.data);
    z_.avail_out = static_cast<unsigned>(out.size);
    int rc = BZ2_bzDecompress(&z_);
    in = {reinterpret_cast<unsigned char*>(z_.next_in), z_.avail_in};
    out = {reinterpret_cast<unsigned char*>(z_.next_out), z_.avail_out};
    if (rc == BZ_STREAM_END) {
      BZ2_bzDecompressEnd(&z_);
      init();
      return true;
    }
    if (rc != BZ_OK) bzip2Error(rc);
    return false;
  }

 private:
  void init() {
    std::memset(&z_, 0, sizeof z_);
    int rc = BZ2_bzDecompressInit(&z_, 0, 0);
    if (rc != BZ_OK) bzip2Error(rc);
  }

  bz_stream z_;
};

}  // namespace

std::unique_ptr<Codec> NewBzip2Codec() { return std::make_unique<Bzip2Codec>(); }

}  // namespace depotsync::repomd::detail
