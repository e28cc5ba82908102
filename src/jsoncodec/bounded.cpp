/*
 * Limits a JSON text in two steps: by bytes while it is collected, then by values in a pass that
 * builds no document. ReadBounded pulls from a reader while BoundedWriter has chunks pushed into
 * it, but both test a chunk before keeping it.
 */
#include "jsoncodec/bounded.h"

#include <nlohmann/json.hpp>

#include "bounds/bounds.h"

namespace depotsync::jsoncodec {

namespace {

// Counts values without keeping any; stops once past the limit.
class ValueCounter {
 public:
  explicit ValueCounter(std::size_t max) : max_(max) {}
  bool Exceeded() const { return count_ > max_; }

  bool null() { return add(); }
  bool boolean(bool) { return add(); }
  bool number_integer(nlohmann::json::number_integer_t) { return add(); }
  bool number_unsigned(nlohmann::json::number_unsigned_t) { return add(); }
  bool number_float(nlohmann::json::number_float_t, const std::string&) { return add(); }
  bool string(std::string&) { return add(); }
  bool binary(nlohmann::json::binary_t&) { return add(); }
  bool start_object(std::size_t) { return add(); }
  bool key(std::string&) { return add(); }
  bool end_object() { return true; }
  bool start_array(std::size_t) { return add(); }
  bool end_array() { return true; }
  bool parse_error(std::size_t, const std::string&, const nlohmann::json::exception&) {
    return false;
  }

 private:
  // Returning false stops the parser. With a limit of 3, [1,2,3] is stopped at its last number
  // because the array start counts too, while {"a":1} counts exactly 3.
  bool add() { return ++count_ <= max_; }

  std::size_t max_;
  std::size_t count_ = 0;
};

}  // namespace

std::string ReadBounded(io::Reader& in, std::size_t max_bytes, std::string_view subject,
                        verify::Hasher* hasher) {
  std::string text;
  char buf[16384];
  for (;;) {
    std::size_t n = in.Read(buf, sizeof buf);
    if (n == 0) break;
    if (hasher != nullptr) hasher->Update(buf, n);
    // text.size() never exceeds max_bytes, so the subtraction cannot wrap. With a limit of 10 and
    // 8 bytes held, 2 more pass and 3 throw.
    if (n > max_bytes - text.size()) throw bounds::LimitError(std::string(subject), max_bytes);
    text.append(buf, n);
  }
  return text;
}

void BoundedWriter::Write(const void* buf, std::size_t n) {
  // A chunk that would pass the limit is refused whole; nothing of it is appended.
  if (n > max_bytes_ - text_.size()) throw bounds::LimitError(subject_, max_bytes_);
  text_.append(static_cast<const char*>(buf), n);
}

void CheckJSONValues(std::string_view text, std::size_t max_values, std::string_view subject) {
  ValueCounter counter(max_values);
  // The result is ignored because false can mean a syntax error or the limit; Exceeded tells them
  // apart.
  nlohmann::json::sax_parse(text, &counter);
  if (counter.Exceeded()) {
    throw bounds::LimitError("number of JSON values in the " + std::string(subject), max_values,
                             bounds::Unit::kItems);
  }
}

}  // namespace depotsync::jsoncodec
