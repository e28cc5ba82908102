#include "http/retry.h"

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
  for (int i = 1; i < retry && base < kMaxBackoff; ++i) base *= 2;
  base = std::min(base, kMaxBackoff);
  const auto extra = Millis(static_cast<Millis::rep>(static_cast<double>(base.count()) / 2 *
                                                     std::clamp(jitter, 0.0, 1.0)));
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

void HostGate::Wait(const context::Context& ctx) const {
  for (;;) {
    const std::chrono::steady_clock::duration left =
        std::chrono::steady_clock::duration(open_at_.load(std::memory_order_acquire)) -
        clock_->Now().time_since_epoch();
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
  while (current < until &&
         !open_at_.compare_exchange_weak(current, until, std::memory_order_release)) {
  }
}

HostGate& HostGates::For(std::string_view url) {
  std::string_view host = Authority(url);
  if (const std::size_t at = host.rfind('@'); at != std::string_view::npos) {
    host.remove_prefix(at + 1);
  }
  std::lock_guard lock(mu_);
  auto it = gates_.find(host);
  if (it == gates_.end()) {
    it = gates_.emplace(std::string(host), std::make_unique<HostGate>(clock_)).first;
  }
  return *it->second;
}

HostGates& SharedHostGates() {
  static HostGates gates(SystemRetryClock());
  return gates;
}

Retrier::Retrier(int retries, const logsetup::Logger& logger, HostGates& gates)
    : retries_(std::max(retries, 0)), logger_(&logger), gates_(&gates) {}

bool Retrier::Again(std::string_view url, HostGate& gate, int attempt, const Error& e) const {
  const auto* failure = dynamic_cast<const RequestFailure*>(&e);
  if (failure == nullptr || !failure->Transient() || attempt > retries_) return false;
  const Millis wait = failure->RetryAfter().value_or(Backoff(attempt, gates_->clock().Jitter()));
  gate.Close(wait);
  DS_LOG_WARNING(*logger_, "retrying {} after {}: attempt {} of {} in {:.1f} s", RedactURL(url),
                 failure->Reason(), attempt + 1, retries_ + 1,
                 std::chrono::duration<double>(wait).count());
  return true;
}

}  // namespace depotsync::http
