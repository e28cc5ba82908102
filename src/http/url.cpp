#include "http/url.h"

#include <curl/curl.h>
#include <fmt/core.h>

#include "errors/error.h"

namespace depotsync::http {

void CheckURL(const std::string& url) {
  CURLU* parsed = curl_url();
  if (!parsed) throw Error("out of memory parsing a URL");
  CURLUcode rc = curl_url_set(parsed, CURLUPART_URL, url.c_str(), 0);
  curl_url_cleanup(parsed);
  if (rc != CURLUE_OK) throw Error(fmt::format("parse \"{}\": {}", url, curl_url_strerror(rc)));
}

}  // namespace depotsync::http
