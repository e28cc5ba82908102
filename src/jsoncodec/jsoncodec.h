// The one JSON codec of the tool: every record read from or written to JSON
// (order files, entitlements, cadence files, image lists, image manifests, the
// diff reports) goes through it, so that all of them follow the same rules.
//   decoding: an object key matches a record key exactly or, failing that,
//   without regard to ASCII letter case; an exact match wins over any
//   case-insensitive one wherever the two stand in the object, and among
//   matches of the same kind the later one wins; a null leaves the field as it
//   was (it is skipped, so it hides no other match); unknown keys are ignored;
//   a value of the wrong kind is an error.
//   encoding: compact; object keys in the order the value holds them; inside
//   strings <, > and & as \u003c, \u003e, \u0026 (also U+2028, U+2029 escaped and
//   invalid UTF-8 replaced by U+FFFD); every number as a double-precision value,
//   in plain decimal notation from 1e-6 up to 1e21 and exponent notation outside.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace depotsync::jsoncodec {

// Keeps the keys in document order; nlohmann::json sorts them.
using OrderedJson = nlohmann::ordered_json;

// Parses a whole document (trailing non-blank text is an error). Throws
// depotsync::Error "json: <reason>".
OrderedJson ParseWhole(std::string_view text);
// The same with the object keys sorted (a later duplicate key still wins).
nlohmann::json ParseWholeSorted(std::string_view text);
// Parses the first JSON value of `text`; what follows it is not read, as a
// streaming decoder would leave it.
OrderedJson ParseFirst(std::string_view text);

// One record key and what to do with a matching, non-null value.
struct Field {
  std::string_view key;
  std::function<void(const OrderedJson&)> set;
};

// Dispatches the members of `object` to their fields by the rules above.
// `what` names the record in errors. A non-object (other than null) is an error.
void DecodeObject(const OrderedJson& object, std::string_view what,
                  std::initializer_list<Field> fields);

// Fields of the common kinds; `key` is matched and names the field in errors.
Field Into(std::string_view key, std::string& out);
Field Into(std::string_view key, std::vector<std::string>& out);
// An integral number that fits the field; a fraction is an error.
Field Into(std::string_view key, std::int64_t& out);
// A list whose elements are decoded by `element` (a null element stays default).
template <class T>
Field IntoList(std::string_view key, std::vector<T>& out,
               std::function<void(const OrderedJson&, T&)> element);

[[noreturn]] void TypeMismatch(const OrderedJson& value, std::string_view key,
                               std::string_view want);

// The compact encoding described above.
std::string Encode(const OrderedJson& value);
std::string Encode(const nlohmann::json& value);
// The encoding of one string, quotes included.
void EncodeString(std::string_view text, std::string& out);
// A double as the encoder writes it.
std::string FormatNumber(double value);

template <class T>
Field IntoList(std::string_view key, std::vector<T>& out,
               std::function<void(const OrderedJson&, T&)> element) {
  return {key, [key, &out, element](const OrderedJson& value) {
            if (!value.is_array()) TypeMismatch(value, key, "list");
            std::vector<T> list;
            list.reserve(value.size());
            for (const OrderedJson& item : value) {
              list.emplace_back();
              if (!item.is_null()) element(item, list.back());
            }
            out = std::move(list);
          }};
}

}  // namespace depotsync::jsoncodec
