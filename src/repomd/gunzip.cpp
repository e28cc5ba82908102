#include "repomd/gunzip.h"

#include <zlib.h>

#include <cstring>

#include "errors/error.h"

namespace depotsync::repomd {

namespace {

constexpr std::size_t kInput = std::size_t{64} * 1024;

[[noreturn]] void gzipError(int rc, const z_stream& z) {
  const char* msg = z.msg != nullptr ? z.msg : "";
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

}  // namespace

struct GzipReader::State {
  z_stream z;
  unsigned char input[kInput];
  bool member_start = true;  // nothing of the current member consumed yet
  bool any_member = false;   // a whole member has been read
  bool need_input = true;    // the last inflate call stopped for lack of input
  bool end = false;
};

GzipReader::GzipReader(io::Reader& src) : src_(src), state_(std::make_unique<State>()) {
  std::memset(&state_->z, 0, sizeof state_->z);
  // 16 + MAX_WBITS: gzip framing only; a zlib or raw deflate stream is a header error.
  if (inflateInit2(&state_->z, 16 + MAX_WBITS) != Z_OK) throw std::bad_alloc();
}

GzipReader::~GzipReader() { inflateEnd(&state_->z); }

std::size_t GzipReader::Read(void* buf, std::size_t n) {
  State& s = *state_;
  z_stream& z = s.z;
  if (n > (1u << 30)) n = 1u << 30;
  while (!s.end && n > 0) {
    if (z.avail_in == 0 && s.need_input) {
      std::size_t got = src_.Read(s.input, sizeof s.input);
      if (got == 0) {
        if (s.member_start && s.any_member) {  // clean end after a whole member
          s.end = true;
          break;
        }
        if (s.member_start) throw Error("gzip: invalid header");
        throw Error("unexpected EOF");
      }
      z.next_in = s.input;
      z.avail_in = static_cast<uInt>(got);
    }
    z.next_out = static_cast<Bytef*>(buf);
    z.avail_out = static_cast<uInt>(n);
    uInt before_in = z.avail_in;
    int rc = inflate(&z, Z_NO_FLUSH);
    if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR) gzipError(rc, z);
    std::size_t produced = n - z.avail_out;
    if (z.avail_in != before_in || produced > 0) s.member_start = false;
    s.need_input = z.avail_out != 0;
    if (rc == Z_STREAM_END) {
      // Another member may follow; it must start with a gzip header again.
      s.any_member = true;
      s.member_start = true;
      s.need_input = true;
      if (inflateReset(&z) != Z_OK) throw Error("gzip: reset failed");
    }
    if (produced > 0) return produced;
  }
  return 0;
}

}  // namespace depotsync::repomd
