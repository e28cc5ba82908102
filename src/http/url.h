// URLs of requests, checked before anything is sent, and the few URL
// operations the clients need (escaping, resolving a reference, adding a query
// key), all on libcurl's URL parser so that every part agrees on what a URL is.
#pragma once

#include <string>
#include <string_view>

namespace depotsync::http {

// Throws Error("parse \"<url>\": <reason>") unless `url` is a well-formed
// absolute URL.
void CheckURL(const std::string& url);

// Percent-escapes a URL path: every byte but the unreserved characters, "/"
// and the sub-delimiters that a path may carry as they are ("$&+,:;=@").
std::string EscapePath(std::string_view path);
// Percent-escapes a query key or value: every byte but the unreserved characters.
std::string EscapeQuery(std::string_view value);

// `reference` (absolute, or relative such as "/v2/x?y" or "x") resolved
// against the absolute URL `base`. Throws the parse error of CheckURL.
std::string ResolveURL(const std::string& base, const std::string& reference);
// `url` with "key=value" (both escaped) appended to the query it already has.
// libcurl may write the URL's percent-escapes in lower case.
std::string AddQuery(const std::string& url, std::string_view key, std::string_view value);

}  // namespace depotsync::http
