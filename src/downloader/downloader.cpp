/*
 * Fetches paths below a base URL over pooled HTTP transfers and turns unsuccessful outcomes into
 * exceptions. The settings, the pool built from them and the retrier live together on the heap. A
 * single fetch joins and checks its URL, runs on the pool and throws its failure; a batch takes a
 * transfer set from the same pool and hands failed files to a callback.
 */
#include "downloader/downloader.h"

#include <fmt/core.h>

#include "http/headers.h"
#include "http/pool.h"
#include "http/url.h"
#include "logsetup/log.h"

namespace depotsync::downloader {

DownloadError::DownloadError(int status_code, const std::string& status, const std::string& url,
                             std::string_view retry_after)
    : http::StatusError(fmt::format("Received a non 200 status from request: {}, {}, {}",
                                    status_code, status, url),
                        status_code, status, url, retry_after) {}

// Slashes on both sides are kept: "a/" and "/b" give "a//b", while "a" and "b" give "a/b". An
// empty path counts as having no slash, so "a" and "" give "a/".
std::string JoinURL(std::string_view base, std::string_view path) {
  std::string url(base);
  if (!base.ends_with('/') && !path.starts_with('/')) url.push_back('/');
  url.append(path);
  return url;
}

namespace {

const logsetup::Logger logger("depotsync.downloader");

// The transfer settings of `cfg`; they point into `cfg`.
http::TransferSettings SettingsOf(const Config& cfg) {
  http::TransferSettings settings;
  // Without a parsed CA block there is no pool to take the system roots from, so they are located
  // here.
  settings.roots = cfg.caCerts() ? cfg.caCerts()->system() : http::SystemRoots::Locate();
  settings.extra_roots = cfg.caCerts() ? &cfg.caCerts()->extra() : nullptr;
  settings.client_cert = &cfg.clientCert();
  settings.insecure_skip_verify = cfg.InsecureSkipVerify;
  settings.debug = cfg.Debug;
  settings.dump_logger = &logger;
  settings.stall_timeout = cfg.StallTimeout;
  settings.http2 = true;
  return settings;
}

}  // namespace

http::Request detail::GetRequest(const std::string& url) {
  http::Request request;
  request.url = url;
  request.error_body_limit = kErrorBodyLimit;
  return request;
}

std::exception_ptr detail::FailureOf(const http::TransferOutcome& out, const std::string& url) {
  if (out.cancelled) return std::make_exception_ptr(CancelledError());
  if (out.error) return out.error;
  // A curl_code of 0 in a failed outcome means the exchange itself completed, so the status is at
  // fault, as with a short 404 page read to its end. A refused body is also reported by status,
  // whatever its curl_code.
  if (out.refused_body || out.curl_code == 0) {
    return std::make_exception_ptr(DownloadError(static_cast<int>(out.status), out.status_text, url,
                                                 http::HeaderValue(out.headers, "retry-after")));
  }
  return std::make_exception_ptr(TransportError("GET", out.curl_code, url, out.error_text));
}

// The settings of one Downloader and the HTTP client made from them, which
// points into the settings: both stay where they are when the Downloader moves.
struct Downloader::Impl {
  // The pool must be built from the member cfg, not the moved-from c. Declaring cfg before pool
  // makes it initialized first and destroyed last.
  explicit Impl(Config c)
      : cfg(std::move(c)), pool(SettingsOf(cfg)), retrier(cfg.Retries, logger) {}

  const Config cfg;
  http::TransferPool pool;
  http::Retrier retrier;
};

Downloader::Downloader(Config cfg) : impl_(std::make_unique<Impl>(std::move(cfg))) {}
Downloader::Downloader(Downloader&&) noexcept = default;
Downloader& Downloader::operator=(Downloader&&) noexcept = default;
Downloader::~Downloader() = default;

const Config& Downloader::cfg() const { return impl_->cfg; }

const http::Retrier& Downloader::retrier() const { return impl_->retrier; }

void Downloader::GetContext(const context::Context& ctx, std::string_view path,
                            io::Writer& w) const {
  std::string url = JoinURL(impl_->cfg.URL, path);
  // A malformed URL is reported even when ctx is already cancelled.
  http::CheckURL(url);
  ctx.ThrowIfCancelled();
  http::TransferOutcome out = impl_->pool.Run(ctx.Token(), detail::GetRequest(url), w);
  if (!out.Ok()) std::rethrow_exception(detail::FailureOf(out, url));
}

void Downloader::GetAll(const context::Context& ctx, int in_flight, const NextFetch& next,
                        const FetchFailed& failed) const {
  std::unique_ptr<http::TransferSet> set = impl_->pool.NewSet(in_flight);
  // The driver holds references to the retrier and base URL, so the callbacks must not destroy or
  // assign to this Downloader.
  detail::DriveFetches(*set, impl_->retrier, impl_->cfg.URL, ctx, next, failed);
}

void Downloader::Get(std::string_view path, io::Writer& w) const {
  GetContext(context::Context::Background(), path, w);
}

Downloader New(Config cfg) { return Downloader(std::move(cfg)); }

}  // namespace depotsync::downloader
