/*
 * Converts the text of deb822 values to booleans, integers and instants, and a key to the member
 * name that the parser looks up. A conversion writes its output only on success, so a failed one
 * leaves the target as it was, and the returned text quotes the input. Signed integers are read by
 * ParseUint64 after their sign is taken off. Dates are consumed from left to right by a
 * DateScanner, after which ParseTime checks the ranges and subtracts the zone.
 */
#include "repository/apt/deb822/convert.h"

#include <array>
#include <limits>

#include "strutil/strutil.h"

namespace depotsync::repository::apt::deb822 {
namespace {

std::string syntaxError(std::string_view text) {
  return "parsing \"" + std::string(text) + "\": invalid syntax";
}

std::string rangeError(std::string_view text) {
  return "parsing \"" + std::string(text) + "\": value out of range";
}

using strutil::IsDigit;

}  // namespace

// "y", "yes", "n" and "no" match in any letter case, the other spellings only as listed: "YES" and
// "True" are accepted, "tRUE" is a syntax error.
std::optional<std::string> ParseBool(std::string_view text, bool& out) {
  const std::string low = strutil::Lower(text);
  if (low == "y" || low == "yes") return out = true, std::nullopt;
  if (low == "n" || low == "no") return out = false, std::nullopt;
  static constexpr std::array<std::string_view, 6> kTrue = {"1", "t", "T", "TRUE", "true", "True"};
  static constexpr std::array<std::string_view, 6> kFalse = {"0",     "f",     "F",
                                                             "FALSE", "false", "False"};
  for (std::string_view t : kTrue) {
    if (text == t) return out = true, std::nullopt;
  }
  for (std::string_view f : kFalse) {
    if (text == f) return out = false, std::nullopt;
  }
  return syntaxError(text);
}

std::optional<std::string> ParseUint64(std::string_view text, std::uint64_t& out) {
  // The loop below would accept an empty text as 0. This also refuses a lone "+" or "-" coming
  // from ParseInt64.
  if (text.empty()) return syntaxError(text);
  std::uint64_t value = 0;
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  bool overflow = false;
  for (char c : text) {
    if (!IsDigit(c)) return syntaxError(text);
    auto digit = static_cast<std::uint64_t>(c - '0');
    // Tests value * 10 + digit > kMax without computing it. The maximum ends in 1615: with
    // 1844674407370955161 read so far, a next digit of 5 still fits and a 6 does not.
    if (value > (kMax - digit) / 10) overflow = true;
    // After an overflow the loop only goes on checking characters, so a long number with a letter
    // at its end is a syntax error and not a range error.
    if (!overflow) value = value * 10 + digit;
  }
  if (overflow) return rangeError(text);
  out = value;
  return std::nullopt;
}

std::optional<std::string> ParseInt64(std::string_view text, std::int64_t& out) {
  std::string_view digits = text;
  bool negative = false;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    // One sign at most is removed; in "+-5" the second reaches ParseUint64 and is refused there.
    digits.remove_prefix(1);
  }
  std::uint64_t magnitude = 0;
  if (auto err = ParseUint64(digits, magnitude)) {
    // The error is built again because ParseUint64 quoted the text without its sign.
    return err->ends_with("out of range") ? rangeError(text) : syntaxError(text);
  }
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  // The negative side reaches one further: 9223372036854775808 is accepted only after a minus
  // sign.
  if (magnitude > kMax + (negative ? 1 : 0)) return rangeError(text);
  // Negating while still unsigned avoids signed overflow for the lowest value, whose magnitude has
  // no positive int64 form.
  out = negative ? static_cast<std::int64_t>(0 - magnitude) : static_cast<std::int64_t>(magnitude);
  return std::nullopt;
}

// A key with a character that is not allowed in a header name stays in lower case but still has
// its hyphens replaced. "Acquire-By-Hash" gives "Acquire_By_Hash" and "MD5Sum" gives "Md5sum".
void MemberName(std::string_view key, std::string& out) {
  out.clear();
  bool valid = !key.empty();
  for (char c : key) {
    out += strutil::LowerChar(c);
    if (!strutil::IsTokenChar(c)) valid = false;
  }
  if (valid) {
    bool at_word_start = true;
    for (char& c : out) {
      if (at_word_start) c = strutil::UpperChar(c);
      at_word_start = c == '-';
    }
  }
  // Runs after the capitals are set, because the loop above finds the word starts by their
  // hyphens.
  for (char& c : out) {
    if (c == '-') c = '_';
  }
}

namespace {

// A cursor over the date text; each step returns false on a mismatch.
struct DateScanner {
  std::string_view rest;

