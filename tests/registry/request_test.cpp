// The registry client's one request function against scripted HTTPS servers:
// basic and bearer challenges, the token request, the token cache across
// requests, bodies, redirects and the masked debug dumps.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "bounds/bounds.h"
#include "io/io.h"
#include "registry/client.h"
#include "support/captured_log.h"
#include "support/mtls_server.h"
#include "support/registry_fake.h"

namespace depotsync::registry {
namespace {

using testsupport::RecordedRequest;
using testsupport::RegistryFake;

const std::string kBasic = "Basic dXNlcjpzZWNyZXQ=";  // user:secret
const std::string kManifest = "/v2/ns/img/manifests/1";

// A value the test changes between requests and the server's handler reads.
class Shared {
 public:
  void Set(std::string value) {
    std::lock_guard lock(mu_);
    value_ = std::move(value);
  }
  // Returns a copy made under the lock, so a later Set cannot change the text while a handler is
  // using it. The mutex is mutable because handlers hold the object by const reference.
  std::string Get() const {
    std::lock_guard lock(mu_);
    return value_;
  }

 private:
  mutable std::mutex mu_;
  std::string value_;
};

// Answers with 401 and a basic challenge until the credentials of user:secret come.
void RequireBasic(const httplib::Request& req, httplib::Response& res) {
  if (req.get_header_value("Authorization") != kBasic) {
    res.status = 401;
    // The scheme is in capitals on purpose: the client has to recognise it whatever its case.
    res.set_header("WWW-Authenticate", "BASIC realm=\"registry\"");
    return;
  }
  res.status = req.method == "PUT" ? 201 : 200;
  res.set_header("Docker-Content-Digest", "sha256:abc");
  // The body names the path that was served, so a test can tell where a redirected request ended
  // up.
  res.set_content("content of " + req.path, "text/plain");
}

// A registry that accepts any bearer token starting with "tok" and otherwise
// sends the challenge of `challenge`.
RegistryFake::Handler RequireBearer(const Shared& challenge) {
  // The handler keeps a reference, so `challenge` must outlive the server. It is read at each
  // refusal, which lets a test change the challenge while the server runs.
  return [&challenge](const httplib::Request& req, httplib::Response& res) {
    if (req.get_header_value("Authorization").starts_with("Bearer tok")) {
      res.status = req.method == "PUT" ? 201 : 200;
      res.set_content("content of " + req.path, "text/plain");
      return;
    }
    res.status = 401;
    res.set_header("WWW-Authenticate", challenge.Get());
  };
}

// A token service answering every request with `answer` as JSON.
RegistryFake::Handler TokenAnswer(const Shared& answer) {
  // The answer is held by reference as well: it must outlive the server, and a new value counts
  // from the next token request on.
  return [&answer](const httplib::Request&, httplib::Response& res) {
    res.set_content(answer.Get(), "application/json");
  };
}

// A registry that wants bearer tokens and the token service its challenge names.
struct BearerServers {
  explicit BearerServers(std::string token_answer, const std::string& scope_param = "") {
    // Both values are set in the body rather than as initializers, because the challenge needs the
    // URL of the token server, which is a member built before the body runs.
    answer.Set(std::move(token_answer));
    challenge.Set(Challenge(scope_param));
  }
  // The challenge naming the token service, with `rest` appended.
  std::string Challenge(const std::string& rest) const {
    return "Bearer realm=\"" + tokens.url() + "/token\",service=\"reg\"" + rest;
  }

  // The order of these four members matters. The servers' handlers refer to the two Shared values,
  // so the values come first: built before the servers and destroyed after them.
  Shared challenge;
  Shared answer;
  RegistryFake tokens{TokenAnswer(answer)};
  RegistryFake registry{RequireBearer(challenge)};
};

class RequestTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The client trusts the system's roots; here they are the test CA.
    setenv("SSL_CERT_FILE", testsupport::Certificates().ca.c_str(), 1);
    // Without this, a certificate directory set in the environment could add roots beside the test
    // CA.
    unsetenv("SSL_CERT_DIR");
  }

  // Every call gives a client with an empty token cache. Tests about caching therefore keep one
  // client, and tests about challenges make a new one for each case.
  static std::unique_ptr<Client> NewClient(const std::string& password = "secret",
                                           bool debug = false) {
    Config cfg;
    cfg.Username = "user";
    cfg.Password = password;
    cfg.Debug = debug;
    return New(cfg);
  }
  // The key is independent of the URL that is requested, so a test can act as another repository
  // while it asks the same server for the same path.
  static context::Context Repo(const std::string& key = "127.0.0.1:ns:img") {
    return WithRepositoryKey(context::Context::Background(), key);
  }
};

