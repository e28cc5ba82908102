#include "cmd/container_handlers.h"

#include "cmd/config_registry.h"
#include "cmd/expand_env.h"
#include "cmd/mirror_run.h"
#include "cmd/remote_options.h"
#include "context/context.h"
#include "errors/error.h"
#include "io/io.h"
#include "registry/client.h"
#include "registry/location/location.h"

namespace depotsync::cmd {

namespace {

// The run lock of the mirror holding the client's cache. A refused location
// writes nothing there, not even the lock file, so the locations are checked first.
std::unique_ptr<fsutils::RunLock> lockCache(const context::Context& ctx,
                                            const registry::Client& client,
                                            const std::vector<std::string>& locations,
                                            RunLocking locking) {
  for (const std::string& location : locations) registry::location::ParseLocation(location);
  return LockMirror(ctx, client.config().Output, locking);
}

}  // namespace

void RunMirrorCcopy(Command& cmd, const std::vector<std::string>& args) {
  const Registry& reg = Config();
  registry::Config cfg;
  // The key file is read before anything else, so a wrong path ends the
  // command before any network access.
  if (const std::string key_file = reg.GetString("container-signing-key"); !key_file.empty()) {
    io::FileReader key(key_file);
    cfg.PublicKey = io::ReadAll(key);
  }
  cfg.Username = reg.GetString("username");
  cfg.Password = reg.GetString("password");
  cfg.Output = ExpandEnv(reg.GetString("path"));
  cfg.Debug = reg.GetBool("httpdebug");
  cfg.Retries = NonNegativeOption("retries");
  cfg.StallTimeout = NonNegativeOption("stall-timeout");
  std::unique_ptr<registry::Client> client = registry::New(std::move(cfg));
  // No interrupt handling of its own: an interrupt ends the process.
  const context::Context ctx = context::Context::Background();
  switch (args.size()) {
    case 1: {
      const auto lock = lockCache(ctx, *client, args, cmd.info().locking);
      client->Pull(ctx, args[0]);
      return;
    }
    case 2: {
      // A push only reads the cache (and removes what it uploaded).
      const auto lock = lockCache(ctx, *client, args, ExistingOnly(cmd.info().locking));
      client->Push(ctx, args[0], args[1]);
      return;
    }
    default:
      throw Error("at least one argument required");
  }
}

}  // namespace depotsync::cmd
