#include "downloader/downloader.h"

#include <curl/curl.h>
#include <fmt/core.h>

#include <mutex>
#include <vector>

#include "downloader/transfer.h"

namespace depotsync::downloader {

DownloadError::DownloadError(int status_code, std::string status, std::string url)
    : Error(fmt::format("Received a non 200 status from request: {}, {}, {}", status_code, status,
                        url)),
      StatusCode(status_code),
      Status(std::move(status)),
      URL(std::move(url)) {}

TransportError::TransportError(int curl_code, std::string url, const std::string& reason)
    : Error(fmt::format("Get \"{}\": {}", url, reason)),
      curl_code_(curl_code),
      url_(std::move(url)) {}

std::string JoinURL(std::string_view base, std::string_view path) {
  std::string url(base);
  if (!base.ends_with('/') && !path.starts_with('/')) url.push_back('/');
  url.append(path);
  return url;
}

// The HTTP client of one Downloader: its settings, its trusted roots and a pool
// of idle transfer handles. A call borrows a handle (making one when none is idle), so workers
// sharing the Downloader never share a handle, and a worker's next call usually
// gets a handle whose connection is still open.
struct Downloader::Impl {
  explicit Impl(Config c) : cfg(std::move(c)), roots(SystemRoots::Locate()) {
    if (cfg.caCerts()) roots = cfg.caCerts()->system();
  }

  std::unique_ptr<Transfer> Acquire() {
    {
      std::lock_guard lock(mu);
      if (!idle.empty()) {
        std::unique_ptr<Transfer> t = std::move(idle.back());
        idle.pop_back();
        return t;
      }
    }
    std::call_once(store_once, [this] { store = NewTrustStore(cfg, roots); });
    return std::make_unique<Transfer>(cfg, roots, store.get());
  }

  void Release(std::unique_ptr<Transfer> t) {
    std::lock_guard lock(mu);
    idle.push_back(std::move(t));
  }

  const Config cfg;
  SystemRoots roots;
  // The trusted roots of all its connections, read at the first one.
  std::once_flag store_once;
  TrustStorePtr store;
  std::mutex mu;
  std::vector<std::unique_ptr<Transfer>> idle;
};

namespace {

void CheckURL(const std::string& url) {
  CURLU* parsed = curl_url();
  if (!parsed) throw Error("out of memory parsing a URL");
  CURLUcode rc = curl_url_set(parsed, CURLUPART_URL, url.c_str(), 0);
  curl_url_cleanup(parsed);
  if (rc != CURLUE_OK) throw Error(fmt::format("parse \"{}\": {}", url, curl_url_strerror(rc)));
}

[[noreturn]] void Fail(const TransferOutcome& out, const std::string& url) {
  if (out.cancelled) throw CancelledError();
  if (out.error) std::rethrow_exception(out.error);
  if (out.refused_body || out.code == CURLE_OK) {
    throw DownloadError(static_cast<int>(out.status), out.status_text, url);
  }
  if (out.code == CURLE_ABORTED_BY_CALLBACK) throw CancelledError();
  std::string reason = out.error_text.empty() ? curl_easy_strerror(out.code) : out.error_text;
  throw TransportError(out.code, url, reason);
}

}  // namespace

Downloader::Downloader(Config cfg) : impl_(std::make_unique<Impl>(std::move(cfg))) {}
Downloader::Downloader(Downloader&&) noexcept = default;
Downloader& Downloader::operator=(Downloader&&) noexcept = default;
Downloader::~Downloader() = default;

const Config& Downloader::cfg() const { return impl_->cfg; }

void Downloader::GetContext(const context::Context& ctx, std::string_view path,
                            io::Writer& w) const {
  std::string url = JoinURL(impl_->cfg.URL, path);
  CheckURL(url);
  ctx.ThrowIfCancelled();
  std::unique_ptr<Transfer> transfer = impl_->Acquire();
  TransferOutcome out = transfer->Run(ctx.Token(), url, w);
  impl_->Release(std::move(transfer));
  if (!out.cancelled && !out.error && out.code == CURLE_OK && out.status == 200) return;
  Fail(out, url);
}

void Downloader::Get(std::string_view path, io::Writer& w) const {
  GetContext(context::Context::Background(), path, w);
}

Downloader New(Config cfg) { return Downloader(std::move(cfg)); }

}  // namespace depotsync::downloader
