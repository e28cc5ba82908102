/*
 * Checks, splits, resolves and rewrites URLs and their queries. libcurl parses and resolves, and a
 * URL it refuses ends in an Error from Parse; escaping, unescaping and splicing of queries are
 * done here on the text. AddQuery combines these: it reads the old query through ParseURL, appends
 * an escaped pair and has WithQuery put the result back. Authority and RedactURL only search the
 * text, so they also take strings that do not parse.
 */
#include "http/url.h"

#include <curl/curl.h>
#include <fmt/core.h>

#include <algorithm>
#include <cctype>
#include <memory>
#include <optional>

#include "errors/error.h"
#include "http/headers.h"
#include "strutil/strutil.h"

namespace depotsync::http {

namespace {

struct URLFree {
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
using URLPtr = std::unique_ptr<CURLU, URLFree>;

URLPtr Parse(const std::string& url) {
  URLPtr parsed(curl_url());
  if (!parsed) throw Error("out of memory parsing a URL");
  // Without flags libcurl refuses a URL that has no scheme or one it does not support.
  CURLUcode rc = curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), 0);
  if (rc != CURLUE_OK) throw Error(fmt::format("parse \"{}\": {}", url, curl_url_strerror(rc)));
  return parsed;
}

// The part, or "" when the URL has none.
std::string Part(CURLU* url, CURLUPart part, unsigned flags = 0) {
  char* text = nullptr;
  // libcurl reports a missing part as an error code, so absence and failure both give "".
  if (curl_url_get(url, part, &text, flags) != CURLUE_OK || text == nullptr) return "";
  std::string result(text);
  curl_free(text);
  return result;
}

// Decodes query text: "+" is a space, and "%2F" gives 2 * 16 + 15 = 47, a slash. A broken escape
// yields nullopt for the whole text.
std::optional<std::string> Unescape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '+') {
      out.push_back(' ');
    } else if (text[i] == '%') {
      // Both digits must lie inside the text: in "a%2" i is 1, and 1 + 2 reaches the size 3.
      if (i + 2 >= text.size()) return std::nullopt;
      int hi = strutil::HexValue(text[i + 1]);
      int lo = strutil::HexValue(text[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

// Percent-escapes every byte of `text` but the unreserved characters and those
// in `keep`; in a query a space is written "+".
void Escape(std::string_view text, std::string& out, std::string_view keep = {},
            bool query = true) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (char c : text) {
    // Unsigned, because a negative char is not valid for isalnum and would give a negative index
    // into kHex.
    auto b = static_cast<unsigned char>(c);
    if (std::isalnum(b) || c == '-' || c == '_' || c == '.' || c == '~' ||
        keep.find(c) != std::string_view::npos) {
      out.push_back(c);
    } else if (c == ' ' && query) {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kHex[b >> 4]);
      out.push_back(kHex[b & 15]);
    }
  }
}

}  // namespace

void CheckURL(const std::string& url) { Parse(url); }

URLParts ParseURL(const std::string& url) {
  URLPtr parsed = Parse(url);
  URLParts parts;
  parts.scheme = strutil::Lower(Part(parsed.get(), CURLUPART_SCHEME));
  std::string host = Part(parsed.get(), CURLUPART_HOST);
  std::string written_port = Part(parsed.get(), CURLUPART_PORT);
  // The authority has a port only when the URL writes one, while `port` below falls back to the
  // scheme's default, such as 443 for https.
  parts.authority = written_port.empty() ? host : host + ":" + written_port;
  parts.host = strutil::Lower(host);
  parts.port = Part(parsed.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT);
  // Without the "?" and still escaped, as AddQuery needs it.
  parts.query = Part(parsed.get(), CURLUPART_QUERY);
  return parts;
}

// Comparing filled-in ports makes an https URL with ":443" equal to one without a port. Throws
// when either URL does not parse.
bool SameOrigin(const std::string& a, const std::string& b) {
  URLParts first = ParseURL(a);
  URLParts second = ParseURL(b);
  return first.scheme == second.scheme && first.host == second.host && first.port == second.port;
}

