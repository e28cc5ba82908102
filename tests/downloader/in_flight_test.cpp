// Downloader::GetAll against an in-process HTTP server: files fetched with
// their transfers in flight together, each with its own destination per
// attempt; a transient failure is tried again while the others go on, a
// permanent one or a failed check fails that file alone, and cancellation
// ends every running transfer without keeping anything of it.
#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "downloader/downloader.h"
#include "support/local_http_server.h"

namespace depotsync::downloader {
namespace {

using namespace std::chrono_literals;

class LocalServer {
 public:
  LocalServer() {
    http_.ThreadPerConnection();
    httplib::Server& server = http_.server();
    server.Get(R"(/file/(.+))", [this](const httplib::Request& req, httplib::Response& res) {
      Count(req.path);
      res.set_content("body of " + req.matches[1].str(), "application/octet-stream");
    });
    // 503 with Retry-After: 1 for the first request of each path, then the file.
    server.Get(R"(/flaky/(.+))", [this](const httplib::Request& req, httplib::Response& res) {
      if (Count(req.path) == 1) {
        res.status = 503;
        res.set_header("Retry-After", "1");
        return;
      }
      res.set_content("body of " + req.matches[1].str(), "application/octet-stream");
    });
    server.Get("/missing", [this](const httplib::Request& req, httplib::Response& res) {
      Count(req.path);
      res.status = 404;
    });
    server.Get("/stall", [this](const httplib::Request& req, httplib::Response& res) {
      Count(req.path);
      res.set_content_provider(1000, "application/octet-stream",
                               [this](size_t offset, size_t, httplib::DataSink& sink) {
                                 if (offset == 0) return sink.write("ss", 2);
                                 while (!http_.stopping()) std::this_thread::sleep_for(10ms);
                                 return false;
                               });
    });
    http_.Start();
  }
  // Stopped before the hit counts go.
  ~LocalServer() { http_.Stop(); }
  std::string url() const { return http_.url(); }
  int Hits(const std::string& path) {
    std::lock_guard lock(mu_);
    return hits_[path];
  }

 private:
  int Count(const std::string& path) {
    std::lock_guard lock(mu_);
    return ++hits_[path];
  }

  ::testsupport::LocalHttpServer http_;
  std::mutex mu_;
  std::map<std::string, int> hits_;
};

// What happened to one file, attempt by attempt.
struct Record {
  int begins = 0;
  int ends = 0;
  int abandons = 0;
  std::string kept;   // the body End kept
  std::string error;  // what it failed with for good
};

class TestFetch : public Fetch {
 public:
  TestFetch(std::string path, Record& record, std::string refuse = "")
      : path_(std::move(path)), record_(record), refuse_(std::move(refuse)) {}
  const std::string& Path() const override { return path_; }
  io::Writer& Begin() override {
    ++record_.begins;
    body_ = io::StringWriter();
    return body_;
  }
  void End() override {
    ++record_.ends;
    if (!refuse_.empty()) throw Error(refuse_);  // a failed digest check, say
    record_.kept = body_.str();
  }
  void Abandon() noexcept override { ++record_.abandons; }

