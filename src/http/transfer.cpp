#include "http/transfer.h"

#include <curl/curl.h>

#include <chrono>
#include <string>

#include "errors/error.h"
#include "http/easy.h"
#include "http/session_share.h"

namespace depotsync::http {

namespace {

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

}  // namespace

TrustStorePtr NewTrustStore(const TransferSettings& settings) {
  if (settings.insecure_skip_verify) return nullptr;
  return NewTrustStore(settings.roots, settings.extra_roots);
}

struct Transfer::Handles {
  Handles(const TransferSettings& settings, X509_STORE* store, const SessionShare* share)
      : easy(settings, store, share ? share->get() : nullptr), multi(detail::NewMulti()) {}

  // Runs the armed hop on the multi handle until it is done; returns its CURLcode.
  int Drive(const std::stop_token& token);

  detail::Easy easy;
  detail::MultiPtr multi;
};

int Transfer::Handles::Drive(const std::stop_token& token) {
  CURL* handle = easy.get();
  if (CURLMcode mc = curl_multi_add_handle(multi.get(), handle); mc != CURLM_OK) {
    throw Error(std::string("libcurl: ") + curl_multi_strerror(mc));
  }
  int code = CURLE_OK;
  {
    // Cancellation wakes the poll below at once instead of at its next timeout.
    std::stop_callback wake(token, [this] { curl_multi_wakeup(multi.get()); });
    UploadWatch watch(handle, easy.watched_upload(), easy.stall_timeout());
    int running = 1;
    while (running > 0) {
      if (token.stop_requested()) {
        easy.MarkCancelled();
        break;
      }
      CURLMcode mc = curl_multi_perform(multi.get(), &running);
      if (mc == CURLM_OK && running > 0) {
        mc = curl_multi_poll(multi.get(), nullptr, 0, 1000, nullptr);
      }
      if (mc != CURLM_OK) {
        code = CURLE_FAILED_INIT;
        easy.SetErrorText(curl_multi_strerror(mc));
        break;
      }
      if (running > 0 && watch.Stalled()) {
        code = CURLE_OPERATION_TIMEDOUT;
        easy.SetErrorText("Upload stalled: the server took no byte of the body for " +
                          std::to_string(easy.stall_timeout()) + " seconds");
        break;
      }
    }
  }
  int queued = 0;
  while (CURLMsg* msg = curl_multi_info_read(multi.get(), &queued)) {
    if (msg->msg == CURLMSG_DONE && msg->easy_handle == handle) code = msg->data.result;
  }
  // Removing an unfinished transfer closes its connection; a finished one stays cached.
  curl_multi_remove_handle(multi.get(), handle);
  return code;
}

Transfer::Transfer(const TransferSettings& settings, X509_STORE* store, const SessionShare* share)
    : handles_(std::make_unique<Handles>(settings, store, share)) {}

Transfer::~Transfer() = default;

TransferOutcome Transfer::Run(const std::stop_token& token, const Request& request, io::Writer& w) {
  handles_->easy.Begin(request, w);
  while (handles_->easy.HopDone(handles_->Drive(token))) {
  }
  return handles_->easy.TakeOutcome();
}

}  // namespace depotsync::http
