/*
 * Cuts a stream into lines inside one fixed buffer, without copying them out. Unread bytes lie
 * between begin_ and end_; Next searches them for a line feed and calls fill for more when there
 * is none. Because fill moves those bytes, a returned line is valid only until the next call.
 */
#include "repository/apt/deb822/line_reader.h"

#include <cstring>

#include "errors/error.h"

namespace depotsync::repository::apt::deb822 {
namespace {

std::string_view dropCR(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

}  // namespace

LineReader::LineReader(io::Reader& in, std::size_t max_line)
    : in_(in), capacity_(max_line), buf_(new char[max_line]) {}

bool LineReader::Next(std::string_view& line) {
  std::size_t scanned = begin_;
  for (;;) {
    const char* start = buf_.get() + begin_;
    const void* nl = std::memchr(buf_.get() + scanned, '\n', end_ - scanned);
    if (nl != nullptr) {
      std::size_t len = static_cast<const char*>(nl) - start;
      line = dropCR(std::string_view(start, len));
      begin_ += len + 1;
      return true;
    }
    if (eof_) {
      if (begin_ == end_) return false;
      line = dropCR(std::string_view(start, end_ - begin_));
      begin_ = end_;
      return true;
    }
    // Also ensures that fill has room to read into; a read of zero bytes into a full buffer would
    // be taken for the end of the stream.
    if (begin_ == 0 && end_ == capacity_) throw Error(std::string(kLineTooLong));
    // Computed before fill moves the rest to the front: the bytes already searched then end at
    // this index, and the search resumes behind them.
    scanned = end_ - begin_;
    fill();
  }
}

// Moves the unread rest to the front and reads once more; sets eof_ at the end.
bool LineReader::fill() {
  if (begin_ > 0) {
    std::memmove(buf_.get(), buf_.get() + begin_, end_ - begin_);
    end_ -= begin_;
    begin_ = 0;
  }
  std::size_t got = in_.Read(buf_.get() + end_, capacity_ - end_);
  if (got == 0) eof_ = true;
  end_ += got;
  return got > 0;
}

}  // namespace depotsync::repository::apt::deb822
