// The parsers of challenges and scopes, the token header, and the token cache
// with its expiry and per-repository locks.
#include "registry/auth.h"

#include <gtest/gtest.h>

#include <optional>
#include <thread>
#include <vector>

#include "errors/error.h"
#include "registry/client.h"

namespace depotsync::registry {
namespace {

using Params = std::map<std::string, std::string>;

// Builds a token from the fields the cases vary. The defaults leave the lifetime at 0 and the type
// empty, so a bare Token("t") also shows how the code treats a reply that gives neither.
AuthToken Token(std::string token, std::int64_t expires_in = 0, std::string type = "",
                std::string access_token = "") {
  AuthToken t;
  t.Token = std::move(token);
  t.AccessToken = std::move(access_token);
  t.TokenType = std::move(type);
  t.ExpiresIn = expires_in;
  return t;
}

TEST(ParseWWWAuthHeader, ParametersAndRefusals) {
  struct Case {
    std::string text;
    Params want;
    std::string error;  // the whole error text; empty: parsed
  };
  // A case with an empty error must parse to exactly the wanted parameters; any other must throw
  // with exactly the given text. The messages quote the header or the parameter at fault, so a
  // change of wording in the parser has to be made here as well.
  const std::vector<Case> cases = {
      {R"(Bearer realm="https://auth.example/token",service="reg.example",scope="repository:ns/img:pull,push")",
       {{"realm", "https://auth.example/token"},
        {"service", "reg.example"},
        {"scope", "repository:ns/img:pull,push"}},
       ""},
      // A value is cut at its own "=".
      {R"(Bearer realm="https://auth.example/token?a=b",service="s")",
       {{"realm", "https://auth.example/token?a"}, {"service", "s"}},
       ""},
      // A later duplicate replaces an earlier one; quotes are trimmed on both sides.
      {R"(Bearer realm="a",realm=""b"")", {{"realm", "b"}}, ""},
      {R"(Bearer error="invalid_token")", {{"error", "invalid_token"}}, ""},
      // A mount's challenge: the scope lists both repositories, separated by a space.
      {R"(Bearer realm="r",service="s",scope="repository:a/dst:pull,push repository:a/src:pull")",
       {{"realm", "r"},
        {"service", "s"},
        {"scope", "repository:a/dst:pull,push repository:a/src:pull"}},
       ""},
      {R"(Bearer scope="repository:a:pull repository:b:pull",realm="r")",
       {{"realm", "r"}, {"scope", "repository:a:pull repository:b:pull"}},
       ""},
      // Only the scope's value may hold a space.
      {R"(Bearer realm="r",service="a b",scope="repository:a:pull repository:b:pull")",
       {},
       R"(found more than two part splitting Bearer realm="r",service="a b",scope="repository:a:pull repository:b:pull" on spaces)"},
      {R"(Bearer realm="r",xscope="a b")",
       {},
       R"(found more than two part splitting Bearer realm="r",xscope="a b" on spaces)"},
      {R"(bearer realm="a")", {}, R"(non Bearer tokens not supported, found "bearer realm="a"")"},
      {R"(Basic realm="a")", {}, R"(non Bearer tokens not supported, found "Basic realm="a"")"},
      {"", {}, R"(non Bearer tokens not supported, found "")"},
      {R"(Bearer realm="a b")",
       {},
       R"(found more than two part splitting Bearer realm="a b" on spaces)"},
      {"Bearer", {}, R"(bearer challenge without parameters: "Bearer")"},
      {"Bearer ", {}, R"(bearer challenge without parameters: "Bearer ")"},
      {"Bearer realm", {}, R"(bearer challenge parameter without "=": "realm")"},
      {R"(Bearer realm="a",service)", {}, R"(bearer challenge parameter without "=": "service")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    try {
      AuthHeader header = parseWWWAuthHeader(c.text);
      // Reached only when parsing succeeded, so a header that should have been refused shows up
      // here as a non-empty expected error. The catch below covers the reverse: a message compared
      // with an empty string fails.
      EXPECT_EQ(c.error, "");
      EXPECT_EQ(header.params, c.want);
    } catch (const Error& e) {
      EXPECT_EQ(e.what(), c.error);
    }
  }
  // The accessors read the same parameter map; err() has no "error" entry to find in this header
  // and gives an empty string instead of throwing.
  AuthHeader header = parseWWWAuthHeader(cases[0].text);
  EXPECT_EQ(header.realm(), "https://auth.example/token");
  EXPECT_EQ(header.service(), "reg.example");
  EXPECT_EQ(header.scope(), "repository:ns/img:pull,push");
  EXPECT_EQ(header.err(), "");
}

TEST(ParseScope, PartsAndTextForm) {
  struct Case {
    std::string text;
    Scope want;
    std::string error;
  };
  // A scope has three parts split at colons, with the actions split at commas. "repository:ns/img"
  // has two parts, and the port in "repository:reg:5000/img:pull" makes four, so both are refused.
  // The empty text is no error: it gives an empty scope.
  const std::vector<Case> cases = {
      {"", {}, ""},
      {"repository:ns/img:pull", {"repository", "ns/img", {"pull"}}, ""},
      {"repository:ns/img:pull,push", {"repository", "ns/img", {"pull", "push"}}, ""},
      {"registry:catalog:*", {"registry", "catalog", {"*"}}, ""},
      {"repository:ns/img", {}, R"(failed to parse scope: "repository:ns/img")"},
      {"repository:reg:5000/img:pull",
       {},
       R"(failed to parse scope: "repository:reg:5000/img:pull")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    try {
      Scope got = parseScope(c.text);
      EXPECT_EQ(c.error, "");
      EXPECT_EQ(got.resourceType, c.want.resourceType);
      EXPECT_EQ(got.resourceName, c.want.resourceName);
      EXPECT_EQ(got.actions, c.want.actions);
      // Parsing and String() must be inverses, so the actions keep their order and no separator is
      // lost or added.
      EXPECT_EQ(got.String(), c.text) << "the text form reads back";
    } catch (const Error& e) {
      EXPECT_EQ(e.what(), c.error);
    }
  }
  EXPECT_EQ((Scope{"", "name", {"pull"}}.String()), "") << "no type, no scope";
}

TEST(ParseScopes, EachScopeOfTheListAsParseScopeReadsIt) {
  EXPECT_TRUE(parseScopes("").empty());
  const std::vector<Scope> two = parseScopes("repository:a/dst:pull,push repository:a/src:pull");
  ASSERT_EQ(two.size(), 2u);
  EXPECT_EQ(two[0].String(), "repository:a/dst:pull,push");
  EXPECT_EQ(two[1].String(), "repository:a/src:pull");
  EXPECT_EQ(parseScopes("repository:a:pull").size(), 1u);
  try {
    // One bad scope refuses the whole list, and the message names that scope alone, not the full
    // text.
    parseScopes("repository:a:pull repository:b");
    FAIL() << "expected an error";
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), R"(failed to parse scope: "repository:b")");
  }
}

