// Registry authentication, in the order a 401 is answered:
//  1. A request goes out with the cached token of its repository and access
//     class (read: HEAD, GET; write: POST, PUT, PATCH), if a valid one exists.
//  2. A 401 with a "Basic" challenge stores the basic credentials as a token
//     that never expires; the request is repeated once.
//  3. A 401 with a "Bearer" challenge asks the challenge's realm for a token
//     (service, scope with "push" added for writes, client_id) with the basic
//     credentials, caches it for the repository and class, and repeats once.
//  4. A 401 while a valid token is cached means the token was refused:
//     "failed to re-auth".
// The caller holds the repository's lock (lockctx) around all of it, so one
// repository's tokens are fetched by one thread at a time.
#include "registry/auth.h"

#include <fmt/core.h>
#include <openssl/evp.h>

#include <algorithm>

#include "errors/error.h"
#include "http/url.h"
#include "jsoncodec/bounded.h"
#include "jsoncodec/jsoncodec.h"
#include "registry/client.h"
#include "registry/log.h"
#include "registry/request.h"
#include "strutil/strutil.h"

namespace depotsync::registry {

namespace {

// A token answer is a few kilobytes; more is not a token service.
constexpr std::size_t kMaxTokenBytes = std::size_t{1} << 20;
constexpr std::size_t kMaxTokenValues = 10'000;
// A bearer token whose answer states no lifetime is fetched again after this
// long instead of being kept for the whole run.
constexpr std::int64_t kDefaultTokenSeconds = 60;

std::string Base64(std::string_view data) {
  std::string out(4 * ((data.size() + 2) / 3), '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(data.data()),
                          static_cast<int>(data.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

std::shared_ptr<std::string> RepositoryKey(const context::Context& ctx) {
  return ctx.Value<std::string>(kAuthCacheKey);
}

// The key of a token in the cache: the repository key and the access class.
std::string TokenCacheKey(const std::string& repo_key, std::string_view method) {
  return repo_key + ":" + std::string(AccessClass(method));
}

// The parameter map as a debug line, "map[realm:... service:...]".
std::string FormatParams(const std::map<std::string, std::string>& params) {
  std::string text = "map[";
  for (const auto& [name, value] : params) {
    if (text.size() > 4) text.push_back(' ');
    text.append(name).append(":").append(value);
  }
  return text + "]";
}

AuthToken DecodeToken(const std::string& text) {
  jsoncodec::CheckJSONValues(text, kMaxTokenValues, "token answer");
  AuthToken token;
  jsoncodec::DecodeObject(
      jsoncodec::ParseFirst(text), "token answer",
      {jsoncodec::Into("token", token.Token), jsoncodec::Into("access_token", token.AccessToken),
       jsoncodec::Into("token_type", token.TokenType),
       jsoncodec::Into("expires_in", token.ExpiresIn),
       jsoncodec::Into("issued_at", token.IssuedAt)});
  return token;
}

// The URL of the token request: the realm's own query plus service, scope and
// client_id, keys in sorted order.
std::string TokenURL(const AuthHeader& challenge, const std::vector<Scope>& wanted,
                     const std::string& request_url) {
  const std::string realm = challenge.realm();
  http::URLParts parts = http::ParseURL(realm);
  if (parts.scheme != "https" && http::ParseURL(request_url).scheme == "https") {
    throw Error(fmt::format(
        "refusing token realm {}: the registry credentials would be sent in clear text", realm));
  }
  http::QueryValues query = http::ParseQuery(parts.query);
  query["service"] = {challenge.service()};
  // Several scopes go as several "scope" keys, as token services read them.
  std::vector<std::string>& scopes = query["scope"];
  scopes.clear();
  for (const Scope& scope : wanted) scopes.push_back(scope.String());
  query["client_id"] = {"depotsync"};
  return http::WithQuery(realm, http::EncodeQuery(query));
}

// The repository a distribution-API URL addresses: the path between "/v2/"
// and its last "/blobs/", "/manifests/", "/tags/" or "/referrers/"; "" for
// any other path.
std::string repositoryOfURL(const std::string& url) {
  const std::size_t scheme_end = url.find("://");
  const std::size_t start = url.find('/', scheme_end == std::string::npos ? 0 : scheme_end + 3);
  if (start == std::string::npos) return "";
  const std::string path = url.substr(start, url.find_first_of("?#", start) - start);
  if (!path.starts_with("/v2/")) return "";
  std::size_t end = std::string::npos;
  for (std::string_view part : {"/blobs/", "/manifests/", "/tags/", "/referrers/"}) {
    const std::size_t at = path.rfind(part);
    if (at != std::string::npos && at >= 3 && (end == std::string::npos || at > end)) end = at;
  }
  if (end == std::string::npos || end <= 3) return "";
  return path.substr(4, end - 4);
}

// A write needs "push" on the repository written to. A challenge of one scope
// names that repository; of several (a mount: the repository written to and
// the one read from), "push" goes to the scope of the request's repository
// only, or to the first when none names it.
void addPush(std::vector<Scope>& wanted, const std::string& request_url) {
  Scope* target = &wanted.front();
  if (wanted.size() > 1) {
    const std::string repository = repositoryOfURL(request_url);
    for (Scope& scope : wanted) {
      if (scope.resourceName == repository) target = &scope;
    }
  }
  if (std::find(target->actions.begin(), target->actions.end(), "push") == target->actions.end()) {
    target->actions.emplace_back("push");
  }
}

// The token request: sent directly, not through req, with the basic
// credentials (also when both are empty).
AuthToken FetchToken(http::TransferPool& pool, const Config& cfg, const context::Context& ctx,
                     const std::string& token_url, const std::string& challenged_url) {
  http::Request request;
  request.url = token_url;
  request.headers = {{"Authorization", "Basic " + Base64(cfg.Username + ":" + cfg.Password)},
                     {"User-Agent", "depotsync"},
                     {"Accept", "*/*"}};
  request.error_body_limit = detail::kMaxErrorBody;
  jsoncodec::BoundedWriter body(kMaxTokenBytes, "token answer");
  Response resp = detail::Send(pool, ctx, request, body);
  if (resp.StatusCode != 200) {
    std::string text = fmt::format("error fetching auth token {} {} {}", challenged_url,
                                   resp.StatusCode, resp.Status);
    DS_LOG_ERROR(RegistryLogger(), "{}", text);
    throw Error(text);
  }
  return DecodeToken(body.str());
}

}  // namespace

std::string AuthToken::AuthHeader() const {
  return fmt::format("{} {}", TokenType.empty() ? "Bearer" : TokenType,
                     Token.empty() ? AccessToken : Token);
}

std::string Scope::String() const {
  if (resourceType.empty()) return "";
  std::string joined;
  for (const std::string& action : actions) {
    if (!joined.empty()) joined.push_back(',');
    joined += action;
  }
  return fmt::format("{}:{}:{}", resourceType, resourceName, joined);
}

namespace {
std::string Param(const std::map<std::string, std::string>& params, const std::string& name) {
  auto it = params.find(name);
  return it == params.end() ? "" : it->second;
}
}  // namespace

std::string AuthHeader::realm() const { return Param(params, "realm"); }
std::string AuthHeader::service() const { return Param(params, "service"); }
std::string AuthHeader::scope() const { return Param(params, "scope"); }
std::string AuthHeader::err() const { return Param(params, "error"); }

namespace {

// Stands for a space inside the quoted value of "scope" while the challenge is
// split on spaces: that value lists several scopes separated by spaces (a
// cross-repository mount asks for both repositories), the one parameter whose
// value may hold them.
constexpr char kScopeSpace = '\x1f';

std::string maskScopeSpaces(std::string_view text) {
  std::string out(text);
  constexpr std::string_view kKey = "scope=\"";
  for (std::size_t at = out.find(kKey); at != std::string::npos; at = out.find(kKey, at + 1)) {
    if (at > 0 && out[at - 1] != ' ' && out[at - 1] != ',') continue;  // e.g. "xscope="
    const std::size_t start = at + kKey.size();
    const std::size_t end = out.find('"', start);
    if (end == std::string::npos) break;
    std::replace(out.begin() + static_cast<std::ptrdiff_t>(start),
                 out.begin() + static_cast<std::ptrdiff_t>(end), ' ', kScopeSpace);
    at = end;
  }
  return out;
}

}  // namespace

AuthHeader parseWWWAuthHeader(std::string_view text) {
  if (!text.starts_with("Bearer")) {
    throw Error(fmt::format("non Bearer tokens not supported, found \"{}\"", text));
  }
  const std::string masked = maskScopeSpaces(text);
  const std::vector<std::string_view> parts = strutil::Split(masked, " ");
  if (parts.size() > 2) {
    throw Error(fmt::format("found more than two part splitting {} on spaces", text));
  }
  if (parts.size() < 2 || parts[1].empty()) {
    throw Error(fmt::format("bearer challenge without parameters: \"{}\"", text));
  }
  AuthHeader header;
  // Splitting on a quote and a comma keeps the commas inside quoted values.
  for (std::string_view piece : strutil::Split(parts[1], "\",")) {
    const std::vector<std::string_view> pair = strutil::Split(piece, "=");
    if (pair.size() < 2) {
      throw Error(fmt::format("bearer challenge parameter without \"=\": \"{}\"", piece));
    }
    std::string_view value = pair[1];
    while (!value.empty() && value.front() == '"') value.remove_prefix(1);
    while (!value.empty() && value.back() == '"') value.remove_suffix(1);
    std::string kept(value);
    std::replace(kept.begin(), kept.end(), kScopeSpace, ' ');
    header.params[std::string(pair[0])] = std::move(kept);
  }
  return header;
}

std::vector<Scope> parseScopes(std::string_view text) {
  std::vector<Scope> scopes;
  for (std::string_view piece : strutil::Split(text, " ")) {
    if (!piece.empty()) scopes.push_back(parseScope(piece));
  }
  return scopes;
}

Scope parseScope(std::string_view text) {
  if (text.empty()) return {};
  const std::vector<std::string_view> parts = strutil::Split(text, ":");
  if (parts.size() != 3) throw Error(fmt::format("failed to parse scope: \"{}\"", text));
  Scope result{std::string(parts[0]), std::string(parts[1]), {}};
  for (std::string_view action : strutil::Split(parts[2], ",")) result.actions.emplace_back(action);
  return result;
}

bool ToRegistryOrigin(const context::Context& ctx, const std::string& url) {
  std::shared_ptr<std::string> origin = ctx.Value<std::string>(kRegistryOriginKey);
  return !origin || http::SameOrigin(*origin, url);
}

AuthCache::AuthCache(Clock now) : now_(std::move(now)) {}

bool AuthCache::CacheEntry::IsExpired(std::chrono::system_clock::time_point now) const {
  if (token.ExpiresIn == 0) return false;
  return createdAt + std::chrono::seconds(token.ExpiresIn) < now;
}

bool AuthCache::get(const std::string& repo_key, std::string_view method, AuthToken& out) {
  const std::string key = TokenCacheKey(repo_key, method);
  const logsetup::Logger& log = RegistryLogger();
  DS_LOG_DEBUG(log, "getting cached token for {}", key);
  std::lock_guard lock(tokens_mu_);
  auto it = tokens_.find(key);
  if (it == tokens_.end()) {
    DS_LOG_DEBUG(log, "no token found for {}", key);
    return false;
  }
  if (it->second.IsExpired(now_())) {
    DS_LOG_DEBUG(log, "found expired token for {}", key);
    return false;
  }
  DS_LOG_DEBUG(log, "found cached token for {}", key);
  out = it->second.token;
  return true;
}

void AuthCache::put(const std::string& repo_key, std::string_view method, const AuthToken& token) {
  const std::string key = TokenCacheKey(repo_key, method);
  {
    std::lock_guard lock(tokens_mu_);
    tokens_[key] = CacheEntry{token, now_()};
  }
  DS_LOG_DEBUG(RegistryLogger(), "caching token for {}", key);
}

bool AuthCache::getctx(const context::Context& ctx, std::string_view method, AuthToken& out) {
  std::shared_ptr<std::string> repo = RepositoryKey(ctx);
  return repo && get(*repo, method, out);
}

void AuthCache::putctx(const context::Context& ctx, std::string_view method,
                       const AuthToken& token) {
  std::shared_ptr<std::string> repo = RepositoryKey(ctx);
  if (!repo) throw Error("no auth cache key found");
  put(*repo, method, token);
}

std::optional<AuthCache::CacheEntry> AuthCache::savectx(const context::Context& ctx,
                                                        std::string_view method) {
  std::shared_ptr<std::string> repo = RepositoryKey(ctx);
  if (!repo) return std::nullopt;
  std::lock_guard lock(tokens_mu_);
  auto it = tokens_.find(TokenCacheKey(*repo, method));
  if (it == tokens_.end()) return std::nullopt;
  return it->second;
}

void AuthCache::restorectx(const context::Context& ctx, std::string_view method,
                           const std::optional<CacheEntry>& saved) {
  std::shared_ptr<std::string> repo = RepositoryKey(ctx);
  if (!repo) return;
  const std::string key = TokenCacheKey(*repo, method);
  std::lock_guard lock(tokens_mu_);
  if (saved) {
    tokens_[key] = *saved;
  } else {
    tokens_.erase(key);
  }
}

void AuthCache::putHost(const std::string& authority, const AuthToken& credentials) {
  std::lock_guard lock(tokens_mu_);
  host_credentials_[authority] = credentials;
}

bool AuthCache::getForRequest(const context::Context& ctx, std::string_view method,
                              const std::string& url, AuthToken& out) {
  std::shared_ptr<std::string> repo = RepositoryKey(ctx);
  if (!repo) return false;
  if (get(*repo, method, out)) return true;
  {
    std::lock_guard lock(tokens_mu_);
    auto it = host_credentials_.find(http::ParseURL(url).authority);
    if (it == host_credentials_.end()) return false;
    out = it->second;
  }
  put(*repo, method, out);
  return true;
}

void AuthCache::lockctx(const context::Context& ctx) {
  std::shared_ptr<std::string> repo = RepositoryKey(ctx);
  if (!repo) throw Error("no auth cache key found");
  std::mutex* mu = nullptr;
  {
    std::lock_guard lock(locks_mu_);
    std::unique_ptr<std::mutex>& slot = locks_[*repo];
    if (!slot) {
      DS_LOG_DEBUG(RegistryLogger(), "initialzing mutex for {}", *repo);
      slot = std::make_unique<std::mutex>();
    }
    mu = slot.get();
  }
  // Waiting happens outside the map's lock, so other repositories go on.
  mu->lock();
}

void AuthCache::unlockctx(const context::Context& ctx) {
  std::shared_ptr<std::string> repo = RepositoryKey(ctx);
  if (!repo) return;
  std::mutex* mu = nullptr;
  {
    std::lock_guard lock(locks_mu_);
    auto it = locks_.find(*repo);
    if (it == locks_.end()) return;
    mu = it->second.get();
  }
  mu->unlock();
}

bool Client::authIfNeeded(const context::Context& ctx, std::string_view method,
                          const Response& resp, std::string_view sent) {
  if (resp.StatusCode != 401) return false;
  const std::string challenge = resp.Get("Www-Authenticate");
  AuthToken cached;
  // The cached credentials were refused when the request carried them; when
  // it carried others (or none), another transfer of the repository running
  // beside it stored them since, and the request is repeated with them.
  auto refused = [&] {
    if (cached.AuthHeader() == sent) throw Error("failed to re-auth");
    return true;
  };
  if (strutil::Lower(challenge).starts_with("basic")) {
    if (auth_->getctx(ctx, method, cached)) return refused();
    const AuthToken credentials = basicCredentials();
    auth_->putctx(ctx, method, credentials);
    auth_->putHost(http::ParseURL(resp.URL).authority, credentials);
    return true;
  }
  AuthHeader header = parseWWWAuthHeader(challenge);
  if (!header.err().empty()) {
    throw Error(fmt::format("error authenticating to registry: {}", header.err()));
  }
  if (auth_->getctx(ctx, method, cached)) return refused();
  std::vector<Scope> wanted = parseScopes(header.scope());
  if (wanted.empty()) wanted.emplace_back();
  if (AccessClass(method) == "write") addPush(wanted, resp.URL);
  const std::string token_url = TokenURL(header, wanted, resp.URL);
  const logsetup::Logger& log = RegistryLogger();
  DS_LOG_DEBUG(log, "{}", FormatParams(header.params));
  DS_LOG_DEBUG(log, "fetching auth token for {} ({}) from {}", http::ParseURL(resp.URL).authority,
               header.service(), header.realm());
  AuthToken token = FetchToken(*pool_, cfg_, ctx, token_url, resp.URL);
  if (token.ExpiresIn <= 0) token.ExpiresIn = kDefaultTokenSeconds;
  auth_->putctx(ctx, method, token);
  return true;
}

AuthToken Client::basicCredentials() const {
  AuthToken basic;
  basic.Token = Base64(cfg_.Username + ":" + cfg_.Password);
  basic.TokenType = "Basic";
  return basic;
}

}  // namespace depotsync::registry
