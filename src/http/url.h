// URLs of requests, checked before anything is sent, and the parts of them that
// the clients compare or rewrite.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace depotsync::http {

// Throws Error("parse \"<url>\": <reason>") unless `url` is a well-formed
// absolute URL.
void CheckURL(const std::string& url);

// The parts of an absolute URL; `port` is the scheme's default when none is
// written, `scheme` and `host` are in lower case, `query` is as written
// (without "?").
struct URLParts {
  std::string scheme;
  std::string host;
  std::string port;
  std::string authority;  // the host as written, with ":port" when one is written
  std::string query;
};
// Throws as CheckURL does.
URLParts ParseURL(const std::string& url);

// True when both URLs have the same origin: scheme, host and port (the
// scheme's default when none is written). Credentials go only to the origin
// they were given for.
bool SameOrigin(const std::string& a, const std::string& b);

// A query as keys with their values in order.
using QueryValues = std::map<std::string, std::vector<std::string>>;
// Decodes "a=1&b=2" ("+" is a space); a pair that does not decode is dropped.
QueryValues ParseQuery(std::string_view query);
// Encodes keys in sorted order, each value query-escaped.
std::string EncodeQuery(const QueryValues& values);
// `url` with its query replaced by `query` (already encoded).
std::string WithQuery(const std::string& url, const std::string& query);

// The authority of "scheme://authority/path" as written (user information
// and port included), or empty when `url` has none.
std::string_view Authority(std::string_view url);

// `url` for a log line: user name and password, when written, replaced by
// kRedacted (http/headers.h), as the debug dumps hide credentials.
std::string RedactURL(std::string_view url);

// Percent-escapes a URL path: every byte but the unreserved characters, "/"
// and the sub-delimiters that a path may carry as they are ("$&+,:;=@").
std::string EscapePath(std::string_view path);
// Percent-escapes a query key or value: every byte but the unreserved characters.
std::string EscapeQuery(std::string_view value);

// `reference` (absolute, or relative such as "/v2/x?y" or "x") resolved
// against the absolute URL `base`. Throws as CheckURL does.
std::string ResolveURL(const std::string& base, const std::string& reference);
// `url` with "key=value" (both escaped) appended to the query it already has.
// libcurl may write the URL's percent-escapes in lower case.
std::string AddQuery(const std::string& url, std::string_view key, std::string_view value);

}  // namespace depotsync::http