TEST(AuthTokenTest, AuthHeaderPrefersTokenAndDefaultsToBearer) {
  struct Case {
    AuthToken token;
    std::string want;
  };
  // Token wins when both fields are set, and AccessToken is the fallback when Token is empty. An
  // empty type becomes "Bearer", while a given type such as "Basic" is written as it stands.
  const std::vector<Case> cases = {
      {Token("t"), "Bearer t"},
      {Token("", 0, "", "a"), "Bearer a"},
      {Token("t", 0, "", "a"), "Bearer t"},
      {Token("dXNlcjpwdw==", 0, "Basic"), "Basic dXNlcjpwdw=="},
  };
  for (const Case& c : cases) EXPECT_EQ(c.token.AuthHeader(), c.want);
}

// Runs the cache on a clock the test moves by hand, so expiry is checked to the second without
// sleeping.
class AuthCacheTest : public ::testing::Test {
 protected:
  using TimePoint = std::chrono::system_clock::time_point;
  // Declared before cache_ because members are initialised in that order: the clock below reads
  // this field, which must hold a value by the time the cache may call it.
  TimePoint now_ = TimePoint{} + std::chrono::hours(1000);
  AuthCache cache_{[this] { return now_; }};

  // Tells only whether a token is found; tests that care which token it is call get() themselves.
  bool Found(const std::string& repo, std::string_view method) {
    AuthToken out;
    return cache_.get(repo, method, out);
  }
};

