/*
 * Keeps several requests in flight on one libcurl multi handle. Start arms an idle or new easy
 * handle and files its slot in `running`; the transfers then advance only while Wait runs. Wait
 * performs and polls, and collect passes each finished hop to hopDone, which either adds the
 * handle again for a redirect or turns the slot into a Done and returns the handle to `idle`. The
 * set has no lock of its own, so its calls must not overlap.
 */
#include "http/transfer_set.h"

#include <curl/curl.h>

#include <algorithm>
#include <string>
#include <unordered_map>
#include <utility>

#include "errors/error.h"
#include "http/easy.h"
#include "http/session_share.h"

namespace depotsync::http {

namespace {

constexpr long kSetBufferSize = 32L * 1024;

}  // namespace

struct TransferSet::Impl {
  struct Slot {
    std::uint64_t id = 0;
    // The set's own copy: Begin gets a reference to it, and its address stays the same when the
    // slot's unique_ptr moves into `running`.
    Request request;
    std::unique_ptr<detail::Easy> easy;
  };

  Impl(const TransferSettings& s, X509_STORE* st, const SessionShare* sh, int l);
  ~Impl();
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;

  std::unique_ptr<detail::Easy> takeEasy();
  // The slot of `handle` leaves the multi handle; unless its hop redirects,
  // its request is done.
  void hopDone(CURL* handle, int code, std::vector<Done>& done);
  void collect(std::vector<Done>& done);
  // Every running transfer ends: cancelled, or failed with `mc`.
  void endAll(std::vector<Done>& done, CURLMcode mc);

