// The registry client's typed error: a request that did not get the status it needed.
#pragma once

#include <string>
#include <string_view>

#include "errors/error.h"
#include "http/failure.h"

namespace depotsync::registry {

// Text: "Received non 200 response from request: <code>, <status>, <method>, <url>".
// Callers test StatusCode (a 404 of the referrers request means "no signatures").
// `retry_after` is the answer's Retry-After header, if any.
class HTTPError : public Error, public http::RequestFailure {
 public:
  HTTPError(std::string method, int status_code, std::string status, std::string url,
            std::string_view retry_after = {});

  std::string Method;
  int StatusCode;
  std::string Status;  // the status line's text, e.g. "404 Not Found"
  std::string URL;
};

}  // namespace depotsync::registry
