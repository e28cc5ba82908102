// The clients' status errors share one base: a caller catches http::StatusError
// and finds the status, the URL and the wait asked for, whichever client threw.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "downloader/downloader.h"
#include "http/failure.h"
#include "registry/errors.h"

namespace depotsync::http {
namespace {

struct Case {
  std::function<void()> raise;
  int status_code;
  std::string status;
  std::string url;
  std::string text;
  bool transient;
  std::optional<Millis> retry_after;
};

TEST(StatusErrorTest, BothClientsErrorsAreCaughtAsOneWithTheirOwnTexts) {
  const std::vector<Case> cases = {
      {[] { throw downloader::DownloadError(404, "404 Not Found", "https://h/a"); }, 404,
       "404 Not Found", "https://h/a",
       "Received a non 200 status from request: 404, 404 Not Found, https://h/a", false,
       std::nullopt},
      {[] { throw downloader::DownloadError(503, "503 Service Unavailable", "https://h/b", "7"); },
       503, "503 Service Unavailable", "https://h/b",
       "Received a non 200 status from request: 503, 503 Service Unavailable, https://h/b", true,
       Millis(7000)},
      {[] {
         throw registry::HTTPError("HEAD", 429, "429 Too Many Requests", "https://r/v2/", "2");
       },
       429, "429 Too Many Requests", "https://r/v2/",
       "Received non 200 response from request: 429, 429 Too Many Requests, HEAD, https://r/v2/",
       true, Millis(2000)},
      {[] { throw registry::HTTPError("GET", 401, "401 Unauthorized", "https://r/v2/x"); }, 401,
       "401 Unauthorized", "https://r/v2/x",
       "Received non 200 response from request: 401, 401 Unauthorized, GET, https://r/v2/x", false,
       std::nullopt},
  };
  for (const Case& c : cases) {
    try {
      c.raise();
      ADD_FAILURE() << c.text << ": nothing thrown";
    } catch (const StatusError& e) {
      EXPECT_EQ(e.StatusCode, c.status_code) << c.text;
      EXPECT_EQ(e.Status, c.status) << c.text;
      EXPECT_EQ(e.URL, c.url) << c.text;
      EXPECT_STREQ(e.what(), c.text.c_str());
      EXPECT_EQ(e.Transient(), c.transient) << c.text;
      EXPECT_EQ(e.RetryAfter(), c.retry_after) << c.text;
      EXPECT_EQ(e.Reason(), c.status) << c.text;
    }
  }
}

}  // namespace
}  // namespace depotsync::http
