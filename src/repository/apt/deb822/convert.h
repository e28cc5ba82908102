// Conversions of deb822 values into field kinds, and the rule that turns a key
// into a record member name. Conversions return an error text instead of
// throwing so that the parser can prefix it with the line number.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace depotsync::repository::apt::deb822 {

// An instant to the microsecond (which covers every four-digit year); the zone
// of the written text is folded in.
using Time = std::chrono::sys_time<std::chrono::microseconds>;

// Each returns an empty optional on success, else the error text.
std::optional<std::string> ParseBool(std::string_view text, bool& out);
std::optional<std::string> ParseInt64(std::string_view text, std::int64_t& out);
std::optional<std::string> ParseUint64(std::string_view text, std::uint64_t& out);
// RFC 1123 ("Sat, 13 Apr 2024 10:15:30 UTC"), or with a numeric zone when the
// last word begins with "+" or "-" ("Sat, 13 Apr 2024 10:15:30 +0000").
std::optional<std::string> ParseTime(std::string_view text, Time& out);

// Writes the member name of `key` into `out`: lower-cased, the first letter and
// every letter after a hyphen upper-cased (only when the key is a valid header
// field name), hyphens replaced by underscores. "Installed-Size" gives
// "Installed_Size", "SHA256" gives "Sha256".
void MemberName(std::string_view key, std::string& out);

}  // namespace depotsync::repository::apt::deb822
