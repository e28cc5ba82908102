#include "downloader/transfer.h"

#include <fmt/core.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <unistd.h>

#include <cctype>
#include <climits>
#include <cstdio>
#include <mutex>
#include <string_view>

#include "errors/error.h"
#include "http/redirect.h"
#include "logsetup/log.h"

namespace depotsync::downloader {

namespace {

const logsetup::Logger logger("depotsync.downloader");

// Bodies reach the writer in chunks of at most this size.
constexpr long kBufferSize = 128L * 1024;
// libcurl cannot switch its connect timeout off; its largest accepted value
// (about 24 days) is the same in practice.
constexpr long kNoConnectTimeout = 2'000'000;

struct CallState {
  CURL* easy = nullptr;
  io::Writer* writer = nullptr;
  TransferOutcome* out = nullptr;
  std::string response_dump;
  bool has_location = false;  // the current response names a redirect target
};

void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK)
      throw Error("libcurl initialisation failed");
  });
}

bool StartsWithNoCase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(text[i])) != prefix[i]) return false;
  }
  return true;
}

size_t OnHeader(char* data, size_t size, size_t count, void* user) {
  auto* state = static_cast<CallState*>(user);
  std::string_view line(data, size * count);
  if (line.starts_with("HTTP/")) {
    // "HTTP/1.1 404 Not Found": the status text is what follows the protocol.
    std::size_t space = line.find(' ');
    std::string_view rest = space == std::string_view::npos ? "" : line.substr(space + 1);
    while (!rest.empty() && (rest.back() == '\r' || rest.back() == '\n')) rest.remove_suffix(1);
    while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
    state->out->status_text.assign(rest);
    state->has_location = false;
  } else if (StartsWithNoCase(line, "location:")) {
    state->has_location = true;
  }
  return size * count;
}

size_t OnBody(char* data, size_t size, size_t count, void* user) {
  auto* state = static_cast<CallState*>(user);
  long status = 0;
  curl_easy_getinfo(state->easy, CURLINFO_RESPONSE_CODE, &status);
  if (status != 200) {
    // A redirect's own body is read to its end and dropped, so that the
    // connection stays open for the next hop; any other answer ends here.
    if (http::IsFollowedRedirect(status) && state->has_location) return size * count;
    state->out->refused_body = true;
    return CURL_WRITEFUNC_ERROR;
  }
  try {
    state->writer->Write(data, size * count);
  } catch (...) {
    state->out->error = std::current_exception();
    return CURL_WRITEFUNC_ERROR;
  }
  return size * count;
}

// A header block with credential values replaced, so that a dump never shows a
// proxy password or any other authorization.
std::string Redacted(std::string_view block) {
  std::string result;
  std::size_t start = 0;
  while (start < block.size()) {
    std::size_t end = block.find('\n', start);
    end = end == std::string_view::npos ? block.size() : end + 1;
    std::string_view line = block.substr(start, end - start);
    if (StartsWithNoCase(line, "authorization:") ||
        StartsWithNoCase(line, "proxy-authorization:") || StartsWithNoCase(line, "cookie:")) {
      result.append(line.substr(0, line.find(':') + 1)).append(" [redacted]\r\n");
    } else {
      result.append(line);
    }
    start = end;
  }
  while (!result.empty() && (result.back() == '\r' || result.back() == '\n')) result.pop_back();
  return result;
}

int OnDebug(CURL*, curl_infotype type, char* data, size_t size, void* user) {
  auto* state = static_cast<CallState*>(user);
  std::string_view text(data, size);
  try {
    if (type == CURLINFO_HEADER_OUT) {
      DS_LOG_DEBUG(logger, "request:\n{}", Redacted(text));
    } else if (type == CURLINFO_HEADER_IN) {
      state->response_dump.append(text);
      if (text == "\r\n" || text == "\n") {
        DS_LOG_DEBUG(logger, "response:\n{}", Redacted(state->response_dump));
        state->response_dump.clear();
      }
    }
  } catch (...) {
    // A failed log record must not break the transfer.
  }
  return 0;
}

// Gives a new connection's TLS context the Downloader's trusted roots, or adds
// the order's CA certificates to the roots libcurl loaded from the system
// locations; and lets the server renegotiate the session.
CURLcode OnSslContext(CURL*, void* ssl_ctx, void* user) {
  auto* ctx = static_cast<SSL_CTX*>(ssl_ctx);
  SSL_CTX_clear_options(ctx, SSL_OP_NO_RENEGOTIATION);
  const auto* trust = static_cast<const Transfer::Trust*>(user);
  if (trust->store) {
    SSL_CTX_set1_cert_store(ctx, trust->store);
  } else if (trust->extra) {
    X509_STORE* store = SSL_CTX_get_cert_store(ctx);
    for (const auto& cert : *trust->extra) {
      if (X509_STORE_add_cert(store, cert.get()) != 1) return CURLE_SSL_CACERT_BADFILE;
    }
  }
  return CURLE_OK;
}

