// Requests tried again after a transient failure, for every client: the
// waits (exponential backoff with jitter, or the server's Retry-After) and one
// gate per host and port, so that a host that asked for a pause gets it from
// every worker of the process, not only from the one that was told, and so
// that a host whose transfers keep using up their retries is given up.
//
//   http::Retrier retrier(cfg.Retries, logger);
//   retrier.Run(ctx, url, [&] {
//     auto file = transaction::atomic::Open(path);   // a fresh destination per attempt
//     ... GET url into it, check, commit ...
//   });
//
// An attempt fails transiently by throwing an Error that is also an
// http::RequestFailure (http/failure.h) saying so; anything else ends the run
// at once, and after the last attempt the last error goes to the caller as it
// was thrown. After kHostPatience transfers in a row to one host have used up
// their retries, every further transfer to it throws HostGivenUpError at once.
//
// Where the loops sit. Retries are on by default from the command line
// (--retries 4, --stall-timeout 60; both 0 turn retries and the stall limit
// off, as do the library defaults of the downloader and registry Config). A
// loop sits where the destination is made, so a retried body goes into a new
// atomic file through a new digest check: the package fetch (Downloader::GetAll,
// through the one-at-a-time questions below), Downloader::Retrying around the metadata fetch
// (mirror/remote_repo.cpp) and the order files (mirror/entitlements_ops.cpp,
// mirror/repo_list.cpp); in the registry client req retries requests without a
// body stream itself (detail::RetryingAnswers: a transient status is tried
// again and the last answer returned as it came; uploads are seekable and
// resent whole), and fetch and GetManifest retry around their own destination.
// The token request is not retried. A Retry-After date is waited for in whole
// seconds rounded up; a refusal that asked for no wait (0, a past date) gets
// the backoff. A host given up stops also a transfer waiting to retry; with
// retries off there is no bound. A registry that serves manifests but fails
// every blob is not given up (each image's manifest breaks the row), but each
// image ends at its first failed blob.
//
// A driver that keeps many transfers in flight on one thread cannot block in
// Run; it asks the same questions one at a time instead (GateWait before an
// attempt, ShouldRetry after a failed one, Answered after a success) and
// schedules each transfer's next attempt itself.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "context/context.h"
#include "errors/error.h"
#include "http/failure.h"

namespace depotsync::logsetup {
class Logger;
}  // namespace depotsync::logsetup

namespace depotsync::http {

inline constexpr Millis kFirstBackoff{1000};
inline constexpr Millis kMaxBackoff{30000};

// Transfers to one host in a row that used up all their retries before the
// host is given up for the rest of the process. A transfer that gets an
// answer (a success, or a failure that no retry would change) breaks the row.
inline constexpr int kHostPatience = 5;

// The wait before retry number `retry` (1 for the first): kFirstBackoff
// doubling up to kMaxBackoff, plus `jitter` (in [0, 1)) times half of that,
// never above kMaxBackoff.
Millis Backoff(int retry, double jitter);

// Time, waiting and chance, as the retry loop sees them; tests substitute
// their own so that nothing sleeps for real.
class RetryClock {
 public:
  virtual ~RetryClock() = default;
  virtual std::chrono::steady_clock::time_point Now() const;
  // Ends early, throwing CancelledError, when `ctx` is cancelled (context::Sleep).
  virtual void Sleep(const context::Context& ctx, Millis wait) const;
  // Uniform in [0, 1).
  virtual double Jitter() const;
};

// A transfer that was not attempted because its host was given up. Text:
// "giving up on <host>: 5 transfers in a row failed after all their retries,
// the last with <reason>".
class HostGivenUpError : public Error {
 public:
  HostGivenUpError(std::string host, int failures, const std::string& last_reason);

  const std::string& host() const { return host_; }
  // The transfers in a row that used up their retries.
  int failures() const { return failures_; }

