/*
 * Turns a progress snapshot into one line of text, and formats the byte sizes, grouped counts and
 * durations that such text needs. RenderLine builds the counters on the left and the percentage,
 * rate and remaining time on the right, then gives the bar the columns left between them. The
 * functions keep no state, so a result depends on the arguments alone.
 */
#include "progress/console/render.h"

#include <fmt/core.h>

#include <algorithm>
#include <cmath>

namespace depotsync::progress::console {

namespace {

constexpr int kMinBarWidth = 5;  // "[>..]" and up

// The arrowhead takes one inner column, so the result is exactly `width` characters: 0.5 at width
// 12 gives five '=', one '>' and four '.' between the brackets. Needs a width of at least 2 and a
// fraction not below 0, or the repeat counts turn negative.
std::string Bar(double fraction, int width) {
  int inner = width - 2;
  int filled = static_cast<int>(fraction * inner);
  std::string out = "[";
  if (filled >= inner) {
    out.append(static_cast<std::size_t>(inner), '=');
  } else {
    out.append(static_cast<std::size_t>(filled), '=');
    out.push_back('>');
    out.append(static_cast<std::size_t>(inner - filled - 1), '.');
  }
  out.push_back(']');
  return out;
}

}  // namespace

std::string GroupedCount(std::uint64_t n) {
  const std::string digits = std::to_string(n);
  std::string grouped;
  for (std::size_t i = 0; i < digits.size(); ++i) {
    // A comma goes in where the digits still to come are a multiple of three: 1234567 gets one at
    // i = 1 (six left) and at i = 4 (three left).
    if (i > 0 && (digits.size() - i) % 3 == 0) grouped += ',';
    grouped += digits[i];
  }
  return grouped;
}

std::string GroupedCount(std::int64_t n) {
  if (n >= 0) return GroupedCount(static_cast<std::uint64_t>(n));
  // Unsigned subtraction gives the magnitude even of the smallest int64, whose signed negation
  // would overflow.
  return "-" + GroupedCount(0 - static_cast<std::uint64_t>(n));
}

std::string FormatBytes(std::int64_t n) {
  static constexpr const char* kUnits[] = {"KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};
  std::string sign = n < 0 ? "-" : "";
  double value = std::fabs(static_cast<double>(n));
  if (value < 1024) return fmt::format("{}{} B", sign, static_cast<std::int64_t>(value));
  int unit = -1;
  while (value >= 1024 && unit < 5) {
    value /= 1024;
    ++unit;
  }
  return fmt::format("{}{:.2f} {}", sign, value, kUnits[unit]);
}

std::string FormatDuration(std::chrono::seconds d) {
  auto total = std::max<std::int64_t>(d.count(), 0);
  auto h = total / 3600, m = total / 60 % 60, s = total % 60;
  if (h > 0) return fmt::format("{}h{:02}m{:02}s", h, m, s);
  if (m > 0) return fmt::format("{}m{:02}s", m, s);
  return fmt::format("{}s", s);
}

std::string RenderLine(const Snapshot& s, int width) {
  const bool known = s.total > 0;
  double fraction =
      known ? std::clamp(static_cast<double>(s.current) / static_cast<double>(s.total), 0.0, 1.0)
            : 0.0;
  auto amount = [&s](std::int64_t n) { return s.items ? std::to_string(n) : FormatBytes(n); };
  std::string counters = amount(s.current) + " / " + (known ? amount(s.total) : std::string("?"));
  double seconds = s.elapsed.count();
  double rate =
      seconds > 0 ? static_cast<double>(std::max<std::int64_t>(s.current, 0)) / seconds : 0;
  std::string speed =
      s.items ? fmt::format("{:.2f}/s", rate) : FormatBytes(static_cast<std::int64_t>(rate)) + "/s";
  std::string remaining = "?";
  if (known && s.current >= s.total) {
    remaining = "0s";
  } else if (known && rate > 0) {
    // Rounded up, so unfinished work does not show 0s: 100 left at 30 a second is 3.33, shown as
    // 4s.
    remaining = FormatDuration(std::chrono::seconds(
        static_cast<std::int64_t>(std::ceil(static_cast<double>(s.total - s.current) / rate))));
  }
  std::string tail = fmt::format("{:.2f}% {} {}", fraction * 100, speed, remaining);
  std::string head = s.prefix + counters + " ";
  // The 1 is the space between bar and tail: width 80 with a head of 30 and a tail of 20 leaves
  // 29.
  int bar_width = width - static_cast<int>(head.size() + 1 + tail.size());
  std::string line =
      bar_width >= kMinBarWidth ? head + Bar(fraction, bar_width) + " " + tail : head + tail;
  if (width > 0 && line.size() > static_cast<std::size_t>(width)) line.resize(width);
  return line;
}

}  // namespace depotsync::progress::console
