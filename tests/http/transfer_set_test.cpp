// Many transfers in flight on one multi handle against an in-process HTTP
// server: each gets its own body and outcome whatever happens to the others
// (a failed status, a body cut short, a redirect, a stall), the limit holds,
// and cancellation ends every running transfer at once.
#include "http/transfer_set.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "errors/error.h"
#include "io/io.h"
#include "support/local_http_server.h"

namespace depotsync::http {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

class LocalServer {
 public:
  LocalServer() {
    http_.ThreadPerConnection();
    httplib::Server& server = http_.server();
    server.Get(R"(/file/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
      res.set_content("body of file " + req.matches[1].str(), "application/octet-stream");
    });
    server.Get(R"(/status/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
      res.status = std::stoi(req.matches[1]);
      res.set_content("error page", "text/plain");
    });
    server.Get("/moved", [](const httplib::Request&, httplib::Response& res) {
      res.set_redirect("/file/99");
    });
    http_.ServeCutBody("/truncated", 1000, std::string(500, 'a'));
    // Half a body, then nothing until the server stops.
    http_.ServeStalledBody("/stall", 1000, std::string(500, 's'));
    http_.Start();
  }
  std::string url(const std::string& path) const { return http_.url() + path; }

 private:
  ::testsupport::LocalHttpServer http_;
};

// Runs the set until every transfer has ended; the outcomes by id.
std::map<std::uint64_t, TransferOutcome> RunAll(TransferSet& set, const std::stop_token& token) {
  std::map<std::uint64_t, TransferOutcome> outcomes;
  while (set.running() > 0) {
    for (TransferSet::Done& done : set.Wait(token, Clock::now() + 10s)) {
      outcomes.emplace(done.id, std::move(done.outcome));
    }
  }
  return outcomes;
}

TEST(TransferSet, EachTransferEndsOnItsOwnAmongManyInFlight) {
  LocalServer server;
  TransferSettings settings;
  settings.stall_timeout = 1;
  TransferSet set(settings, nullptr, nullptr, 16);
  struct Case {
    std::string path;
    bool ok;
    long status;
    std::string body;  // what reached the writer
  };
  std::vector<Case> cases = {
      {"/status/404", false, 404, ""},
      {"/moved", true, 200, "body of file 99"},
      {"/truncated", false, 200, std::string(500, 'a')},
      {"/stall", false, 200, std::string(500, 's')},
      {"/status/503", false, 503, ""},
  };
  for (int i = 0; i < 11; ++i) {
    cases.push_back({"/file/" + std::to_string(i), true, 200, "body of file " + std::to_string(i)});
  }
  std::vector<io::StringWriter> bodies(cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    Request request;
    request.url = server.url(cases[i].path);
    set.Start(i, request, bodies[i]);
  }
  EXPECT_EQ(set.running(), 16u);
  std::stop_source never;
  const std::map<std::uint64_t, TransferOutcome> outcomes = RunAll(set, never.get_token());
  ASSERT_EQ(outcomes.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].path);
    const TransferOutcome& out = outcomes.at(i);
    EXPECT_EQ(out.Ok(), cases[i].ok) << out.error_text;
    EXPECT_EQ(out.status, cases[i].status);
    EXPECT_EQ(bodies[i].str(), cases[i].body);
    EXPECT_FALSE(out.cancelled);
  }
  EXPECT_EQ(outcomes.at(0).status_text, "404 Not Found");
  EXPECT_EQ(outcomes.at(1).url, server.url("/file/99"));
  EXPECT_EQ(outcomes.at(3).curl_code, 28);  // CURLE_OPERATION_TIMEDOUT: the stall alone
  EXPECT_NE(outcomes.at(2).curl_code, 0);
  // The handles are reused for the next round, and their connections with them.
  io::StringWriter again;
  Request request;
  request.url = server.url("/file/7");
  set.Start(100, request, again);
  EXPECT_TRUE(RunAll(set, never.get_token()).at(100).Ok());
  EXPECT_EQ(again.str(), "body of file 7");
}

TEST(TransferSet, TheLimitHoldsAndIsClamped) {
  LocalServer server;
  TransferSettings settings;
  EXPECT_EQ(TransferSet(settings, nullptr, nullptr, 0).limit(), 1);
  EXPECT_EQ(TransferSet(settings, nullptr, nullptr, 1000).limit(), kMaxInFlight);
  TransferSet set(settings, nullptr, nullptr, 2);
  io::StringWriter a, b, c;
  Request request;
  request.url = server.url("/file/1");
  set.Start(1, request, a);
  set.Start(2, request, b);
  EXPECT_THROW(set.Start(3, request, c), Error);
  std::stop_source never;
  EXPECT_EQ(RunAll(set, never.get_token()).size(), 2u);
  EXPECT_EQ(c.str(), "");
}

TEST(TransferSet, CancellationEndsEveryRunningTransferAtOnce) {
  LocalServer server;
  TransferSettings settings;  // no stall timeout: only the cancellation ends them
  TransferSet set(settings, nullptr, nullptr, 8);
  std::vector<io::StringWriter> bodies(8);
  for (std::uint64_t i = 0; i < 8; ++i) {
    Request request;
    request.url = server.url(i == 0 ? "/file/0" : "/stall");
    set.Start(i, request, bodies[i]);
  }
  std::stop_source stop;
  // Wait for the one quick file before cancelling the stalled ones.
  std::map<std::uint64_t, TransferOutcome> outcomes;
  while (outcomes.empty()) {
    for (TransferSet::Done& done : set.Wait(stop.get_token(), Clock::now() + 10s)) {
      outcomes.emplace(done.id, std::move(done.outcome));
    }
  }
  ASSERT_EQ(outcomes.size(), 1u);
  EXPECT_TRUE(outcomes.at(0).Ok());
  std::thread canceller([&] {
    std::this_thread::sleep_for(100ms);
    stop.request_stop();
  });
  const std::vector<TransferSet::Done> cancelled =
      set.Wait(stop.get_token(), Clock::time_point::max());
  canceller.join();
  EXPECT_EQ(cancelled.size(), 7u);
  for (const TransferSet::Done& done : cancelled) {
    EXPECT_TRUE(done.outcome.cancelled) << done.id;
    EXPECT_FALSE(done.outcome.Ok());
  }
  EXPECT_EQ(set.running(), 0u);
}

}  // namespace
}  // namespace depotsync::http