  // Kept by reference, since takeEasy may still read it for a new handle long after construction.
  const TransferSettings& settings;
  X509_STORE* store;
  const SessionShare* share;
  const int limit;
  // Declared before the containers of easy handles, so that it is destroyed after them.
  detail::MultiPtr multi;
  std::vector<std::unique_ptr<detail::Easy>> idle;
  std::unordered_map<CURL*, std::unique_ptr<Slot>> running;
};

TransferSet::Impl::Impl(const TransferSettings& s, X509_STORE* st, const SessionShare* sh, int l)
    : settings(s),
      store(st),
      share(sh),
      limit(std::clamp(l, 1, kMaxInFlight)),
      multi(detail::NewMulti()) {
  CURLM* m = multi.get();
  const long n = limit;
  detail::Set(curl_multi_setopt(m, CURLMOPT_PIPELINING, static_cast<long>(CURLPIPE_MULTIPLEX)),
              "PIPELINING");
  // Never more connections to one host than transfers in flight, and the
  // kept-alive ones stay cached for the next transfers.
  detail::Set(curl_multi_setopt(m, CURLMOPT_MAX_HOST_CONNECTIONS, n), "MAX_HOST_CONNECTIONS");
  detail::Set(curl_multi_setopt(m, CURLMOPT_MAX_TOTAL_CONNECTIONS, n), "MAX_TOTAL_CONNECTIONS");
  detail::Set(curl_multi_setopt(m, CURLMOPT_MAXCONNECTS, n), "MAXCONNECTS");
}

TransferSet::Impl::~Impl() {
  // Idle handles have left the multi handle in hopDone already; only the running ones are still
  // attached. Their outcomes are dropped.
  for (const auto& [handle, slot] : running) curl_multi_remove_handle(multi.get(), handle);
}

std::unique_ptr<detail::Easy> TransferSet::Impl::takeEasy() {
  // A new handle is made only when none is idle. With the check in Start, a set with a limit of 16
  // thus never owns more than 16.
  if (idle.empty()) {
    auto easy = std::make_unique<detail::Easy>(settings, store, share ? share->get() : nullptr);
    // Dozens of handles in flight: each gets a smaller receive buffer than a
    // lone Transfer (TLS hands over records of 16 KiB anyway).
    detail::Set(curl_easy_setopt(easy->get(), CURLOPT_BUFFERSIZE, kSetBufferSize), "BUFFERSIZE");
    return easy;
  }
  std::unique_ptr<detail::Easy> easy = std::move(idle.back());
  idle.pop_back();
  return easy;
}

void TransferSet::Impl::hopDone(CURL* handle, int code, std::vector<Done>& done) {
  // libcurl wants a finished handle removed before it is added again, which the redirect case
  // below does.
  curl_multi_remove_handle(multi.get(), handle);
  auto it = running.find(handle);
  if (it == running.end()) return;
  Slot& slot = *it->second;
  // True means that another hop is to be requested. The slot then stays in `running` and still
  // counts towards the limit.
  if (slot.easy->HopDone(code)) {
    if (curl_multi_add_handle(multi.get(), handle) == CURLM_OK) return;
    slot.easy->SetErrorText("libcurl: cannot add the transfer of a redirect");
    // Feeds the failure through the normal end of a hop, so that the outcome carries it; the
    // request ends here whatever this returns.
    slot.easy->HopDone(CURLE_FAILED_INIT);
  }
  // `slot` refers into the map, so the outcome and the easy handle are taken out before the erase.
  done.push_back({slot.id, slot.easy->TakeOutcome()});
  idle.push_back(std::move(slot.easy));
  running.erase(it);
}

void TransferSet::Impl::collect(std::vector<Done>& done) {
  int queued = 0;
  while (CURLMsg* msg = curl_multi_info_read(multi.get(), &queued)) {
    if (msg->msg != CURLMSG_DONE) continue;
    // The message does not outlive the handle's removal.
    CURL* handle = msg->easy_handle;
    const int code = msg->data.result;
    hopDone(handle, code, done);
  }
}

void TransferSet::Impl::endAll(std::vector<Done>& done, CURLMcode mc) {
  // hopDone erases from `running`, so the handles are copied first instead of iterating over the
  // map meanwhile.
  std::vector<CURL*> handles;
  for (const auto& [handle, slot] : running) handles.push_back(handle);
  for (CURL* handle : handles) {
    detail::Easy& easy = *running.at(handle)->easy;
    // CURLM_OK stands for cancellation here; real failures come with another code.
    if (mc == CURLM_OK) {
      easy.MarkCancelled();
      hopDone(handle, CURLE_OK, done);
    } else {
      easy.SetErrorText(curl_multi_strerror(mc));
      hopDone(handle, CURLE_FAILED_INIT, done);
    }
  }
}

TransferSet::TransferSet(const TransferSettings& settings, X509_STORE* store,
                         const SessionShare* share, int limit)
    : impl_(std::make_unique<Impl>(settings, store, share, limit)) {}

TransferSet::~TransferSet() = default;

int TransferSet::limit() const { return impl_->limit; }

std::size_t TransferSet::running() const { return impl_->running.size(); }

void TransferSet::Start(std::uint64_t id, const Request& request, io::Writer& w) {
  if (running() >= static_cast<std::size_t>(impl_->limit)) {
    throw Error("libcurl: " + std::to_string(impl_->limit) + " transfers are in flight already");
  }
  auto slot = std::make_unique<Impl::Slot>();
  // The id is not checked for duplicates: two transfers started with the same one give two Done
  // entries with it.
  slot->id = id;
  slot->request = request;
  slot->easy = impl_->takeEasy();
  slot->easy->Begin(slot->request, w);
  CURL* handle = slot->easy->get();
  if (CURLMcode mc = curl_multi_add_handle(impl_->multi.get(), handle); mc != CURLM_OK) {
    // The slot is not in `running` yet, so the throw frees it together with its easy handle.
    throw Error(std::string("libcurl: ") + curl_multi_strerror(mc));
  }
  impl_->running.emplace(handle, std::move(slot));
}

std::vector<TransferSet::Done> TransferSet::Wait(const std::stop_token& token,
                                                 std::chrono::steady_clock::time_point until) {
  std::vector<Done> done;
  CURLM* multi = impl_->multi.get();
  // Cancellation wakes the poll below at once instead of at its next timeout.
  std::stop_callback wake(token, [multi] { curl_multi_wakeup(multi); });
  for (;;) {
    if (token.stop_requested()) {
      impl_->endAll(done, CURLM_OK);
      return done;
    }
    int still = 0;
    CURLMcode mc = curl_multi_perform(multi, &still);
    if (mc == CURLM_OK) impl_->collect(done);
    if (mc != CURLM_OK) {
      impl_->endAll(done, mc);
      return done;
    }
    // Also returns at once when nothing was running, without waiting for `until`.
    if (!done.empty() || impl_->running.empty()) return done;
    const auto now = std::chrono::steady_clock::now();
    // Tested after the perform, so a deadline already past still gives the transfers one step
    // without blocking.
    if (now >= until) return done;
    // Rounded up: 0.4 ms left becomes 1, whereas 0 would make the loop spin until the deadline.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - now).count();
    // Capped before the cast: a deadline 30 days away is 2,592,000,000 ms, more than a 32-bit int
    // holds.
    const int timeout = static_cast<int>(std::min<decltype(left)>(left, 1000));
    mc = curl_multi_poll(multi, nullptr, 0, timeout, nullptr);
    if (mc != CURLM_OK) {
      impl_->endAll(done, mc);
      return done;
    }
  }
}

}  // namespace depotsync::http
