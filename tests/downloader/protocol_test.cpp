// Protocol corner cases that nginx cannot easily produce, against an in-process
// plain-HTTP server: URL joining, non-200 statuses, redirect limits, cut-off
// bodies, content encoding, request dumps and cancellation.
#include <gtest/gtest.h>
#include <httplib.h>
#include <zlib.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

#include "downloader/downloader.h"
#include "http/redirect.h"
#include "logsetup/log.h"
#include "support/captured_log.h"
#include "support/gzip.h"
#include "support/local_http_server.h"

namespace depotsync::downloader {
namespace {

using namespace std::chrono_literals;

// An HTTP server whose routes each provoke one protocol case. Handlers run on the server's threads
// while the test reads from its own, so the remembered headers are guarded by mu_ and the start of
// a slow request is passed on through a promise.
class LocalServer {
 public:
  LocalServer() {
    // Routes are registered before the server starts, so no request can arrive while the handler
    // table is still being filled.
    Routes(http_.server());
    http_.Start();
  }
  // Stopped before the members its handlers use go.
  ~LocalServer() { http_.Stop(); }

  std::string url() const { return http_.url(); }
  // May be called once per server, since a promise hands out its future only once. The promise can
  // also be fulfilled only once, so a server can take just one /slow-headers request.
  std::future<void> headers_wait_started() { return slow_headers_started_.get_future(); }
  // Returns a copy made under the lock, so the caller can look through it while requests go on.
  httplib::Headers last_headers() {
    std::lock_guard lock(mu_);
    return last_headers_;
  }

 private:
  // httplib tries handlers in the order they were registered. The catch-all ".*" must stay last,
  // or it would answer for the routes after it.
  void Routes(httplib::Server& server) {
    server.Get(R"(/status/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
      res.status = std::stoi(req.matches[1]);
      // 304 and 204 answers carry no body.
      if (res.status != 304 && res.status != 204) res.set_content("status body", "text/plain");
    });
    // Counts down by one per hop, so /redirect/N takes exactly N redirects to reach "arrived": 2
    // leads to 1, then to 0.
    server.Get(R"(/redirect/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
      int left = std::stoi(req.matches[1]);
      if (left == 0) return res.set_content("arrived", "text/plain");
      res.set_redirect("/redirect/" + std::to_string(left - 1));
    });
    // A redirect whose own body must never reach the writer.
    server.Get(R"(/moved-to/(.*))", [](const httplib::Request& req, httplib::Response& res) {
      res.set_redirect(req.matches[1].str());
      res.set_content("body of the redirect", "text/plain");
    });
    // Sends bytes that really are gzip, labelled as such, so a client that decoded them would hand
    // over something else than was sent. The request headers are kept for the test to inspect.
    server.Get("/gzip", [this](const httplib::Request& req, httplib::Response& res) {
      Remember(req);
      res.set_header("Content-Encoding", "gzip");
      res.set_content(::testsupport::Gzip("plain text of the package"), "application/x-rpm");
    });
    http_.ServeCutBody("/truncated", 1000, std::string(500, 'a'));
    // Sends ten bytes every 20 ms with no end of its own: the stream stops when the server is
    // stopping or the write fails. A test can therefore count on the transfer still running when
    // it cancels.
    server.Get("/slow-body", [this](const httplib::Request&, httplib::Response& res) {
      res.set_chunked_content_provider("application/octet-stream",
                                       [this](size_t, httplib::DataSink& sink) {
                                         std::this_thread::sleep_for(20ms);
                                         return !http_.stopping() && sink.write("0123456789", 10);
                                       });
    });
    // Reports that the request has arrived, then holds back the whole response, for up to 3000
    // waits of 20 ms, or about a minute. Checking stopping() lets Stop end the wait early.
    server.Get("/slow-headers", [this](const httplib::Request&, httplib::Response& res) {
      slow_headers_started_.set_value();
      for (int i = 0; i < 3000 && !http_.stopping(); ++i) std::this_thread::sleep_for(20ms);
      res.set_content("late", "text/plain");
    });
    // Echoes the request target as received, which lets tests see the exact path and query, or the
    // absolute URL when the server is addressed as a proxy. It also remembers the headers.
    server.Get(".*", [this](const httplib::Request& req, httplib::Response& res) {
      Remember(req);
      res.set_content("target=" + req.target, "text/plain");
    });
  }

