// Decoding helpers for the JSON documents of the image repositories: object keys
// match the record's key exactly or, failing that, without regard to letter
// case; unknown keys are ignored; a JSON null leaves the field as it was; a value
// of the wrong kind is a decoding error.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <string_view>

#include "errors/error.h"

namespace depotsync::repository::docker::manifest::json_fields {

using nlohmann::json;

inline bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// The member of `object` named `key` (exact match first), or null when absent.
inline const json* Find(const json& object, std::string_view key) {
  auto exact = object.find(std::string(key));
  if (exact != object.end()) return &*exact;
  for (auto it = object.begin(); it != object.end(); ++it) {
    if (EqualFold(it.key(), key)) return &*it;
  }
  return nullptr;
}

[[noreturn]] inline void TypeError(std::string_view key, std::string_view want) {
  throw Error("json: cannot unmarshal field \"" + std::string(key) + "\": expected " +
              std::string(want));
}

inline void RequireObject(const json& value, std::string_view what) {
  if (!value.is_object()) TypeError(what, "object");
}

inline void String(const json& object, std::string_view key, std::string& out) {
  const json* value = Find(object, key);
  if (value == nullptr || value->is_null()) return;
  if (!value->is_string()) TypeError(key, "string");
  out = value->get_ref<const std::string&>();
}

inline void Int64(const json& object, std::string_view key, std::int64_t& out) {
  const json* value = Find(object, key);
  if (value == nullptr || value->is_null()) return;
  if (value->is_number_unsigned()) {
    auto n = value->get<std::uint64_t>();
    if (n > static_cast<std::uint64_t>(INT64_MAX)) TypeError(key, "64-bit integer");
    out = static_cast<std::int64_t>(n);
    return;
  }
  if (!value->is_number_integer()) TypeError(key, "integer");
  out = value->get<std::int64_t>();
}

// The array member `key` (null when absent or JSON null).
inline const json* Array(const json& object, std::string_view key) {
  const json* value = Find(object, key);
  if (value == nullptr || value->is_null()) return nullptr;
  if (!value->is_array()) TypeError(key, "array");
  return value;
}

// The object member `key` (null when absent or JSON null).
inline const json* Object(const json& object, std::string_view key) {
  const json* value = Find(object, key);
  if (value == nullptr || value->is_null()) return nullptr;
  if (!value->is_object()) TypeError(key, "object");
  return value;
}

// Decodes the first JSON value of `text`; what follows it is not read, as a
// streaming decoder would leave it. Syntax errors become depotsync::Error.
inline json Decode(const std::string& text) {
  std::istringstream in(text);
  json value;
  try {
    in >> value;
  } catch (const json::exception& e) {
    throw Error(std::string("json: ") + e.what());
  }
  return value;
}

}  // namespace depotsync::repository::docker::manifest::json_fields
