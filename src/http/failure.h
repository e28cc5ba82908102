// What a failed request tells a caller that may try it again: whether the
// failure may pass (a server that is busy, restarting or cut the line) or will
// not (a missing file, a refused certificate), and the wait the server asked
// for. The clients' errors for a status or a transport failure carry it.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "errors/error.h"

namespace depotsync::http {

using Millis = std::chrono::milliseconds;

// The longest wait a Retry-After answer is granted.
inline constexpr Millis kMaxRetryAfter{std::chrono::minutes(5)};

// Mixed into the errors of a failed request; the retry loop (http/retry.h) reads it.
class RequestFailure {
 public:
  RequestFailure() = default;
  RequestFailure(bool transient, std::optional<Millis> retry_after, std::string reason)
      : transient_(transient), retry_after_(retry_after), reason_(std::move(reason)) {}
  virtual ~RequestFailure() = default;

  bool Transient() const { return transient_; }
  // The wait that the server asked for, when it did.
  const std::optional<Millis>& RetryAfter() const { return retry_after_; }
  // The status ("503 Service Unavailable") or the transport's error, without the URL.
  const std::string& Reason() const { return reason_; }

 private:
  bool transient_ = false;
  std::optional<Millis> retry_after_;
  std::string reason_;
};

// 408, 429, 500, 502, 503 and 504.
bool TransientStatus(long status);

// A refused connection, a reset, a failed TLS handshake, a body cut short, a
// stalled transfer or a connect timeout; but not a TLS alert of the server
// about our certificate, which another attempt would only repeat.
bool TransientTransport(int curl_code, std::string_view error_text);

// The wait a Retry-After value asks for: delta seconds or an HTTP date
// ("Sun, 06 Nov 1994 08:49:37 GMT") taken against `now`, in whole seconds
// rounded up, so that the wait never ends before the stated time; a past date
// asks for none. At most kMaxRetryAfter; absent for anything else.
std::optional<Millis> ParseRetryAfter(std::string_view value,
                                      std::chrono::system_clock::time_point now);

// The failure of an answer with `status` and its `status_text`: transient as
// TransientStatus says, and with the wait of `retry_after` (the header's
// value) on 429 and 503.
RequestFailure StatusFailure(long status, std::string status_text, std::string_view retry_after);

// An answer whose status is not the one the request needed. The delivery
// service's client (downloader::DownloadError) and the registry client
// (registry::HTTPError) throw their own kinds, whose texts differ; a caller that
// tests only the status, the URL or the wait asked for catches this one.
class StatusError : public Error, public RequestFailure {
 public:
  int StatusCode;      // e.g. 404
  std::string Status;  // the status line's text, e.g. "404 Not Found"
  std::string URL;     // the requested URL

 protected:
  // `text` is the kind's own message; `retry_after` the answer's Retry-After header, if any.
  StatusError(const std::string& text, int status_code, const std::string& status,
              const std::string& url, std::string_view retry_after);
};

// A transport failure of a request (DNS, TCP, TLS, proxy, redirect limit, a
// body cut short, a stall). Text: "<Method> \"<url>\": <reason>", the method
// written as "Get" or "Put". `curl_code` is the CURLcode; whether the failure
// is transient follows from it and `reason` (TransientTransport).
class TransportError : public Error, public RequestFailure {
 public:
  TransportError(std::string_view method, int curl_code, std::string url,
                 const std::string& reason);

  int curl_code() const { return curl_code_; }
  const std::string& url() const { return url_; }

 private:
  int curl_code_;
  std::string url_;
};

}  // namespace depotsync::http
