// Header names and the redaction of credentials in debug dumps.
#include "http/headers.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace depotsync::http {
namespace {

TEST(IsHeader, MatchesTheNameInAnyCaseUpToTheColon) {
  struct Case {
    std::string line;
    bool location;
  };
  const std::vector<Case> cases = {
      {"Location: /next\r\n", true},
      {"LOCATION:/next\r\n", true},
      {"location:", true},
      {"Location-Hint: /next\r\n", false},
      {"Content-Location: /next\r\n", false},
      {"Location /next\r\n", false},
      {"Locatio", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsHeader(c.line, "location"), c.location) << c.line;
}

TEST(RedactCredentials, HidesCredentialValuesAndKeepsEverythingElse) {
  const std::string block =
      "GET /x HTTP/1.1\r\n"
      "Host: depot.example\r\n"
      "authorization: Bearer token-1\r\n"
      "Proxy-Authorization: Basic dXNlcjpzZWNyZXQ=\r\n"
      "COOKIE: session=abc\r\n"
      "X-Authorization-Hint: shown\r\n"
      "\r\n";
  EXPECT_EQ(RedactCredentials(block),
            "GET /x HTTP/1.1\r\n"
            "Host: depot.example\r\n"
            "authorization: [redacted]\r\n"
            "Proxy-Authorization: [redacted]\r\n"
            "COOKIE: [redacted]\r\n"
            "X-Authorization-Hint: shown");
  // A credential on the last line without a line break is hidden too.
  EXPECT_EQ(RedactCredentials("Authorization: Basic c2VjcmV0"), "Authorization: [redacted]");
}

}  // namespace
}  // namespace depotsync::http
