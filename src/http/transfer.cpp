#include "http/transfer.h"

#include <curl/curl.h>
#include <fmt/core.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <cstdio>
#include <mutex>
#include <string_view>

#include "errors/error.h"
#include "http/headers.h"
#include "http/redirect.h"
#include "logsetup/log.h"

namespace depotsync::http {

namespace {

// Bodies reach the writer in chunks of at most this size.
constexpr long kBufferSize = 128L * 1024;
// libcurl cannot switch its connect timeout off; its largest accepted value
// (about 24 days) is the same in practice.
constexpr long kNoConnectTimeout = 2'000'000;

struct CallState {
  CURL* easy = nullptr;
  io::Writer* writer = nullptr;
  TransferOutcome* out = nullptr;
  const logsetup::Logger* logger = nullptr;  // of the debug dumps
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
  } else if (IsHeader(line, "location")) {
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

int OnDebug(CURL*, curl_infotype type, char* data, size_t size, void* user) {
  auto* state = static_cast<CallState*>(user);
  std::string_view text(data, size);
  try {
    if (type == CURLINFO_HEADER_OUT) {
      DS_LOG_DEBUG(*state->logger, "request:\n{}", RedactCredentials(text));
    } else if (type == CURLINFO_HEADER_IN) {
      state->response_dump.append(text);
      if (text == "\r\n" || text == "\n") {
        DS_LOG_DEBUG(*state->logger, "response:\n{}", RedactCredentials(state->response_dump));
        state->response_dump.clear();
      }
    }
  } catch (...) {
    // A failed log record must not break the transfer.
  }
  return 0;
}

// What the TLS context callback gives each new connection's context.
struct Trust {
  X509_STORE* store = nullptr;                  // replaces the context's store
  const std::vector<X509Ptr>* extra = nullptr;  // else added to it
};

// Gives a new connection's TLS context the client's shared trusted roots, or
// adds the extra CA certificates to the roots libcurl loaded from the system
// locations; and lets the server renegotiate the session.
CURLcode OnSslContext(CURL*, void* ssl_ctx, void* user) {
  auto* ctx = static_cast<SSL_CTX*>(ssl_ctx);
  SSL_CTX_clear_options(ctx, SSL_OP_NO_RENEGOTIATION);
  const auto* trust = static_cast<const Trust*>(user);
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

void Set(CURLcode rc, const char* what) {
  if (rc != CURLE_OK)
    throw Error(std::string("libcurl option ") + what + ": " + curl_easy_strerror(rc));
}

}  // namespace

TrustStorePtr NewTrustStore(const TransferSettings& settings) {
  if (settings.insecure_skip_verify) return nullptr;
  return NewTrustStore(settings.roots, settings.extra_roots);
}

struct Transfer::Handles {
  Handles(const TransferSettings& settings, X509_STORE* store);
  ~Handles();
  Handles(const Handles&) = delete;
  Handles& operator=(const Handles&) = delete;

  void Configure(const TransferSettings& settings);
  void ConfigureTls(const TransferSettings& settings);
  TransferOutcome RunOnce(const std::stop_token& token, const std::string& url, io::Writer& w);
  std::string RedirectTarget(const TransferOutcome& out);
  void Drive(const std::stop_token& token, TransferOutcome& out);

  CURL* easy = nullptr;
  CURLM* multi = nullptr;
  char error_buffer[CURL_ERROR_SIZE] = {};
  Trust trust;
  const logsetup::Logger* dump_logger = nullptr;
};

Transfer::Handles::Handles(const TransferSettings& settings, X509_STORE* store) {
  trust.store = store;
  GlobalInit();
  easy = curl_easy_init();
  multi = curl_multi_init();
  if (!easy || !multi) {
    if (easy) curl_easy_cleanup(easy);
    if (multi) curl_multi_cleanup(multi);
    throw Error("libcurl: cannot create a transfer handle");
  }
  try {
    Configure(settings);
  } catch (...) {
    curl_easy_cleanup(easy);
    curl_multi_cleanup(multi);
    throw;
  }
}

Transfer::Handles::~Handles() {
  curl_multi_cleanup(multi);
  curl_easy_cleanup(easy);
}

void Transfer::Handles::Configure(const TransferSettings& settings) {
  CURL* h = easy;
  Set(curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L), "NOSIGNAL");
  Set(curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_buffer), "ERRORBUFFER");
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
  if (settings.debug && settings.dump_logger) {
    dump_logger = settings.dump_logger;
    Set(curl_easy_setopt(h, CURLOPT_DEBUGFUNCTION, OnDebug), "DEBUGFUNCTION");
    Set(curl_easy_setopt(h, CURLOPT_VERBOSE, 1L), "VERBOSE");
  }
  ConfigureTls(settings);
}

void Transfer::Handles::ConfigureTls(const TransferSettings& settings) {
  CURL* h = easy;
  // The roots are read for each new connection (unless the client's shared
  // store has them already) so the extra CA certificates never end up in a
  // store shared with other settings.
  Set(curl_easy_setopt(h, CURLOPT_CA_CACHE_TIMEOUT, 0L), "CA_CACHE_TIMEOUT");
  const bool own_roots = trust.store == nullptr;
  const SystemRoots& roots = settings.roots;
  Set(curl_easy_setopt(h, CURLOPT_CAINFO,
                       own_roots && roots.FileReadable() ? roots.file.c_str() : nullptr),
      "CAINFO");
  Set(curl_easy_setopt(h, CURLOPT_CAPATH,
                       own_roots && !roots.dir.empty() ? roots.dir.c_str() : nullptr),
      "CAPATH");
  if (own_roots) trust.extra = settings.extra_roots;
  Set(curl_easy_setopt(h, CURLOPT_SSL_CTX_FUNCTION, OnSslContext), "SSL_CTX_FUNCTION");
  Set(curl_easy_setopt(h, CURLOPT_SSL_CTX_DATA, &trust), "SSL_CTX_DATA");
  if (settings.insecure_skip_verify) {
    Set(curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 0L), "SSL_VERIFYPEER");
    Set(curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 0L), "SSL_VERIFYHOST");
  }
  const ClientCertificate* client = settings.client_cert;
  if (client && !client->empty()) {
    curl_blob cert{const_cast<char*>(client->chain_pem().data()), client->chain_pem().size(),
                   CURL_BLOB_NOCOPY};
    curl_blob key{const_cast<char*>(client->key_pem().data()), client->key_pem().size(),
                  CURL_BLOB_NOCOPY};
    Set(curl_easy_setopt(h, CURLOPT_SSLCERTTYPE, "PEM"), "SSLCERTTYPE");
    Set(curl_easy_setopt(h, CURLOPT_SSLCERT_BLOB, &cert), "SSLCERT_BLOB");
    Set(curl_easy_setopt(h, CURLOPT_SSLKEYTYPE, "PEM"), "SSLKEYTYPE");
    Set(curl_easy_setopt(h, CURLOPT_SSLKEY_BLOB, &key), "SSLKEY_BLOB");
  }
}

