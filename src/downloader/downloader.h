// HTTPS access to the delivery service: a GET of a path below the base URL,
// authenticated by the order's client certificate, whose 200 body streams into
// the caller's writer.
//
//   auto cfg = downloader::NewConfig(base_url, ca_path, client_pem_path, debug);
//   cfg.ParseCerts(ca_block, client_block);   // blocks from a deployment-data archive
//   downloader::Downloader d = downloader::New(cfg);
//   d.GetContext(ctx, "/entitlements.json", writer);
//
// A Downloader keeps its TLS connections alive between calls. It may be shared
// by several workers: each call borrows one of its transfer handles (each with
// its own kept-alive connections) and returns it afterwards, so a worker that
// makes many calls reuses its connection. Giving each worker its own Downloader
// works as well.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "context/context.h"
#include "downloader/config.h"
#include "downloader/in_flight.h"
#include "errors/error.h"
#include "http/failure.h"
#include "http/retry.h"
#include "io/io.h"

namespace depotsync::downloader {

// A response whose status is not 200. Text:
// "Received a non 200 status from request: <code>, <status>, <url>".
// `retry_after` is the answer's Retry-After header, if any.
// Its fields (StatusCode, Status, URL, RetryAfter) are those of http::StatusError.
class DownloadError : public http::StatusError {
 public:
  DownloadError(int status_code, const std::string& status, const std::string& url,
                std::string_view retry_after = {});
};

// A failure of the transport (DNS, TCP, TLS, proxy, redirect limit, a body cut
// short, a stall). Text: "Get \"<url>\": <reason>".
using http::TransportError;

// The request URL of `path` below `base`: one "/" is put between them only when
// `base` does not end in "/" and `path` does not start with "/". Nothing is
// escaped or cleaned.
std::string JoinURL(std::string_view base, std::string_view path);

class Downloader {
 public:
  explicit Downloader(Config cfg);
  Downloader(Downloader&&) noexcept;
  Downloader& operator=(Downloader&&) noexcept;
  ~Downloader();

  // GETs JoinURL(cfg.URL, path) and copies a 200 body into `w` (which the caller
  // owns; it is neither closed nor synced). Redirects are followed as
  // http/redirect.h says. Throws DownloadError for any other status (the body
  // is not read), http::RedirectError for a redirect that is not followed (an
  // https request sent to plain http), TransportError for transport failures
  // (more than 10 redirects among them), CancelledError when `ctx` is cancelled (the transfer is
  // aborted at once), the writer's own exception when `w` fails (`w` may hold a partial body), and
  // Error("parse \"<url>\": ...") for a malformed URL.
  void GetContext(const context::Context& ctx, std::string_view path, io::Writer& w) const;

  // GetContext with a context that is never cancelled.
  void Get(std::string_view path, io::Writer& w) const;

  // Fetches every file `next` hands out with up to `in_flight` transfers
  // (clamped to 1 .. http::kMaxInFlight) in flight on this thread, over as many
  // connections or, over h2, streams of one connection (downloader/in_flight.h).
  // Transient failures are tried again as Retrying does; a file that fails
  // for good goes to `failed` and the others go on. Once `ctx` is cancelled
  // every running transfer ends at once, its file going to `failed` with
  // CancelledError, and no further file is taken.
  void GetAll(const context::Context& ctx, int in_flight, const NextFetch& next,
              const FetchFailed& failed) const;

  // Runs `attempt`, one fetch of `path` into a destination it makes afresh
  // (never one holding part of an earlier body), and again after a transient
  // failure as cfg().Retries allows (http/retry.h).
  template <class Attempt>
  auto Retrying(const context::Context& ctx, std::string_view path, Attempt&& attempt) const
      -> decltype(attempt()) {
    if (retrier().retries() == 0) return attempt();
    return retrier().Run(ctx, JoinURL(cfg().URL, path), std::forward<Attempt>(attempt));
  }

  const Config& cfg() const;
  const http::Retrier& retrier() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// A Downloader with its own HTTP client for `cfg`.
Downloader New(Config cfg);

}  // namespace depotsync::downloader