TEST_F(AuthCacheTest, TokenExpiresAfterItsLifetime) {
  cache_.put("reg:ns:img", "GET", Token("t1", 300));
  // The limit is inclusive. Stored at T with a lifetime of 300, the token is still given out at
  // T+300 and is gone at T+301.
  now_ += std::chrono::seconds(300);
  AuthToken out;
  ASSERT_TRUE(cache_.get("reg:ns:img", "GET", out)) << "valid until the last second";
  EXPECT_EQ(out.Token, "t1");
  now_ += std::chrono::seconds(1);
  EXPECT_FALSE(Found("reg:ns:img", "GET"));
  // An expired entry must not block a new one: the second put starts a fresh lifetime from the
  // current clock.
  cache_.put("reg:ns:img", "GET", Token("t2", 300));
  ASSERT_TRUE(cache_.get("reg:ns:img", "GET", out));
  EXPECT_EQ(out.Token, "t2");
}

TEST_F(AuthCacheTest, BasicCredentialsNeverExpire) {
  // The lifetime is 0 here, so it is the "Basic" type that has to keep the entry alive through the
  // ten years below.
  cache_.put("reg:ns:img", "PUT", Token("b", 0, "Basic"));
  now_ += std::chrono::hours(24 * 365 * 10);
  EXPECT_TRUE(Found("reg:ns:img", "PUT"));
}

TEST_F(AuthCacheTest, RepositoriesAndAccessClassesAreSeparate) {
  cache_.put("reg:ns:img", "GET", Token("read"));
  struct Case {
    std::string repo;
    std::string method;
    bool found;
  };
  // GET and HEAD share the read class; POST, PUT and PATCH share the write class, which is still
  // empty at this point. DELETE belongs to neither, so it finds nothing even in a repository that
  // has a token.
  const std::vector<Case> cases = {
      {"reg:ns:img", "GET", true},     {"reg:ns:img", "HEAD", true},
      {"reg:ns:img", "PUT", false},    {"reg:ns:img", "POST", false},
      {"reg:ns:img", "PATCH", false},  {"reg:ns:other", "GET", false},
      {"reg:ns:img", "DELETE", false},
  };
  for (const Case& c : cases) EXPECT_EQ(Found(c.repo, c.method), c.found) << c.repo << c.method;
  // Stored under POST and found under PATCH, the write token must also leave the read token in
  // place, which the HEAD lookup below confirms.
  cache_.put("reg:ns:img", "POST", Token("write"));
  AuthToken out;
  ASSERT_TRUE(cache_.get("reg:ns:img", "PATCH", out));
  EXPECT_EQ(out.Token, "write");
  ASSERT_TRUE(cache_.get("reg:ns:img", "HEAD", out));
  EXPECT_EQ(out.Token, "read");
}

TEST_F(AuthCacheTest, ContextFormsNeedTheRepositoryKey) {
  const context::Context bare = context::Context::Background();
  const context::Context keyed = WithRepositoryKey(bare, "reg:ns:img");
  // Storing and locking without a repository key have no entry to work on, so they throw. Looking
  // up and unlocking, tested further down, are lenient: the first reports a miss and the second
  // does nothing the caller sees.
  for (const auto& action : std::vector<std::function<void()>>{
           [&] { cache_.putctx(bare, "GET", Token("x")); }, [&] { cache_.lockctx(bare); }}) {
    try {
      action();
      FAIL() << "expected an error";
    } catch (const Error& e) {
      EXPECT_STREQ(e.what(), "no auth cache key found");
    }
  }
  AuthToken out;
  EXPECT_FALSE(cache_.getctx(bare, "GET", out));
  EXPECT_NO_THROW(cache_.unlockctx(bare));

  // Stored through the context, then read both through the context and by the plain key: the two
  // forms must reach the same entry.
  cache_.putctx(keyed, "GET", Token("k"));
  ASSERT_TRUE(cache_.getctx(keyed, "HEAD", out));
  EXPECT_EQ(out.Token, "k");
  EXPECT_TRUE(Found("reg:ns:img", "GET")) << "the context's key is the repository key";
}