TEST_F(RequestTest, BasicCredentialsAnswerOneChallengeAndAreReused) {
  RegistryFake registry(RequireBasic);
  auto client = NewClient();
  // The first round takes two requests, the challenged one and its repeat; the second takes one,
  // as the credentials are cached by then. That makes the three requests counted below.
  for (int i = 0; i < 2; ++i) {
    io::StringWriter body;
    Response resp = client->req(Repo(), "GET", registry.url() + kManifest, nullptr, {}, &body);
    EXPECT_EQ(resp.StatusCode, 200);
    EXPECT_EQ(resp.Status, "200 OK");
    // The server sent the name as "Docker-Content-Digest"; the lookup must not depend on case.
    EXPECT_EQ(resp.Get("docker-content-digest"), "sha256:abc");
    EXPECT_EQ(body.str(), "content of " + kManifest);
  }
  std::vector<RecordedRequest> sent = registry.Requests();
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_FALSE(sent[0].Has("Authorization"));
  EXPECT_EQ(sent[1].Header("Authorization"), kBasic);
  EXPECT_EQ(sent[2].Header("Authorization"), kBasic) << "the cached credentials go out at once";

  // Basic credentials are the host's: another repository of it, and another
  // access class, get them at once; another host first asks for them.
  RegistryFake other_host(RequireBasic);
  struct Case {
    std::string url;
    std::string repo;
    std::string method;
    std::size_t requests;  // the server's requests after the call
  };
  // The registry has seen 3 requests so far. Each of the first two cases adds exactly one, giving
  // 4 and 5, so no challenge came between. The other host starts at 0 and needs two: the challenge
  // and the repeat.
  const std::vector<Case> cases = {
      {registry.url(), "127.0.0.1:ns:other", "GET", 4},
      {registry.url(), "127.0.0.1:ns:other", "PUT", 5},
      {other_host.url(), "127.0.0.2:ns:img", "GET", 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url + " " + c.repo + " " + c.method);
    RegistryFake& server = c.url == registry.url() ? registry : other_host;
    Response resp = client->req(Repo(c.repo), c.method, c.url + kManifest, nullptr, {});
    EXPECT_EQ(resp.StatusCode, c.method == "PUT" ? 201 : 200);
    EXPECT_EQ(server.Requests().size(), c.requests);
  }

  try {
    // This client starts with an empty cache: one request without credentials, then one with the
    // wrong ones, which is refused again. The registry's count goes from 5 to 7.
    NewClient("wrong")->req(Repo(), "GET", registry.url() + kManifest, nullptr, {});
    FAIL() << "refused credentials must fail";
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "failed to re-auth");
  }
  EXPECT_EQ(registry.Requests().size(), 7u) << "one repeat, no more";
}

// Two requests of one repository go out side by side without credentials and
// are both challenged; the second challenge is answered only after the first
// request came back with the credentials it stored. The second request then
// finds them cached although it did not carry them: another transfer stored
// them, so it is repeated with them instead of failing as refused.
TEST_F(RequestTest, CredentialsStoredBySideBySideRequestAreUsedNotTakenAsRefused) {
  std::mutex mu;
  std::condition_variable cv;
  int unauthenticated = 0;
  bool authorized_seen = false;
  RegistryFake registry([&](const httplib::Request& req, httplib::Response& res) {
    // The waits below release this lock while they sleep. Otherwise the handler of the other
    // request could not get in to change the counters being waited for.
    std::unique_lock lock(mu);
    if (req.get_header_value("Authorization") == kBasic) {
      authorized_seen = true;
      cv.notify_all();
      res.status = 200;
      return;
    }
    // `n` is this request's own number and stays fixed, while `unauthenticated` moves on when the
    // other request arrives.
    const int n = ++unauthenticated;
    cv.notify_all();
    if (n == 1) {
      // The first arrival waits for the second, which guarantees that both left without
      // credentials. The time limit turns a client that never sends the other request into a
      // failed test instead of a hang.
      cv.wait_for(lock, std::chrono::seconds(10), [&] { return unauthenticated >= 2; });
    } else {
      // Holds the second challenge back until the server has seen a request with credentials, so
      // they are cached by the time this client thread handles its 401.
      cv.wait_for(lock, std::chrono::seconds(10), [&] { return authorized_seen; });
    }
    res.status = 401;
    res.set_header("WWW-Authenticate", "Basic realm=\"registry\"");
  });
  auto client = NewClient();
  std::vector<std::string> errors(2);
  std::vector<long> statuses(2, 0);
  {
    // The inner scope makes the jthreads join at its end, so both results are written before they
    // are checked. Each thread writes only its own element, which needs no lock.
    std::vector<std::jthread> threads;
    for (int i = 0; i < 2; ++i) {
      threads.emplace_back([&, i] {
        try {
          statuses[i] =
              client->req(Repo(), "GET", registry.url() + kManifest, nullptr, {}).StatusCode;
        } catch (const std::exception& e) {
          // An exception that left the thread function would end the whole process, so it is kept
          // as text and compared after the join.
          errors[i] = e.what();
        }
      });
    }
  }
  EXPECT_EQ(statuses, (std::vector<long>{200, 200}));
  EXPECT_EQ(errors, (std::vector<std::string>{"", ""}));
  // Two challenged requests and one repeat for each.
  EXPECT_EQ(registry.Requests().size(), 4u);
}

