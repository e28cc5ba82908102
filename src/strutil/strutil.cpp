/*
 * ASCII byte work for short texts. The case functions build new strings from the one-byte helpers,
 * while splitting and trimming hand back views into the caller's text, which has to outlive them.
 */
#include "strutil/strutil.h"

namespace depotsync::strutil {

bool IsTokenChar(char c) {
  static constexpr std::string_view kSpecials = "!#$%&'*+-.^_`|~";
  return IsDigit(c) || IsLetter(c) || kSpecials.find(c) != std::string_view::npos;
}

std::string Lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = LowerChar(c);
  return out;
}

std::string Upper(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = UpperChar(c);
  return out;
}

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (LowerChar(a[i]) != LowerChar(b[i])) return false;
  }
  return true;
}

std::vector<std::string_view> Split(std::string_view text, std::string_view sep) {
  if (sep.empty()) return {text};
  std::vector<std::string_view> parts;
  for (;;) {
    // Without a further separator substr takes the whole rest, so the last part is stored before
    // the return: "a/" at "/" gives "a" and "".
    const std::size_t at = text.find(sep);
    parts.push_back(text.substr(0, at));
    if (at == std::string_view::npos) return parts;
    text.remove_prefix(at + sep.size());
  }
}

std::string_view Trim(std::string_view text, std::string_view blanks) {
  const std::size_t begin = text.find_first_not_of(blanks);
  if (begin == std::string_view::npos) return {};
  return TrimRight(text.substr(begin), blanks);
}

std::string_view TrimRight(std::string_view text, std::string_view blanks) {
  const std::size_t end = text.find_last_not_of(blanks);
  // The index becomes a length: for "ab " the last kept byte is at 1, so two bytes stay.
  return end == std::string_view::npos ? std::string_view() : text.substr(0, end + 1);
}

}  // namespace depotsync::strutil
