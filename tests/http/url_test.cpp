#include "http/url.h"

#include <gtest/gtest.h>

#include <cctype>
#include <string>

#include "errors/error.h"

namespace depotsync::http {
namespace {

TEST(Escape, PathKeepsSeparatorsQueryKeepsOnlyUnreserved) {
  const std::string mixed = "a/b:c@d e?f#g%h~i";
  EXPECT_EQ(EscapePath(mixed), "a/b:c@d%20e%3Ff%23g%25h~i");
  EXPECT_EQ(EscapeQuery(mixed), "a%2Fb%3Ac%40d+e%3Ff%23g%25h~i");
  EXPECT_EQ(EscapeQuery("\xff\n"), "%FF%0A");
}

TEST(ResolveURL, ReferencesAgainstTheRequestURL) {
  const std::string base = "https://reg:5000/v2/ns/img/blobs/uploads/";
  const std::pair<std::string, std::string> cases[] = {
      {"/v2/ns/img/blobs/uploads/u1?_state=x",
       "https://reg:5000/v2/ns/img/blobs/uploads/u1?_state=x"},
      {"u2", "https://reg:5000/v2/ns/img/blobs/uploads/u2"},
      {"https://other:443/up/u3", "https://other:443/up/u3"},
  };
  for (const auto& [ref, want] : cases) EXPECT_EQ(ResolveURL(base, ref), want) << ref;
  EXPECT_THROW(ResolveURL("not a url", "x"), Error);
}

// libcurl writes percent-escapes in either case; both mean the same.
std::string lowerCase(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

TEST(AddQuery, AppendsToTheExistingQuery) {
  EXPECT_EQ(lowerCase(AddQuery("https://reg/up/u1?_state=a%2Bb", "digest", "sha256:ab")),
            "https://reg/up/u1?_state=a%2bb&digest=sha256%3aab");
  EXPECT_EQ(lowerCase(AddQuery("https://reg/up/u1", "digest", "sha256:ab")),
            "https://reg/up/u1?digest=sha256%3aab");
}

}  // namespace
}  // namespace depotsync::http
