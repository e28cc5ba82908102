// The registry client's typed error: a request that did not get the status it needed.
#pragma once

#include <string>
#include <string_view>

#include "errors/error.h"
#include "http/failure.h"

namespace depotsync::registry {

// Text: "Received non 200 response from request: <code>, <status>, <method>, <url>".
// Callers test StatusCode (a 404 of the referrers request means "no signatures");
// the status fields are those of http::StatusError, and Method is the request's.
// `retry_after` is the answer's Retry-After header, if any.
class HTTPError : public http::StatusError {
 public:
  HTTPError(std::string method, int status_code, const std::string& status, const std::string& url,
            std::string_view retry_after = {});

  std::string Method;
};

}  // namespace depotsync::registry
