// The version comparison scans both strings by hand, segment by segment, with
// the semantics of these anchored patterns:
//   separators  ^([^a-zA-Z0-9~]*)(.*)$   ("." does not match a line feed)
//   digits      ^([0-9]+)(.*)$
//   letters     ^([a-zA-Z]+)(.*)$
// A line feed at or after the first letter, digit or tilde of a string keeps
// the separator pattern from matching, which ends the comparison as "equal".
// Every later pass sees a suffix of a string that matched, which matches too,
// so that test is made once per comparison.
#include "rpmver/rpmver.h"

#include <algorithm>
#include <array>
#include <cstring>

namespace depotsync::rpmver {
namespace {

enum Kind : std::uint8_t { kSeparator, kDigit, kAlpha, kTilde };

constexpr std::array<Kind, 256> MakeKinds() {
  std::array<Kind, 256> kinds{};
  for (int c = '0'; c <= '9'; ++c) kinds[c] = kDigit;
  for (int c = 'a'; c <= 'z'; ++c) kinds[c] = kAlpha;
  for (int c = 'A'; c <= 'Z'; ++c) kinds[c] = kAlpha;
  kinds['~'] = kTilde;
  return kinds;
}
constexpr std::array<Kind, 256> kKinds = MakeKinds();

inline Kind KindOf(const char* p) { return kKinds[static_cast<unsigned char>(*p)]; }

bool SeparatorPatternMatches(std::string_view s) {
  const char* p = s.data();
  const char* end = p + s.size();
  while (p < end && KindOf(p) == kSeparator) ++p;
  return std::memchr(p, '\n', static_cast<std::size_t>(end - p)) == nullptr;
}

inline const char* RunEnd(const char* p, const char* end, Kind kind) {
  while (p < end && KindOf(p) == kind) ++p;
  return p;
}

// Byte order; a proper prefix is smaller.
int CompareBytes(const char* a, std::size_t na, const char* b, std::size_t nb) {
  const std::size_t n = std::min(na, nb);
  for (std::size_t i = 0; i < n; ++i) {
    if (a[i] != b[i])
      return static_cast<unsigned char>(a[i]) < static_cast<unsigned char>(b[i]) ? -1 : 1;
  }
  if (na == nb) return 0;
  return na < nb ? -1 : 1;
}

// Digit runs without their leading zeros: the longer is greater, equal lengths
// compare byte by byte (10 > 9, 007 == 7).
int CompareNumeric(const char* a, const char* a_end, const char* b, const char* b_end) {
  while (a < a_end && *a == '0') ++a;
  while (b < b_end && *b == '0') ++b;
  const auto na = static_cast<std::size_t>(a_end - a);
  const auto nb = static_cast<std::size_t>(b_end - b);
  if (na != nb) return na < nb ? -1 : 1;
  return CompareBytes(a, na, b, nb);
}

}  // namespace

int Vercmp(std::string_view first, std::string_view second) {
  // Identical strings run through identical passes; most epochs and many
  // versions of a package list are identical.
  if (first == second) return 0;
  if (!SeparatorPatternMatches(first) || !SeparatorPatternMatches(second)) return 0;
  const char* a = first.data();
  const char* const a_end = a + first.size();
  const char* b = second.data();
  const char* const b_end = b + second.size();
  for (;;) {
    a = RunEnd(a, a_end, kSeparator);
    b = RunEnd(b, b_end, kSeparator);
    const bool tilde_a = a < a_end && *a == '~';
    const bool tilde_b = b < b_end && *b == '~';
    if (tilde_a || tilde_b) {
      if (!tilde_b) return -1;  // a tilde sorts before everything, even the end
      if (!tilde_a) return 1;
      ++a;
      ++b;
      continue;
    }
    if (a == a_end || b == b_end) break;
    int cmp;
    if (KindOf(a) == kDigit) {
      if (KindOf(b) != kDigit) return 1;  // a number is newer than letters
      const char* a_seg = a;
      const char* b_seg = b;
      a = RunEnd(a, a_end, kDigit);
      b = RunEnd(b, b_end, kDigit);
      cmp = CompareNumeric(a_seg, a, b_seg, b);
    } else {
      if (KindOf(b) != kAlpha) return -1;
      const char* a_seg = a;
      const char* b_seg = b;
      a = RunEnd(a, a_end, kAlpha);
      b = RunEnd(b, b_end, kAlpha);
      cmp = CompareBytes(a_seg, static_cast<std::size_t>(a - a_seg), b_seg,
                         static_cast<std::size_t>(b - b_seg));
    }
    if (cmp != 0) return cmp;
  }
  // The version with characters left over is the newer one.
  if (a < a_end) return 1;
  if (b < b_end) return -1;
  return 0;
}

int NEVRAcmp(const NEVRA& a, const NEVRA& b) {
  if (int c = Vercmp(a.Epoch, b.Epoch); c != 0) return c;
  if (int c = Vercmp(a.Version, b.Version); c != 0) return c;
  return Vercmp(a.Release, b.Release);
}

namespace {

bool Orderable(const NEVRA& n) {
  return SeparatorPatternMatches(n.Epoch) && SeparatorPatternMatches(n.Version) &&
         SeparatorPatternMatches(n.Release);
}

}  // namespace

// A version with a line feed after its first segment compares equal to
// everything, so the order is then no strict weak ordering and std::sort may
// step outside the range; such lists take the merge sort, which stays inside
// it whatever the comparison says.
void NEVRASlice::Sort() {
  auto less = [](const NEVRA& a, const NEVRA& b) { return NEVRAcmp(a, b) < 0; };
  if (std::all_of(begin(), end(), Orderable)) {
    std::sort(begin(), end(), less);
  } else {
    std::stable_sort(begin(), end(), less);
  }
}

}  // namespace depotsync::rpmver
