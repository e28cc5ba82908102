// req, the one request function of the registry client: every request gets the
// cached credentials of its repository and access class, our User-Agent and an
// Accept header, is dumped (masked) with Debug, and a 401 answer is handed to
// authIfNeeded (auth.cpp), which stores credentials and asks for one repeat.
// Credentials go only to the origin of the operation's registry: a request
// elsewhere goes without them, and its 401 is the answer.
#include "registry/request.h"

#include <algorithm>
#include <exception>

#include "errors/error.h"
#include "http/url.h"
#include "registry/auth.h"
#include "registry/log.h"
#include "strutil/strutil.h"

namespace depotsync::registry {

namespace {

// Repeats after a challenge. One is the rule; the bound only stops a token
// service whose tokens expire before they can be used.
constexpr int kMaxAuthRepeats = 3;

// The canonical form of a header name: "content-type" becomes "Content-Type".
// A name with characters outside a header token stays as it is.
std::string CanonicalHeaderKey(std::string_view name) {
  std::string key(name);
  if (!std::all_of(key.begin(), key.end(), strutil::IsTokenChar)) return key;
  bool upper = true;
  for (char& c : key) {
    c = upper ? strutil::UpperChar(c) : strutil::LowerChar(c);
    upper = c == '-';
  }
  return key;
}

}  // namespace

namespace detail {

Response Send(http::TransferPool& pool, const context::Context& ctx, const http::Request& request,
              io::Writer& w, std::string* kept_body) {
  http::CheckURL(request.url);
  ctx.ThrowIfCancelled();
  http::TransferOutcome out = pool.Run(ctx.Token(), request, w);
  if (out.cancelled) throw CancelledError();
  if (out.error) std::rethrow_exception(out.error);
  // A body refused past its limit still leaves a complete answer head.
  if (out.curl_code != 0 && !out.refused_body) {
    throw http::TransportError(request.method, out.curl_code, request.url, out.error_text);
  }
  if (kept_body) *kept_body = std::move(out.error_body);
  return Response{out.status, std::move(out.status_text), std::move(out.url),
                  std::move(out.headers)};
}

TransientAnswer::TransientAnswer(Response resp)
    : Error(resp.Status),
      http::RequestFailure(
          http::StatusFailure(resp.StatusCode, resp.Status, resp.Get("Retry-After"))),
      answer(std::move(resp)) {}

}  // namespace detail

Response Client::req(const context::Context& ctx, std::string_view method, const std::string& url,
                     io::ReadSeeker* body, const Headers& extra, io::Writer* ok_body) {
  if (ok_body != nullptr) return reqOnce(ctx, method, url, body, extra, *ok_body);
  // An upload's body is seekable and sent whole from its start on every attempt.
  return detail::RetryingAnswers(*retrier_, ctx, url, [&] {
    io::DiscardWriter discard;
    return reqOnce(ctx, method, url, body, extra, discard);
  });
}

Response Client::reqOnce(const context::Context& ctx, std::string_view method,
                         const std::string& url, io::ReadSeeker* body, const Headers& extra,
                         io::Writer& ok_body) {
  // Another origin gets no credentials, and its challenge is not answered.
  const bool own_origin = ToRegistryOrigin(ctx, url);
  for (int repeats = 0;; ++repeats) {
    // Every attempt sends the whole body, so that a repeat after a challenge does too.
    if (body) body->Seek(0, io::Whence::kStart);
    http::Request request;
    request.method = std::string(method);
    request.url = url;
    request.body = body;
    request.error_body_limit = detail::kMaxErrorBody;
    request.keep_error_body = cfg_.Debug;
    AuthToken token;
    std::string sent;
    if (own_origin && auth_->getForRequest(ctx, method, url, token)) {
      sent = token.AuthHeader();
      request.headers.emplace_back("Authorization", sent);
    }
    bool has_accept = false;
    for (const auto& [name, value] : extra) {
      request.headers.emplace_back(CanonicalHeaderKey(name), value);
      has_accept = has_accept || name == "Accept";
    }
    request.headers.emplace_back("User-Agent", "depotsync");
    if (!has_accept) request.headers.emplace_back("Accept", "*/*");

    std::string error_body;
    Response resp = detail::Send(*pool_, ctx, request, ok_body, &error_body);
    if (cfg_.Debug && resp.StatusCode >= 400 && resp.Get("Content-Type") == "application/json") {
      DS_LOG_DEBUG(RegistryLogger(), "response body:\n{}", error_body);
    }
    // A redirect may have ended elsewhere: only the registry's own 401 is answered.
    if (!own_origin || !ToRegistryOrigin(ctx, resp.URL)) return resp;
    if (!authIfNeeded(ctx, method, resp, sent)) return resp;
    if (repeats == kMaxAuthRepeats) throw Error("failed to re-auth");
  }
}

}  // namespace depotsync::registry
