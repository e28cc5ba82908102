// The retry policy: which failures are transient, Retry-After, the backoff
// bounds, and the retry loop with its per-host gates, on a clock that only
// pretends to sleep.
#include "http/retry.h"

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "http/url.h"
#include "logsetup/log.h"
#include "support/captured_log.h"

namespace depotsync::http {
namespace {

using std::chrono::seconds;

const logsetup::Logger logger("depotsync.test");

TEST(Transient, StatusesAndTransportFailures) {
  for (long status : {408, 429, 500, 502, 503, 504}) EXPECT_TRUE(TransientStatus(status)) << status;
  for (long status : {200, 206, 301, 400, 401, 403, 404, 416, 501, 505}) {
    EXPECT_FALSE(TransientStatus(status)) << status;
  }
  struct Case {
    int code;
    std::string text;
    bool transient;
  };
  const std::vector<Case> cases = {
      {CURLE_COULDNT_CONNECT, "Failed to connect to 127.0.0.1 port 9: Connection refused", true},
      {CURLE_RECV_ERROR, "Recv failure: Connection reset by peer", true},
      {CURLE_SEND_ERROR, "Send failure: Broken pipe", true},
      {CURLE_PARTIAL_FILE, "end of response with 600 bytes missing", true},
      {CURLE_GOT_NOTHING, "Empty reply from server", true},
      {CURLE_OPERATION_TIMEDOUT, "Operation too slow. Less than 1 bytes/sec transferred", true},
      {CURLE_SSL_CONNECT_ERROR, "OpenSSL SSL_connect: SSL_ERROR_SYSCALL", true},
      // The server refused our certificate: another attempt would only repeat it.
      {CURLE_SSL_CONNECT_ERROR, "error:0A000418:SSL routines::tlsv1 alert unknown ca", false},
      {CURLE_RECV_ERROR,
       "OpenSSL SSL_read: error:0A00045C:SSL routines::tlsv13 alert certificate "
       "required",
       false},
      {CURLE_PEER_FAILED_VERIFICATION, "SSL certificate problem: unable to get local issuer",
       false},
      {CURLE_COULDNT_RESOLVE_HOST, "Could not resolve host: nowhere.invalid", false},
      {CURLE_TOO_MANY_REDIRECTS, "stopped after 10 redirects", false},
      {CURLE_WRITE_ERROR, "Failure writing output to destination", false},
  };
  for (const Case& c : cases) EXPECT_EQ(TransientTransport(c.code, c.text), c.transient) << c.text;
}

TEST(RetryAfter, SecondsAndDatesWithinTheCap) {
  // Sun, 06 Nov 1994 08:49:37 GMT
  const auto now = std::chrono::system_clock::from_time_t(784111777);
  struct Case {
    std::string value;
    std::optional<Millis> want;
  };
  const std::vector<Case> cases = {
      {"2", seconds(2)},
      {" 120 ", seconds(120)},
      {"0", seconds(0)},
      {"301", kMaxRetryAfter},
      {"99999999999999999999", std::nullopt},
      {"Sun, 06 Nov 1994 08:50:07 GMT", seconds(30)},
      {"Sun, 06 Nov 1994 09:49:37 GMT", kMaxRetryAfter},
      {"Sun, 06 Nov 1994 08:49:37 GMT", seconds(0)},
      {"Sat, 05 Nov 1994 08:49:37 GMT", seconds(0)},  // past: no wait asked for
      {"", std::nullopt},
      {"soon", std::nullopt},
      {"-5", std::nullopt},
      {"1.5", std::nullopt},
      {"Sun, 06 Nov 1994 08:50:07 UTC", std::nullopt},
      {"Sun, 06 Foo 1994 08:50:07 GMT", std::nullopt},
      {"Sun, 32 Nov 1994 08:50:07 GMT", std::nullopt},
      {"Sunday, 06-Nov-94 08:49:37 GMT", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(ParseRetryAfter(c.value, now), c.want) << c.value;
}

TEST(RetryAfter, ADateIsWaitedForInWholeSecondsRoundedUp) {
  // 300 ms past Sun, 06 Nov 1994 08:49:37 GMT: a wait cut down to whole
  // seconds would end before the stated time.
  const auto now = std::chrono::system_clock::from_time_t(784111777) + Millis(300);
  struct Case {
    std::string value;
    Millis want;
  };
  const std::vector<Case> cases = {
      {"Sun, 06 Nov 1994 08:49:38 GMT", seconds(1)},
      {"Sun, 06 Nov 1994 08:50:07 GMT", seconds(30)},
      {"Sun, 06 Nov 1994 08:49:37 GMT", seconds(0)},  // just past
      {"2", seconds(2)},                              // delta seconds as they are
  };
  for (const Case& c : cases) EXPECT_EQ(ParseRetryAfter(c.value, now), c.want) << c.value;
}

TEST(RetryAfter, HonouredOn429And503Only) {
  struct Case {
    long status;
    bool transient;
    std::optional<Millis> wait;
  };
  const std::vector<Case> cases = {
      {429, true, seconds(3)},    {503, true, seconds(3)},    {500, true, std::nullopt},
      {404, false, std::nullopt}, {301, false, std::nullopt},
  };
  for (const Case& c : cases) {
    const RequestFailure failure = StatusFailure(c.status, "status text", "3");
    EXPECT_EQ(failure.Transient(), c.transient) << c.status;
    EXPECT_EQ(failure.RetryAfter(), c.wait) << c.status;
    EXPECT_EQ(failure.Reason(), "status text");
  }
}

TEST(Backoff, DoublesFromOneSecondWithJitterUpToTheCap) {
  struct Case {
    int retry;
    Millis low;   // jitter 0
    Millis high;  // jitter just below 1
  };
  const std::vector<Case> cases = {
      {1, Millis(1000), Millis(1499)},   {2, Millis(2000), Millis(2999)},
      {3, Millis(4000), Millis(5999)},   {5, Millis(16000), Millis(23999)},
      {6, Millis(30000), Millis(30000)}, {1000, Millis(30000), Millis(30000)},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Backoff(c.retry, 0.0), c.low) << c.retry;
    EXPECT_EQ(Backoff(c.retry, 0.9999), c.high) << c.retry;
    const Millis middle = Backoff(c.retry, 0.5);
    EXPECT_GE(middle, c.low);
    EXPECT_LE(middle, c.high);
  }
}

// Sleeping moves the time on at once; every wait is recorded.
class FakeClock : public RetryClock {
 public:
  std::chrono::steady_clock::time_point Now() const override { return now_; }
  void Sleep(const context::Context& ctx, Millis wait) const override {
    sleeps.push_back(wait);
    now_ += wait;
    ctx.ThrowIfCancelled();
  }
  double Jitter() const override { return 0.0; }

  mutable std::vector<Millis> sleeps;

 private:
  mutable std::chrono::steady_clock::time_point now_{seconds(1000)};
};

// A failure of a request as the clients throw it.
class Failure : public Error, public RequestFailure {
 public:
  Failure(const std::string& text, bool transient, std::optional<Millis> wait = std::nullopt)
      : Error(text), RequestFailure(transient, wait, "503 Service Unavailable") {}
};

// An attempt that throws `failures` in turn, then returns the attempt count.
struct Script {
  std::vector<Failure> failures;
  int calls = 0;
  int operator()() {
    ++calls;
    if (calls <= static_cast<int>(failures.size())) throw failures[calls - 1];
    return calls;
  }
};

class RetrierTest : public ::testing::Test {
 protected:
  FakeClock clock;
  HostGates gates{clock};
  const context::Context ctx = context::Context::Background();
  const std::string url = "https://user:secret@mirror.example:8443/repo/file.rpm";
};

TEST_F(RetrierTest, TransientFailuresAreTriedAgainAfterGrowingWaits) {
  Retrier retrier(4, logger, gates);
  Script script{{Failure("busy", true), Failure("busy", true), Failure("busy", true, seconds(7))}};
  std::string log = testsupport::CapturedLog([&] { EXPECT_EQ(retrier.Run(ctx, url, script), 4); });
  EXPECT_EQ(clock.sleeps, (std::vector<Millis>{seconds(1), seconds(2), seconds(7)}));
  EXPECT_NE(log.find("retrying https://[redacted]@mirror.example:8443/repo/file.rpm after 503 "
                     "Service Unavailable: attempt 2 of 5 in 1.0 s"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("attempt 4 of 5 in 7.0 s"), std::string::npos) << log;
  EXPECT_EQ(log.find("secret"), std::string::npos) << log;
}

TEST_F(RetrierTest, WhatIsNotRetried) {
  struct Case {
    std::string name;
    int retries;
    std::vector<Failure> failures;
    int want_calls;
  };
  const std::vector<Case> cases = {
      {"a permanent failure", 4, {Failure("gone", false)}, 1},
      {"after the last retry", 2, {Failure("1", true), Failure("2", true), Failure("3", true)}, 3},
      {"with retries off", 0, {Failure("busy", true)}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    clock.sleeps.clear();
    Retrier retrier(c.retries, logger, gates);
    Script script{c.failures};
    try {
      retrier.Run(ctx, url, script);
      FAIL() << "expected the failure";
    } catch (const Failure& e) {
      // The last failure reaches the caller as it was thrown.
      EXPECT_EQ(e.what(), std::string(c.failures[c.want_calls - 1].what()));
    }
    EXPECT_EQ(script.calls, c.want_calls);
    EXPECT_EQ(clock.sleeps.size(), static_cast<std::size_t>(c.want_calls - 1));
  }
  // An error that is no request failure, and cancellation, end it at once.
  Retrier retrier(4, logger, gates);
  int calls = 0;
  EXPECT_THROW(retrier.Run(ctx, url,
                           [&] {
                             ++calls;
                             throw Error("digest mismatch");
                           }),
               Error);
  EXPECT_EQ(calls, 1);
}

TEST_F(RetrierTest, AnInterruptEndsTheWait) {
  Retrier retrier(4, logger, gates);
  auto [cancellable, cancel] = ctx.WithCancel();
  Script script{{Failure("busy", true, seconds(300))}};
  cancel();
  EXPECT_THROW(retrier.Run(cancellable, url, script), CancelledError);
  EXPECT_EQ(script.calls, 1);

  // The real clock: a cancelled context ends a five-minute wait at once.
  HostGates real_gates(SharedHostGates().clock());
  Retrier real(1, logger, real_gates);
  Script again{{Failure("busy", true, seconds(300))}};
  EXPECT_THROW(real.Run(cancellable, url, again), CancelledError);
}

TEST_F(RetrierTest, AHostThatAskedForAPauseGetsItFromEveryWorker) {
  Retrier retrier(4, logger, gates);
  Script first{{Failure("busy", true, seconds(5))}};
  retrier.Run(ctx, "https://mirror.example:8443/a", first);
  ASSERT_EQ(clock.sleeps, std::vector<Millis>{seconds(5)});

  // Another worker's failure closes the gate that every request to the host passes.
  gates.For("https://mirror.example:8443/x").Close(seconds(3));
  struct Case {
    std::string url;
    std::vector<Millis> want;
  };
  const std::vector<Case> cases = {
      {"https://mirror.example:8443/b", {seconds(3)}},
      {"https://mirror.example:8443/c", {}},  // the gate opened for the one before
      {"https://other.example:8443/d", {}},
      {"https://mirror.example:9443/e", {}},
  };
  for (const Case& c : cases) {
    clock.sleeps.clear();
    EXPECT_EQ(retrier.Run(ctx, c.url, [] { return 1; }), 1);
    EXPECT_EQ(clock.sleeps, c.want) << c.url;
  }
  // The same host whatever the credentials written in the URL.
  EXPECT_EQ(&gates.For("https://u:p@mirror.example:8443/f"),
            &gates.For("https://mirror.example:8443/g?q"));
}

TEST_F(RetrierTest, AServerThatAskedForNoWaitGetsTheBackoffAfterARefusal) {
  // Retry-After 0, or a date already past: attempts back to back would be
  // refused again at once.
  Retrier retrier(4, logger, gates);
  Script script{{Failure("busy", true, seconds(0)), Failure("busy", true, seconds(0)),
                 Failure("busy", true, seconds(3))}};
  std::string log = testsupport::CapturedLog([&] { EXPECT_EQ(retrier.Run(ctx, url, script), 4); });
  EXPECT_EQ(clock.sleeps, (std::vector<Millis>{seconds(1), seconds(2), seconds(3)}));
  EXPECT_EQ(log.find("in 0.0 s"), std::string::npos) << log;
}

// A transfer that is refused with 500 on every attempt.
struct AlwaysFailing {
  int calls = 0;
  int operator()() {
    ++calls;
    throw Failure("refused", true);
  }
};

TEST_F(RetrierTest, AHostIsGivenUpAfterFiveTransfersInARowUsedUpTheirRetries) {
  Retrier retrier(1, logger, gates);
  const std::string host = "https://mirror.example:8443/";
  std::string log = testsupport::CapturedLog([&] {
    for (int i = 0; i < kHostPatience; ++i) {
      AlwaysFailing attempt;
      EXPECT_THROW(retrier.Run(ctx, host + std::to_string(i), attempt), Failure) << i;
      EXPECT_EQ(attempt.calls, 2) << i;
    }
  });
  EXPECT_NE(log.find("giving up on mirror.example:8443: 5 transfers in a row failed after all "
                     "their retries, the last with 503 Service Unavailable; the remaining "
                     "transfers to it fail at once"),
            std::string::npos)
      << log;
  // Further transfers to the host fail at once, without an attempt.
  clock.sleeps.clear();
  int calls = 0;
  try {
    retrier.Run(ctx, host + "next", [&] { return ++calls; });
    FAIL() << "expected the host to be given up";
  } catch (const HostGivenUpError& e) {
    EXPECT_EQ(e.host(), "mirror.example:8443");
    EXPECT_EQ(e.failures(), kHostPatience);
    EXPECT_EQ(std::string(e.what()),
              "giving up on mirror.example:8443: 5 transfers in a row failed after all their "
              "retries, the last with 503 Service Unavailable");
  }
  EXPECT_EQ(calls, 0);
  EXPECT_EQ(clock.sleeps, std::vector<Millis>{});
  // Other hosts, and the same host on another port, are not.
  for (const char* other : {"https://other.example:8443/x", "https://mirror.example:9443/x"}) {
    EXPECT_EQ(retrier.Run(ctx, other, [] { return 1; }), 1) << other;
  }
}

TEST_F(RetrierTest, WhatBreaksTheRowOfUsedUpTransfers) {
  // A success, or a failure that no retry would change, is the host's answer;
  // an error of our own (a full disk) and cancellation say nothing about it.
  struct Case {
    std::string name;
    std::function<int()> between;
    bool given_up;
  };
  const std::vector<Case> cases = {
      {"a success", [] { return 1; }, false},
      {"a permanent failure", []() -> int { throw Failure("404 Not Found", false); }, false},
      {"a success after a retry",
       [n = 0]() mutable -> int {
         if (++n == 1) throw Failure("busy", true);
         return n;
       },
       false},
      {"an error of our own", []() -> int { throw Error("No space left on device"); }, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HostGates fresh(clock);
    Retrier retrier(1, logger, fresh);
    auto exhaust = [&](int times) {
      for (int i = 0; i < times; ++i) {
        AlwaysFailing attempt;
        EXPECT_THROW(retrier.Run(ctx, url, attempt), Failure);
      }
    };
    testsupport::CapturedLog([&] {
      exhaust(kHostPatience - 1);
      try {
        retrier.Run(ctx, url, c.between);
      } catch (const Error&) {
      }
      exhaust(1);
    });
    EXPECT_EQ(fresh.For(url).GivenUp(), c.given_up);
  }
}

TEST_F(RetrierTest, ATransferWaitingToRetryFailsOnceItsHostIsGivenUp) {
  Retrier retrier(4, logger, gates);
  int calls = 0;
  // While this transfer waits, other workers' transfers use up theirs.
  auto attempt = [&]() -> int {
    ++calls;
    for (int i = 0; i < kHostPatience; ++i) gates.For(url).Exhausted("500 Internal Server Error");
    throw Failure("busy", true);
  };
  testsupport::CapturedLog([&] { EXPECT_THROW(retrier.Run(ctx, url, attempt), HostGivenUpError); });
  EXPECT_EQ(calls, 1);
}

// The questions a driver of many transfers in flight asks one at a time get
// Run's answers: the same waits, the same last attempt, the same given-up host.
TEST_F(RetrierTest, OneAtATimeTheDecisionsAreRunsOwn) {
  Retrier retrier(2, logger, gates);
  testsupport::CapturedLog([&] {
    EXPECT_EQ(retrier.GateWait(url), Millis(0));
    EXPECT_TRUE(retrier.ShouldRetry(url, 1, Failure("busy", true, seconds(7))));
    // The host's gate is closed for what the server asked; other files to it wait too.
    EXPECT_EQ(retrier.GateWait(url), seconds(7));
    EXPECT_EQ(retrier.GateWait("https://mirror.example:8443/other.rpm"), seconds(7));
    EXPECT_EQ(retrier.GateWait("https://elsewhere.example/file.rpm"), Millis(0));
    clock.Sleep(ctx, seconds(7));
    EXPECT_EQ(retrier.GateWait(url), Millis(0));
    EXPECT_TRUE(retrier.ShouldRetry(url, 2, Failure("busy", true)));
    EXPECT_EQ(retrier.GateWait(url), seconds(2));  // the backoff of the second retry
    clock.Sleep(ctx, seconds(2));
    // The last attempt, a permanent failure and an error that is no request's
    // failure earn none.
    EXPECT_FALSE(retrier.ShouldRetry(url, 3, Failure("busy", true)));
    EXPECT_FALSE(retrier.ShouldRetry(url, 1, Failure("gone", false)));
    EXPECT_FALSE(retrier.ShouldRetry(url, 1, Error("digest mismatch")));
    for (int i = 0; i < kHostPatience; ++i) retrier.ShouldRetry(url, 3, Failure("busy", true));
    EXPECT_THROW(retrier.GateWait(url), HostGivenUpError);
  });
  // Without retries nothing is asked of the gates.
  Retrier none(0, logger, gates);
  EXPECT_FALSE(none.ShouldRetry(url, 1, Failure("busy", true)));
  EXPECT_EQ(none.GateWait(url), Millis(0));
}

TEST(HostGate, OneOfManyWorkersUsingUpTheirRetriesGivesTheHostUp) {
  FakeClock clock;
  HostGate gate(clock, "mirror.example:8443");
  std::atomic<int> trips{0};
  {
    std::vector<std::jthread> workers;
    for (int w = 0; w < 8; ++w) {
      workers.emplace_back([&] {
        for (int i = 0; i < 10; ++i) trips += gate.Exhausted("500 Internal Server Error") ? 1 : 0;
      });
    }
  }
  EXPECT_EQ(trips.load(), 1);
  EXPECT_TRUE(gate.GivenUp());
  gate.Answered();  // too late: a given-up host stays given up
  EXPECT_THROW(gate.Wait(context::Context::Background()), HostGivenUpError);
}

TEST(RedactURL, HidesUserInformationOnly) {
  struct Case {
    std::string url;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"https://user:pw@host:1/p?q=a@b", "https://[redacted]@host:1/p?q=a@b"},
      {"https://host/p@q", "https://host/p@q"},
      {"https://host", "https://host"},
      {"not a url", "not a url"},
  };
  for (const Case& c : cases) EXPECT_EQ(RedactURL(c.url), c.want);
}

}  // namespace
}  // namespace depotsync::http
