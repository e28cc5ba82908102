#include "registry/errors.h"

#include <fmt/core.h>

namespace depotsync::registry {

HTTPError::HTTPError(std::string method, int status_code, std::string status, std::string url)
    : Error(fmt::format("Received non 200 response from request: {}, {}, {}, {}", status_code,
                        status, method, url)),
      Method(std::move(method)),
      StatusCode(status_code),
      Status(std::move(status)),
      URL(std::move(url)) {}

}  // namespace depotsync::registry
