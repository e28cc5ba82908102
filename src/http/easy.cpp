#include "http/easy.h"

#include <fmt/core.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <cstdio>
#include <mutex>

#include "errors/error.h"
#include "http/headers.h"
#include "http/redirect.h"
#include "http/url.h"

namespace depotsync::http::detail {

namespace {

// Bodies reach the writer in chunks of at most this size.
constexpr long kBufferSize = 128L * 1024;
// libcurl cannot switch its connect timeout off; its largest accepted value
// (about 24 days) is the same in practice.
constexpr long kNoConnectTimeout = 2'000'000;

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

}  // namespace

void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK)
      throw Error("libcurl initialisation failed");
  });
}

void Set(CURLcode rc, const char* what) {
  if (rc != CURLE_OK)
    throw Error(std::string("libcurl option ") + what + ": " + curl_easy_strerror(rc));
}

void Set(CURLMcode rc, const char* what) {
  if (rc != CURLM_OK)
    throw Error(std::string("libcurl option ") + what + ": " + curl_multi_strerror(rc));
}

MultiPtr NewMulti() {
  GlobalInit();
  MultiPtr multi(curl_multi_init());
  if (!multi) throw Error("libcurl: cannot create a transfer handle");
  return multi;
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

Easy::Easy(const TransferSettings& settings, X509_STORE* store, CURLSH* share) {
  GlobalInit();
  easy_.reset(curl_easy_init());
  if (!easy_) throw Error("libcurl: cannot create a transfer handle");
  trust_.store = store;
  configure(settings, share);
}

Easy::~Easy() = default;

void Easy::configure(const TransferSettings& settings, CURLSH* share) {
  CURL* h = easy_.get();
  Set(curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L), "NOSIGNAL");
  Set(curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_buffer_), "ERRORBUFFER");
  Set(curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "https,http"), "PROTOCOLS");
  // The joined path goes out as written: no removal of "." and ".." segments.
  Set(curl_easy_setopt(h, CURLOPT_PATH_AS_IS, 1L), "PATH_AS_IS");
  // Redirects are followed hop by hop here, not by libcurl: libcurl's own
  // protocol limit cannot tell which hop it refused, and the error must name
  // both URLs of it.
  Set(curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L), "FOLLOWLOCATION");
  // h2 where the server offers it through ALPN, HTTP/1.1 otherwise (see startHop).
  http2_ = settings.http2;
  Set(curl_easy_setopt(h, CURLOPT_HTTP_VERSION,
                       static_cast<long>(http2_ ? CURL_HTTP_VERSION_2TLS : CURL_HTTP_VERSION_1_1)),
      "HTTP_VERSION");
  // Files are stored exactly as sent: never ask for or undo a content encoding.
  Set(curl_easy_setopt(h, CURLOPT_HTTP_CONTENT_DECODING, 0L), "HTTP_CONTENT_DECODING");
  Set(curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT,
                       settings.stall_timeout > 0 ? kConnectTimeout : kNoConnectTimeout),
      "CONNECTTIMEOUT");
  stall_timeout_ = settings.stall_timeout;
  // Less than a byte a second for the stall time counts as no byte at all.
  Set(curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L), "LOW_SPEED_LIMIT");
  Set(curl_easy_setopt(h, CURLOPT_TCP_KEEPALIVE, 1L), "TCP_KEEPALIVE");
  Set(curl_easy_setopt(h, CURLOPT_BUFFERSIZE, kBufferSize), "BUFFERSIZE");
  Set(curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, OnHeader), "HEADERFUNCTION");
  Set(curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, OnBody), "WRITEFUNCTION");
  Set(curl_easy_setopt(h, CURLOPT_READFUNCTION, OnRead), "READFUNCTION");
  Set(curl_easy_setopt(h, CURLOPT_SEEKFUNCTION, OnSeek), "SEEKFUNCTION");
  Set(curl_easy_setopt(h, CURLOPT_HEADERDATA, &state_), "HEADERDATA");
  Set(curl_easy_setopt(h, CURLOPT_WRITEDATA, &state_), "WRITEDATA");
  Set(curl_easy_setopt(h, CURLOPT_READDATA, &state_), "READDATA");
  Set(curl_easy_setopt(h, CURLOPT_SEEKDATA, &state_), "SEEKDATA");
  Set(curl_easy_setopt(h, CURLOPT_DEBUGDATA, &state_), "DEBUGDATA");
  if (share) Set(curl_easy_setopt(h, CURLOPT_SHARE, share), "SHARE");
  if (settings.debug && settings.dump_logger) {
    dump_logger_ = settings.dump_logger;
    Set(curl_easy_setopt(h, CURLOPT_DEBUGFUNCTION, OnDebug), "DEBUGFUNCTION");
    Set(curl_easy_setopt(h, CURLOPT_VERBOSE, 1L), "VERBOSE");
  }
  configureTls(settings);
}

