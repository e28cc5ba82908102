// One libcurl easy handle set up once with the TLS and HTTP settings, and the
// hops of one request on it (internal to http/). A Transfer drives its handle
// on a multi handle of its own; a TransferSet drives many on one multi handle.
// Either way the driver adds the handle, runs the multi handle until the hop is
// done and hands its result to HopDone, which either arms the next hop of a
// redirect (the driver adds the handle again) or ends the request.
#pragma once

#include <curl/curl.h>

#include <memory>
#include <string>

#include "http/callbacks.h"
#include "http/transfer.h"
#include "io/io.h"

namespace depotsync::http::detail {

struct EasyFree {
  void operator()(CURL* easy) const noexcept { curl_easy_cleanup(easy); }
};
using EasyPtr = std::unique_ptr<CURL, EasyFree>;

struct MultiFree {
  void operator()(CURLM* multi) const noexcept { curl_multi_cleanup(multi); }
};
using MultiPtr = std::unique_ptr<CURLM, MultiFree>;

// Initialises libcurl once per process; throws when it fails.
void GlobalInit();

// A new multi handle (libcurl initialised first); throws when none can be made.
MultiPtr NewMulti();

// Throws Error naming the option when `rc` is not CURLE_OK.
void Set(CURLcode rc, const char* what);
void Set(CURLMcode rc, const char* what);

// What the TLS context callback gives each new connection's context.
struct Trust {
  X509_STORE* store = nullptr;                  // replaces the context's store
  const std::vector<X509Ptr>* extra = nullptr;  // else added to it
};

class HeaderLines;

class Easy {
 public:
  // `store` (may be null) and `share` (may be null) must outlive the handle,
  // as must what `settings` points to.
  Easy(const TransferSettings& settings, X509_STORE* store, CURLSH* share);
  ~Easy();
  Easy(const Easy&) = delete;
  Easy& operator=(const Easy&) = delete;

  CURL* get() const { return easy_.get(); }

  // Arms the first hop of `request`, whose final 200 body goes to `w`. Both
  // must outlive the request. Throws for a malformed method or header.
  void Begin(const Request& request, io::Writer& w);
  // The hop ended with `code` (a CURLcode). True when it redirected under the
  // rule of http/redirect.h and the next hop is armed; false when the request
  // is over and TakeOutcome has its result.
  bool HopDone(int code);
  // Before HopDone: the stop token ended the hop.
  void MarkCancelled() { out_.cancelled = true; }
  // Before HopDone: why the hop failed, when the driver knows better than libcurl.
  void SetErrorText(const std::string& text);
  TransferOutcome TakeOutcome() { return std::move(out_); }

  long stall_timeout() const { return stall_timeout_; }
  // The body length of the current hop when its upload is watched for a stall
  // by the driver; -1 when it is not.
  curl_off_t watched_upload() const { return watched_upload_; }

 private:
  void configure(const TransferSettings& settings, CURLSH* share);
  void configureTls(const TransferSettings& settings);
  void setMethod(const Request& request);
  void startHop();
  void endHop(int code);
  std::string redirectTarget() const;

  EasyPtr easy_;
  char error_buffer_[CURL_ERROR_SIZE] = {};
  Trust trust_;
  const logsetup::Logger* dump_logger_ = nullptr;
  long stall_timeout_ = 0;
  curl_off_t watched_upload_ = -1;
  bool http2_ = false;

  // The request in progress.
  const Request* request_ = nullptr;
  io::Writer* writer_ = nullptr;
  std::string url_;  // of the current hop
  bool with_authorization_ = true;
  bool signs_ = false;
  int followed_ = 0;
  std::unique_ptr<HeaderLines> headers_;
  CallState state_;
  TransferOutcome out_;
};

}  // namespace depotsync::http::detail
