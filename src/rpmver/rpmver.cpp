// The version comparison scans both strings by hand, segment by segment; it
// follows the anchored patterns of the rule exactly:
//   separators  ^([^a-zA-Z0-9~]*)(.*)$   ("." does not match a line feed)
//   digits      ^([0-9]+)(.*)$
//   letters     ^([a-zA-Z]+)(.*)$
// A line feed at or after the first letter, digit or tilde of a string keeps
// the separator pattern from matching, which ends the comparison as "equal".
#include "rpmver/rpmver.h"

#include <algorithm>
#include <cstdint>
#include <numeric>

namespace depotsync::rpmver {
namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsSegmentStart(char c) { return IsDigit(c) || IsAlpha(c) || c == '~'; }

// True when the separator pattern matches `s`: no line feed at or after its
// first letter, digit or tilde. Every later pass sees a suffix of a string that
// matched, which matches too, so this is checked once per comparison.
bool SeparatorPatternMatches(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size() && !IsSegmentStart(s[i])) ++i;
  return s.find('\n', i) == std::string_view::npos;
}

// Drops the leading separator run; returns whether it was non-empty.
bool SkipSeparators(std::string_view& s) {
  std::size_t i = 0;
  while (i < s.size() && !IsSegmentStart(s[i])) ++i;
  s.remove_prefix(i);
  return i > 0;
}

template <typename Pred>
std::string_view TakeRun(std::string_view& s, Pred pred) {
  std::size_t i = 0;
  while (i < s.size() && pred(s[i])) ++i;
  std::string_view run = s.substr(0, i);
  s.remove_prefix(i);
  return run;
}

int Sign(int v) { return (v > 0) - (v < 0); }

int CompareNumeric(std::string_view a, std::string_view b) {
  while (!a.empty() && a.front() == '0') a.remove_prefix(1);
  while (!b.empty() && b.front() == '0') b.remove_prefix(1);
  if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  return Sign(a.compare(b));
}

// Result of one pass: either a final answer or "go on".
enum class Step { kContinue, kBreak, kDone };

Step Pass(std::string_view& a, std::string_view& b, int& result) {
  const bool skipped_a = SkipSeparators(a);
  const bool skipped_b = SkipSeparators(b);
  if (skipped_a || skipped_b) return Step::kContinue;
  const bool tilde_a = !a.empty() && a.front() == '~';
  const bool tilde_b = !b.empty() && b.front() == '~';
  if (tilde_a || tilde_b) {
    if (!tilde_b) result = -1;
    if (!tilde_a) result = 1;
    if (tilde_a != tilde_b) return Step::kDone;
    a.remove_prefix(1);
    b.remove_prefix(1);
    return Step::kContinue;
  }
  if (a.empty() || b.empty()) return Step::kBreak;
  int cmp;
  if (IsDigit(a.front())) {
    if (!IsDigit(b.front())) {
      result = 1;
      return Step::kDone;
    }
    cmp = CompareNumeric(TakeRun(a, IsDigit), TakeRun(b, IsDigit));
  } else {
    if (!IsAlpha(a.front()) || !IsAlpha(b.front())) {
      result = -1;
      return Step::kDone;
    }
    cmp = Sign(TakeRun(a, IsAlpha).compare(TakeRun(b, IsAlpha)));
  }
  if (cmp != 0) {
    result = cmp;
    return Step::kDone;
  }
  return Step::kContinue;
}

}  // namespace

int Vercmp(std::string_view first, std::string_view second) {
  // Identical strings run through identical passes; most epochs and many
  // versions of a package list are identical.
  if (first == second) return 0;
  if (!SeparatorPatternMatches(first) || !SeparatorPatternMatches(second)) return 0;
  int result = 0;
  while (!first.empty() || !second.empty()) {
    Step step = Pass(first, second, result);
    if (step == Step::kDone) return result;
    if (step == Step::kBreak) break;
  }
  if (!first.empty()) return 1;
  if (!second.empty()) return -1;
  return 0;
}

int NEVRAcmp(const NEVRA& a, const NEVRA& b) {
  if (int c = Vercmp(a.Epoch, b.Epoch); c != 0) return c;
  if (int c = Vercmp(a.Version, b.Version); c != 0) return c;
  return Vercmp(a.Release, b.Release);
}

// Sorts an index array and moves every record once at the end: a record is
// five strings, and std::sort would otherwise move each of them many times.
void NEVRASlice::Sort() {
  std::vector<std::uint32_t> order(size());
  std::iota(order.begin(), order.end(), 0u);
  const NEVRA* records = data();
  std::sort(order.begin(), order.end(), [records](std::uint32_t a, std::uint32_t b) {
    return NEVRAcmp(records[a], records[b]) < 0;
  });
  std::vector<NEVRA> sorted;
  sorted.reserve(size());
  for (std::uint32_t i : order) sorted.push_back(std::move((*this)[i]));
  std::vector<NEVRA>::operator=(std::move(sorted));
}

}  // namespace depotsync::rpmver
