#include "registry/errors.h"

#include <fmt/core.h>

namespace depotsync::registry {

HTTPError::HTTPError(std::string method, int status_code, std::string status, std::string url,
                     std::string_view retry_after)
    : Error(fmt::format("Received non 200 response from request: {}, {}, {}, {}", status_code,
                        status, method, url)),
      http::RequestFailure(http::StatusFailure(status_code, status, retry_after)),
      Method(std::move(method)),
      StatusCode(status_code),
      Status(std::move(status)),
      URL(std::move(url)) {}

}  // namespace depotsync::registry