// The absolute URL that the finished transfer's answer redirects to, or "".
std::string Transfer::Handles::RedirectTarget(const TransferOutcome& out) {
  if (out.cancelled || out.error || out.curl_code != CURLE_OK) return "";
  if (!IsFollowedRedirect(out.status)) return "";
  // libcurl resolves the Location against the request URL once the answer is read.
  char* target = nullptr;
  curl_easy_getinfo(easy, CURLINFO_REDIRECT_URL, &target);
  return target != nullptr ? target : "";
}

TransferOutcome Transfer::Handles::RunOnce(const std::stop_token& token, const std::string& url,
                                           io::Writer& w) {
  TransferOutcome out;
  CallState state{easy, &w, &out, dump_logger, {}};
  error_buffer[0] = '\0';
  Set(curl_easy_setopt(easy, CURLOPT_URL, url.c_str()), "URL");
  Set(curl_easy_setopt(easy, CURLOPT_HEADERDATA, &state), "HEADERDATA");
  Set(curl_easy_setopt(easy, CURLOPT_WRITEDATA, &state), "WRITEDATA");
  Set(curl_easy_setopt(easy, CURLOPT_DEBUGDATA, &state), "DEBUGDATA");
  Drive(token, out);
  curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &out.status);
  out.error_text = error_buffer;
  if (out.curl_code == CURLE_ABORTED_BY_CALLBACK) out.cancelled = true;
  if (out.error_text.empty() && out.curl_code != CURLE_OK) {
    out.error_text = curl_easy_strerror(static_cast<CURLcode>(out.curl_code));
  }
  return out;
}

void Transfer::Handles::Drive(const std::stop_token& token, TransferOutcome& out) {
  if (CURLMcode mc = curl_multi_add_handle(multi, easy); mc != CURLM_OK) {
    throw Error(std::string("libcurl: ") + curl_multi_strerror(mc));
  }
  {
    // Cancellation wakes the poll below at once instead of at its next timeout.
    std::stop_callback wake(token, [this] { curl_multi_wakeup(multi); });
    int running = 1;
    while (running > 0) {
      if (token.stop_requested()) {
        out.cancelled = true;
        break;
      }
      CURLMcode mc = curl_multi_perform(multi, &running);
      if (mc == CURLM_OK && running > 0) mc = curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
      if (mc != CURLM_OK) {
        out.curl_code = CURLE_FAILED_INIT;
        std::snprintf(error_buffer, sizeof error_buffer, "%s", curl_multi_strerror(mc));
        break;
      }
    }
  }
  int queued = 0;
  while (CURLMsg* msg = curl_multi_info_read(multi, &queued)) {
    if (msg->msg == CURLMSG_DONE && msg->easy_handle == easy) out.curl_code = msg->data.result;
  }
  // Removing an unfinished transfer closes its connection; a finished one stays cached.
  curl_multi_remove_handle(multi, easy);
}

Transfer::Transfer(const TransferSettings& settings, X509_STORE* store)
    : handles_(std::make_unique<Handles>(settings, store)) {}

Transfer::~Transfer() = default;

TransferOutcome Transfer::Run(const std::stop_token& token, const std::string& url, io::Writer& w) {
  std::string current = url;
  for (int followed = 0;; ++followed) {
    TransferOutcome out = handles_->RunOnce(token, current, w);
    std::string next = handles_->RedirectTarget(out);
    if (next.empty()) return out;
    if (followed == kMaxRedirects) {
      out.curl_code = CURLE_TOO_MANY_REDIRECTS;
      out.error_text = fmt::format("stopped after {} redirects", kMaxRedirects);
      return out;
    }
    try {
      CheckRedirect(current, next);
    } catch (const RedirectError&) {
      out.error = std::current_exception();
      return out;
    }
    current = std::move(next);
  }
}

}  // namespace depotsync::http
