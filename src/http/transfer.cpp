#include "http/transfer.h"

#include <curl/curl.h>
#include <fmt/core.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <string_view>

#include "errors/error.h"
#include "http/callbacks.h"
#include "http/headers.h"
#include "http/redirect.h"
#include "http/url.h"

namespace depotsync::http {

namespace {

using detail::CallState;

// Bodies reach the writer in chunks of at most this size.
constexpr long kBufferSize = 128L * 1024;
// libcurl cannot switch its connect timeout off; its largest accepted value
// (about 24 days) is the same in practice.
constexpr long kNoConnectTimeout = 2'000'000;

void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK)
      throw Error("libcurl initialisation failed");
  });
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

// The stall test of an upload. libcurl's low-speed limit counts the bytes of
// the body and of the answer together, so it would also end a transfer whose
// server has the whole body and takes its time to answer (a registry checks a
// large blob's digest before it answers). Here only the body counts: while
// part of it is unsent, a stretch of `timeout` seconds in which neither a byte
// of it went out nor a byte of an answer came in is a stall. The time starts
// once the connection is up (the connect has its own timeout); the wait for
// the answer after the last byte is not limited.
class UploadWatch {
 public:
  // `length` is the body's length, -1 for a request that is not watched.
  UploadWatch(CURL* easy, curl_off_t length, long timeout)
      : easy_(easy), length_(length), timeout_(timeout), since_(Clock::now()) {}

  bool Stalled() {
    if (length_ < 0 || timeout_ <= 0) return false;
    curl_off_t sent = 0;
    curl_off_t received = 0;
    curl_off_t connected = 0;
    curl_easy_getinfo(easy_, CURLINFO_SIZE_UPLOAD_T, &sent);
    curl_easy_getinfo(easy_, CURLINFO_SIZE_DOWNLOAD_T, &received);
    curl_easy_getinfo(easy_, CURLINFO_PRETRANSFER_TIME_T, &connected);
    const Clock::time_point now = Clock::now();
    if (connected == 0 || sent != sent_ || received != received_ || sent >= length_) {
      sent_ = sent;
      received_ = received;
      since_ = now;
      return false;
    }
    return now - since_ >= std::chrono::seconds(timeout_);
  }

 private:
  using Clock = std::chrono::steady_clock;
  CURL* easy_;
  curl_off_t length_;
  long timeout_;
  curl_off_t sent_ = 0;
  curl_off_t received_ = 0;
  Clock::time_point since_;
};

void Set(CURLcode rc, const char* what) {
  if (rc != CURLE_OK)
    throw Error(std::string("libcurl option ") + what + ": " + curl_easy_strerror(rc));
}

// The header list of one hop as libcurl takes it.
class HeaderLines {
 public:
  HeaderLines(const Request& request, bool with_authorization) {
    for (const auto& [name, value] : request.headers) {
      CheckHeader(name, value);
      if (IsHeader(name + ":", "content-length")) continue;
      if (!with_authorization && IsHeader(name + ":", "authorization")) continue;
      // "Name;" is libcurl's way of sending a header with an empty value.
      std::string line = name;
      line.append(value.empty() ? ";" : ": ").append(value);
      Append(line);
    }
    // The body follows at once instead of after a wait for "100 Continue". Not
    // for a signed request: libcurl's SigV4 signs the removed header as if it
    // were sent, and the store refuses the signature.
    if (request.method != "GET" && request.method != "HEAD" && request.aws_sigv4.empty()) {
      Append("Expect:");
    }
  }
  ~HeaderLines() { curl_slist_free_all(list_); }
  HeaderLines(const HeaderLines&) = delete;
  HeaderLines& operator=(const HeaderLines&) = delete;
  curl_slist* get() const { return list_; }

