// One reusable libcurl transfer handle: an easy handle set up once with the TLS
// and HTTP settings, driven by its own multi handle so that a cancelled stop
// token wakes the wait at once. The multi handle's connection cache keeps
// connections alive between transfers. Many requests in flight on one thread
// go through a TransferSet (http/transfer_set.h) instead.
#pragma once

#include <openssl/types.h>

#include <cstddef>
#include <exception>
#include <memory>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "http/headers.h"
#include "http/pem.h"
#include "http/trust.h"
#include "io/io.h"

namespace depotsync::logsetup {
class Logger;
}  // namespace depotsync::logsetup

namespace depotsync::http {

// What a transfer handle is set up with. The pointed-to values are not copied:
// they must outlive every Transfer made with the settings.
struct TransferSettings {
  SystemRoots roots;                                  // the system's trusted roots
  const std::vector<X509Ptr>* extra_roots = nullptr;  // trusted besides them; may be null
  const ClientCertificate* client_cert = nullptr;     // presented when set and not empty
  bool insecure_skip_verify = false;
  // Seconds without a byte after which a download or an answer's body fails
  // as stalled (CURLE_OPERATION_TIMEDOUT), and with it a connect timeout of
  // kConnectTimeout. A request without a body waits for its answer as long;
  // an upload fails so when the server takes no byte of its body for that
  // long, but once the whole body is sent a server may take its time to
  // answer. 0: no timeouts at all.
  long stall_timeout = 0;
  // Dumps the headers of requests and responses at Debug on `dump_logger` (the
  // client's own logger) when both are set.
  bool debug = false;
  const logsetup::Logger* dump_logger = nullptr;
  // Offer h2 through ALPN (HTTP/1.1 stays the fallback); off: HTTP/1.1 only.
  bool http2 = false;
};

// How long connecting may take when transfers have a stall timeout.
inline constexpr long kConnectTimeout = 30;

// One request. GET and HEAD follow redirects; any other method takes the
// first answer as it is.
struct Request {
  std::string method = "GET";
  std::string url;
  // Sent as given, except a Content-Length: the body decides that. Authorization
  // goes only to the origin of `url`, never to a redirect target elsewhere.
  HeaderList headers;
  // Sent whole for methods other than GET and HEAD (an empty body without it);
  // its length is taken by seeking to its end.
  io::ReadSeeker* body = nullptr;
  // Up to this many bytes of a non-200 body are read and dropped, so that the
  // connection survives an answer such as a 401; a longer body ends the
  // transfer (refused_body). 0 refuses every non-200 body unread.
  std::size_t error_body_limit = 0;
  bool keep_error_body = false;  // keep what was read of it in TransferOutcome::error_body
  // Signs the request with AWS Signature Version 4 (libcurl's CURLOPT_AWS_SIGV4)
  // when set: the provider, e.g. "aws:amz:us-east-1:s3", and "KEY:SECRET". Like
  // Authorization, only for the origin of `url`; the handle forgets both after the call.
  std::string aws_sigv4;
  std::string aws_credentials;
};

struct TransferOutcome {
  int curl_code = 0;          // libcurl's result (a CURLcode); 0 when the answer was read
  long status = 0;            // status code of the last response
  std::string status_text;    // e.g. "404 Not Found"
  bool cancelled = false;     // the stop token ended the transfer
  bool refused_body = false;  // a non-200 body was refused unread
  // What ended the call besides libcurl: the writer's exception, or the
  // RedirectError of a redirect that was not followed.
  std::exception_ptr error;
  std::string error_text;  // why libcurl failed: its detailed message, else its code's text
  std::string url;         // the URL that gave the last response (after redirects)
  HeaderList headers;      // of the last response
  std::string error_body;  // a non-200 body, when the request keeps it

  // True when a 200 body reached the writer whole.
  bool Ok() const { return !cancelled && !error && curl_code == 0 && status == 200; }
};

// The trusted roots of all connections made with `settings` in one store, or
// null when verification is off or the roots cannot be read (NewTrustStore).
TrustStorePtr NewTrustStore(const TransferSettings& settings);

class SessionShare;

class Transfer {
 public:
  // `store` (may be null: each connection then reads the roots itself) and
  // `share` (may be null) must outlive the Transfer, as must what `settings`
  // points to.
  explicit Transfer(const TransferSettings& settings, X509_STORE* store = nullptr,
                    const SessionShare* share = nullptr);
  ~Transfer();
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;

  // Sends `request`, following redirects (GET and HEAD) under the rule of
  // http/redirect.h: each hop is checked before it is requested, and only the
  // final 200 body reaches `w`.
  TransferOutcome Run(const std::stop_token& token, const Request& request, io::Writer& w);

 private:
  struct Handles;
  std::unique_ptr<Handles> handles_;
};

}  // namespace depotsync::http
