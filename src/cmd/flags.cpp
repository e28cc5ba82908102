/*
 * Turns option text into typed values and back into help text. A FlagSet builds each Flag with its
 * default and keeps it in insertion order and by name; FlagPtr is shared, so a value set through
 * one set is seen by each set that holds the flag. Set parses one value and marks the flag
 * changed, and Reset undoes both. FlagUsages filters and sorts through VisibleFlags, then lays out
 * the rows using TypeName and DefaultText.
 */
#include "cmd/flags.h"

#include <fmt/core.h>

#include <algorithm>
#include <charconv>

#include "errors/error.h"

namespace depotsync::cmd {

namespace {

// Matches whole spellings only, so "yes" and "tRue" are refused; `*out` is written only on a
// match.
bool ParseBool(const std::string& text, bool* out) {
  static const char* const kTrue[] = {"1", "t", "T", "true", "TRUE", "True"};
  static const char* const kFalse[] = {"0", "f", "F", "false", "FALSE", "False"};
  for (const char* t : kTrue) {
    if (text == t) return *out = true, true;
  }
  for (const char* f : kFalse) {
    if (text == f) return *out = false, true;
  }
  return false;
}

std::vector<std::string> SplitComma(const std::string& text) {
  std::vector<std::string> out;
  if (text.empty()) return out;
  size_t start = 0;
  while (true) {
    size_t comma = text.find(',', start);
    // For the last item `comma` is npos and the huge count is cut at the end of the text. Empty
    // items between commas are kept: "a,,b" gives "a", "" and "b".
    out.push_back(text.substr(start, comma - start));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return out;
}

std::string JoinComma(const std::vector<std::string>& items) {
  std::string out;
  for (const auto& item : items) {
    if (!out.empty()) out += ',';
    out += item;
  }
  return out;
}

}  // namespace

// `def` must hold the variant alternative of `kind`, because the readers use std::get, which
// throws on a mismatch. default_ is declared before value_, so it is copied before `def` is moved
// from.
Flag::Flag(std::string name, std::string shorthand, FlagKind kind, FlagValue def, std::string usage)
    : name_(std::move(name)),
      shorthand_(std::move(shorthand)),
      kind_(kind),
      default_(def),
      value_(std::move(def)),
      usage_(std::move(usage)) {}

// Each case parses before it assigns, so a refused value leaves both the old value and changed_ as
// they were.
void Flag::Set(const std::string& text) {
  auto invalid = [&] {
    std::string shown = shorthand_.empty() ? "--" + name_ : "-" + shorthand_ + ", --" + name_;
    return Error(fmt::format("invalid argument {} for {} flag: parsing {}: invalid syntax",
                             Quote(text), Quote(shown), Quote(text)));
  };
  switch (kind_) {
    case FlagKind::kString:
      value_ = text;
      break;
    case FlagKind::kBool: {
      bool b = false;
      if (!ParseBool(text, &b)) throw invalid();
      value_ = b;
      break;
    }
    case FlagKind::kInt: {
      int64_t n = 0;
      const char* end = text.data() + text.size();
      // from_chars accepts a minus sign but no plus sign, so a leading plus is stepped over: "+5"
      // gives 5.
      auto [ptr, ec] = std::from_chars(text.data() + (text.starts_with('+') ? 1 : 0), end, n);
      // The `ptr != end` test refuses trailing text such as "12k"; a number outside int64_t
      // arrives as an error in `ec`.
      if (text.empty() || ec != std::errc() || ptr != end) throw invalid();
      value_ = n;
      break;
    }
    case FlagKind::kStringSlice: {
      std::vector<std::string> items = SplitComma(text);
      // The first use replaces the default and later ones append: with default [a], the values
      // "b,c" and then "d" leave [b, c, d].
      if (changed_) {
        auto& current = std::get<std::vector<std::string>>(value_);
        current.insert(current.end(), items.begin(), items.end());
      } else {
        value_ = std::move(items);
      }
      break;
    }
  }
  changed_ = true;
}

// Clearing changed_ also makes the next list value replace the default again instead of adding to
// it.
void Flag::Reset() {
  value_ = default_;
  changed_ = false;
}

std::string Flag::TypeName() const {
  switch (kind_) {
    case FlagKind::kString:
      return "string";
    case FlagKind::kBool:
      return "";
    case FlagKind::kInt:
      return "int";
    case FlagKind::kStringSlice:
      return "strings";
  }
  return "";
}

std::string Flag::DefaultText() const {
  switch (kind_) {
    case FlagKind::kString: {
      const auto& s = std::get<std::string>(default_);
      return s.empty() ? "" : Quote(s);
    }
    case FlagKind::kBool:
      return std::get<bool>(default_) ? "true" : "";
    case FlagKind::kInt: {
      auto n = std::get<int64_t>(default_);
      return n == 0 ? "" : std::to_string(n);
    }
    case FlagKind::kStringSlice: {
      const auto& v = std::get<std::vector<std::string>>(default_);
      return v.empty() ? "" : "[" + JoinComma(v) + "]";
    }
  }
  return "";
}

// An empty shorthand means none, since LookupShorthand matches only one-character ones.
FlagPtr FlagSet::String(const std::string& name, const std::string& def, const std::string& usage) {
  return StringP(name, "", def, usage);
}

FlagPtr FlagSet::StringP(const std::string& name, const std::string& shorthand,
                         const std::string& def, const std::string& usage) {
  auto flag = std::make_shared<Flag>(name, shorthand, FlagKind::kString, def, usage);
  AddFlag(flag);
  return flag;
}

FlagPtr FlagSet::Bool(const std::string& name, bool def, const std::string& usage) {
  return BoolP(name, "", def, usage);
}

FlagPtr FlagSet::BoolP(const std::string& name, const std::string& shorthand, bool def,
                       const std::string& usage) {
  auto flag = std::make_shared<Flag>(name, shorthand, FlagKind::kBool, def, usage);
  AddFlag(flag);
  return flag;
}

FlagPtr FlagSet::Int(const std::string& name, int64_t def, const std::string& usage) {
  auto flag = std::make_shared<Flag>(name, "", FlagKind::kInt, def, usage);
  AddFlag(flag);
  return flag;
}

FlagPtr FlagSet::StringSliceP(const std::string& name, const std::string& shorthand,
                              const std::vector<std::string>& def, const std::string& usage) {
  auto flag = std::make_shared<Flag>(name, shorthand, FlagKind::kStringSlice, def, usage);
  AddFlag(flag);
  return flag;
}

void FlagSet::AddFlag(FlagPtr flag) {
  if (by_name_.count(flag->name())) return;
  // The map takes its copy of the pointer first; the move on the next line leaves `flag` null.
  by_name_.emplace(flag->name(), flag);
  flags_.push_back(std::move(flag));
}

FlagPtr FlagSet::Lookup(const std::string& name) const {
  auto it = by_name_.find(name);
  return it == by_name_.end() ? nullptr : it->second;
}

// Scans in insertion order, so the first flag added with a given letter wins; null when none has
// it.
FlagPtr FlagSet::LookupShorthand(char shorthand) const {
  for (const auto& flag : flags_) {
    if (flag->shorthand().size() == 1 && flag->shorthand()[0] == shorthand) return flag;
  }
  return nullptr;
}

std::vector<FlagPtr> VisibleFlags(const std::vector<FlagPtr>& flags) {
  std::vector<FlagPtr> shown;
  for (const auto& f : flags) {
    if (!f->hidden() && f->deprecated().empty()) shown.push_back(f);
  }
  std::sort(shown.begin(), shown.end(),
            [](const FlagPtr& a, const FlagPtr& b) { return a->name() < b->name(); });
  return shown;
}

std::string FlagUsages(const std::vector<FlagPtr>& flags) {
  std::vector<FlagPtr> shown = VisibleFlags(flags);
  std::vector<std::string> left;
  size_t width = 0;
  for (const auto& f : shown) {
    // Both prefixes are eight characters wide, so long names line up with or without a shorthand.
    std::string l = f->shorthand().empty() ? "      --" : "  -" + f->shorthand() + ", --";
    l += f->name();
    if (!f->TypeName().empty()) l += " " + f->TypeName();
    width = std::max(width, l.size());
    left.push_back(std::move(l));
  }
  std::string out;
  for (size_t i = 0; i < shown.size(); ++i) {
    std::string usage = shown[i]->usage();
    if (std::string def = shown[i]->DefaultText(); !def.empty()) usage += " (default " + def + ")";
    // The 3 matches the blanks between the columns in the row format, so continuation lines of a
    // usage start under its first line. For "  -o, --output string" as the widest entry, width is
    // 21 and the indent 24.
    std::string indent(width + 3, ' ');
    std::string body;
    for (char c : usage) {
      body += c;
      if (c == '\n') body += indent;
    }
    out += fmt::format("{:<{}}   {}\n", left[i], width, body);
  }
  return out;
}

std::string Quote(const std::string& text) {
  std::string out = "\"";
  // Reading bytes as unsigned keeps those from 0x80 up out of the control range test, so UTF-8
  // text passes through unchanged.
  for (unsigned char c : text) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += fmt::format("\\x{:02x}", c);
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

}  // namespace depotsync::cmd
