// The redirect rule: which hops are followed and what a refusal says.
#include "http/redirect.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace depotsync::http {
namespace {

TEST(CheckRedirectTest, NeverFromHttpsToPlainHttpOrAnotherScheme) {
  struct Case {
    std::string from;
    std::string to;
    std::string refusal;  // empty: followed
  };
  const std::string downgrade = "a request made over https is never continued over plain http";
  const std::string scheme = "only http and https are followed";
  const std::vector<Case> cases = {
      {"https://depot.example/a", "https://depot.example/b", ""},
      {"https://depot.example/a", "https://cdn.example:8443/b?x=1", ""},
      {"HTTPS://depot.example/a", "https://depot.example/b", ""},
      {"https://depot.example/a", "HTTPS://depot.example/b", ""},
      {"http://depot.example/a", "https://depot.example/b", ""},
      {"http://depot.example/a", "http://cdn.example/b", ""},
      {"https://depot.example/a", "http://depot.example/a", downgrade},
      {"https://depot.example/a", "HTTP://depot.example/a", downgrade},
      {"https://127.0.0.1:8443/x", "http://127.0.0.1:8080/x", downgrade},
      {"https://depot.example/a", "ftp://depot.example/a", scheme},
      {"http://depot.example/a", "file:///etc/passwd", scheme},
      {"https://depot.example/a", "httpsx://depot.example/a", scheme},
      {"https://depot.example/a", "//depot.example/a", scheme},
      {"https://depot.example/a", "", scheme},
  };
  for (const auto& c : cases) {
    try {
      CheckRedirect(c.from, c.to);
      EXPECT_EQ(c.refusal, "") << c.from << " -> " << c.to << " must be refused";
    } catch (const RedirectError& e) {
      EXPECT_EQ(e.what(), "refusing redirect from " + c.from + " to " + c.to + ": " + c.refusal);
      EXPECT_EQ(e.from(), c.from);
      EXPECT_EQ(e.to(), c.to);
      EXPECT_NE(c.refusal, "") << c.from << " -> " << c.to << " must be followed";
    }
  }
}

TEST(IsFollowedRedirectTest, OnlyTheRedirectingStatuses) {
  for (long status : {301L, 302L, 303L, 307L, 308L}) EXPECT_TRUE(IsFollowedRedirect(status));
  for (long status : {200L, 300L, 304L, 305L, 306L, 309L, 404L}) {
    EXPECT_FALSE(IsFollowedRedirect(status)) << status;
  }
}

}  // namespace
}  // namespace depotsync::http
