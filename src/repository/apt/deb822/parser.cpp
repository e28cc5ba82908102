/*
 * Reads one paragraph per call into a record whose type is known only to the lookup function
 * passed in. Each key is turned into a member name and resolved to a Slot, through which setValue
 * stores the converted value and extend adds continuation lines. The Slot of the latest key is
 * kept between lines, so a continuation always belongs to the key before it. Every line read is
 * charged against the paragraph's limit before it is interpreted.
 */
#include "repository/apt/deb822/parser.h"

#include <fmt/core.h>

#include <limits>

#include "bounds/bounds.h"
#include "errors/error.h"
#include "strutil/strutil.h"

namespace depotsync::repository::apt::deb822 {
namespace {

// What a list element costs besides its text: a line of one character makes
// an element many times its size.
constexpr std::size_t kListElementCost = sizeof(std::string);

template <class Narrow, class Wide>
std::optional<std::string> narrow(std::string_view text, Wide wide, Narrow& out) {
  // Both callers pass a wide type of the same signedness as the narrow one, so the comparisons mix
  // no signs. For an int32 member 3000000000 is refused, being above 2147483647.
  if (wide < std::numeric_limits<Narrow>::min() || wide > std::numeric_limits<Narrow>::max()) {
    return "parsing \"" + std::string(text) + "\": value out of range";
  }
  out = static_cast<Narrow>(wide);
  return std::nullopt;
}

// Sets a member from a key's value; an error text on a value that does not convert.
std::optional<std::string> setValue(const Slot& slot, std::string_view value) {
  switch (slot.kind) {
    case Kind::kBool:
      return ParseBool(value, *static_cast<bool*>(slot.target));
    case Kind::kInt64:
      return ParseInt64(value, *static_cast<std::int64_t*>(slot.target));
    case Kind::kInt32: {
      std::int64_t wide = 0;
      if (auto err = ParseInt64(value, wide)) return err;
      return narrow(value, wide, *static_cast<std::int32_t*>(slot.target));
    }
    case Kind::kUint64:
      return ParseUint64(value, *static_cast<std::uint64_t*>(slot.target));
    case Kind::kUint32: {
      std::uint64_t wide = 0;
      if (auto err = ParseUint64(value, wide)) return err;
      return narrow(value, wide, *static_cast<std::uint32_t*>(slot.target));
    }
    case Kind::kString:
      // A repeated key replaces a string, while for a list it appends. The list case also stores
      // an empty value, so a key with nothing after its colon adds an empty first element.
      static_cast<std::string*>(slot.target)->assign(value);
      return std::nullopt;
    case Kind::kList:
      static_cast<std::vector<std::string>*>(slot.target)->emplace_back(value);
      return std::nullopt;
    case Kind::kTime:
      return ParseTime(value, *static_cast<Time*>(slot.target));
    case Kind::kNone:
      break;
  }
  return std::string("no field");
}

// Extends a member by one continuation line (its first blank already removed).
bool extend(const Slot& slot, std::string_view text) {
  if (slot.kind == Kind::kList) {
    static_cast<std::vector<std::string>*>(slot.target)->emplace_back(text);
    return true;
  }
  if (slot.kind == Kind::kString) {
    auto& s = *static_cast<std::string*>(slot.target);
    s += '\n';
    s += text;
    return true;
  }
  return false;
}

}  // namespace

Parser::Parser(io::Reader& in, std::size_t max_line, std::size_t max_paragraph)
    : lines_(in, max_line), max_paragraph_(max_paragraph) {}

void Parser::charge(std::size_t& used, std::size_t n) const {
  // Added before the test, so a paragraph of exactly max_paragraph_ bytes still passes.
  used += n;
  if (used > max_paragraph_) {
    throw bounds::LimitError(fmt::format("paragraph at line {}", lineno_), max_paragraph_);
  }
}

void Parser::fail(std::string_view message) const {
  throw Error(fmt::format("line {}: {}", lineno_, message));
}

// Tries both spellings in one lookup: "Installed-Size" gives "Installed_Size" and, squeezed,
// "InstalledSize". The buffers are overwritten by the next key; the Slot points into the record
// and not into them.
Slot Parser::resolveKey(LookupFn lookup, void* record, std::string_view key) {
  MemberName(key, member_);
  squeezed_.clear();
  for (char c : member_) {
    if (c != '_') squeezed_ += c;
  }
  return lookup(record, member_, squeezed_);
}

bool Parser::parse(LookupFn lookup, void* record) {
  bool found = false;
  bool last_unmatched = false;
  Slot last;
  std::size_t used = 0;
  std::string_view line;
  while (lines_.Next(line)) {
    ++lineno_;
    // The 1 stands for the line feed that Next removed.
    charge(used, line.size() + 1);
    if (line.empty()) {
      // An empty line ends a paragraph only once a key was seen, so any number of them may come
      // before it.
      if (found) return true;
      continue;
    }
    if (line.front() == ' ' || line.front() == '\t') {
      // Continuations of a key that the record does not have are dropped with it. Without this
      // they would fail as unexpected, which is meant for a continuation before any key.
      if (last_unmatched) continue;
      if (last.target == nullptr) fail("unexpected continuation");
      if (last.kind == Kind::kList) charge(used, kListElementCost);
      // Only the first blank is removed; deeper indentation stays part of the text.
      if (!extend(last, line.substr(1))) fail("invalid continuation in field");
      continue;
    }
    // A comment leaves `last` alone, so a continuation line after it still extends the same field.
    if (line.front() == '#') continue;
    std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) fail("expected key and value");
    // Set before the key is resolved: a paragraph made up of unknown keys still counts as read,
    // and the record stays untouched.
    found = true;
    last = resolveKey(lookup, record, strutil::TrimRight(line.substr(0, colon)));
    last_unmatched = last.target == nullptr;
    if (last_unmatched) continue;
    if (last.kind == Kind::kList) charge(used, kListElementCost);
    if (auto err = setValue(last, strutil::Trim(line.substr(colon + 1)))) fail(*err);
  }
  // The stream may end without an empty line after the last paragraph; that paragraph is still
  // reported, and the next call returns false.
  return found;
}

}  // namespace depotsync::repository::apt::deb822