  void Remember(const httplib::Request& req) {
    std::lock_guard lock(mu_);
    last_headers_ = req.headers;
  }

  ::testsupport::LocalHttpServer http_;
  std::promise<void> slow_headers_started_;
  std::mutex mu_;
  httplib::Headers last_headers_;
};

Downloader For(const std::string& base, bool debug = false) {
  Config cfg;
  cfg.URL = base;
  cfg.Debug = debug;
  return New(cfg);
}

// Joining adds a slash only when the path does not start with one and the base does not end with
// one, and removes nothing: "/base/" and "/x" give "/base//x". Dot segments and the query string
// are sent unchanged.
TEST(GetContext, JoinsPathsAsWritten) {
  LocalServer server;
  const std::vector<std::tuple<std::string, std::string, std::string>> cases = {
      {"/base", "entitlements.json", "/base/entitlements.json"},
      {"/base", "/entitlements.json", "/base/entitlements.json"},
      {"/base/", "/x", "/base//x"},
      {"/base/", "x", "/base/x"},
      {"", "a/../b?q=1", "/a/../b?q=1"},
  };
  for (const auto& [base, path, target] : cases) {
    io::StringWriter body;
    For(server.url() + base).Get(path, body);
    EXPECT_EQ(body.str(), "target=" + target) << base << " + " << path;
  }
  EXPECT_EQ(JoinURL("https://h/base", "p"), "https://h/base/p");
}

// Only 200 counts as success, so 206 and 204 fail although they are 2xx. The server does send
// "status body" with 206, 404 and 500, which makes the empty writer a real check.
TEST(GetContext, AnyStatusButOkIsADownloadErrorAndTheBodyIsNotRead) {
  LocalServer server;
  Downloader d = For(server.url());
  const std::vector<std::pair<int, std::string>> cases = {
      {304, "304 Not Modified"}, {206, "206 Partial Content"},       {204, "204 No Content"},
      {404, "404 Not Found"},    {500, "500 Internal Server Error"},
  };
  for (const auto& [code, status] : cases) {
    io::StringWriter body;
    std::string url = server.url() + "/status/" + std::to_string(code);
    try {
      d.Get("/status/" + std::to_string(code), body);
      ADD_FAILURE() << code << " must fail";
    } catch (const DownloadError& e) {
      EXPECT_EQ(e.StatusCode, code);
      EXPECT_EQ(e.Status, status);
      EXPECT_EQ(e.URL, url);
      EXPECT_EQ(std::string(e.what()), "Received a non 200 status from request: " +
                                           std::to_string(code) + ", " + status + ", " + url);
    }
    EXPECT_EQ(body.str(), "") << code;
  }
}

// Ten is the last number of redirects that works. From /redirect/11 the tenth hop leads to
// /redirect/1, whose answer would be the eleventh, and the call fails with nothing written.
TEST(GetContext, FollowsTenRedirectsButNotEleven) {
  LocalServer server;
  Downloader d = For(server.url());
  io::StringWriter body;
  d.Get("/redirect/10", body);
  EXPECT_EQ(body.str(), "arrived");
  io::StringWriter none;
  EXPECT_THROW(d.Get("/redirect/11", none), TransportError);
  EXPECT_EQ(none.str(), "");
}