// Splits before unescaping, so an escaped "&" or "=" stays inside its value. "a=1&a=2&b" gives a
// the values 1 and 2, and b one empty value; a pair with a broken escape is dropped and the rest
// kept.
QueryValues ParseQuery(std::string_view query) {
  QueryValues values;
  while (!query.empty()) {
    std::size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? "" : query.substr(amp + 1);
    if (pair.empty()) continue;
    std::size_t eq = pair.find('=');
    std::optional<std::string> key = Unescape(pair.substr(0, eq));
    std::optional<std::string> value =
        Unescape(eq == std::string_view::npos ? "" : pair.substr(eq + 1));
    if (key && value) values[*key].push_back(std::move(*value));
  }
  return values;
}

// A key with several values is written once for each, in list order; a key with an empty list
// leaves no trace.
std::string EncodeQuery(const QueryValues& values) {
  std::string out;
  for (const auto& [key, list] : values) {
    for (const std::string& value : list) {
      if (!out.empty()) out.push_back('&');
      Escape(key, out);
      out.push_back('=');
      Escape(value, out);
    }
  }
  return out;
}

// `query` must be escaped already and come without "?"; an empty one removes the URL's query.
std::string WithQuery(const std::string& url, const std::string& query) {
  CheckURL(url);
  // Spliced as text: libcurl would rewrite the escapes of the query in lower case.
  const std::size_t hash = url.find('#');
  const std::string fragment = hash == std::string::npos ? "" : url.substr(hash);
  // npos is the largest size, so min picks whichever mark exists. A "?" after the "#" belongs to
  // the fragment: in "u#f?x" the cut is at 1, not 3.
  std::string base = url.substr(0, std::min(hash, url.find('?')));
  if (!query.empty()) base += "?" + query;
  return base + fragment;
}

std::string EscapePath(std::string_view path) {
  std::string out;
  // "%" is not kept, so a path escaped before is escaped twice: "%20" becomes "%2520". A space
  // becomes "%20", not "+".
  Escape(path, out, "/$&+,:;=@", false);
  return out;
}

std::string EscapeQuery(std::string_view value) {
  std::string out;
  Escape(value, out);
  return out;
}

std::string ResolveURL(const std::string& base, const std::string& reference) {
  URLPtr parsed = Parse(base);
  // With a URL already set, libcurl resolves a relative reference against it.
  CURLUcode rc = curl_url_set(parsed.get(), CURLUPART_URL, reference.c_str(), 0);
  if (rc != CURLUE_OK) {
    throw Error(fmt::format("parse \"{}\": {}", reference, curl_url_strerror(rc)));
  }
  return Part(parsed.get(), CURLUPART_URL);
}

// Appends even when the key is there already: "a=1" with key "b" and value "x y" becomes
// "a=1&b=x+y".
std::string AddQuery(const std::string& url, std::string_view key, std::string_view value) {
  std::string query = ParseURL(url).query;
  if (!query.empty()) query.push_back('&');
  Escape(key, query);
  query.push_back('=');
  Escape(value, query);
  return WithQuery(url, query);
}

// Returns a view into `url`, user info and port included; empty without "://".
std::string_view Authority(std::string_view url) {
  const std::size_t scheme = url.find("://");
  if (scheme == std::string_view::npos) return {};
  std::string_view rest = url.substr(scheme + 3);
  return rest.substr(0, rest.find_first_of("/?#"));
}

std::string RedactURL(std::string_view url) {
  const std::string_view authority = Authority(url);
  // The last "@" ends the user info, so a password that itself contains "@" is replaced whole.
  const std::size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  // Works because the authority is a view into `url`; the empty view that has no data returned
  // above.
  const std::size_t start = static_cast<std::size_t>(authority.data() - url.data());
  std::string redacted(url.substr(0, start));
  redacted.append(kRedacted).append(url.substr(start + at));
  return redacted;
}

}  // namespace depotsync::http
