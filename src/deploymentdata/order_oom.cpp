// JSON decoding of the order file with the project's rules: a key matches a
// field exactly or, failing that, without regard to ASCII letter case; unknown
// keys and null values leave the field as it was, so a second order file is
// merged into the first.
#include <fmt/core.h>

#include <nlohmann/json.hpp>

#include "deploymentdata/deploymentdata.h"
#include "errors/error.h"

namespace depotsync::deploymentdata {
namespace {

using nlohmann::json;

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) {
      return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

const json* FindKey(const json& object, std::string_view key) {
  if (auto it = object.find(key); it != object.end()) return &*it;
  for (auto it = object.begin(); it != object.end(); ++it) {
    if (EqualFold(it.key(), key)) return &it.value();
  }
  return nullptr;
}

[[noreturn]] void TypeMismatch(const json& value, std::string_view key, std::string_view want) {
  throw Error(fmt::format("json: cannot decode {} into field \"{}\" of type {}", value.type_name(),
                          key, want));
}

// Returns the member for `key` when it is present and not null; checks that it
// is an object when `object` is set.
const json* Member(const json& object, std::string_view key, bool want_object) {
  const json* v = FindKey(object, key);
  if (v == nullptr || v->is_null()) return nullptr;
  if (want_object && !v->is_object()) TypeMismatch(*v, key, "object");
  return v;
}

void DecodeString(const json& object, std::string_view key, std::string& out) {
  const json* v = Member(object, key, false);
  if (v == nullptr) return;
  if (!v->is_string()) TypeMismatch(*v, key, "string");
  out = v->get<std::string>();
}

void DecodeStringList(const json& object, std::string_view key, std::vector<std::string>& out) {
  const json* v = Member(object, key, false);
  if (v == nullptr) return;
  if (!v->is_array()) TypeMismatch(*v, key, "list of strings");
  std::vector<std::string> list;
  list.reserve(v->size());
  for (const json& item : *v) {
    if (item.is_null()) {
      list.emplace_back();
    } else if (item.is_string()) {
      list.push_back(item.get<std::string>());
    } else {
      TypeMismatch(item, key, "list of strings");
    }
  }
  out = std::move(list);
}

}  // namespace

void DecodeOrderOOM(std::string_view json_text, OrderOOM& order) {
  json doc;
  try {
    doc = json::parse(json_text);
  } catch (const json::exception& e) {
    throw Error(e.what());
  }
  if (doc.is_null()) return;
  if (!doc.is_object())
    throw Error(fmt::format("json: cannot decode {} into the order file", doc.type_name()));
  DecodeString(doc, "oomFormatVersion", order.OomFormatVersion);
  if (const json* meta = Member(doc, "metaRepo", true)) {
    DecodeString(*meta, "url", order.MetaRepo.URL);
    DecodeString(*meta, "rpm", order.MetaRepo.Rpm);
    DecodeStringList(*meta, "orderables", order.MetaRepo.Orderables);
  }
  if (const json* artifacts = Member(doc, "artifactRepository", true)) {
    DecodeString(*artifacts, "location", order.ArtifactRepository.Location);
    DecodeString(*artifacts, "username", order.ArtifactRepository.Username);
    DecodeString(*artifacts, "token", order.ArtifactRepository.Token);
  }
}

}  // namespace depotsync::deploymentdata
