/*
 * Decides whether a failed transfer is tried again, and when. Retrier looks up the HostGate for a
 * URL, and Again judges the error: it closes the gate for a wait, or ends or lengthens the host's
 * row of used-up transfers. The wait itself is left to the next attempt, which asks the gate
 * first, so other workers on the same host meet the same pause. The gate's time and row are
 * atomics; its mutex is taken only when a transfer has used up its retries.
 */
#include "http/retry.h"

#include <fmt/core.h>

#include <algorithm>
#include <random>

#include "http/url.h"
#include "logsetup/log.h"

namespace depotsync::http {

namespace {

const RetryClock& SystemRetryClock() {
  static const RetryClock clock;
  return clock;
}

}  // namespace

Millis Backoff(int retry, double jitter) {
  Millis base = kFirstBackoff;
  // Retries 1 to 6 start from 1, 2, 4, 8, 16 and 30 s. Stopping at the cap also keeps a large
  // `retry` from overflowing.
  for (int i = 1; i < retry && base < kMaxBackoff; ++i) base *= 2;
  base = std::min(base, kMaxBackoff);
  const auto extra = Millis(static_cast<Millis::rep>(static_cast<double>(base.count()) / 2 *
                                                     std::clamp(jitter, 0.0, 1.0)));
  // Retry 3 with jitter 0.5 waits 4 s + 1 s; from retry 6 on the cap leaves no room for jitter.
  return std::min(base + extra, kMaxBackoff);
}

std::chrono::steady_clock::time_point RetryClock::Now() const {
  return std::chrono::steady_clock::now();
}

void RetryClock::Sleep(const context::Context& ctx, Millis wait) const {
  context::Sleep(ctx, wait);
}

double RetryClock::Jitter() const {
  // Only failures draw, so one generator per thread costs the success path nothing.
  thread_local std::minstd_rand generator(std::random_device{}());
  return std::uniform_real_distribution<double>(0.0, 1.0)(generator);
}

HostGivenUpError::HostGivenUpError(std::string host, int failures, const std::string& last_reason)
    : Error(fmt::format("giving up on {}: {} transfers in a row failed after all their retries, "
                        "the last with {}",
                        host, failures, last_reason)),
      host_(std::move(host)),
      failures_(failures) {}

std::chrono::steady_clock::duration HostGate::Left() const {
  // GivenUp's acquire load pairs with the release store in Exhausted, so last_reason_ can be read
  // without the lock.
  if (GivenUp()) throw HostGivenUpError(host_, kHostPatience, last_reason_);
  return std::chrono::steady_clock::duration(open_at_.load(std::memory_order_acquire)) -
         clock_->Now().time_since_epoch();
}

void HostGate::Wait(const context::Context& ctx) const {
  for (;;) {
    const std::chrono::steady_clock::duration left = Left();
    if (left <= std::chrono::steady_clock::duration::zero()) return;
    // Rounded up, so that the gate is open when the sleep ends; another
    // failure may have closed it further meanwhile, hence the loop.
    clock_->Sleep(ctx, std::chrono::ceil<Millis>(left));
  }
}

void HostGate::Close(Millis wait) {
  const std::int64_t until =
      (clock_->Now() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(wait))
          .time_since_epoch()
          .count();
  std::int64_t current = open_at_.load(std::memory_order_relaxed);
  // The gate only ever moves later: closed for 30 s, it ignores a Close of 2 s. A failed exchange
  // loads the other thread's value into `current`, and the test runs again on that.
  while (current < until &&
         !open_at_.compare_exchange_weak(current, until, std::memory_order_release)) {
  }
}

void HostGate::Answered() {
  // Most transfers succeed; only a row that exists is written.
  if (in_row_.load(std::memory_order_relaxed) != 0) in_row_.store(0, std::memory_order_relaxed);
}

bool HostGate::Exhausted(const std::string& reason) {
  std::lock_guard lock(mu_);
  // Once the host is given up, transfers still under way neither count nor replace the reason.
  // With a patience of 5, the fifth call in a row gets 4 + 1 and goes on.
  if (GivenUp() || in_row_.fetch_add(1, std::memory_order_relaxed) + 1 < kHostPatience) {
    return false;
  }
  // Written before the flag, since readers that see the flag read the reason without locking.
  last_reason_ = reason;
  given_up_.store(true, std::memory_order_release);
  return true;
}

HostGate& HostGates::For(std::string_view url) {
  std::string_view host = Authority(url);
  // Cuts off user information, so that "user@host:8080" and "host:8080" share a gate and no
  // password gets into the host name that errors and the log show.
  if (const std::size_t at = host.rfind('@'); at != std::string_view::npos) {
    host.remove_prefix(at + 1);
  }
  std::lock_guard lock(mu_);
  auto it = gates_.find(host);
  if (it == gates_.end()) {
    it = gates_.emplace(std::string(host), std::make_unique<HostGate>(clock_, std::string(host)))
             .first;
  }
  // The reference outlives the lock because gates are held by pointer and never removed.
  return *it->second;
}

HostGates& SharedHostGates() {
  // The clock is built before the gates and so is destroyed after them.
  static HostGates gates(SystemRetryClock());
  return gates;
}

// Keeps pointers to the logger and the gates, so both must outlive the Retrier. A negative count
// means no retries.
Retrier::Retrier(int retries, const logsetup::Logger& logger, HostGates& gates)
    : retries_(std::max(retries, 0)), logger_(&logger), gates_(&gates) {}

Millis Retrier::GateWait(std::string_view url) const {
  if (retries_ == 0) return Millis(0);
  const std::chrono::steady_clock::duration left = gates_->For(url).Left();
  if (left <= std::chrono::steady_clock::duration::zero()) return Millis(0);
  // Rounded up because zero means go now: 0.4 ms left becomes 1 ms.
  return std::chrono::ceil<Millis>(left);
}

bool Retrier::ShouldRetry(std::string_view url, int attempt, const Error& e) const {
  if (retries_ == 0) return false;
  return Again(url, gates_->For(url), attempt, e);
}

void Retrier::Answered(std::string_view url) const {
  if (retries_ != 0) gates_->For(url).Answered();
}

bool Retrier::Again(std::string_view url, HostGate& gate, int attempt, const Error& e) const {
  // Error and RequestFailure are unrelated bases of the thrown object, so only a dynamic_cast gets
  // from one to the other.
  const auto* failure = dynamic_cast<const RequestFailure*>(&e);
  if (failure == nullptr) return false;  // not the host's doing: the row stays as it is
  if (!failure->Transient()) {
    gate.Answered();
    return false;
  }
  // Attempts count from 1: with 4 retries, attempts 1 to 4 may earn another and the fifth is the
  // last.
  if (attempt > retries_) {
    if (gate.Exhausted(failure->Reason())) {
      // The error is built for its text only; the caller still gets the failure it had.
      DS_LOG_ERROR(*logger_, "{}; the remaining transfers to it fail at once",
                   HostGivenUpError(gate.host(), kHostPatience, failure->Reason()).what());
    }
    return false;
  }
  // A server that asked for no wait (a date already past, or 0) and refused
  // all the same gets the backoff: never two refused attempts back to back.
  Millis wait = failure->RetryAfter().value_or(Millis(0));
  if (wait <= Millis(0)) wait = Backoff(attempt, gates_->clock().Jitter());
  // Nothing sleeps here: the next Wait or GateWait on this gate serves the pause.
  gate.Close(wait);
  DS_LOG_WARNING(*logger_, "retrying {} after {}: attempt {} of {} in {:.1f} s", RedactURL(url),
                 failure->Reason(), attempt + 1, retries_ + 1,
                 std::chrono::duration<double>(wait).count());
  return true;
}

}  // namespace depotsync::http