// Only http and https targets are followed (the https-to-http downgrade is
// shown against nginx in the end-to-end tests); a redirect's own body is dropped.
TEST(GetContext, RedirectBodiesAreDroppedAndOtherSchemesRefused) {
  LocalServer server;
  Downloader d = For(server.url());
  io::StringWriter body;
  // Three redirects in all: /moved-to, then /redirect/1, then /redirect/0. Only the text of the
  // last answer may show up in the writer.
  d.Get("/moved-to/" + server.url() + "/redirect/1", body);
  EXPECT_EQ(body.str(), "arrived");
  for (std::string target : {"ftp://127.0.0.1:1/x", "file:///etc/passwd"}) {
    io::StringWriter none;
    try {
      d.Get("/moved-to/" + target, none);
      ADD_FAILURE() << target << " must be refused";
    } catch (const http::RedirectError& e) {
      // from() is the address that sent the redirect and to() the target as the server gave it, so
      // the error names both ends of the refused step.
      EXPECT_EQ(e.from(), server.url() + "/moved-to/" + target);
      EXPECT_EQ(e.to(), target);
    }
    EXPECT_EQ(none.str(), "") << target;
  }
}

// The writer gets data as it arrives, so the 500 bytes sent before the cut are already in it when
// the error is thrown. A caller must discard them itself.
TEST(GetContext, BodyCutShortIsATransportErrorAndKeepsWhatArrived) {
  LocalServer server;
  io::StringWriter body;
  EXPECT_THROW(For(server.url()).Get("/truncated", body), TransportError);
  EXPECT_EQ(body.str(), std::string(500, 'a'));
}

// The body stays compressed in spite of its Content-Encoding header, and the request does not
// offer any encoding. The other two counts check that no User-Agent or Authorization header is
// added unasked.
TEST(GetContext, CompressedBodyArrivesUnchanged) {
  LocalServer server;
  io::StringWriter body;
  For(server.url()).Get("/gzip", body);
  EXPECT_EQ(body.str(), ::testsupport::Gzip("plain text of the package"));
  httplib::Headers sent = server.last_headers();
  EXPECT_EQ(sent.count("Accept-Encoding"), 0u);
  EXPECT_EQ(sent.count("User-Agent"), 0u);
  EXPECT_EQ(sent.count("Authorization"), 0u);
}

TEST(GetContext, WriterFailureIsPassedUp) {
  // Throws from inside Write, in the middle of a transfer. The exception must come out of Get as
  // the same PathError, with its path, rather than as a transport failure.
  struct FailingWriter : io::Writer {
    void Write(const void*, std::size_t) override {
      throw PathError("write", "/m/f", {28, std::generic_category()});
    }
  } w;
  LocalServer server;
  try {
    For(server.url()).Get("/anything", w);
    FAIL() << "expected the writer's error";
  } catch (const PathError& e) {
    EXPECT_EQ(e.path(), "/m/f");
  }
}

TEST(GetContext, MalformedUrlIsAParseError) {
  io::StringWriter body;
  try {
    // The IPv6 host lacks its closing bracket. The joined URL, with "/x" added, is what the error
    // message quotes.
    For("http://[::1").Get("x", body);
    FAIL() << "expected a parse error";
  } catch (const TransportError&) {
    FAIL() << "a malformed URL must not reach the transport";
  } catch (const Error& e) {
    // rfind with position 0 can match only at the start, so this checks the prefix and leaves the
    // parser's own reason open.
    EXPECT_EQ(std::string(e.what()).rfind("parse \"http://[::1/x\": ", 0), 0u) << e.what();
  }
}

using testsupport::CapturedLog;

// Counts the request and response dumps that one call leaves in the log.
TEST(GetContext, DebugDumpsOneRequestAndOneResponseWithoutBody) {
  LocalServer server;
  // The run with debug off shows that the same request then leaves neither dump in the log.
  for (bool debug : {true, false}) {
    io::StringWriter body;
    std::string text = CapturedLog([&] { For(server.url(), debug).Get("/dump-me", body); });
    auto count = [&](const std::string& what) {
      std::size_t n = 0;
      for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
      return n;
    };
    // Dump lines after the first are indented like every continuation line.
    EXPECT_EQ(count("request:\n  GET /dump-me HTTP/1.1\n  Host: "), debug ? 1u : 0u) << text;
    EXPECT_EQ(count("response:\n  HTTP/1.1 200 OK\n"), debug ? 1u : 0u) << text;
    // This is the text that the catch-all route answers with, so finding it in the log would mean
    // that the response body was dumped.
    EXPECT_EQ(count("target=/dump-me"), 0u) << "the body must not be dumped";
  }
}

