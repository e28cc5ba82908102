#include "cmd/container_handlers.h"

#include "cmd/config_registry.h"
#include "cmd/expand_env.h"
#include "cmd/remote_options.h"
#include "context/context.h"
#include "errors/error.h"
#include "io/io.h"
#include "registry/client.h"

namespace depotsync::cmd {

void RunMirrorCcopy(Command&, const std::vector<std::string>& args) {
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
    case 1:
      client->Pull(ctx, args[0]);
      return;
    case 2:
      client->Push(ctx, args[0], args[1]);
      return;
    default:
      throw Error("at least one argument required");
  }
}

}  // namespace depotsync::cmd
