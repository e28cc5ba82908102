#include "cmd/expand_env.h"

#include <cstdlib>
#include <cstring>

#include "strutil/strutil.h"

namespace depotsync::cmd {

namespace {

bool IsSpecial(char c) { return std::strchr("*#$@!?-", c) != nullptr || strutil::IsDigit(c); }

bool IsNameChar(char c) { return c == '_' || strutil::IsDigit(c) || strutil::IsLetter(c); }

// The variable name at the start of `s` (after the dollar sign) and how many
// characters it spans; an empty name with a width means bad syntax to drop.
std::pair<std::string, size_t> ShellName(const std::string& s, size_t pos) {
  if (pos >= s.size()) return {"", 0};
  if (s[pos] == '{') {
    if (pos + 2 < s.size() && IsSpecial(s[pos + 1]) && s[pos + 2] == '}') {
      return {s.substr(pos + 1, 1), 3};
    }
    size_t close = s.find('}', pos + 1);
    if (close == std::string::npos) return {"", 1};
    if (close == pos + 1) return {"", 2};
    return {s.substr(pos + 1, close - pos - 1), close - pos + 1};
  }
  if (IsSpecial(s[pos])) return {s.substr(pos, 1), 1};
  size_t end = pos;
  while (end < s.size() && IsNameChar(s[end])) ++end;
  return {s.substr(pos, end - pos), end - pos};
}

}  // namespace

std::string ExpandEnv(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '$' || i + 1 >= text.size()) {
      out += text[i];
      continue;
    }
    auto [name, width] = ShellName(text, i + 1);
    if (name.empty() && width == 0) {
      out += '$';
      continue;
    }
    if (!name.empty()) {
      if (const char* value = std::getenv(name.c_str())) out += value;
    }
    i += width;
  }
  return out;
}

}  // namespace depotsync::cmd