bool Readable(const std::string& path) {
  return !path.empty() && ::access(path.c_str(), R_OK) == 0;
}

void Set(CURLcode rc, const char* what) {
  if (rc != CURLE_OK)
    throw Error(std::string("libcurl option ") + what + ": " + curl_easy_strerror(rc));
}

}  // namespace

void TrustStoreFree::operator()(X509_STORE* store) const { X509_STORE_free(store); }

TrustStorePtr NewTrustStore(const Config& cfg, const SystemRoots& roots) {
  if (cfg.InsecureSkipVerify) return nullptr;
  TrustStorePtr store(X509_STORE_new());
  if (!store) return nullptr;
  bool ok = true;
  if (Readable(roots.file)) ok = X509_STORE_load_file(store.get(), roots.file.c_str()) == 1;
  if (ok && !roots.dir.empty()) ok = X509_STORE_load_path(store.get(), roots.dir.c_str()) == 1;
  if (ok && cfg.caCerts()) {
    for (const auto& cert : cfg.caCerts()->extra()) {
      ok = ok && X509_STORE_add_cert(store.get(), cert.get()) == 1;
    }
  }
  if (!ok) {
    // The connections read the roots again and report the failure themselves.
    ERR_clear_error();
    return nullptr;
  }
  // The checks libcurl sets on the stores it fills: issuers from the trusted
  // roots first, and a trusted intermediate certificate is an anchor.
  X509_STORE_set_flags(store.get(), X509_V_FLAG_TRUSTED_FIRST | X509_V_FLAG_PARTIAL_CHAIN);
  return store;
}

Transfer::Transfer(const Config& cfg, const SystemRoots& roots, X509_STORE* store) {
  trust_.store = store;
  GlobalInit();
  easy_ = curl_easy_init();
  multi_ = curl_multi_init();
  if (!easy_ || !multi_) {
    if (easy_) curl_easy_cleanup(easy_);
    if (multi_) curl_multi_cleanup(multi_);
    throw Error("libcurl: cannot create a transfer handle");
  }
  try {
    Configure(cfg, roots);
  } catch (...) {
    curl_easy_cleanup(easy_);
    curl_multi_cleanup(multi_);
    throw;
  }
}

Transfer::~Transfer() {
  curl_multi_cleanup(multi_);
  curl_easy_cleanup(easy_);
}

void Transfer::Configure(const Config& cfg, const SystemRoots& roots) {
  CURL* h = easy_;
  Set(curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L), "NOSIGNAL");
  Set(curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_buffer_), "ERRORBUFFER");
  Set(curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "https,http"), "PROTOCOLS");
  // The joined path goes out as written: no removal of "." and ".." segments.
  Set(curl_easy_setopt(h, CURLOPT_PATH_AS_IS, 1L), "PATH_AS_IS");
  // Redirects are followed by Run, not by libcurl: libcurl's own protocol limit
  // cannot tell which hop it refused, and Run must name both URLs of it.
  Set(curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L), "FOLLOWLOCATION");
  Set(curl_easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1)),
      "HTTP_VERSION");
  // Files are stored exactly as sent: never ask for or undo a content encoding.
  Set(curl_easy_setopt(h, CURLOPT_HTTP_CONTENT_DECODING, 0L), "HTTP_CONTENT_DECODING");
  Set(curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, kNoConnectTimeout), "CONNECTTIMEOUT");
  Set(curl_easy_setopt(h, CURLOPT_TCP_KEEPALIVE, 1L), "TCP_KEEPALIVE");
  Set(curl_easy_setopt(h, CURLOPT_BUFFERSIZE, kBufferSize), "BUFFERSIZE");
  Set(curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, OnHeader), "HEADERFUNCTION");
  Set(curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, OnBody), "WRITEFUNCTION");
  if (cfg.Debug) {
    Set(curl_easy_setopt(h, CURLOPT_DEBUGFUNCTION, OnDebug), "DEBUGFUNCTION");
    Set(curl_easy_setopt(h, CURLOPT_VERBOSE, 1L), "VERBOSE");
  }
  // The roots are read for each new connection (unless the Downloader's store
  // has them already) so the extra CA certificates never end up in a store
  // shared with other settings.
  Set(curl_easy_setopt(h, CURLOPT_CA_CACHE_TIMEOUT, 0L), "CA_CACHE_TIMEOUT");
  const bool own_roots = trust_.store == nullptr;
  Set(curl_easy_setopt(h, CURLOPT_CAINFO,
                       own_roots && Readable(roots.file) ? roots.file.c_str() : nullptr),
      "CAINFO");
  Set(curl_easy_setopt(h, CURLOPT_CAPATH,
                       own_roots && !roots.dir.empty() ? roots.dir.c_str() : nullptr),
      "CAPATH");
  if (own_roots && cfg.caCerts()) trust_.extra = &cfg.caCerts()->extra();
  Set(curl_easy_setopt(h, CURLOPT_SSL_CTX_FUNCTION, OnSslContext), "SSL_CTX_FUNCTION");
  Set(curl_easy_setopt(h, CURLOPT_SSL_CTX_DATA, &trust_), "SSL_CTX_DATA");
  if (cfg.InsecureSkipVerify) {
    Set(curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 0L), "SSL_VERIFYPEER");
    Set(curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 0L), "SSL_VERIFYHOST");
  }
  const ClientCertificate& client = cfg.clientCert();
  if (!client.empty()) {
    curl_blob cert{const_cast<char*>(client.chain_pem().data()), client.chain_pem().size(),
                   CURL_BLOB_NOCOPY};
    curl_blob key{const_cast<char*>(client.key_pem().data()), client.key_pem().size(),
                  CURL_BLOB_NOCOPY};
    Set(curl_easy_setopt(h, CURLOPT_SSLCERTTYPE, "PEM"), "SSLCERTTYPE");
    Set(curl_easy_setopt(h, CURLOPT_SSLCERT_BLOB, &cert), "SSLCERT_BLOB");
    Set(curl_easy_setopt(h, CURLOPT_SSLKEYTYPE, "PEM"), "SSLKEYTYPE");
    Set(curl_easy_setopt(h, CURLOPT_SSLKEY_BLOB, &key), "SSLKEY_BLOB");
  }
}