 private:
  std::string path_;
  Record& record_;
  std::string refuse_;
  io::StringWriter body_;
};

Downloader For(const LocalServer& server, int retries) {
  Config cfg;
  cfg.URL = server.url();
  cfg.Retries = retries;
  return New(cfg);
}

TEST(GetAll, EachFileEndsOnItsOwnAndTransientFailuresAreTriedAgain) {
  LocalServer server;
  struct Case {
    std::string path;
    std::string refuse;  // End throws this
    int attempts;        // requests the server sees
    std::string kept;    // the body kept
    std::string error;   // its final error, empty when kept
  };
  std::vector<Case> cases = {
      {"/flaky/a", "", 2, "body of a", ""},
      {"/missing", "", 1, "",
       "Received a non 200 status from request: 404, 404 Not Found, " + server.url() + "/missing"},
      {"/file/refused", "digest mismatch", 1, "", "digest mismatch"},
      {"/flaky/b", "", 2, "body of b", ""},
  };
  for (int i = 0; i < 20; ++i) {
    const std::string name = "f" + std::to_string(i);
    cases.push_back({"/file/" + name, "", 1, "body of " + name, ""});
  }
  std::vector<Record> records(cases.size());
  std::size_t handed = 0;
  Downloader d = For(server, 2);
  d.GetAll(
      context::Context::Background(), 6,
      [&]() -> std::unique_ptr<Fetch> {
        if (handed == cases.size()) return nullptr;
        const std::size_t i = handed++;
        return std::make_unique<TestFetch>(cases[i].path, records[i], cases[i].refuse);
      },
      [&](std::unique_ptr<Fetch> fetch, const std::exception_ptr& error) {
        for (std::size_t i = 0; i < cases.size(); ++i) {
          if (cases[i].path == fetch->Path()) records[i].error = DescribeError(error);
        }
      });
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    const Record& r = records[i];
    SCOPED_TRACE(c.path);
    EXPECT_EQ(server.Hits(c.path), c.attempts);
    EXPECT_EQ(r.kept, c.kept);
    EXPECT_EQ(r.error, c.error);
    EXPECT_EQ(r.begins, c.attempts);
    // Every attempt that did not end in a kept file was abandoned.
    EXPECT_EQ(r.abandons, c.attempts - (c.kept.empty() ? 0 : 1));
  }
}

TEST(GetAll, WithoutRetriesATransientFailureFailsTheFileAlone) {
  LocalServer server;
  Record flaky, ok;
  std::vector<std::unique_ptr<Fetch>> fetches;
  fetches.push_back(std::make_unique<TestFetch>("/flaky/x", flaky));
  fetches.push_back(std::make_unique<TestFetch>("/file/y", ok));
  std::size_t handed = 0;
  For(server, 0).GetAll(
      context::Context::Background(), 4,
      [&]() -> std::unique_ptr<Fetch> {
        return handed < fetches.size() ? std::move(fetches[handed++]) : nullptr;
      },
      [&](std::unique_ptr<Fetch>, const std::exception_ptr& error) {
        flaky.error = DescribeError(error);
      });
  EXPECT_EQ(server.Hits("/flaky/x"), 1);
  EXPECT_NE(flaky.error.find("503"), std::string::npos) << flaky.error;
  EXPECT_EQ(ok.kept, "body of y");
}

TEST(GetAll, CancellationEndsTheRunningTransfersAndTakesNoFurtherFile) {
  LocalServer server;
  auto [ctx, cancel] = context::Context::Background().WithCancel();
  std::vector<Record> records(10);
  std::size_t handed = 0;
  std::atomic<int> cancelled{0};
  std::thread canceller([&, cancel = cancel] {
    while (server.Hits("/stall") < 4) std::this_thread::sleep_for(5ms);
    cancel();
  });
  For(server, 2).GetAll(
      ctx, 4,
      [&]() -> std::unique_ptr<Fetch> {
        if (handed == records.size()) return nullptr;
        const std::size_t i = handed++;
        return std::make_unique<TestFetch>("/stall", records[i]);
      },
      [&](std::unique_ptr<Fetch>, const std::exception_ptr& error) {
        try {
          std::rethrow_exception(error);
        } catch (const CancelledError&) {
          ++cancelled;
        } catch (...) {
        }
      });
  canceller.join();
  EXPECT_EQ(handed, 4u);  // the four in flight; none taken after the cancellation
  EXPECT_EQ(cancelled.load(), 4);
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(records[i].begins, 1);
    EXPECT_EQ(records[i].ends, 0);
    EXPECT_EQ(records[i].abandons, 1);
  }
}

}  // namespace
}  // namespace depotsync::downloader
