// Reading a JSON document from outside within bounds, before it is decoded: a
// decoded document costs up to some 35 times its size (an array of empty
// objects), so both its bytes and its number of values are limited.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "io/io.h"
#include "verify/digest.h"

namespace depotsync::jsoncodec {

// The whole stream `in` as text, each byte read also fed to `hasher` when
// given. A stream longer than `max_bytes` throws a bounds::LimitError naming
// `subject`.
std::string ReadBounded(io::Reader& in, std::size_t max_bytes, std::string_view subject,
                        verify::Hasher* hasher = nullptr);

// Collects a document that is written to it (a response body) as text. Writing
// past `max_bytes` throws a bounds::LimitError naming `subject`.
class BoundedWriter : public io::Writer {
 public:
  BoundedWriter(std::size_t max_bytes, std::string_view subject)
      : max_bytes_(max_bytes), subject_(subject) {}
  void Write(const void* buf, std::size_t n) override;
  std::string& str() { return text_; }

 private:
  std::size_t max_bytes_;
  std::string subject_;
  std::string text_;
};

// Throws a bounds::LimitError naming `subject` when `text` holds more than
// `max_values` JSON values (object keys count as values). A text that is not
// JSON is left for the decoder to report.
void CheckJSONValues(std::string_view text, std::size_t max_values, std::string_view subject);

}  // namespace depotsync::jsoncodec
