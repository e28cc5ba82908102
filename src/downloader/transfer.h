// One reusable libcurl transfer handle of a Downloader: an easy handle set up
// once with the TLS and HTTP settings, driven by its own multi handle so that a
// cancelled context can wake the wait at once. The multi handle's connection
// cache keeps connections alive between transfers.
#pragma once

#include <curl/curl.h>
#include <openssl/types.h>

#include <exception>
#include <memory>
#include <stop_token>
#include <string>
#include <vector>

#include "downloader/config.h"
#include "io/io.h"

namespace depotsync::downloader {

struct TransferOutcome {
  CURLcode code = CURLE_OK;
  long status = 0;            // status code of the last response
  std::string status_text;    // e.g. "404 Not Found"
  bool cancelled = false;     // the stop token ended the transfer
  bool refused_body = false;  // a non-200 body was refused unread
  // What ended the call besides libcurl: the writer's exception, or the
  // http::RedirectError of a redirect that was not followed.
  std::exception_ptr error;
  std::string error_text;  // libcurl's detailed error message
};

struct TrustStoreFree {
  void operator()(X509_STORE* store) const;
};
using TrustStorePtr = std::unique_ptr<X509_STORE, TrustStoreFree>;

// The trusted roots of `cfg`'s connections in one certificate store: the system
// roots of `roots` (the file read whole, the directories looked up on demand)
// and the configuration's extra CA certificates, checked as libcurl checks its
// own store. Reading the system bundle costs tens of milliseconds, so a
// Downloader reads it once for all its connections instead of once for each.
// Null when verification is off or a root source cannot be read: the
// connections then read the roots themselves and report the failure as before.
TrustStorePtr NewTrustStore(const Config& cfg, const SystemRoots& roots);

class Transfer {
 public:
  // `cfg` must outlive the Transfer: the certificate blobs are not copied. So
  // must `store` (may be null: each connection then reads `roots` itself).
  Transfer(const Config& cfg, const SystemRoots& roots, X509_STORE* store = nullptr);
  ~Transfer();
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;

  // GETs `url`, following redirects under the rule of http/redirect.h: each hop
  // is checked before it is requested, and only the final 200 body reaches `w`.
  TransferOutcome Run(const std::stop_token& token, const std::string& url, io::Writer& w);

  // What the TLS context callback gives each new connection's context.
  struct Trust {
    X509_STORE* store = nullptr;                  // replaces the context's store
    const std::vector<X509Ptr>* extra = nullptr;  // else added to it
  };

 private:
  void Configure(const Config& cfg, const SystemRoots& roots);
  TransferOutcome RunOnce(const std::stop_token& token, const std::string& url, io::Writer& w);
  std::string RedirectTarget(const TransferOutcome& out);
  void Drive(const std::stop_token& token, TransferOutcome& out);

  CURL* easy_ = nullptr;
  CURLM* multi_ = nullptr;
  char error_buffer_[CURL_ERROR_SIZE] = {};
  Trust trust_;
};

}  // namespace depotsync::downloader