// A request that may leave an unfit token puts the entry back as it was: the
// earlier token (even an expired one), or none at all.
TEST_F(AuthCacheTest, RestoredEntryIsTheSavedOne) {
  const context::Context keyed = WithRepositoryKey(context::Context::Background(), "reg:ns:img");
  struct Case {
    std::string name;
    std::optional<AuthToken> before;
    std::int64_t age_seconds;
    bool found_after;
  };
  // The expired case is 301 seconds old against a lifetime of 300, one second past the limit.
  const std::vector<Case> cases = {
      {"none", std::nullopt, 0, false},
      {"valid", Token("before", 300), 0, true},
      {"expired", Token("before", 300), 301, false},
  };
  for (const Case& c : cases) {
    // Each case gets its own cache, so no token is left from the case before, but all run on the
    // fixture's clock. The clock is therefore set back to its start at the end of the round.
    AuthCache cache([this] { return now_; });
    const TimePoint start = now_;
    if (c.before) cache.putctx(keyed, "POST", *c.before);
    now_ += std::chrono::seconds(c.age_seconds);
    // Saved under PUT although stored under POST, since both name the write class. Saving ignores
    // expiry: the expired token is returned too, and nullopt means that there was no entry at all.
    const std::optional<AuthCache::CacheEntry> saved = cache.savectx(keyed, "PUT");
    EXPECT_EQ(saved.has_value(), c.before.has_value()) << c.name;
    cache.putctx(keyed, "POST", Token("unfit", 0, "Bearer"));
    cache.putctx(keyed, "GET", Token("read"));
    // Restoring nullopt must remove the unfit token, not leave it. Restoring an expired entry must
    // bring back its old expiry; a restarted lifetime would make the lookup below find it again.
    cache.restorectx(keyed, "POST", saved);

    AuthToken out;
    EXPECT_EQ(cache.getctx(keyed, "PATCH", out), c.found_after) << c.name;
    if (c.found_after) {
      EXPECT_EQ(out.Token, "before") << c.name;
    }
    ASSERT_TRUE(cache.getctx(keyed, "HEAD", out)) << "another access class stays: " << c.name;
    EXPECT_EQ(out.Token, "read");
    now_ = start;
  }
}

// Workers on two repositories: each repository's lock makes its counter's
// updates exclusive while the token map is read and written throughout.
TEST(AuthCacheThreads, RepositoryLockSerialisesOneRepository) {
  AuthCache cache;
  const std::vector<std::string> repos = {"reg:ns:a", "reg:ns:b"};
  std::vector<int> counters(repos.size(), 0);
  constexpr int kRounds = 500;
  std::vector<std::thread> workers;
  workers.reserve(4);
  for (int w = 0; w < 4; ++w) {
    workers.emplace_back([&, w] {
      // Workers 0 and 2 take the first repository, 1 and 3 the second, so each counter has two
      // writers and must end at 2 * 500 = 1000.
      const std::size_t index = static_cast<std::size_t>(w) % repos.size();
      const context::Context ctx = WithRepositoryKey(context::Context::Background(), repos[index]);
      for (int i = 0; i < kRounds; ++i) {
        // Held to the end of the round, so the lookup, the store and the counter update form one
        // step for this repository.
        RepositoryLock lock(cache, ctx);
        AuthToken out;
        if (!cache.getctx(ctx, "GET", out)) cache.putctx(ctx, "GET", Token("t"));
        // The read and the write are kept apart, with a yield between them, to invite the other
        // worker in. Without the lock both could read the same value and one increment would be
        // lost. The two counters are separate elements, so workers of different repositories need
        // no common lock.
        int seen = counters[index];
        std::this_thread::yield();
        counters[index] = seen + 1;
      }
    });
  }
  for (std::thread& t : workers) t.join();
  for (int count : counters) EXPECT_EQ(count, 2 * kRounds);
}

}  // namespace
}  // namespace depotsync::registry
