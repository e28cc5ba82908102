// req, the one request function of the registry client: every request gets the
// cached credentials of its repository and access class, our User-Agent and an
// Accept header, is dumped (masked) with Debug, and a 401 answer is handed to
// authIfNeeded (auth.cpp), which stores credentials and asks for one repeat.
#include "registry/request.h"

#include <fmt/core.h>

#include <cctype>
#include <exception>

#include "errors/error.h"
#include "http/url.h"
#include "registry/auth.h"
#include "registry/log.h"

namespace depotsync::registry {

namespace {

// Repeats after a challenge. One is the rule; the bound only stops a token
// service whose tokens expire before they can be used.
constexpr int kMaxAuthRepeats = 3;

// "Get", "Put": how a transport failure names the method.
std::string MethodWord(std::string_view method) {
  std::string word(method);
  for (std::size_t i = 1; i < word.size(); ++i) {
    word[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(word[i])));
  }
  return word;
}

// The canonical form of a header name: "content-type" becomes "Content-Type".
// A name with characters outside a header token stays as it is.
std::string CanonicalHeaderKey(std::string_view name) {
  auto token = [](unsigned char c) {
    return std::isalnum(c) ||
           std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
  };
  std::string key(name);
  for (char c : key) {
    if (!token(static_cast<unsigned char>(c))) return key;
  }
  bool upper = true;
  for (char& c : key) {
    auto b = static_cast<unsigned char>(c);
    c = static_cast<char>(upper ? std::toupper(b) : std::tolower(b));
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
    throw Error(
        fmt::format("{} \"{}\": {}", MethodWord(request.method), request.url, out.error_text));
  }
  if (kept_body) *kept_body = std::move(out.error_body);
  return Response{out.status, std::move(out.status_text), std::move(out.url),
                  std::move(out.headers)};
}

}  // namespace detail

Response Client::req(const context::Context& ctx, std::string_view method, const std::string& url,
                     io::ReadSeeker* body, const Headers& extra, io::Writer* ok_body) {
  io::DiscardWriter discard;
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
    if (auth_->getctx(ctx, method, token) || knownBasicCredentials(ctx, method, url, token)) {
      request.headers.emplace_back("Authorization", token.AuthHeader());
    }
    bool has_accept = false;
    for (const auto& [name, value] : extra) {
      request.headers.emplace_back(CanonicalHeaderKey(name), value);
      has_accept = has_accept || name == "Accept";
    }
    request.headers.emplace_back("User-Agent", "depotsync");
    if (!has_accept) request.headers.emplace_back("Accept", "*/*");

    std::string error_body;
    Response resp = detail::Send(*pool_, ctx, request, ok_body ? *ok_body : discard, &error_body);
    if (cfg_.Debug && resp.StatusCode >= 400 && resp.Get("Content-Type") == "application/json") {
      DS_LOG_DEBUG(RegistryLogger(), "response body:\n{}", error_body);
    }
    if (!authIfNeeded(ctx, method, resp)) return resp;
    if (repeats == kMaxAuthRepeats) throw Error("failed to re-auth");
  }
}

}  // namespace depotsync::registry
