// The check of a registry before an operation relies on it: its API base
// answers, and the client's credentials are accepted there.
#include "errors/error.h"
#include "registry/auth.h"
#include "registry/client.h"
#include "registry/log.h"

namespace depotsync::registry {

void Client::CheckAccess(const context::Context& ctx, std::string_view host) {
  // The API base belongs to no repository; its credentials are kept apart
  // from those of the repositories (a host's basic credentials are shared).
  const location::Location base{std::string(host), "", "", ""};
  const context::Context repo_ctx = WithRepository(ctx, base);
  RepositoryLock lock(*auth_, repo_ctx);
  const std::string url = "https://" + base.Host + "/v2/";
  Response resp = req(repo_ctx, "GET", url, nullptr, {});
  if (resp.StatusCode != 200) {
    throw HTTPError("GET", static_cast<int>(resp.StatusCode), resp.Status, url,
                    resp.Get("Retry-After"));
  }
  DS_LOG_DEBUG(RegistryLogger(), "registry {} accepts the credentials", base.Host);
}

}  // namespace depotsync::registry
