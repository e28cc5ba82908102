// The one home of the small string helpers every folder needs: ASCII case
// mapping and comparison, splitting at a separator, trimming blanks, decimal
// digits. They work on bytes and never consult the locale: the words they
// handle (header and parameter names, digest and option names, environment
// variable names, Debian field names) are ASCII by their formats, and a byte
// outside ASCII is left as it is, so a user's locale cannot change a match.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace depotsync::strutil {

// What Trim and TrimRight remove unless told otherwise: spaces and tabs, the
// blanks of header values, control files and option texts.
inline constexpr std::string_view kBlanks = " \t";

constexpr bool IsDigit(char c) { return c >= '0' && c <= '9'; }
constexpr bool IsLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
// The value of a hexadecimal digit of either case, -1 for any other byte.
constexpr int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
// A byte allowed in an HTTP header name (an RFC 7230 token character).
bool IsTokenChar(char c);

constexpr char LowerChar(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }
constexpr char UpperChar(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c; }

std::string Lower(std::string_view text);
std::string Upper(std::string_view text);

// Equal when the letters A-Z and a-z are taken as the same.
bool EqualFold(std::string_view a, std::string_view b);

// The parts between the separators, empty ones kept: "/a//b" at "/" gives
// "", "a", "", "b", and "" gives one empty part. An empty separator gives
// the whole text as the one part. The parts point into `text`.
std::vector<std::string_view> Split(std::string_view text, std::string_view sep);

// `text` without the leading and trailing bytes that are in `blanks`.
std::string_view Trim(std::string_view text, std::string_view blanks = kBlanks);
// `text` without the trailing bytes that are in `blanks`.
std::string_view TrimRight(std::string_view text, std::string_view blanks = kBlanks);

}  // namespace depotsync::strutil