 private:
  // A line break would end the header and start another one.
  static void CheckHeader(const std::string& name, const std::string& value) {
    auto bad = [](char c) { return c == '\r' || c == '\n' || c == '\0'; };
    if (name.empty() || std::ranges::any_of(name, bad) || std::ranges::any_of(value, bad) ||
        name.find(':') != std::string::npos) {
      throw Error("invalid request header " + name);
    }
  }
  void Append(const std::string& line) {
    curl_slist* grown = curl_slist_append(list_, line.c_str());
    if (!grown) throw Error("out of memory building request headers");
    list_ = grown;
  }
  curl_slist* list_ = nullptr;
};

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
  TransferOutcome RunOnce(const std::stop_token& token, const Request& request,
                          const std::string& url, bool with_authorization, io::Writer& w);
  void SetMethod(const Request& request);
  std::string RedirectTarget(const TransferOutcome& out);
  void Drive(const std::stop_token& token, TransferOutcome& out);

  CURL* easy = nullptr;
  CURLM* multi = nullptr;
  char error_buffer[CURL_ERROR_SIZE] = {};
  Trust trust;
  const logsetup::Logger* dump_logger = nullptr;
  long stall_timeout = 0;
  // The body length of the current request when its upload is watched for a
  // stall (see UploadWatch); -1 when it is not.
  curl_off_t watched_upload = -1;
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
  Set(curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT,
                       settings.stall_timeout > 0 ? kConnectTimeout : kNoConnectTimeout),
      "CONNECTTIMEOUT");
  stall_timeout = settings.stall_timeout;
  // Less than a byte a second for the stall time counts as no byte at all.
  Set(curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L), "LOW_SPEED_LIMIT");
  Set(curl_easy_setopt(h, CURLOPT_TCP_KEEPALIVE, 1L), "TCP_KEEPALIVE");
  Set(curl_easy_setopt(h, CURLOPT_BUFFERSIZE, kBufferSize), "BUFFERSIZE");
  Set(curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, detail::OnHeader), "HEADERFUNCTION");
  Set(curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, detail::OnBody), "WRITEFUNCTION");
  Set(curl_easy_setopt(h, CURLOPT_READFUNCTION, detail::OnRead), "READFUNCTION");
  Set(curl_easy_setopt(h, CURLOPT_SEEKFUNCTION, detail::OnSeek), "SEEKFUNCTION");
  if (settings.debug && settings.dump_logger) {
    dump_logger = settings.dump_logger;
    Set(curl_easy_setopt(h, CURLOPT_DEBUGFUNCTION, detail::OnDebug), "DEBUGFUNCTION");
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

// Sets the method of `request` on the reused handle; HTTPGET first clears what
// an earlier request set (NOBODY, UPLOAD).
void Transfer::Handles::SetMethod(const Request& request) {
  if (request.method.empty() ||
      !std::ranges::all_of(request.method, [](char c) { return c >= 'A' && c <= 'Z'; })) {
    throw Error("invalid request method " + request.method);
  }
  Set(curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L), "HTTPGET");
  Set(curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, nullptr), "CUSTOMREQUEST");
  const bool reads = request.method == "GET" || request.method == "HEAD";
  // libcurl counts an upload's bytes and its answer's together: a large body
  // would be cut while the server checks it before answering. A request
  // without a body (an upload start) only waits for its answer, as a read does.
  const bool answer_only = reads || request.body == nullptr;
  Set(curl_easy_setopt(easy, CURLOPT_LOW_SPEED_TIME, answer_only ? stall_timeout : 0L),
      "LOW_SPEED_TIME");
  watched_upload = -1;
  if (request.method == "GET") return;
  if (request.method == "HEAD") {
    Set(curl_easy_setopt(easy, CURLOPT_NOBODY, 1L), "NOBODY");
    return;
  }
  curl_off_t length = 0;
  if (request.body) {
    request.body->Seek(0, io::Whence::kStart);
    length = request.body->Seek(0, io::Whence::kEnd);
    request.body->Seek(0, io::Whence::kStart);
  }
  // An upload sends Content-Length from the size; the method is named when it is not PUT.
  Set(curl_easy_setopt(easy, CURLOPT_UPLOAD, 1L), "UPLOAD");
  Set(curl_easy_setopt(easy, CURLOPT_INFILESIZE_LARGE, length), "INFILESIZE_LARGE");
  if (stall_timeout > 0 && request.body) watched_upload = length;
  if (request.method != "PUT") {
    Set(curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, request.method.c_str()), "CUSTOMREQUEST");
  }
}

