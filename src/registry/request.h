// The sending of one registry request over the client's HTTP transfers, shared
// by req and the token request of the bearer flow (internal to registry/).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "context/context.h"
#include "http/pool.h"
#include "io/io.h"
#include "registry/client.h"

namespace depotsync::registry::detail {

// Bytes of a non-200 body that are read (and dropped, or kept for the debug
// dump), so that the connection survives a 401; a longer body closes it.
inline constexpr std::size_t kMaxErrorBody = 64 * 1024;

// Sends `request`; only a 200 body reaches `w`. A cancelled context throws
// CancelledError, the writer's or redirect error is thrown again, and a
// transport failure throws "<Method> \"<url>\": <reason>"; any status returns.
// A non-200 body that the request keeps lands in `kept_body`.
Response Send(http::TransferPool& pool, const context::Context& ctx, const http::Request& request,
              io::Writer& w, std::string* kept_body = nullptr);

}  // namespace depotsync::registry::detail
