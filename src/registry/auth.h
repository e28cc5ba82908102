// Registry authentication: the 401 challenge parsers, the token record, and the
// token cache with its per-repository locks.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "context/context.h"

namespace depotsync::registry {

// The token service's answer (and the stored basic credentials).
struct AuthToken {
  std::string Token;
  std::string AccessToken;
  std::string TokenType;
  std::int64_t ExpiresIn = 0;  // seconds; 0: never expires
  std::string IssuedAt;        // read, not used

  // "<type or Bearer> <Token or AccessToken>".
  std::string AuthHeader() const;
};

struct Scope {
  std::string resourceType;
  std::string resourceName;
  std::vector<std::string> actions;
  // "" without a resource type, else "type:name:a,b".
  std::string String() const;
};

// Parameters of a bearer challenge.
struct AuthHeader {
  std::map<std::string, std::string> params;
  std::string realm() const;
  std::string service() const;
  std::string scope() const;
  std::string err() const;
};

// "non Bearer tokens not supported, found \"%s\"", "found more than two part
// splitting %s on spaces" (a space anywhere but inside the quoted value of
// "scope", which may list several scopes), and an error for a challenge
// without parameters or with a parameter without "=".
AuthHeader parseWWWAuthHeader(std::string_view text);
// "failed to parse scope: \"%s\"" unless empty or exactly three ":" parts.
Scope parseScope(std::string_view text);
// The scopes of a challenge's "scope" value, separated by spaces (a mount
// asks for two); each as parseScope reads it. Empty text gives none.
std::vector<Scope> parseScopes(std::string_view text);

// Whether `url` lies on the origin of the context's registry, the only one
// that gets its credentials (an upload location may name a storage host,
// which authenticates by the URL). A context with a repository key alone
// names no origin and restricts nothing.
bool ToRegistryOrigin(const context::Context& ctx, const std::string& url);

class AuthCache {
 public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;
  explicit AuthCache(Clock now = std::chrono::system_clock::now);

  // The valid token of the repository key and the method's access class.
  bool get(const std::string& repo_key, std::string_view method, AuthToken& out);
  void put(const std::string& repo_key, std::string_view method, const AuthToken& token);
  bool getctx(const context::Context& ctx, std::string_view method, AuthToken& out);
  // Throw "no auth cache key found" when the context carries no repository key.
  void putctx(const context::Context& ctx, std::string_view method, const AuthToken& token);
  // The basic credentials of a host (host and port) that asked for them: they
  // are the same for all its repositories, so each repository's first request
  // sends them at once instead of waiting for its own challenge.
  void putHost(const std::string& authority, const AuthToken& credentials);
  // The token for a request to `url` by the context's repository: its own for
  // the method's access class, else the credentials of the url's host, which
  // then become the repository's (so that a refusal ends with "failed to
  // re-auth" at the first repeat). False without a repository key or a token.
  bool getForRequest(const context::Context& ctx, std::string_view method, const std::string& url,
                     AuthToken& out);

  void lockctx(const context::Context& ctx);
  void unlockctx(const context::Context& ctx);

  struct CacheEntry {
    AuthToken token;
    std::chrono::system_clock::time_point createdAt;
    bool IsExpired(std::chrono::system_clock::time_point now) const;
  };
  // The entry of the context's repository and the method's access class as it
  // stands (expired or not; none when absent), and putting it back: a request
  // that may fetch a token unfit for the repository's other requests saves
  // it first and restores it when the request failed.
  std::optional<CacheEntry> savectx(const context::Context& ctx, std::string_view method);
  void restorectx(const context::Context& ctx, std::string_view method,
                  const std::optional<CacheEntry>& saved);

 private:
  Clock now_;
  std::mutex tokens_mu_;
  std::map<std::string, CacheEntry> tokens_;
  std::map<std::string, AuthToken> host_credentials_;  // guarded by tokens_mu_
  std::mutex locks_mu_;
  std::map<std::string, std::unique_ptr<std::mutex>> locks_;
};

// Holds the lock of the context's repository for its lifetime.
class RepositoryLock {
 public:
  RepositoryLock(AuthCache& cache, const context::Context& ctx) : cache_(cache), ctx_(ctx) {
    cache_.lockctx(ctx_);
  }
  ~RepositoryLock() { cache_.unlockctx(ctx_); }
  RepositoryLock(const RepositoryLock&) = delete;
  RepositoryLock& operator=(const RepositoryLock&) = delete;

 private:
  AuthCache& cache_;
  const context::Context& ctx_;
};

}  // namespace depotsync::registry
