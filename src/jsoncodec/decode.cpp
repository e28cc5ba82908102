#include <fmt/core.h>

#include <cstdint>
#include <optional>
#include <sstream>

#include "errors/error.h"
#include "jsoncodec/jsoncodec.h"
#include "strutil/strutil.h"

namespace depotsync::jsoncodec {
namespace {

// Deeper documents are refused, as a guard for the recursive encoder.
constexpr int kMaxDepth = 10000;

// nlohmann's messages start with "[json.exception.<kind>.<id>] ".
Error JsonError(const nlohmann::json::exception& e) {
  std::string_view text = e.what();
  if (auto close = text.find("] "); !text.empty() && text[0] == '[' && close != text.npos) {
    text.remove_prefix(close + 2);
  }
  return Error("json: " + std::string(text));
}

template <class J>
typename J::parser_callback_t DepthGuard() {
  return [](int depth, nlohmann::detail::parse_event_t, J&) {
    if (depth > kMaxDepth) throw Error("json: exceeded max depth");
    return true;
  };
}

template <class J>
J ParseGuarded(std::string_view text) {
  try {
    return J::parse(text, DepthGuard<J>());
  } catch (const nlohmann::json::exception& e) {
    throw JsonError(e);
  }
}

// The field that the object key `key` goes to: the one of that exact name, else
// the first whose name equals it without regard to case. The flag tells which.
std::optional<std::pair<std::size_t, bool>> MatchField(std::string_view key,
                                                       std::initializer_list<Field> fields) {
  std::optional<std::pair<std::size_t, bool>> folded;
  std::size_t i = 0;
  for (const Field& f : fields) {
    if (f.key == key) return std::pair{i, true};
    if (!folded && strutil::EqualFold(f.key, key)) folded = std::pair{i, false};
    ++i;
  }
  return folded;
}

const char* KindName(const OrderedJson& v) {
  if (v.is_number()) return "number";
  return v.type_name();
}

}  // namespace

OrderedJson ParseWhole(std::string_view text) { return ParseGuarded<OrderedJson>(text); }

nlohmann::json ParseWholeSorted(std::string_view text) {
  return ParseGuarded<nlohmann::json>(text);
}

OrderedJson ParseFirst(std::string_view text) {
  // The stream form of the parser stops after the first value. Only typed
  // records are decoded from its result, so no depth guard is needed here.
  std::istringstream in{std::string(text)};
  OrderedJson value;
  try {
    in >> value;
  } catch (const nlohmann::json::exception& e) {
    throw JsonError(e);
  }
  return value;
}

void DecodeObject(const OrderedJson& object, std::string_view what,
                  std::initializer_list<Field> fields) {
  if (object.is_null()) return;
  if (!object.is_object()) TypeMismatch(object, what, "object");
  // The member chosen for each field so far, and whether its key matched exactly.
  std::vector<std::pair<const OrderedJson*, bool>> chosen(fields.size(), {nullptr, false});
  for (auto it = object.begin(); it != object.end(); ++it) {
    if (it.value().is_null()) continue;
    const std::optional<std::pair<std::size_t, bool>> match = MatchField(it.key(), fields);
    if (!match) continue;
    auto& [value, exact] = chosen[match->first];
    if (match->second || !exact) value = &it.value(), exact = match->second;
  }
  std::size_t i = 0;
  for (const Field& f : fields) {
    if (chosen[i].first != nullptr) f.set(*chosen[i].first);
    ++i;
  }
}

Field Into(std::string_view key, std::string& out) {
  return {key, [key, &out](const OrderedJson& value) {
            if (!value.is_string()) TypeMismatch(value, key, "string");
            out = value.get_ref<const std::string&>();
          }};
}

Field Into(std::string_view key, std::vector<std::string>& out) {
  return IntoList<std::string>(key, out, [key](const OrderedJson& item, std::string& s) {
    if (!item.is_string()) TypeMismatch(item, key, "string");
    s = item.get_ref<const std::string&>();
  });
}

Field Into(std::string_view key, std::int64_t& out) {
  return {key, [key, &out](const OrderedJson& value) {
            if (value.is_number_unsigned()) {
              const auto n = value.get<std::uint64_t>();
              if (n > static_cast<std::uint64_t>(INT64_MAX)) TypeMismatch(value, key, "int64");
              out = static_cast<std::int64_t>(n);
              return;
            }
            if (!value.is_number_integer()) TypeMismatch(value, key, "int64");
            out = value.get<std::int64_t>();
          }};
}

void TypeMismatch(const OrderedJson& value, std::string_view key, std::string_view want) {
  throw Error(fmt::format("json: cannot unmarshal {} into field \"{}\" of type {}", KindName(value),
                          key, want));
}

}  // namespace depotsync::jsoncodec
