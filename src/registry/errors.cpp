/*
 * Builds the text and fields of the typed HTTP status error.
 */
#include "registry/errors.h"

#include <fmt/core.h>

namespace depotsync::registry {

// The base class is initialised before Method, so the text takes `method` before it is moved.
HTTPError::HTTPError(std::string method, int status_code, const std::string& status,
                     const std::string& url, std::string_view retry_after)
    : http::StatusError(fmt::format("Received non 200 response from request: {}, {}, {}, {}",
                                    status_code, status, method, url),
                        status_code, status, url, retry_after),
      Method(std::move(method)) {}

}  // namespace depotsync::registry
