// Header lines as libcurl hands them over, one at a time or as a block: name
// matching and the redaction of credentials before a block is dumped.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace depotsync::http {

// What stands in for a credential wherever one would be shown.
inline constexpr std::string_view kRedacted = "[redacted]";

// Header lines in order, names as given.
using HeaderList = std::vector<std::pair<std::string, std::string>>;

// The first value of the header `name` (any letter case), or "".
std::string HeaderValue(const HeaderList& headers, std::string_view name);

// True when `line` is a header named `name`, whatever the letter case of
// either.
bool IsHeader(std::string_view line, std::string_view name);

// A header block for a debug dump: the values of Authorization,
// Proxy-Authorization, Cookie and X-Amz-Security-Token replaced by "[redacted]", so that a dump
// never shows a proxy password or any other credential, and the final line break removed.
std::string RedactCredentials(std::string_view block);

}  // namespace depotsync::http