 private:
  std::string host_;
  int failures_;
};

// The time before which nothing is sent to a host and port, and whether the
// host has been given up.
class HostGate {
 public:
  HostGate(const RetryClock& clock, std::string host) : clock_(&clock), host_(std::move(host)) {}
  // The host and port, as the gates name it.
  const std::string& host() const { return host_; }
  // Waits until the gate is open. Throws HostGivenUpError when the host has
  // been given up, before the wait or when it ends.
  void Wait(const context::Context& ctx) const;
  // How long the gate stays closed from now (zero or less: it is open). Throws
  // HostGivenUpError when the host has been given up.
  std::chrono::steady_clock::duration Left() const;
  // Keeps the gate closed for at least `wait` from now.
  void Close(Millis wait);
  // A transfer got the host's answer: the row of used-up transfers ends.
  void Answered();
  // A transfer used up its retries, the last failure being `reason`. True for
  // the one that makes the row kHostPatience long and so gives the host up.
  bool Exhausted(const std::string& reason);
  bool GivenUp() const { return given_up_.load(std::memory_order_acquire); }

 private:
  const RetryClock* clock_;
  const std::string host_;
  std::atomic<std::int64_t> open_at_{0};  // steady clock ticks
  std::atomic<int> in_row_{0};
  std::atomic<bool> given_up_{false};
  std::mutex mu_;            // guards the row's growth and the reason
  std::string last_reason_;  // set once, before given_up_
};

// The gates by host and port. Gates are never removed: a process talks to a
// handful of hosts.
class HostGates {
 public:
  explicit HostGates(const RetryClock& clock) : clock_(clock) {}
  const RetryClock& clock() const { return clock_; }
  // The gate of the host and port of the absolute `url` (as written; a URL
  // without a host has one gate for all such).
  HostGate& For(std::string_view url);

 private:
  const RetryClock& clock_;
  std::mutex mu_;
  std::map<std::string, std::unique_ptr<HostGate>, std::less<>> gates_;
};

// The process's gates on the real clock, shared by every client.
HostGates& SharedHostGates();

class Retrier {
 public:
  // Up to `retries` more attempts after the first; 0 makes Run a plain call.
  // Retries are logged at Warning on `logger`.
  Retrier(int retries, const logsetup::Logger& logger, HostGates& gates = SharedHostGates());

  int retries() const { return retries_; }

  // Before an attempt of `url`: how long to wait for its host's gate (zero:
  // go now). Throws HostGivenUpError once the host has been given up.
  Millis GateWait(std::string_view url) const;
  // Attempt `attempt` (1 for the first) of `url` failed with `e`: whether it
  // earns another, as Run decides (the host's gate is then closed for the wait
  // and the retry logged).
  bool ShouldRetry(std::string_view url, int attempt, const Error& e) const;
  // An attempt of `url` succeeded: the host's row of used-up transfers ends.
  void Answered(std::string_view url) const;

  // Calls `attempt` after the gate of `url`'s host, and again while it fails
  // transiently and retries remain; returns what it returns. Throws
  // HostGivenUpError instead of attempting once the host has been given up.
  template <class Attempt>
  auto Run(const context::Context& ctx, std::string_view url, Attempt&& attempt) const
      -> decltype(attempt()) {
    if (retries_ == 0) return attempt();
    HostGate& gate = gates_->For(url);
    for (int failed = 0;; ++failed) {
      gate.Wait(ctx);
      try {
        if constexpr (std::is_void_v<decltype(attempt())>) {
          attempt();
          gate.Answered();
          return;
        } else {
          decltype(auto) result = attempt();
          gate.Answered();
          return result;
        }
      } catch (const Error& e) {
        if (!Again(url, gate, failed + 1, e)) throw;
      }
    }
  }

 private:
  // Whether `e`, the failure of attempt `attempt`, earns another: then the
  // host's gate closes for the wait and the retry is logged. A transient
  // failure of the last attempt adds to the host's row of used-up transfers;
  // a permanent one ends the row.
  bool Again(std::string_view url, HostGate& gate, int attempt, const Error& e) const;

  int retries_;
  const logsetup::Logger* logger_;
  HostGates* gates_;
};

}  // namespace depotsync::http