  bool literal(std::string_view text) {
    if (!rest.starts_with(text)) return false;
    rest.remove_prefix(text.size());
    return true;
  }
  // `min` to `max` decimal digits.
  bool number(std::size_t min, std::size_t max, int& out) {
    std::size_t n = 0;
    int value = 0;
    while (n < rest.size() && n < max && IsDigit(rest[n])) value = value * 10 + (rest[n++] - '0');
    if (n < min) return false;
    rest.remove_prefix(n);
    out = value;
    return true;
  }
  // One of `names` (compared without regard to case); its index in `index`.
  template <std::size_t N>
  bool name(const std::array<std::string_view, N>& names, int& index) {
    for (std::size_t i = 0; i < N; ++i) {
      if (rest.size() >= names[i].size() &&
          strutil::EqualFold(rest.substr(0, names[i].size()), names[i])) {
        rest.remove_prefix(names[i].size());
        index = static_cast<int>(i);
        return true;
      }
    }
    return false;
  }
  // Optional fraction of a second after "." or ","; microseconds are kept.
  std::int64_t fraction() {
    // A separator without a digit after it is left unread, and ParseTime then fails at the blank
    // before the zone.
    if (rest.size() < 2 || (rest[0] != '.' && rest[0] != ',') || !IsDigit(rest[1])) return 0;
    rest.remove_prefix(1);
    std::int64_t micros = 0;
    int digits = 0;
    while (!rest.empty() && IsDigit(rest.front())) {
      // Digits past the sixth are consumed but cut off, not rounded.
      if (digits++ < 6) micros = micros * 10 + (rest.front() - '0');
      rest.remove_prefix(1);
    }
    // Scales short fractions up: ".5" has one digit and becomes 5, then 500000 after five more
    // steps.
    for (; digits < 6; ++digits) micros *= 10;
    return micros;
  }
};

constexpr std::array<std::string_view, 7> kDays = {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};
constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// The zone: "+hhmm"/"-hhmm", or an abbreviation of 3 to 5 capital letters
// (taken as UTC, as abbreviations carry no reliable offset).
bool parseZone(std::string_view zone, std::int64_t& offset_seconds) {
  if (!zone.empty() && (zone[0] == '+' || zone[0] == '-')) {
    if (zone.size() != 5) return false;
    for (char c : zone.substr(1)) {
      if (!IsDigit(c)) return false;
    }
    int hh = (zone[1] - '0') * 10 + (zone[2] - '0');
    int mm = (zone[3] - '0') * 10 + (zone[4] - '0');
    if (hh > 24 || mm > 59) return false;
    // "+0530" gives 5 * 3600 + 30 * 60 = 19800 seconds, and "-0800" gives -28800.
    offset_seconds = (std::int64_t{hh} * 3600 + std::int64_t{mm} * 60) * (zone[0] == '-' ? -1 : 1);
    return true;
  }
  if (zone.size() < 3 || zone.size() > 5) return false;
  for (char c : zone) {
    if (c < 'A' || c > 'Z') return false;
  }
  offset_seconds = 0;
  return true;
}

}  // namespace

std::optional<std::string> ParseTime(std::string_view text, Time& out) {
  auto fail = [&](std::string_view why) {
    return "parsing time \"" + std::string(text) + "\": " + std::string(why);
  };
  DateScanner s{text};
  int weekday = 0, day = 0, month = 0, year = 0, hh = 0, mm = 0, ss = 0;
  // The steps must stand in the order of the text, since each one consumes its match. The weekday
  // is read to get past it and is not used afterwards.
  if (!s.name(kDays, weekday) || !s.literal(", ") || !s.number(1, 2, day) || !s.literal(" ") ||
      !s.name(kMonths, month) || !s.literal(" ") || !s.number(4, 4, year) || !s.literal(" ") ||
      !s.number(2, 2, hh) || !s.literal(":") || !s.number(2, 2, mm) || !s.literal(":") ||
      !s.number(2, 2, ss)) {
    return fail("not an RFC 1123 date");
  }
  std::int64_t micros = s.fraction();
  std::int64_t offset = 0;
  // parseZone gets all the remaining text and checks its length, so anything after the zone makes
  // the date fail.
  if (!s.literal(" ") || !parseZone(s.rest, offset)) return fail("invalid time zone");
  // number() bounds only the count of digits, so "25:61:61" gets this far. A leap second written
  // as 60 is refused.
  if (hh > 23 || mm > 59 || ss > 59) return fail("time out of range");
  std::chrono::year_month_day date{std::chrono::year(year),
                                   std::chrono::month(static_cast<unsigned>(month + 1)),
                                   std::chrono::day(static_cast<unsigned>(day))};
  // Checks the day against its month and year, which refuses 31 Apr, and 29 Feb outside leap
  // years.
  if (!date.ok()) return fail("day out of range");
  using namespace std::chrono;
  // The offset is subtracted to reach UTC: 10:15:30 +0200 becomes 08:15:30.
  out = Time(sys_days(date)) + hours(hh) + minutes(mm) + seconds(ss) + microseconds(micros) -
        seconds(offset);
  return std::nullopt;
}

}  // namespace depotsync::repository::apt::deb822