TEST_F(RequestTest, BearerTokenRequestCarriesTheScopeOfTheMethod) {
  BearerServers servers(R"({"token":"tok-1","expires_in":300})");
  Shared& challenge = servers.challenge;
  const RegistryFake& registry = servers.registry;
  const RegistryFake& tokens = servers.tokens;
  const std::string pull = R"(,scope="repository:ns/img:pull")";
  // The scope as it must appear in the query: ":" becomes %3A and "/" becomes %2F. Where push is
  // added, its comma becomes %2C.
  const std::string pull_encoded = "scope=repository%3Ans%2Fimg%3Apull";
  struct Case {
    std::string method;
    std::string realm_query;  // appended to the realm
    std::string scope_param;
    std::string want_query;
  };
  // The expected queries have their keys in alphabetical order: account, client_id, scope,
  // service. Writing methods get push added to the scope, reading ones keep it as the challenge
  // gave it, and a challenge without a scope still sends an empty one.
  const std::vector<Case> cases = {
      {"GET", "", pull, "client_id=depotsync&" + pull_encoded + "&service=reg"},
      {"HEAD", "", pull, "client_id=depotsync&" + pull_encoded + "&service=reg"},
      {"PUT", "", pull, "client_id=depotsync&" + pull_encoded + "%2Cpush&service=reg"},
      {"PATCH", "", pull, "client_id=depotsync&" + pull_encoded + "%2Cpush&service=reg"},
      // The quoted comma stays inside the scope, and push is not added twice.
      {"POST", "", R"(,scope="repository:ns/img:pull,push")",
       "client_id=depotsync&" + pull_encoded + "%2Cpush&service=reg"},
      {"GET", "", "", "client_id=depotsync&scope=&service=reg"},
      // A mount's challenge names two repositories: each scope is a key of
      // its own, and push goes only to the repository written to.
      {"POST", "", R"(,scope="repository:ns/src:pull repository:ns/img:pull")",
       "client_id=depotsync&scope=repository%3Ans%2Fsrc%3Apull&" + pull_encoded +
           "%2Cpush&service=reg"},
      {"GET", "", R"(,scope="repository:ns/img:pull repository:ns/src:pull")",
       "client_id=depotsync&" + pull_encoded + "&scope=repository%3Ans%2Fsrc%3Apull&service=reg"},
      // The realm's own query keys stay; "=" cuts the challenge's value there.
      {"GET", "?account=me", pull, "account=&client_id=depotsync&" + pull_encoded + "&service=reg"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.realm_query + c.scope_param);
    challenge.Set("Bearer realm=\"" + tokens.url() + "/token" + c.realm_query +
                  "\",service=\"reg\"" + c.scope_param);
    // Both servers record across all cases, so the checks below look at what each case adds.
    const std::size_t before = tokens.Requests().size();
    const std::size_t sent_before = registry.Requests().size();
    // A new client for each case, as a cached token would skip the token request that is being
    // checked.
    Response resp = NewClient()->req(Repo(), c.method, registry.url() + kManifest, nullptr, {});
    EXPECT_EQ(resp.StatusCode, c.method == "PUT" ? 201 : 200);
    std::vector<RecordedRequest> token_requests = tokens.Requests();
    ASSERT_EQ(token_requests.size(), before + 1);
    const RecordedRequest& token_request = token_requests.back();
    EXPECT_EQ(token_request.method, "GET");
    EXPECT_EQ(token_request.path, "/token");
    EXPECT_EQ(token_request.query, c.want_query);
    // The token service sends no challenge of its own; the credentials must be on the first and
    // only request to it.
    EXPECT_EQ(token_request.Header("Authorization"), kBasic);
    EXPECT_EQ(token_request.Header("User-Agent"), "depotsync");
    EXPECT_EQ(token_request.Header("Accept"), "*/*");
    std::vector<RecordedRequest> sent = registry.Requests();
    // The request that was challenged and its repeat with the token.
    ASSERT_EQ(sent.size(), sent_before + 2);
    EXPECT_EQ(sent.back().method, c.method);
    EXPECT_EQ(sent.back().Header("Authorization"), "Bearer tok-1");
  }
}

