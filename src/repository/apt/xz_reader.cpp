/*
 * Decompresses index data as it is read, through stacked readers that pull from the one below.
 * IndexReader wraps the source in a Head, which reads up to six bytes to tell the format and
 * replays them, and puts an xz or gzip decoder on top when the magic matches. The source is held
 * by reference and has to outlive the readers.
 */
#include "repository/apt/xz_reader.h"

#include <lzma.h>

#include <algorithm>
#include <cstring>
#include <new>
#include <string_view>

#include "errors/error.h"
#include "repomd/gunzip.h"

namespace depotsync::repository::apt {

namespace {

constexpr std::size_t kInput = std::size_t{64} * 1024;

[[noreturn]] void xzError(lzma_ret rc) {
  switch (rc) {
    case LZMA_MEM_ERROR:
      throw std::bad_alloc();
    case LZMA_MEMLIMIT_ERROR:
      throw Error("xz: the stream needs more memory than allowed");
    case LZMA_FORMAT_ERROR:
      throw Error("xz: invalid header");
    // liblzma reports this when it can make no progress; as Read refills an empty buffer and
    // offers output space, the input has ended too early.
    case LZMA_BUF_ERROR:
      throw Error("unexpected EOF");
    default:
      throw Error("xz: corrupt input");
  }
}

}  // namespace

struct XzReader::State {
  lzma_stream z = LZMA_STREAM_INIT;
  unsigned char input[kInput];
  bool eof = false;  // the source has ended
  bool end = false;
};

XzReader::XzReader(io::Reader& src) : src_(src), state_(std::make_unique<State>()) {
  const lzma_ret rc = lzma_stream_decoder(&state_->z, kXzMemoryLimit, LZMA_CONCATENATED);
  if (rc != LZMA_OK) xzError(rc);
}

XzReader::~XzReader() { lzma_end(&state_->z); }

std::size_t XzReader::Read(void* buf, std::size_t n) {
  State& s = *state_;
  lzma_stream& z = s.z;
  // A decoder call may take input and produce nothing, as within a header. Returning 0 then would
  // look like the end of the data, so the loop goes on until there is output or the stream ends.
  while (!s.end && n > 0) {
    if (z.avail_in == 0 && !s.eof) {
      const std::size_t got = src_.Read(s.input, sizeof s.input);
      s.eof = got == 0;
      z.next_in = s.input;
      z.avail_in = got;
    }
    z.next_out = static_cast<std::uint8_t*>(buf);
    z.avail_out = n;
    // With LZMA_CONCATENATED the decoder learns of the end only from LZMA_FINISH.
    const lzma_ret rc = lzma_code(&z, s.eof ? LZMA_FINISH : LZMA_RUN);
    const std::size_t produced = n - z.avail_out;
    if (rc == LZMA_STREAM_END) {
      s.end = true;
    } else if (rc != LZMA_OK) {
      xzError(rc);
    } else if (s.eof && produced == 0 && z.avail_in == 0) {
      // The first LZMA_FINISH call without progress still returns LZMA_OK, so a cut-off stream is
      // caught here.
      throw Error("unexpected EOF");
    }
    // The last bytes can arrive together with LZMA_STREAM_END; they are returned now, and the next
    // call returns 0.
    if (produced > 0) return produced;
  }
  return 0;
}

// The first bytes of the source, read once to tell the format, handed out
// again before the rest.
class IndexReader::Head : public io::Reader {
 public:
  explicit Head(io::Reader& src) : src_(src) {
    // Read may return less than asked for, so the head is filled in a loop; a shorter source just
    // leaves size_ below 6.
    while (size_ < sizeof bytes_) {
      const std::size_t got = src_.Read(bytes_ + size_, sizeof bytes_ - size_);
      if (got == 0) break;
      size_ += got;
    }
  }

  bool StartsWith(std::string_view magic) const {
    return size_ >= magic.size() && std::memcmp(bytes_, magic.data(), magic.size()) == 0;
  }

  std::size_t Read(void* buf, std::size_t n) override {
    if (pos_ < size_) {
      const std::size_t take = std::min(n, size_ - pos_);
      std::memcpy(buf, bytes_ + pos_, take);
      pos_ += take;
      return take;
    }
    return src_.Read(buf, n);
  }

 private:
  io::Reader& src_;
  char bytes_[6] = {};
  std::size_t size_ = 0;
  std::size_t pos_ = 0;
};

IndexReader::IndexReader(io::Reader& src) : head_(std::make_unique<Head>(src)) {
  using namespace std::string_view_literals;
  // The literal is split because the 7 would otherwise be read as part of the hex escape, and the
  // sv suffix keeps the trailing NUL in the length.
  if (head_->StartsWith("\xFD"
                        "7zXZ\0"sv)) {
    decoded_ = std::make_unique<XzReader>(*head_);
  } else if (head_->StartsWith("\x1F\x8B"sv)) {
    decoded_ = std::make_unique<repomd::GzipReader>(*head_);
  }
}

// Defined here because Head is incomplete in the header. decoded_ is declared after head_ and so
// destroyed first, while the Head it reads from still exists.
IndexReader::~IndexReader() = default;

std::size_t IndexReader::Read(void* buf, std::size_t n) {
  return decoded_ ? decoded_->Read(buf, n) : head_->Read(buf, n);
}

}  // namespace depotsync::repository::apt
