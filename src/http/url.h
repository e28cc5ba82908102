// URLs of requests, checked before anything is sent.
#pragma once

#include <string>

namespace depotsync::http {

// Throws Error("parse \"<url>\": <reason>") unless `url` is a well-formed
// absolute URL.
void CheckURL(const std::string& url);

}  // namespace depotsync::http