TransferOutcome Transfer::Run(const std::stop_token& token, const std::string& url, io::Writer& w) {
  std::string current = url;
  for (int followed = 0;; ++followed) {
    TransferOutcome out = RunOnce(token, current, w);
    std::string next = RedirectTarget(out);
    if (next.empty()) return out;
    if (followed == http::kMaxRedirects) {
      out.code = CURLE_TOO_MANY_REDIRECTS;
      out.error_text = fmt::format("stopped after {} redirects", http::kMaxRedirects);
      return out;
    }
    try {
      http::CheckRedirect(current, next);
    } catch (const http::RedirectError&) {
      out.error = std::current_exception();
      return out;
    }
    current = std::move(next);
  }
}

// The absolute URL that the finished transfer's answer redirects to, or "".
std::string Transfer::RedirectTarget(const TransferOutcome& out) {
  if (out.cancelled || out.error || out.code != CURLE_OK) return "";
  if (!http::IsFollowedRedirect(out.status)) return "";
  // libcurl resolves the Location against the request URL once the answer is read.
  char* target = nullptr;
  curl_easy_getinfo(easy_, CURLINFO_REDIRECT_URL, &target);
  return target != nullptr ? target : "";
}

TransferOutcome Transfer::RunOnce(const std::stop_token& token, const std::string& url,
                                  io::Writer& w) {
  TransferOutcome out;
  CallState state{easy_, &w, &out, {}};
  error_buffer_[0] = '\0';
  Set(curl_easy_setopt(easy_, CURLOPT_URL, url.c_str()), "URL");
  Set(curl_easy_setopt(easy_, CURLOPT_HEADERDATA, &state), "HEADERDATA");
  Set(curl_easy_setopt(easy_, CURLOPT_WRITEDATA, &state), "WRITEDATA");
  Set(curl_easy_setopt(easy_, CURLOPT_DEBUGDATA, &state), "DEBUGDATA");
  Drive(token, out);
  curl_easy_getinfo(easy_, CURLINFO_RESPONSE_CODE, &out.status);
  out.error_text = error_buffer_;
  return out;
}

void Transfer::Drive(const std::stop_token& token, TransferOutcome& out) {
  if (CURLMcode mc = curl_multi_add_handle(multi_, easy_); mc != CURLM_OK) {
    throw Error(std::string("libcurl: ") + curl_multi_strerror(mc));
  }
  {
    // Cancellation wakes the poll below at once instead of at its next timeout.
    std::stop_callback wake(token, [this] { curl_multi_wakeup(multi_); });
    int running = 1;
    while (running > 0) {
      if (token.stop_requested()) {
        out.cancelled = true;
        break;
      }
      CURLMcode mc = curl_multi_perform(multi_, &running);
      if (mc == CURLM_OK && running > 0) mc = curl_multi_poll(multi_, nullptr, 0, 1000, nullptr);
      if (mc != CURLM_OK) {
        out.code = CURLE_FAILED_INIT;
        std::snprintf(error_buffer_, sizeof error_buffer_, "%s", curl_multi_strerror(mc));
        break;
      }
    }
  }
  int queued = 0;
  while (CURLMsg* msg = curl_multi_info_read(multi_, &queued)) {
    if (msg->msg == CURLMSG_DONE && msg->easy_handle == easy_) out.code = msg->data.result;
  }
  // Removing an unfinished transfer closes its connection; a finished one stays cached.
  curl_multi_remove_handle(multi_, easy_);
}

}  // namespace depotsync::downloader
