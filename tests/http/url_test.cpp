// URL parts, the host-and-port comparison of the redirect rule for
// credentials, the query rewriting of token requests, escaping, and the
// resolving of upload locations.
#include "http/url.h"

#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <vector>

#include "errors/error.h"

namespace depotsync::http {
namespace {

// Scheme and host come back in lower case while authority keeps the spelling of the input. A
// missing port is filled in from the scheme for the port field alone: the first URL gives port
// "443" and authority "Reg.Example". The query stays escaped, so %2F is not decoded here.
TEST(ParseURLTest, PartsWithDefaultPorts) {
  URLParts parts = ParseURL("HTTPS://Reg.Example/v2/?a=1&b=%2F");
  EXPECT_EQ(parts.scheme, "https");
  EXPECT_EQ(parts.host, "reg.example");
  EXPECT_EQ(parts.port, "443");
  EXPECT_EQ(parts.authority, "Reg.Example");
  EXPECT_EQ(parts.query, "a=1&b=%2F");
  parts = ParseURL("https://127.0.0.1:5000/v2/");
  EXPECT_EQ(parts.port, "5000");
  EXPECT_EQ(parts.authority, "127.0.0.1:5000");
  // A bracketed IPv6 host that is never closed is an error, not a host cut at the slash.
  EXPECT_THROW(ParseURL("https://[::1/x"), Error);
}

// Hosts compare without case and a default port equals the same port written out, so :443 matches
// a bare https URL. The scheme counts as well: https on port 80 and plain http share host and
// port, yet they differ.
TEST(SameOriginTest, CredentialsStayWithTheirServer) {
  struct Case {
    std::string a;
    std::string b;
    bool same;
  };
  const std::vector<Case> cases = {
      {"https://reg.example/a", "https://reg.example:443/b?x", true},
      {"https://reg.example/a", "https://REG.example/b", true},
      {"https://reg.example/a", "https://reg.example:5000/a", false},
      {"https://reg.example/a", "https://cdn.example/a", false},
      {"https://127.0.0.1:5000/a", "https://127.0.0.1:5001/a", false},
      {"https://reg.example:80/a", "http://reg.example/a", false},
      {"HTTPS://reg.example/a", "https://reg.example/b", true},
  };
  for (const Case& c : cases) EXPECT_EQ(SameOrigin(c.a, c.b), c.same) << c.a << " " << c.b;
}

// Keys come out sorted, while the values of a repeated key keep their order. The encoded form need
// not equal the input: "flag&x=" becomes "flag=&x=", since a key without a value is kept as an
// empty one.
TEST(QueryTest, DecodedAndEncodedInSortedOrder) {
  struct Case {
    std::string query;
    QueryValues want;
    std::string encoded;
  };
  const std::vector<Case> cases = {
      {"", {}, ""},
      {"b=2&a=1", {{"a", {"1"}}, {"b", {"2"}}}, "a=1&b=2"},
      {"k=1&k=2", {{"k", {"1", "2"}}}, "k=1&k=2"},
      {"flag&x=", {{"flag", {""}}, {"x", {""}}}, "flag=&x="},
      {"s=a+b%3Ac%2Cd", {{"s", {"a b:c,d"}}}, "s=a+b%3Ac%2Cd"},
      {"bad=%zz&ok=1", {{"ok", {"1"}}}, "ok=1"},  // a pair that does not decode is dropped
      {"cut=%4", {}, ""},
      {"u=%C3%A9~_.-", {{"u", {"\xC3\xA9~_.-"}}}, "u=%C3%A9~_.-"},
  };
  for (const Case& c : cases) {
    QueryValues got = ParseQuery(c.query);
    EXPECT_EQ(got, c.want) << c.query;
    EXPECT_EQ(EncodeQuery(got), c.encoded) << c.query;
  }
}

// The new query is put in as given, so the caller must have escaped it: %2F does not become %252F.
// An empty one removes the question mark too, and a fragment survives behind it.
TEST(QueryTest, WithQueryReplacesTheQueryOnly) {
  EXPECT_EQ(WithQuery("https://auth.example/token?old=1", "a=1&b=%2F"),
            "https://auth.example/token?a=1&b=%2F");
  EXPECT_EQ(WithQuery("https://auth.example/token", "a=1"), "https://auth.example/token?a=1");
  EXPECT_EQ(WithQuery("https://auth.example/token?x#frag", ""), "https://auth.example/token#frag");
  EXPECT_THROW(WithQuery("not a url", "a=1"), Error);
}

// A space is %20 in a path but a plus sign in a query.
TEST(Escape, PathKeepsSeparatorsQueryKeepsOnlyUnreserved) {
  const std::string mixed = "a/b:c@d e?f#g%h~i";
  EXPECT_EQ(EscapePath(mixed), "a/b:c@d%20e%3Ff%23g%25h~i");
  EXPECT_EQ(EscapeQuery(mixed), "a%2Fb%3Ac%40d+e%3Ff%23g%25h~i");
  EXPECT_EQ(EscapeQuery("\xff\n"), "%FF%0A");
}

// "u2" lands below uploads/ only because the base ends in a slash; without it, the last segment
// would be replaced.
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
  // The cast to unsigned char is needed because std::tolower is undefined for negative values,
  // which a plain char may hold.
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// The pair is joined by & or ? depending on whether a query exists. The new value is escaped, but
// the existing %2B is not escaped again. Expected strings must be all lower case, since the whole
// result is folded.
TEST(AddQuery, AppendsToTheExistingQuery) {
  EXPECT_EQ(lowerCase(AddQuery("https://reg/up/u1?_state=a%2Bb", "digest", "sha256:ab")),
            "https://reg/up/u1?_state=a%2bb&digest=sha256%3aab");
  EXPECT_EQ(lowerCase(AddQuery("https://reg/up/u1", "digest", "sha256:ab")),
            "https://reg/up/u1?digest=sha256%3aab");
}

}  // namespace
}  // namespace depotsync::http
