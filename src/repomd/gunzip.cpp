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

ReadAhead::ReadAhead(io::Reader& src, std::size_t chunk, int buffers) : src_(src), chunk_(chunk) {
  for (int i = 0; i < buffers; ++i) {
    buffers_.emplace_back(new char[chunk]);
    free_.push_back(i);
  }
  thread_ = std::thread([this] { run(); });
}

ReadAhead::~ReadAhead() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  thread_.join();
}

std::size_t ReadAhead::fill(char* buf) {
  std::size_t n = 0;
  while (n < chunk_) {
    std::size_t got = src_.Read(buf + n, chunk_ - n);
    if (got == 0) break;
    n += got;
  }
  return n;
}

void ReadAhead::run() {
  for (;;) {
    int index;
    {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [this] { return stop_ || !free_.empty(); });
      if (stop_) return;
      index = free_.back();
      free_.pop_back();
    }
    std::size_t n = 0;
    std::exception_ptr error;
    try {
      n = fill(buffers_[index].get());
    } catch (...) {
      error = std::current_exception();
    }
    {
      std::lock_guard lock(mu_);
      if (n > 0) filled_.emplace_back(index, n);
      if (n == 0 || error) {
        error_ = error;
        done_ = true;
      }
    }
    cv_.notify_all();
    if (n == 0 || error) return;
  }
}

std::string_view ReadAhead::Next() {
  std::unique_lock lock(mu_);
  if (held_ >= 0) {
    free_.push_back(held_);
    held_ = -1;
    cv_.notify_all();
  }
  cv_.wait(lock, [this] { return done_ || !filled_.empty(); });
  if (!filled_.empty()) {
    auto [index, n] = filled_.front();
    filled_.pop_front();
    held_ = index;
    return std::string_view(buffers_[index].get(), n);
  }
  if (error_) std::rethrow_exception(error_);
  return {};
}

}  // namespace depotsync::repomd
