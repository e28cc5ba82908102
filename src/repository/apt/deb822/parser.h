// Reads Debian control-file paragraphs (deb822) into plain records. C++ has no
// reflection, so each record type declares its fields as a table of
// (member name, pointer to member); a key reaches a member by the name rule of
// MemberName, matching the member name exactly or with its underscores removed
// (the key Installed-Size fills the member InstalledSize).
#pragma once

#include <concepts>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "io/io.h"
#include "repository/apt/deb822/convert.h"
#include "repository/apt/deb822/line_reader.h"

namespace depotsync::repository::apt::deb822 {

// The kinds a record field can have. Continuation lines extend a string (joined
// with line feeds) or a list (one element each); any other kind refuses them.
enum class Kind { kNone, kBool, kInt64, kInt32, kUint64, kUint32, kString, kList, kTime };

template <class R>
using Member =
    std::variant<bool R::*, std::int64_t R::*, std::int32_t R::*, std::uint64_t R::*,
                 std::uint32_t R::*, std::string R::*, std::vector<std::string> R::*, Time R::*>;

// One entry of a record's field table.
template <class R>
struct Field {
  std::string_view name;  // the member's name, e.g. "InstalledSize"
  Member<R> member;
};

// A record type that the parser can fill: it lists its fields.
template <class R>
concept Record = requires {
  { R::Deb822Fields() } -> std::convertible_to<std::span<const Field<R>>>;
};

// A record member resolved for one key: its kind and address.
struct Slot {
  Kind kind = Kind::kNone;
  void* target = nullptr;
};

// The most one paragraph may hold by default. The longest paragraphs of real
// Packages files (long descriptions, long Provides lists) stay far below.
inline constexpr std::size_t kMaxParagraphBytes = std::size_t{1} << 20;

class Parser {
 public:
  // `in` is owned by the caller; lines of `max_line` bytes or more fail. A
  // paragraph may take `max_paragraph` bytes: its lines with their line feeds
  // (the empty and comment lines before it included, since they are read by
  // the same call) and the bookkeeping of each list element; beyond that the
  // call throws a bounds::LimitError.
  explicit Parser(io::Reader& in, std::size_t max_line = kMaxLineLength,
                  std::size_t max_paragraph = kMaxParagraphBytes);

  // Reads the next paragraph into `record`. Returns true when a paragraph was
  // read and false at the end of the stream (no further field). Errors are
  // thrown as depotsync::Error ("line %d: ..."); the stream's own errors and the
  // line-too-long error pass unchanged. After an error, stop using the parser.
  template <Record R>
  bool Parse(R& record) {
    return parse(&lookup<R>, &record);
  }

  // Lines read so far, counted across paragraphs from the start of the stream.
  std::int64_t lineno() const { return lineno_; }

 private:
  using LookupFn = Slot (*)(void* record, std::string_view member, std::string_view squeezed);

  template <Record R>
  static Slot lookup(void* record, std::string_view member, std::string_view squeezed) {
    R& r = *static_cast<R*>(record);
    for (const Field<R>& field : R::Deb822Fields()) {
      if (field.name == member || field.name == squeezed) {
        return std::visit([&](auto pointer) { return slotOf(&(r.*pointer)); }, field.member);
      }
    }
    return {};
  }

  static Slot slotOf(bool* p) { return {Kind::kBool, p}; }
  static Slot slotOf(std::int64_t* p) { return {Kind::kInt64, p}; }
  static Slot slotOf(std::int32_t* p) { return {Kind::kInt32, p}; }
  static Slot slotOf(std::uint64_t* p) { return {Kind::kUint64, p}; }
  static Slot slotOf(std::uint32_t* p) { return {Kind::kUint32, p}; }
  static Slot slotOf(std::string* p) { return {Kind::kString, p}; }
  static Slot slotOf(std::vector<std::string>* p) { return {Kind::kList, p}; }
  static Slot slotOf(Time* p) { return {Kind::kTime, p}; }

  bool parse(LookupFn lookup, void* record);
  void charge(std::size_t& used, std::size_t n) const;
  Slot resolveKey(LookupFn lookup, void* record, std::string_view key);
  [[noreturn]] void fail(std::string_view message) const;

  LineReader lines_;
  std::size_t max_paragraph_;
  std::int64_t lineno_ = 0;
  std::string member_;  // reused buffers for the member name of each key
  std::string squeezed_;
};

}  // namespace depotsync::repository::apt::deb822
