/*
 * Assembles the client and the context its operations run under. Construction fills the transfer
 * settings from the configuration, then builds the pool from them; the factory adds the signature
 * verifier afterwards. The repository key and the registry origin travel as context values.
 */
#include "registry/client.h"

#include "http/headers.h"
#include "http/pool.h"
#include "http/retry.h"
#include "registry/auth.h"
#include "registry/cache_files.h"
#include "registry/log.h"
#include "registry/signature/signature.h"

namespace depotsync::registry {

// Built on first use and kept for the whole run, so its address can be stored in the settings.
const logsetup::Logger& RegistryLogger() {
  static const logsetup::Logger logger("depotsync.registry");
  return logger;
}

std::string Response::Get(std::string_view name) const { return http::HeaderValue(Header, name); }

context::Context WithRepositoryKey(const context::Context& ctx, std::string key) {
  return ctx.WithValue(kAuthCacheKey, std::make_shared<std::string>(std::move(key)));
}

context::Context WithRepository(const context::Context& ctx, const location::Location& loc) {
  return WithRepositoryKey(ctx, loc.cacheKey())
      .WithValue(kRegistryOriginKey, std::make_shared<std::string>("https://" + loc.Host));
}

// Matching is exact and case-sensitive: "PATCH" gives "write", while "get" and "DELETE" give "".
std::string_view AccessClass(std::string_view method) {
  if (method == "HEAD" || method == "GET") return "read";
  if (method == "POST" || method == "PUT" || method == "PATCH") return "write";
  return "";
}

Client::Client(Config cfg)
    : cfg_(std::move(cfg)),
      settings_(std::make_unique<http::TransferSettings>()),
      auth_(std::make_unique<AuthCache>()),
      refs_(NewNoopRefCounter()),
      slots_(cfg_.Parallel) {
  // A registry gets no client certificate; its server certificate is checked
  // against the system's roots only.
  settings_->roots = http::SystemRoots::Locate();
  settings_->insecure_skip_verify = cfg_.InsecureSkipVerify;
  settings_->debug = cfg_.Debug;
  settings_->dump_logger = &RegistryLogger();
  settings_->stall_timeout = cfg_.StallTimeout;
  // Settings must be complete by now. Being declared before pool_, settings_ is also destroyed
  // after it.
  pool_ = std::make_unique<http::TransferPool>(*settings_);
  retrier_ = std::make_unique<http::Retrier>(cfg_.Retries, RegistryLogger());
}

// Defined here because deleting through unique_ptr needs the complete types that the header just
// forward-declares.
Client::~Client() = default;

void Client::SetReferenceCounter(std::shared_ptr<ReferenceCounter> counter) {
  refs_ = std::move(counter);
}

std::unique_ptr<Client> New(Config cfg) {
  std::unique_ptr<signature::Verifier> verifier;
  // Loaded before `cfg` is moved from, so a bad key throws before a client exists.
  if (!cfg.PublicKey.empty()) verifier = signature::Verifier::Load(cfg.PublicKey);
  std::unique_ptr<Client> client(new Client(std::move(cfg)));
  client->verifier_ = std::move(verifier);
  return client;
}

}  // namespace depotsync::registry