// The proxy comes from the environment; its credentials reach the proxy but
// never the request dump.
TEST(GetContext, UsesTheEnvironmentProxyAndKeepsItsPasswordOutOfDumps) {
  LocalServer proxy;
  std::string proxy_url = proxy.url();
  proxy_url.insert(proxy_url.find("//") + 2, "user:secret@");
  setenv("http_proxy", proxy_url.c_str(), 1);
  // Either spelling, if inherited from the environment, could exempt the host from the proxy.
  unsetenv("no_proxy");
  unsetenv("NO_PROXY");
  io::StringWriter body;
  // Names under .invalid never resolve, so an answer can only have come through the proxy. The
  // absolute URL in the echoed target confirms it.
  std::string log = CapturedLog([&] { For("http://depot.invalid/base", true).Get("x", body); });
  unsetenv("http_proxy");
  EXPECT_EQ(body.str(), "target=http://depot.invalid/base/x");
  const std::string secret = "dXNlcjpzZWNyZXQ=";  // base64 of user:secret
  httplib::Headers sent = proxy.last_headers();
  auto auth = sent.find("Proxy-Authorization");
  ASSERT_NE(auth, sent.end());
  EXPECT_NE(auth->second.find(secret), std::string::npos);
  EXPECT_NE(log.find("Proxy-Authorization: [redacted]"), std::string::npos) << log;
  // The log must show the redacted header without the encoded credentials, while the proxy itself
  // did receive them.
  EXPECT_EQ(log.find(secret), std::string::npos) << log;
}

// Covers two phases of a transfer: waiting for the response headers and receiving the body. Each
// phase gets a new server and context, because a cancelled context and a used promise cannot serve
// again.
TEST(GetContext, CancellationAbortsAWaitingOrStreamingTransfer) {
  for (std::string path : {"/slow-headers", "/slow-body"}) {
    LocalServer server;
    Downloader d = For(server.url());
    auto [ctx, cancel] = context::Context::Background().WithCancel();
    std::promise<void> first_bytes;
    // Signals the first chunk only. The flag is needed because the stream keeps writing and a
    // second set_value on the same promise would throw.
    struct Signal : io::Writer {
      std::promise<void>* p;
      bool fired = false;
      void Write(const void*, std::size_t) override {
        if (!fired) p->set_value();
        fired = true;
      }
    } w;
    w.p = &first_bytes;
    // The cancellation must hit a transfer that is under way, so the test waits for the sign that
    // fits the phase: the handler's start, or the first bytes in the writer.
    auto started =
        path == "/slow-headers" ? server.headers_wait_started() : first_bytes.get_future();
    auto result = std::async(std::launch::async, [&, c = ctx] { d.GetContext(c, path, w); });
    // Should the call end early (it must not), its error is reported by get() below.
    while (started.wait_for(10ms) != std::future_status::ready &&
           result.wait_for(0ms) != std::future_status::ready) {
    }
    auto t0 = std::chrono::steady_clock::now();
    cancel();
    // get() rethrows what GetContext threw on the other thread. The elapsed time is printed but
    // not checked, so a slow machine does not fail the test.
    EXPECT_THROW(result.get(), CancelledError) << path;
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - t0);
    std::printf("%s: cancelled after %lld ms\n", path.c_str(), static_cast<long long>(ms.count()));
  }
}

TEST(GetContext, CancelledContextSendsNothing) {
  LocalServer server;
  auto [ctx, cancel] = context::Context::Background().WithCancel();
  cancel();
  io::StringWriter body;
  EXPECT_THROW(For(server.url()).GetContext(ctx, "/never", body), CancelledError);
  // A request for /never would reach the catch-all route, which remembers its headers; an empty
  // set shows that no request came in.
  EXPECT_TRUE(server.last_headers().empty());
}

}  // namespace
}  // namespace depotsync::downloader