void Easy::configureTls(const TransferSettings& settings) {
  CURL* h = easy_.get();
  // The roots are read for each new connection (unless the client's shared
  // store has them already) so the extra CA certificates never end up in a
  // store shared with other settings.
  Set(curl_easy_setopt(h, CURLOPT_CA_CACHE_TIMEOUT, 0L), "CA_CACHE_TIMEOUT");
  const bool own_roots = trust_.store == nullptr;
  const SystemRoots& roots = settings.roots;
  Set(curl_easy_setopt(h, CURLOPT_CAINFO,
                       own_roots && roots.FileReadable() ? roots.file.c_str() : nullptr),
      "CAINFO");
  Set(curl_easy_setopt(h, CURLOPT_CAPATH,
                       own_roots && !roots.dir.empty() ? roots.dir.c_str() : nullptr),
      "CAPATH");
  if (own_roots) trust_.extra = settings.extra_roots;
  Set(curl_easy_setopt(h, CURLOPT_SSL_CTX_FUNCTION, OnSslContext), "SSL_CTX_FUNCTION");
  Set(curl_easy_setopt(h, CURLOPT_SSL_CTX_DATA, &trust_), "SSL_CTX_DATA");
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

void Easy::SetErrorText(const std::string& text) {
  std::snprintf(error_buffer_, sizeof error_buffer_, "%s", text.c_str());
}

// Sets the method of `request` on the reused handle; HTTPGET first clears what
// an earlier request set (NOBODY, UPLOAD).
void Easy::setMethod(const Request& request) {
  CURL* easy = easy_.get();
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
  Set(curl_easy_setopt(easy, CURLOPT_LOW_SPEED_TIME, answer_only ? stall_timeout_ : 0L),
      "LOW_SPEED_TIME");
  watched_upload_ = -1;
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
  if (stall_timeout_ > 0 && request.body) watched_upload_ = length;
  if (request.method != "PUT") {
    Set(curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, request.method.c_str()), "CUSTOMREQUEST");
  }
}

void Easy::Begin(const Request& request, io::Writer& w) {
  request_ = &request;
  writer_ = &w;
  url_ = request.url;
  with_authorization_ = true;
  followed_ = 0;
  startHop();
}

void Easy::startHop() {
  CURL* easy = easy_.get();
  const Request& request = *request_;
  out_ = TransferOutcome{};
  out_.url = url_;
  state_ = CallState{};
  state_.easy = easy;
  state_.writer = writer_;
  state_.body = request.body;
  state_.out = &out_;
  state_.logger = dump_logger_;
  state_.error_body_limit = request.error_body_limit;
  state_.keep_error_body = request.keep_error_body;
  headers_ = std::make_unique<HeaderLines>(request, with_authorization_);
  error_buffer_[0] = '\0';
  Set(curl_easy_setopt(easy, CURLOPT_URL, url_.c_str()), "URL");
  // Over TLS a new transfer waits for a connection that is being set up
  // rather than opening another, so that transfers in flight share one h2
  // connection; ALPN tells at once whether they can. Plain http never
  // multiplexes, and there the wait would last until the first transfer ends.
  Set(curl_easy_setopt(easy, CURLOPT_PIPEWAIT, http2_ && url_.starts_with("https:") ? 1L : 0L),
      "PIPEWAIT");
  setMethod(request);
  Set(curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers_->get()), "HTTPHEADER");
  signs_ = with_authorization_ && !request.aws_sigv4.empty();
  if (signs_) {
    Set(curl_easy_setopt(easy, CURLOPT_AWS_SIGV4, request.aws_sigv4.c_str()), "AWS_SIGV4");
    Set(curl_easy_setopt(easy, CURLOPT_USERPWD, request.aws_credentials.c_str()), "USERPWD");
  }
}

void Easy::endHop(int code) {
  CURL* easy = easy_.get();
  out_.curl_code = code;
  // The list is freed now; the handle must not point to it.
  Set(curl_easy_setopt(easy, CURLOPT_HTTPHEADER, nullptr), "HTTPHEADER");
  headers_.reset();
  if (signs_) {
    // The reused handle keeps no credential for a later request.
    Set(curl_easy_setopt(easy, CURLOPT_USERPWD, nullptr), "USERPWD");
    Set(curl_easy_setopt(easy, CURLOPT_AWS_SIGV4, nullptr), "AWS_SIGV4");
    Set(curl_easy_setopt(easy, CURLOPT_HTTPAUTH, static_cast<long>(CURLAUTH_BASIC)), "HTTPAUTH");
    signs_ = false;
  }
  curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &out_.status);
  out_.error_text = error_buffer_;
  if (out_.curl_code == CURLE_ABORTED_BY_CALLBACK) out_.cancelled = true;
  if (out_.error_text.empty() && out_.curl_code != CURLE_OK) {
    out_.error_text = curl_easy_strerror(static_cast<CURLcode>(out_.curl_code));
  }
}

// The absolute URL that the finished hop's answer redirects to, or "".
std::string Easy::redirectTarget() const {
  if (out_.cancelled || out_.error || out_.curl_code != CURLE_OK) return "";
  if (!IsFollowedRedirect(out_.status)) return "";
  // libcurl resolves the Location against the request URL once the answer is read.
  char* target = nullptr;
  curl_easy_getinfo(easy_.get(), CURLINFO_REDIRECT_URL, &target);
  return target != nullptr ? target : "";
}

bool Easy::HopDone(int code) {
  endHop(code);
  const Request& request = *request_;
  const bool follows = request.method == "GET" || request.method == "HEAD";
  std::string next = follows ? redirectTarget() : "";
  if (next.empty()) return false;
  if (followed_ == kMaxRedirects) {
    out_.curl_code = CURLE_TOO_MANY_REDIRECTS;
    out_.error_text = fmt::format("stopped after {} redirects", kMaxRedirects);
    return false;
  }
  try {
    CheckRedirect(url_, next);
  } catch (const RedirectError&) {
    out_.error = std::current_exception();
    return false;
  }
  // The credentials belong to the server the request was made for.
  with_authorization_ = SameOrigin(request.url, next);
  url_ = std::move(next);
  ++followed_;
  try {
    startHop();
  } catch (...) {
    out_.error = std::current_exception();
    return false;
  }
  return true;
}

}  // namespace depotsync::http::detail