TransferOutcome Transfer::Handles::RunOnce(const std::stop_token& token, const Request& request,
                                           const std::string& url, bool with_authorization,
                                           io::Writer& w) {
  TransferOutcome out;
  out.url = url;
  CallState state;
  state.easy = easy;
  state.writer = &w;
  state.body = request.body;
  state.out = &out;
  state.logger = dump_logger;
  state.error_body_limit = request.error_body_limit;
  state.keep_error_body = request.keep_error_body;
  HeaderLines headers(request, with_authorization);
  error_buffer[0] = '\0';
  Set(curl_easy_setopt(easy, CURLOPT_URL, url.c_str()), "URL");
  SetMethod(request);
  Set(curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers.get()), "HTTPHEADER");
  Set(curl_easy_setopt(easy, CURLOPT_HEADERDATA, &state), "HEADERDATA");
  Set(curl_easy_setopt(easy, CURLOPT_WRITEDATA, &state), "WRITEDATA");
  Set(curl_easy_setopt(easy, CURLOPT_READDATA, &state), "READDATA");
  Set(curl_easy_setopt(easy, CURLOPT_SEEKDATA, &state), "SEEKDATA");
  Set(curl_easy_setopt(easy, CURLOPT_DEBUGDATA, &state), "DEBUGDATA");
  const bool signs = with_authorization && !request.aws_sigv4.empty();
  if (signs) {
    Set(curl_easy_setopt(easy, CURLOPT_AWS_SIGV4, request.aws_sigv4.c_str()), "AWS_SIGV4");
    Set(curl_easy_setopt(easy, CURLOPT_USERPWD, request.aws_credentials.c_str()), "USERPWD");
  }
  Drive(token, out);
  // The list is freed when this call ends; the handle must not point to it.
  Set(curl_easy_setopt(easy, CURLOPT_HTTPHEADER, nullptr), "HTTPHEADER");
  if (signs) {
    // The reused handle keeps no credential for a later request.
    Set(curl_easy_setopt(easy, CURLOPT_USERPWD, nullptr), "USERPWD");
    Set(curl_easy_setopt(easy, CURLOPT_AWS_SIGV4, nullptr), "AWS_SIGV4");
    Set(curl_easy_setopt(easy, CURLOPT_HTTPAUTH, static_cast<long>(CURLAUTH_BASIC)), "HTTPAUTH");
  }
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
    UploadWatch watch(easy, watched_upload, stall_timeout);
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
      if (running > 0 && watch.Stalled()) {
        out.curl_code = CURLE_OPERATION_TIMEDOUT;
        std::snprintf(error_buffer, sizeof error_buffer,
                      "Upload stalled: the server took no byte of the body for %ld seconds",
                      stall_timeout);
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

TransferOutcome Transfer::Run(const std::stop_token& token, const Request& request, io::Writer& w) {
  const bool follows = request.method == "GET" || request.method == "HEAD";
  std::string current = request.url;
  bool with_authorization = true;
  for (int followed = 0;; ++followed) {
    TransferOutcome out = handles_->RunOnce(token, request, current, with_authorization, w);
    std::string next = follows ? handles_->RedirectTarget(out) : "";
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
    // The credentials belong to the server the request was made for.
    with_authorization = SameOrigin(request.url, next);
    current = std::move(next);
  }
}

TransferOutcome Transfer::Run(const std::stop_token& token, const std::string& url, io::Writer& w) {
  Request request;
  request.url = url;
  return Run(token, request, w);
}

}  // namespace depotsync::http
