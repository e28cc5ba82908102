// The client's construction, the access classes, HTTPError and the reference
// counters that decide which cached blobs a push may delete.
#include "registry/client.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "registry/errors.h"
#include "registry/refcounter.h"

namespace depotsync::registry {
namespace {

TEST(NewTest, LoadsThePublicKeyOnlyWhenGiven) {
  EXPECT_NO_THROW(New(Config{}));
  Config cfg;
  // The PEM frame is in place but its body is no key, so the error must come while the client is
  // built, not at first use.
  cfg.PublicKey = "-----BEGIN PUBLIC KEY-----\nnot a key\n-----END PUBLIC KEY-----\n";
  EXPECT_THROW(New(cfg), Error);
}

TEST(AccessClassTest, ReadsAndWrites) {
  // DELETE has no access class, and neither has lower-case "get": methods are compared with their
  // case.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"HEAD", "read"},   {"GET", "read"}, {"POST", "write"}, {"PUT", "write"},
      {"PATCH", "write"}, {"DELETE", ""},  {"get", ""},
  };
  for (const auto& [method, want] : cases) EXPECT_EQ(AccessClass(method), want) << method;
}

TEST(HTTPErrorTest, CarriesItsFieldsAndText) {
  HTTPError e("GET", 404, "404 Not Found", "https://reg/v2/ns/img/referrers/sha256:ab");
  EXPECT_STREQ(e.what(),
               "Received non 200 response from request: 404, 404 Not Found, GET, "
               "https://reg/v2/ns/img/referrers/sha256:ab");
  EXPECT_EQ(e.StatusCode, 404);
  EXPECT_EQ(e.Method, "GET");
  EXPECT_EQ(e.Status, "404 Not Found");
  EXPECT_EQ(e.URL, "https://reg/v2/ns/img/referrers/sha256:ab");
}

TEST(ResponseTest, GetFindsTheFirstValueInAnyCase) {
  Response resp;
  // Location appears twice in different case; the lookup ignores case and takes the first in list
  // order. An absent header gives an empty string, not an error.
  resp.Header = {{"Location", "/v2/up/1"}, {"docker-upload-uuid", "u1"}, {"location", "/other"}};
  EXPECT_EQ(resp.Get("location"), "/v2/up/1");
  EXPECT_EQ(resp.Get("Docker-Upload-UUID"), "u1");
  EXPECT_EQ(resp.Get("Docker-Content-Digest"), "");
}

TEST(ReferenceCounterTest, CountsUsersPerDigest) {
  auto noop = NewNoopRefCounter();
  noop->Increment("sha256:a");
  // The no-op counter answers false even after a matching Increment, so a caller that deletes on
  // true keeps its blobs.
  EXPECT_FALSE(noop->Decrement("sha256:a"));
  EXPECT_FALSE(noop->Decrement("sha256:never"));

  auto counter = NewRefCounter();
  EXPECT_TRUE(counter->Decrement("sha256:never")) << "nobody counted means nobody needs it";
  counter->Increment("sha256:a");
  counter->Increment("sha256:a");
  counter->Increment("sha256:b");
  // True means that no user is left. "sha256:a" was counted twice, so the first Decrement leaves
  // one user and the second leaves none; "sha256:b" has its own count in between.
  EXPECT_FALSE(counter->Decrement("sha256:a"));
  EXPECT_TRUE(counter->Decrement("sha256:b"));
  EXPECT_TRUE(counter->Decrement("sha256:a"));
}

TEST(ReferenceCounterTest, OneLastUserAcrossThreads) {
  auto counter = NewRefCounter();
  constexpr int kUsers = 400;
  for (int i = 0; i < kUsers; ++i) counter->Increment("sha256:shared");
  // Each worker adds to its own element, so the tally needs no lock and the counter is the only
  // object they contend for.
  std::vector<int> last(4, 0);
  std::vector<std::thread> workers;
  for (std::size_t w = 0; w < last.size(); ++w) {
    workers.emplace_back([&, w] {
      // Four workers make 100 calls each, matching the 400 increments, so exactly one call brings
      // the count to zero. Any further call would find nothing counted and also return true, so
      // the numbers must stay equal.
      for (int i = 0; i < kUsers / 4; ++i) last[w] += counter->Decrement("sha256:shared") ? 1 : 0;
    });
  }
  for (std::thread& t : workers) t.join();
  int total = 0;
  for (int n : last) total += n;
  EXPECT_EQ(total, 1) << "exactly one user finds the blob unused";
}

}  // namespace
}  // namespace depotsync::registry
