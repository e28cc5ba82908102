#include "http/url.h"

#include <curl/curl.h>
#include <fmt/core.h>

#include <memory>

#include "errors/error.h"

namespace depotsync::http {

namespace {

struct URLHandleDeleter {
  void operator()(CURLU* h) const { curl_url_cleanup(h); }
};
using URLHandle = std::unique_ptr<CURLU, URLHandleDeleter>;

URLHandle newHandle() {
  URLHandle h(curl_url());
  if (!h) throw Error("out of memory parsing a URL");
  return h;
}

void setURL(CURLU* h, const std::string& url) {
  CURLUcode rc = curl_url_set(h, CURLUPART_URL, url.c_str(), 0);
  if (rc != CURLUE_OK) throw Error(fmt::format("parse \"{}\": {}", url, curl_url_strerror(rc)));
}

std::string getURL(CURLU* h) {
  char* out = nullptr;
  CURLUcode rc = curl_url_get(h, CURLUPART_URL, &out, 0);
  if (rc != CURLUE_OK) throw Error(fmt::format("url: {}", curl_url_strerror(rc)));
  std::string text(out);
  curl_free(out);
  return text;
}

bool isUnreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~';
}

template <class Keep>
std::string escape(std::string_view text, Keep keep) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    auto c = static_cast<unsigned char>(ch);
    if (isUnreserved(c) || keep(c)) {
      out += ch;
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0x0F];
    }
  }
  return out;
}

}  // namespace

void CheckURL(const std::string& url) { setURL(newHandle().get(), url); }

std::string EscapePath(std::string_view path) {
  return escape(path, [](unsigned char c) {
    return std::string_view("/$&+,:;=@").find(static_cast<char>(c)) != std::string_view::npos;
  });
}

std::string EscapeQuery(std::string_view value) {
  return escape(value, [](unsigned char) { return false; });
}

std::string ResolveURL(const std::string& base, const std::string& reference) {
  URLHandle h = newHandle();
  setURL(h.get(), base);
  // With a URL already set, libcurl resolves a relative reference against it.
  setURL(h.get(), reference);
  return getURL(h.get());
}

std::string AddQuery(const std::string& url, std::string_view key, std::string_view value) {
  URLHandle h = newHandle();
  setURL(h.get(), url);
  const std::string pair = EscapeQuery(key) + "=" + EscapeQuery(value);
  CURLUcode rc = curl_url_set(h.get(), CURLUPART_QUERY, pair.c_str(), CURLU_APPENDQUERY);
  if (rc != CURLUE_OK) throw Error(fmt::format("parse \"{}\": {}", url, curl_url_strerror(rc)));
  return getURL(h.get());
}

}  // namespace depotsync::http