TEST_F(RequestTest, OneTokenPerRepositoryAndAccessClass) {
  // The token comes under "access_token" here and under "token" in the other tests; the client
  // takes either name.
  BearerServers servers(R"({"access_token":"tok-2","expires_in":300})",
                        R"(,scope="repository:ns/img:pull")");
  const RegistryFake& registry = servers.registry;
  const RegistryFake& tokens = servers.tokens;
  auto client = NewClient();
  const std::string url = registry.url() + kManifest;
  // The first GET fetches the read token and the first PUT the write token. The five other calls
  // reuse one of the two, and the last HEAD shows that the write token did not displace the read
  // token.
  for (const char* method : {"GET", "HEAD", "GET", "PUT", "POST", "PUT", "HEAD"}) {
    EXPECT_LT(client->req(Repo(), method, url, nullptr, {}).StatusCode, 300) << method;
  }
  for (int i = 0; i < 3; ++i) {
    // The URL and the challenge's scope still name ns/img. Only the repository key differs, and
    // that alone must lead to a token of its own.
    EXPECT_EQ(client->req(Repo("127.0.0.1:ns:other"), "GET", url, nullptr, {}).StatusCode, 200);
  }
  // Read and write of the first repository, read of the second.
  EXPECT_EQ(tokens.Requests().size(), 3u);
  // Seven calls and three calls make ten, plus one challenged request for each of the three
  // tokens.
  EXPECT_EQ(registry.Requests().size(), 7u + 3u + 3u) << "one 401 per token";
}

TEST_F(RequestTest, ExpiredTokenIsFetchedAgain) {
  BearerServers servers(R"({"token":"tok-3","expires_in":1})");
  const RegistryFake& registry = servers.registry;
  const RegistryFake& tokens = servers.tokens;
  auto client = NewClient();
  const std::string url = registry.url() + kManifest;
  EXPECT_EQ(client->req(Repo(), "GET", url, nullptr, {}).StatusCode, 200);
  // Sleeps past the token's lifetime of one second, with 100 ms to spare.
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  EXPECT_EQ(client->req(Repo(), "GET", url, nullptr, {}).StatusCode, 200);
  EXPECT_EQ(tokens.Requests().size(), 2u);
  std::vector<RecordedRequest> sent = registry.Requests();
  // Two rounds of a challenge and its repeat. With the token still taken as valid, there would be
  // three requests.
  ASSERT_EQ(sent.size(), 4u);
  EXPECT_FALSE(sent[2].Has("Authorization")) << "an expired token is not sent";
  EXPECT_EQ(sent[3].Header("Authorization"), "Bearer tok-3");
}

TEST_F(RequestTest, TokenRefusedByTheRegistryFailsAfterOneRepeat) {
  // RequireBearer accepts only tokens that start with "tok", so this one is answered with a 401
  // again.
  BearerServers servers(R"({"token":"refused","expires_in":300})");
  const RegistryFake& registry = servers.registry;
  const RegistryFake& tokens = servers.tokens;
  try {
    NewClient()->req(Repo(), "GET", registry.url() + kManifest, nullptr, {});
    FAIL() << "a refused token must fail";
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "failed to re-auth");
  }
  // The refusal does not make the client fetch another token: one token request, and two requests
  // to the registry.
  EXPECT_EQ(tokens.Requests().size(), 1u);
  EXPECT_EQ(registry.Requests().size(), 2u);
}

