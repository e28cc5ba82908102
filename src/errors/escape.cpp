/*
 * Rewrites text so that control characters and malformed bytes appear as hex escapes. The loop in
 * EscapeText does the work; the functions after it choose its options, and QuoteText also adds the
 * outer quotes. A first scan returns text that needs no change at once; other text is taken
 * character by character, with MultiByteLength deciding whether a non-ASCII byte starts a valid
 * sequence.
 */
#include "errors/escape.h"

namespace depotsync {

namespace {

constexpr char kHex[] = "0123456789abcdef";
constexpr std::string_view kIndent = "  ";

bool InRange(unsigned char b, unsigned char low, unsigned char high) {
  return b >= low && b <= high;
}

// Length of the well-formed UTF-8 sequence of two or more bytes at the start of
// `s` (no overlong forms, no surrogates, nothing above U+10FFFF), or 0.
std::size_t MultiByteLength(std::string_view s) {
  auto at = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char lead = at(0);
  std::size_t length = 0;
  // The range of the second byte, narrowed below for four leads. For example, ED A0 80 would be
  // the surrogate U+D800, so lead 0xed caps the second byte at 0x9f.
  unsigned char low = 0x80;
  unsigned char high = 0xbf;
  if (InRange(lead, 0xc2, 0xdf)) {
    length = 2;
  } else if (InRange(lead, 0xe0, 0xef)) {
    length = 3;
    if (lead == 0xe0) low = 0xa0;
    if (lead == 0xed) high = 0x9f;
  } else if (InRange(lead, 0xf0, 0xf4)) {
    length = 4;
    if (lead == 0xf0) low = 0x90;
    if (lead == 0xf4) high = 0x8f;
  } else {
    return 0;
  }
  // The length test comes first because at() does not check bounds; a sequence cut off by the end
  // of the text gives 0.
  if (s.size() < length || !InRange(at(1), low, high)) return 0;
  for (std::size_t i = 2; i < length; ++i) {
    if (!InRange(at(i), 0x80, 0xbf)) return 0;
  }
  return length;
}

void AppendHex(std::string& out, std::string_view prefix, unsigned char b) {
  out += prefix;
  out += kHex[b >> 4];
  out += kHex[b & 15];
}

// False means only that the loop must look: valid non-ASCII letters also give false, yet pass
// unchanged.
bool NeedsNoEscape(std::string_view text, const EscapeOptions& options) {
  for (char c : text) {
    auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b >= 0x7f) return false;
    if (options.quotes && (c == '"' || c == '\\')) return false;
  }
  return true;
}

}  // namespace

std::string EscapeText(std::string_view text, EscapeOptions options) {
  if (NeedsNoEscape(text, options)) return std::string(text);
  std::string out;
  out.reserve(text.size() + 16);
  bool indent_next = false;
  for (std::size_t i = 0; i < text.size();) {
    const auto b = static_cast<unsigned char>(text[i]);
    // A "\r" without "\n" after it does not count as a line break and is escaped below as \x0d.
    if (options.line_breaks != LineBreaks::kEscape &&
        (b == '\n' || (b == '\r' && text.substr(i + 1, 1) == "\n"))) {
      out += '\n';
      // The indent waits for the next character that is not a line break, so blank lines get no
      // trailing blanks: "a\n\nb" becomes "a\n\n  b".
      indent_next = options.line_breaks == LineBreaks::kIndent;
      i += b == '\r' ? 2 : 1;
      continue;
    }
    if (indent_next) out += kIndent;
    indent_next = false;
    const std::size_t n = b < 0x80 ? 1 : MultiByteLength(text.substr(i));
    if (b < 0x20 || b == 0x7f || n == 0) {
      // Only one byte is consumed, so the next one is judged afresh: the bytes C3 41 give \xc3 and
      // then A.
      AppendHex(out, "\\x", b);
      ++i;
      continue;
    }
    if (b == 0xc2 && static_cast<unsigned char>(text[i + 1]) < 0xa0) {
      AppendHex(out, "\\u00", static_cast<unsigned char>(text[i + 1]));
    } else {
      if (options.quotes && (b == '"' || b == '\\')) out += '\\';
      out.append(text.substr(i, n));
    }
    i += n;
  }
  return out;
}

std::string EscapeMessage(std::string_view text) {
  return EscapeText(text, {.line_breaks = LineBreaks::kKeep});
}

std::string EscapeLogRecord(std::string_view text) {
  return EscapeText(text, {.line_breaks = LineBreaks::kIndent});
}

std::string QuoteText(std::string_view text) {
  return "\"" + EscapeText(text, {.line_breaks = LineBreaks::kEscape, .quotes = true}) + "\"";
}

}  // namespace depotsync
