// Requests tried again after a transient failure, for every client: the
// waits (exponential backoff with jitter, or the server's Retry-After) and one
// gate per host and port, so that a host that asked for a pause gets it from
// every worker of the process, not only from the one that was told.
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
// was thrown.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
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

// The time before which nothing is sent to a host and port.
class HostGate {
 public:
  explicit HostGate(const RetryClock& clock) : clock_(&clock) {}
  // Waits until the gate is open.
  void Wait(const context::Context& ctx) const;
  // Keeps the gate closed for at least `wait` from now.
  void Close(Millis wait);

 private:
  const RetryClock* clock_;
  std::atomic<std::int64_t> open_at_{0};  // steady clock ticks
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

  // Calls `attempt` after the gate of `url`'s host, and again while it fails
  // transiently and retries remain; returns what it returns.
  template <class Attempt>
  auto Run(const context::Context& ctx, std::string_view url, Attempt&& attempt) const
      -> decltype(attempt()) {
    if (retries_ == 0) return attempt();
    HostGate& gate = gates_->For(url);
    for (int failed = 0;; ++failed) {
      gate.Wait(ctx);
      try {
        return attempt();
      } catch (const Error& e) {
        if (!Again(url, gate, failed + 1, e)) throw;
      }
    }
  }

 private:
  // Whether `e`, the failure of attempt `attempt`, earns another: then the
  // host's gate closes for the wait and the retry is logged.
  bool Again(std::string_view url, HostGate& gate, int attempt, const Error& e) const;

  int retries_;
  const logsetup::Logger* logger_;
  HostGates* gates_;
};

}  // namespace depotsync::http
