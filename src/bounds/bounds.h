// What an index from outside may make the program hold. Repository indexes are
// read from servers and from mirror trees that anyone may have written into, so
// a few compressed bytes must not turn into gigabytes of kept text, and a size
// that an index states must not wrap a sum into a negative figure.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "errors/error.h"

namespace depotsync::bounds {

// Sizes that an index states are byte counts from 0 to 2^53: beyond any real
// file, and every partial sum of a few hundred of them still fits in 64 bits.
inline constexpr std::int64_t kMaxSize = std::int64_t{1} << 53;

// What a limit counts.
enum class Unit { kBytes, kItems };

// A document, or a part of one, beyond what this program keeps: its `Subject`
// (what was too large, such as the text of an element), the `Limit` (in bytes
// unless it counts items), and the `File` it was read from when the reader
// knows it.
class LimitError : public Error {
 public:
  LimitError(std::string subject, std::uint64_t limit, Unit unit = Unit::kBytes,
             std::string file = {});

  const std::string& Subject() const { return subject_; }
  std::uint64_t Limit() const { return limit_; }
  const std::string& File() const { return file_; }
  // The same error naming the file it came from.
  LimitError InFile(std::string file) const {
    return LimitError(subject_, limit_, unit_, std::move(file));
  }

 private:
  std::string subject_;
  std::uint64_t limit_;
  Unit unit_;
  std::string file_;
};

// A size an index states outside 0..kMaxSize: the `Field` it came from, the
// `Value`, and the `File` when the reader knows it.
class SizeError : public Error {
 public:
  SizeError(std::string field, std::int64_t value, std::string file = {});

  const std::string& Field() const { return field_; }
  std::int64_t Value() const { return value_; }
  const std::string& File() const { return file_; }
  SizeError InFile(std::string file) const { return SizeError(field_, value_, std::move(file)); }

 private:
  std::string field_;
  std::int64_t value_;
  std::string file_;
};

// `value` when it is a size from 0 to kMaxSize; else throws SizeError.
std::int64_t CheckSize(std::int64_t value, std::string_view field);

// a + b held at the largest (or smallest) 64-bit value instead of wrapping.
std::int64_t AddSizes(std::int64_t a, std::int64_t b);

// Runs `read`; a LimitError or SizeError it throws is thrown again naming
// `file`. Readers that see only a byte stream leave the file name to callers.
template <class F>
decltype(auto) NamingFile(const std::string& file, F&& read) {
  try {
    return read();
  } catch (const LimitError& e) {
    throw e.InFile(file);
  } catch (const SizeError& e) {
    throw e.InFile(file);
  }
}

}  // namespace depotsync::bounds