TEST_F(RequestTest, TokenServiceFailuresEndTheRequest) {
  Shared challenge;
  Shared status;
  Shared body;
  RegistryFake registry(RequireBearer(challenge));
  // Status and body are read for every request, so a single token server plays all the failures in
  // turn.
  RegistryFake tokens([&](const httplib::Request&, httplib::Response& res) {
    res.status = std::stoi(status.Get());
    res.set_content(body.Get(), "application/json");
  });
  challenge.Set("Bearer realm=\"" + tokens.url() + "/token\"");
  const std::string url = registry.url() + kManifest;
  struct Case {
    std::string status;
    std::string body;
    std::string want_prefix;
  };
  // The first text gives the status code and then the status line, hence "401 401 Unauthorized".
  // "bounds" is no message but a marker for the case that must end in a LimitError: its token of 2
  // << 20 = 2097152 characters is more than the client reads. An empty prefix accepts any message.
  const std::vector<Case> cases = {
      {"401", "denied", "error fetching auth token " + url + " 401 401 Unauthorized"},
      {"200", "<html>not json</html>", "json: "},
      {"200", "", "json: "},
      {"200", "[1,2]", ""},  // any decoding error
      {"200", R"({"token":")" + std::string(2 << 20, 'a') + R"("})", "bounds"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status + " " + c.body.substr(0, 40));
    status.Set(c.status);
    body.Set(c.body);
    try {
      NewClient()->req(Repo(), "GET", url, nullptr, {});
      FAIL() << "expected an error";
    } catch (const bounds::LimitError& e) {
      // LimitError is caught ahead of Error, and each handler checks the marker. So an oversized
      // answer cannot pass as a decoding error, nor a decoding error as an oversized answer.
      EXPECT_EQ(c.want_prefix, "bounds") << e.what();
    } catch (const Error& e) {
      // rfind with position 0 can only match at the start, so this tests for a prefix.
      EXPECT_EQ(std::string(e.what()).rfind(c.want_prefix, 0), 0u) << e.what();
      EXPECT_NE(c.want_prefix, "bounds") << e.what();
    }
  }
}

