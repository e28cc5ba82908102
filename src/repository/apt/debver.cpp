/*
 * Compares two Debian versions in two stages: the epochs are split off and compared first, then
 * the remainders are consumed in lockstep, a non-digit run and then a digit run from each side,
 * until a pair differs or both are empty. The helpers shrink the caller's string views in place,
 * so each call goes on where the last one stopped.
 */
#include "repository/apt/debver.h"

#include <cstdint>
#include <limits>

#include "strutil/strutil.h"

namespace depotsync::repository::apt {
namespace {

using strutil::IsDigit;
using strutil::IsLetter;

// Rank of a character in a non-digit run: tilde, letter, anything else.
int rank(char c) {
  if (c == '~') return 0;
  if (IsLetter(c)) return 1;
  return 2;
}

// The epoch before the first ":" (0 when not a number) and the text behind it.
std::int64_t splitEpoch(std::string_view& version) {
  std::size_t colon = version.find(':');
  if (colon == std::string_view::npos) return 0;
  std::string_view text = version.substr(0, colon);
  // Removed before the number is checked, so a malformed epoch counts as 0 and still stays out of
  // the run comparison.
  version.remove_prefix(colon + 1);
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return 0;
  std::int64_t value = 0;
  for (char c : text) {
    if (!IsDigit(c)) return 0;
    // Tested before multiplying, since signed overflow is undefined; an epoch too large for 64
    // bits counts as 0.
    if (value > (std::numeric_limits<std::int64_t>::max() - (c - '0')) / 10) return 0;
    value = value * 10 + (c - '0');
  }
  return negative ? -value : value;
}

std::string_view takeRun(std::string_view& s, bool digits) {
  std::size_t n = 0;
  while (n < s.size() && IsDigit(s[n]) == digits) ++n;
  std::string_view run = s.substr(0, n);
  s.remove_prefix(n);
  return run;
}

int compareNonDigits(std::string_view a, std::string_view b) {
  std::size_t common = a.size() < b.size() ? a.size() : b.size();
  for (std::size_t i = 0; i < common; ++i) {
    if (a[i] == b[i]) continue;
    int ra = rank(a[i]), rb = rank(b[i]);
    if (ra != rb) return ra < rb ? -1 : 1;
    return static_cast<unsigned char>(a[i]) < static_cast<unsigned char>(b[i]) ? -1 : 1;
  }
  if (a.size() == b.size()) return 0;
  // The longer run's next character against the end of the shorter one.
  if (a.size() > b.size()) return a[common] == '~' ? -1 : 1;
  // For "1.0" against "1.0~rc1" the runs after the 0 are "" and "~rc", so the result is 1 and the
  // pre-release is older.
  return b[common] == '~' ? 1 : -1;
}

// An empty run gives 0, so "1." equals "1.0". A run too long for 64 bits saturates instead of
// wrapping round to a small number.
std::uint64_t number(std::string_view digits) {
  std::uint64_t value = 0;
  for (char c : digits) {
    auto d = static_cast<std::uint64_t>(c - '0');
    if (value > (std::numeric_limits<std::uint64_t>::max() - d) / 10) {
      return std::numeric_limits<std::uint64_t>::max();
    }
    value = value * 10 + d;
  }
  return value;
}

}  // namespace

int DebVerCmp(std::string_view a, std::string_view b) {
  // One epoch is enough to split both sides: "1:0.9" against "2.0" compares 1 with 0 and gives 1.
  if (a.find(':') != std::string_view::npos || b.find(':') != std::string_view::npos) {
    std::int64_t ea = splitEpoch(a), eb = splitEpoch(b);
    if (ea != eb) return ea < eb ? -1 : 1;
  }
  // For "1.10" against "1.9" the empty runs, the 1s and the dots are equal, then 10 against 9
  // gives 1.
  while (!a.empty() || !b.empty()) {
    if (int c = compareNonDigits(takeRun(a, false), takeRun(b, false)); c != 0) return c;
    std::uint64_t na = number(takeRun(a, true)), nb = number(takeRun(b, true));
    if (na != nb) return na < nb ? -1 : 1;
  }
  return 0;
}

}  // namespace depotsync::repository::apt
