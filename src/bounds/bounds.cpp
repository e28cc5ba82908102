/*
 * Turns sizes and counts that break a limit into exceptions whose message names the value's origin
 * and, when given, the file. CheckSize passes a value within 0 to kMaxSize through and throws
 * SizeError for others. AddSizes does not throw or check that range; it only keeps a sum from
 * wrapping.
 */
#include "bounds/bounds.h"

#include <fmt/core.h>

#include <limits>

namespace depotsync::bounds {

namespace {

std::string inFile(const std::string& file, const std::string& text) {
  return file.empty() ? text : file + ": " + text;
}

// 1048576 bytes reads better as 1 MiB; byte limits are whole powers of two.
std::string limitText(std::uint64_t limit, Unit unit) {
  if (unit == Unit::kItems) return std::to_string(limit);
  // The largest unit that divides the limit exactly wins, so nothing is rounded: 1572864 prints as
  // 1536 KiB and 1500 as 1500 bytes.
  if (limit >= (1U << 20) && limit % (1U << 20) == 0) return fmt::format("{} MiB", limit >> 20);
  if (limit >= (1U << 10) && limit % (1U << 10) == 0) return fmt::format("{} KiB", limit >> 10);
  return fmt::format("{} bytes", limit);
}

}  // namespace

// The base is initialised before the members, so the message is built before subject and file are
// moved from.
LimitError::LimitError(std::string subject, std::uint64_t limit, Unit unit, std::string file)
    : Error(
          inFile(file, fmt::format("{} exceeds the limit of {}", subject, limitText(limit, unit)))),
      subject_(std::move(subject)),
      limit_(limit),
      unit_(unit),
      file_(std::move(file)) {}

SizeError::SizeError(std::string field, std::int64_t value, std::string file)
    : Error(inFile(file, fmt::format("invalid size {} in \"{}\": sizes range from 0 to {}", value,
                                     field, kMaxSize))),
      field_(std::move(field)),
      value_(value),
      file_(std::move(file)) {}

std::int64_t CheckSize(std::int64_t value, std::string_view field) {
  if (value < 0 || value > kMaxSize) throw SizeError(std::string(field), value);
  return value;
}

std::int64_t AddSizes(std::int64_t a, std::int64_t b) {
  std::int64_t sum = 0;
  if (!__builtin_add_overflow(a, b, &sum)) return sum;
  // Overflow needs two operands of the same sign, so the sign of a alone picks the end to clamp
  // to.
  return a > 0 ? std::numeric_limits<std::int64_t>::max()
               : std::numeric_limits<std::int64_t>::min();
}

}  // namespace depotsync::bounds