TEST_F(RequestTest, ChallengesThatAreRefusedBeforeAnyTokenRequest) {
  BearerServers servers(R"({"token":"tok-4"})");
  const RegistryFake& registry = servers.registry;
  const RegistryFake& tokens = servers.tokens;
  std::string plain_realm = tokens.url();
  // Swaps the five characters of "https" for "http" and keeps host and port.
  plain_realm.replace(0, 5, "http");
  struct Case {
    std::string challenge;
    std::string want;  // a part of the error text
  };
  // Besides the clear-text realm, these are an error named by the registry, a scope with one colon
  // too many, another scheme, a blank inside the quoted realm, and a parameter with no value.
  const std::vector<Case> cases = {
      // The basic credentials would travel in clear text.
      {"Bearer realm=\"" + plain_realm + "/token\",service=\"reg\"", "clear text"},
      {servers.Challenge(R"(,error="insufficient_scope")"),
       "error authenticating to registry: insufficient_scope"},
      {servers.Challenge(R"(,scope="repository:ns:img:pull")"),
       R"(failed to parse scope: "repository:ns:img:pull")"},
      {"Negotiate abc", R"(non Bearer tokens not supported, found "Negotiate abc")"},
      {"Bearer realm=\"a b\"", "found more than two part splitting Bearer realm=\"a b\" on spaces"},
      {"Bearer realm", "without \"=\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.challenge);
    servers.challenge.Set(c.challenge);
    try {
      NewClient()->req(Repo(), "GET", registry.url() + kManifest, nullptr, {});
      FAIL() << "expected an error";
    } catch (const Error& e) {
      EXPECT_NE(std::string(e.what()).find(c.want), std::string::npos) << e.what();
    }
  }
  // Checked once after all cases: none of the challenges led to a request that would have carried
  // the credentials.
  EXPECT_TRUE(tokens.Requests().empty());
}

TEST_F(RequestTest, AcceptIsAddedUnlessGiven) {
  RegistryFake registry([](const httplib::Request&, httplib::Response& res) { res.status = 200; });
  const std::string manifest_type = "application/vnd.docker.distribution.manifest.v2+json";
  struct Case {
    Headers extra;
    std::vector<std::string> want_accept;
  };
  // An Accept given by the caller replaces the default; other headers leave the default in place.
  const std::vector<Case> cases = {
      {{}, {"*/*"}},
      {{{"Accept", manifest_type}}, {manifest_type}},
      {{{"content-type", "application/octet-stream"}}, {"*/*"}},
  };
  auto client = NewClient();
  for (const Case& c : cases) {
    client->req(Repo(), "GET", registry.url() + kManifest, nullptr, c.extra);
    const RecordedRequest sent = registry.Requests().back();
    std::vector<std::string> accept;
    // Collects all Accept headers of the request, so a default sent beside the caller's own would
    // show up as a second entry.
    auto [from, to] = sent.headers.equal_range("Accept");
    for (auto it = from; it != to; ++it) accept.push_back(it->second);
    EXPECT_EQ(accept, c.want_accept);
    EXPECT_EQ(sent.Header("User-Agent"), "depotsync");
    for (const auto& [name, value] : c.extra) EXPECT_EQ(sent.Header(name), value) << name;
  }
}

TEST_F(RequestTest, DebugDumpsMaskEveryCredential) {
  BearerServers servers(R"({"token":"tok-7f3a9c","expires_in":300})");
  // The returned handler refers to the challenge inside `servers`, so it is usable only as long as
  // `servers` lives.
  auto bearer = RequireBearer(servers.challenge);
  // The bearer registry of `servers` stays unused; this one also answers errors.
  RegistryFake registry([&](const httplib::Request& req, httplib::Response& res) {
    bearer(req, res);
    // A 401 must reach the client unchanged. Only requests that already carry the token are turned
    // into the error answers below.
    if (res.status != 200) return;
    if (req.path == "/v2/json-error") {
      res.status = 404;
      res.set_content(R"({"errors":[{"code":"MANIFEST_UNKNOWN"}]})", "application/json");
    } else if (req.path == "/v2/text-error") {
      res.status = 404;
      res.set_content("plain error body", "text/plain");
    }
  });
  std::string log = testsupport::CapturedLog([&] {
    auto client = NewClient("hunter2", true);
    EXPECT_EQ(client->req(Repo(), "GET", registry.url() + kManifest, nullptr, {}).StatusCode, 200);
    EXPECT_EQ(client->req(Repo(), "GET", registry.url() + "/v2/json-error", nullptr, {}).StatusCode,
              404);
    EXPECT_EQ(client->req(Repo(), "GET", registry.url() + "/v2/text-error", nullptr, {}).StatusCode,
              404);
  });
  // These two checks show that requests and their headers were dumped at all; without them, an
  // empty log would pass the checks for missing secrets.
  EXPECT_NE(log.find("GET " + kManifest), std::string::npos) << log;
  EXPECT_NE(log.find("Authorization: [redacted]"), std::string::npos) << log;
  EXPECT_EQ(log.find("hunter2"), std::string::npos) << log;
  EXPECT_EQ(log.find("dXNlcjpodW50ZXIy"), std::string::npos) << log;  // base64 of user:hunter2
  // The token reaches the client in the body of the token service's answer and leaves it in a
  // header. It must show up in the dump of neither.
  EXPECT_EQ(log.find("tok-7f3a9c"), std::string::npos) << log;
  EXPECT_NE(log.find("MANIFEST_UNKNOWN"), std::string::npos) << "a JSON error body is dumped";
  EXPECT_EQ(log.find("plain error body"), std::string::npos) << "other bodies are not";
  EXPECT_EQ(log.find("content of"), std::string::npos) << "a 200 body is not";
}

TEST_F(RequestTest, BodyIsSentWholeOnEveryAttempt) {
  RegistryFake registry(RequireBasic);
  const std::string blob = "blob-bytes-0123456789";
  io::StringReader reader(blob);
  char skipped[5];
  // Moves the reader five bytes on. The client has to go back to the start, or the first attempt
  // would lack "blob-".
  ASSERT_EQ(reader.Read(skipped, sizeof skipped), sizeof skipped);  // a caller's earlier read
  Response resp = NewClient()->req(
      Repo(), "PUT", registry.url() + "/v2/ns/img/blobs/uploads/u1?digest=sha256%3Aab", &reader,
      {{"Content-Length", "999"}, {"Content-Type", "application/octet-stream"}});
  EXPECT_EQ(resp.StatusCode, 201);
  std::vector<RecordedRequest> sent = registry.Requests();
  // The challenged attempt already carries the body, and the repeat must carry all of it again
  // although the first attempt read the reader to its end.
  ASSERT_EQ(sent.size(), 2u);
  for (const RecordedRequest& r : sent) {
    EXPECT_EQ(r.method, "PUT");
    EXPECT_EQ(r.query, "digest=sha256%3Aab");
    EXPECT_EQ(r.body, blob);
    // The caller's "999" is overridden by the real length, 21.
    EXPECT_EQ(r.Header("Content-Length"), std::to_string(blob.size())) << "the body decides";
  }

  // Without a body the POST still has to state a length of 0.
  NewClient()->req(Repo("127.0.0.1:ns:post"), "POST", registry.url() + "/v2/ns/img/blobs/uploads/",
                   nullptr, {});
  const RecordedRequest post = registry.Requests().back();
  EXPECT_EQ(post.method, "POST");
  EXPECT_EQ(post.Header("Content-Length"), "0");
}

TEST_F(RequestTest, AnswersOfABusyRegistryAreTriedAgain) {
  // The first request of each method and path is answered 503 (after its challenge).
  std::mutex mu;
  // Holds method and path of each request that was refused once; insert reports true only for the
  // first, and that one gets the 503.
  std::set<std::string> refused;
  RegistryFake registry([&](const httplib::Request& req, httplib::Response& res) {
    RequireBasic(req, res);
    std::lock_guard lock(mu);
    // The status is tested first, so a challenged request is not entered in the set and the 503
    // falls on its repeat.
    if (res.status != 401 && refused.insert(req.method + " " + req.path).second) {
      res.status = 503;
      // Asks for no wait, so the retries do not slow the test down.
      res.set_header("Retry-After", "0");
    }
  });
  const std::string blob = "blob-bytes";
  struct Case {
    std::string method;
    std::string path;
    int retries;
    long want_status;
    std::size_t want_requests;  // the challenged one included
  };
  // With retries the three requests are answered 401, 503 and then success. With none they are 401
  // and 503: the repeat after a challenge does not count as a retry.
  const std::vector<Case> cases = {
      {"HEAD", "/v2/ns/img/blobs/sha256:a", 2, 200, 3},
      {"PUT", "/v2/ns/img/blobs/uploads/u1", 2, 201, 3},
      {"GET", "/v2/ns/img/manifests/2", 0, 503, 2},  // no retries: the answer as it came
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    Config cfg;
    cfg.Username = "user";
    cfg.Password = "secret";
    cfg.Retries = c.retries;
    // A fresh reader and a fresh client for each case, so every case starts at the challenge.
    io::StringReader body(blob);
    Response resp = New(cfg)->req(Repo(), c.method, registry.url() + c.path,
                                  c.method == "PUT" ? &body : nullptr, {});
    EXPECT_EQ(resp.StatusCode, c.want_status);
    std::vector<RecordedRequest> sent = registry.RequestsTo(c.path);
    EXPECT_EQ(sent.size(), c.want_requests);
    if (c.method != "PUT") continue;
    for (const RecordedRequest& r : sent) EXPECT_EQ(r.body, blob) << "the whole body every time";
  }
}

TEST_F(RequestTest, RedirectsOfReadsAreFollowedWithoutCredentialsToOtherHosts) {
  RegistryFake cdn([](const httplib::Request&, httplib::Response& res) {
    res.set_content("from the cdn", "application/octet-stream");
  });
  RegistryFake registry([&cdn](const httplib::Request& req, httplib::Response& res) {
    RequireBasic(req, res);
    // The challenge comes before any redirect, so the request that is redirected is one that
    // carries credentials. That gives the check on the other host its meaning.
    if (res.status == 401) return;
    if (req.path == "/v2/ns/img/blobs/relative") {
      res.set_redirect("/v2/ns/img/blobs/target", 307);
    } else if (req.path == "/v2/ns/img/blobs/away") {
      res.set_redirect(cdn.url() + "/cdn/blob", 307);
    }
  });
  auto client = NewClient();
  struct Case {
    std::string method;
    std::string path;
    long want_status;
    std::string want_body;
    std::string want_url;
  };
  const std::string base = registry.url() + "/v2/ns/img/blobs/";
  // `want_url` is where the answer came from in the end: the target for reads that were followed,
  // the requested URL for the PUT. HEAD has no body, and the text sent along with the PUT's 307 is
  // not handed to the writer.
  const std::vector<Case> cases = {
      {"GET", "relative", 200, "content of /v2/ns/img/blobs/target", base + "target"},
      {"HEAD", "relative", 200, "", base + "target"},
      {"GET", "away", 200, "from the cdn", cdn.url() + "/cdn/blob"},
      {"PUT", "relative", 307, "", base + "relative"},  // writes are never redirected
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    io::StringWriter body;
    Response resp = client->req(Repo(), c.method, base + c.path, nullptr, {}, &body);
    EXPECT_EQ(resp.StatusCode, c.want_status);
    EXPECT_EQ(resp.URL, c.want_url);
    EXPECT_EQ(body.str(), c.want_body);
  }
  // Only the GET and the HEAD may have arrived here. A PUT among these requests would mean that a
  // write was followed.
  for (const RecordedRequest& r : registry.RequestsTo("/v2/ns/img/blobs/target")) {
    EXPECT_EQ(r.Header("Authorization"), kBasic) << "the same host gets the credentials";
    EXPECT_NE(r.method, "PUT");
  }
  std::vector<RecordedRequest> elsewhere = cdn.Requests();
  // One request only: the cdn gave no challenge, and the "away" case is the only one that leads to
  // it.
  ASSERT_EQ(elsewhere.size(), 1u);
  EXPECT_FALSE(elsewhere[0].Has("Authorization"));
}

// An upload location may name a storage host, which authenticates by the URL:
// the registry's credentials stay with the registry's origin, and a challenge
// from elsewhere is the answer, not a reason to send them.
TEST_F(RequestTest, CredentialsGoOnlyToTheRegistrysOrigin) {
  // The storage host wants the very same credentials, so a client that sent them there would get a
  // 200 or 201 instead of the 401 expected below.
  RegistryFake storage(RequireBasic);
  RegistryFake registry([&storage](const httplib::Request& req, httplib::Response& res) {
    RequireBasic(req, res);
    if (res.status != 401 && req.path == "/v2/ns/img/blobs/away") {
      res.set_redirect(storage.url() + "/cdn/blob", 307);
    }
  });
  // The location's host is the server's URL without its scheme. WithRepository tells the client
  // which registry the request belongs to, where Repo() passes on a repository key alone.
  const std::string host = registry.url().substr(std::string_view("https://").size());
  const context::Context ctx =
      WithRepository(context::Context::Background(), location::Location{host, "ns", "img", "1"});
  auto client = NewClient();
  // Puts the credentials into the cache first, so that the requests to the storage host have
  // something they could leak.
  EXPECT_EQ(client->req(ctx, "GET", registry.url() + kManifest, nullptr, {}).StatusCode, 200);
  for (const char* method : {"GET", "PUT", "HEAD"}) {
    Response resp = client->req(ctx, method, storage.url() + "/upload/u1?digest=x", nullptr, {});
    EXPECT_EQ(resp.StatusCode, 401) << method;
  }
  // A read that a redirect took elsewhere is not repeated after its 401 either.
  Response away = client->req(ctx, "GET", registry.url() + "/v2/ns/img/blobs/away", nullptr, {});
  EXPECT_EQ(away.StatusCode, 401);
  EXPECT_EQ(away.URL, storage.url() + "/cdn/blob");
  // The registry itself still gets them, for reads and writes.
  EXPECT_EQ(client->req(ctx, "PUT", registry.url() + kManifest, nullptr, {}).StatusCode, 201);
  std::vector<RecordedRequest> elsewhere = storage.Requests();
  // Three direct requests and the one that the redirect brought.
  ASSERT_EQ(elsewhere.size(), 4u) << "each request once: no repeat after the challenge";
  for (const RecordedRequest& r : elsewhere) EXPECT_FALSE(r.Has("Authorization")) << r.method;
  std::vector<RecordedRequest> sent = registry.Requests();
  // The challenged GET, its repeat, the GET that was redirected, and the PUT. Only the first went
  // out without credentials, so the check starts at index 1.
  ASSERT_EQ(sent.size(), 4u);
  for (std::size_t i = 1; i < sent.size(); ++i) EXPECT_EQ(sent[i].Header("Authorization"), kBasic);
}

TEST_F(RequestTest, FailuresBeforeAnyAnswer) {
  RegistryFake registry(RequireBasic);
  struct Case {
    context::Context ctx;
    std::string url;
    std::string want_prefix;
  };
  // The first case fails on connecting and the second on the bracket that is never closed. The
  // third does reach the registry and is challenged, but then has no key to store the credentials
  // under.
  const std::vector<Case> cases = {
      {Repo(), "https://127.0.0.1:1/v2/x", "Get \"https://127.0.0.1:1/v2/x\": "},
      {Repo(), "https://[::1/v2/x", "parse \"https://[::1/v2/x\": "},
      // A basic token cannot be stored without the repository key.
      {context::Context::Background(), registry.url() + kManifest, "no auth cache key found"},
  };
  for (const Case& c : cases) {
    try {
      NewClient()->req(c.ctx, "GET", c.url, nullptr, {});
      FAIL() << "expected an error for " << c.url;
    } catch (const Error& e) {
      // Compares only the start, as the rest of the text depends on the cause reported for the
      // failure.
      EXPECT_EQ(std::string(e.what()).rfind(c.want_prefix, 0), 0u) << e.what();
    }
  }
}

}  // namespace
}  // namespace depotsync::registry
