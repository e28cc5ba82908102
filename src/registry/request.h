// The sending of one registry request over the client's HTTP transfers, shared
// by req and the token request of the bearer flow (internal to registry/).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "context/context.h"
#include "errors/error.h"
#include "http/failure.h"
#include "http/pool.h"
#include "http/retry.h"
#include "io/io.h"
#include "registry/client.h"

namespace depotsync::registry::detail {

// Bytes of a non-200 body that are read (and dropped, or kept for the debug
// dump), so that the connection survives a 401; a longer body closes it.
inline constexpr std::size_t kMaxErrorBody = std::size_t{64} << 10;

// Sends `request`; only a 200 body reaches `w`. A cancelled context throws
// CancelledError, the writer's or redirect error is thrown again, and a
// transport failure throws http::TransportError; any status returns.
// A non-200 body that the request keeps lands in `kept_body`.
Response Send(http::TransferPool& pool, const context::Context& ctx, const http::Request& request,
              io::Writer& w, std::string* kept_body = nullptr);

// Thrown within an attempt for an answer worth another one; carries it, so
// that the last one reaches the caller as it came.
class TransientAnswer : public Error, public http::RequestFailure {
 public:
  explicit TransientAnswer(Response resp);
  Response answer;
};

// Runs `send` (one request, returning its answer) under `retrier`: a transient
// failure or answer is tried again, and the last answer is returned as it came.
template <class Send>
Response RetryingAnswers(const http::Retrier& retrier, const context::Context& ctx,
                         std::string_view url, Send&& send) {
  try {
    return retrier.Run(ctx, url, [&] {
      Response resp = send();
      if (http::TransientStatus(resp.StatusCode)) throw TransientAnswer(std::move(resp));
      return resp;
    });
  } catch (TransientAnswer& last) {
    return std::move(last.answer);
  }
}

}  // namespace depotsync::registry::detail
