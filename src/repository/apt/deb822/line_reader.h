// Splits a byte stream into lines: a line ends at a line feed, one carriage
// return before it is dropped, and a last line without a line feed still counts.
// A line that does not fit the buffer (the line feed included) is an error.
#pragma once

#include <cstddef>
#include <memory>
#include <string_view>

#include "io/io.h"

namespace depotsync::repository::apt::deb822 {

// The longest line accepted by default, line feed included.
inline constexpr std::size_t kMaxLineLength = 65536;

// Text of the error thrown for a line of kMaxLineLength bytes or more.
inline constexpr std::string_view kLineTooLong = "line too long";

class LineReader {
 public:
  explicit LineReader(io::Reader& in, std::size_t max_line = kMaxLineLength);

  // The next line, valid until the next call; false at the end of the stream.
  // Read errors of the stream are thrown unchanged.
  bool Next(std::string_view& line);

 private:
  bool fill();

  io::Reader& in_;
  std::size_t capacity_;
  std::unique_ptr<char[]> buf_;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
  bool eof_ = false;
};

}  // namespace depotsync::repository::apt::deb822
