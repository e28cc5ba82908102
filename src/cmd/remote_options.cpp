/*
 * Builds the mirror Config of a remote command from the registry and runs an operation with it.
 * processRemoteAccessOptions first settles the filters, which depend on each other, then copies
 * the plain options and lastly has ParseCertFlags add certificates and source registry data.
 * RunRemote lets the command adjust that Config and passes it on as a mirror to the operation
 * inside RunOnMirror.
 */
#include "cmd/remote_options.h"

#include <fmt/core.h>

#include <algorithm>
#include <limits>
#include <memory>

#include "cmd/config_registry.h"
#include "cmd/expand_env.h"
#include "cmd/interrupt.h"
#include "cmd/mirror_run.h"
#include "cmd/options.h"
#include "deploymentassets/deploymentassets.h"
#include "deploymentdata/deploymentdata.h"
#include "http/transfer_set.h"
#include "logsetup/log.h"

namespace depotsync::cmd {

namespace {

const logsetup::Logger logger("depotsync.cmd");

// The registry is shared by all commands, so a value in it does not show that this command takes
// the option. The flag must be on the command and bound under its own name.
bool Carries(const Command& cmd, const std::string& name) {
  FlagPtr flag = cmd.Flags().Lookup(name);
  return flag != nullptr && flag->bound_key() == name;
}

// An option that is carried but not set still goes through NewFilter with an empty text, so a
// filter being present does not yet mean that it restricts anything.
bool HoldsValue(const std::optional<cadencedata::Filter>& filter) {
  return filter && !filter->IsZero();
}

}  // namespace

mirror::Config processRemoteAccessOptions(const Command& cmd) {
  const Registry& reg = Config();
  std::optional<repositorypath::Filter> platform;
  std::optional<cadencedata::Filter> cadence;
  std::optional<cadencedata::Filter> release;
  if (Carries(cmd, "platform")) platform = repositorypath::NewFilter(reg.GetString("platform"));
  // Must come before the release, whose check needs the cadence: a release without a cadence
  // throws, an empty one passes.
  if (Carries(cmd, "cadence")) cadence = cadencedata::NewFilter(reg.GetString("cadence"));
  if (Carries(cmd, "release")) {
    std::string value = reg.GetString("release");
    if (!value.empty() && !HoldsValue(cadence)) {
      throw Error("--cadence is a required flag when using the --release flag");
    }
    release = cadencedata::NewFilter(value);
  }
  if (Carries(cmd, "deployment-assets")) {
    if (std::string assets = reg.GetString("deployment-assets"); !assets.empty()) {
      // Tested before the archive's values replace both filters, after which a conflict could no
      // longer be seen.
      if (HoldsValue(cadence) || HoldsValue(release)) {
        throw Error(
            "the --deployment-assets flag can not be used in conjunction with the --cadence "
            "and/or --release flags");
      }
      deploymentassets::DeploymentAssets da = deploymentassets::New(ExpandEnv(assets));
      // Joins the parts into the form --cadence takes: "stable" and "2020.1.3" give
      // "stable-2020.1.3".
      cadence = cadencedata::NewFilter(da.Cadence.Name + "-" + da.Cadence.Version);
      release = cadencedata::NewFilter(da.Cadence.Release);
    }
  }
  mirror::Config cfg;
  cfg.Baseurl = reg.GetString("url");
  cfg.Output = ExpandEnv(reg.GetString("path"));
  cfg.Debug = reg.GetBool("httpdebug");
  cfg.InsecureSkipVerify = reg.GetBool("insecure");
  cfg.Latest = reg.GetBool("latest");
  if (Carries(cmd, "retries")) cfg.Retries = NonNegativeOption("retries");
  if (Carries(cmd, "stall-timeout")) cfg.StallTimeout = NonNegativeOption("stall-timeout");
  if (Carries(cmd, "in-flight")) cfg.InFlight = InFlightOption();
  cfg.PlatformFilter = std::move(platform);
  cfg.CadenceFilter = std::move(cadence);
  cfg.ReleaseFilter = std::move(release);
  // Logged before ParseCertFlags, so the archive's registry credentials are not yet in cfg.
  DS_LOG_DEBUG(logger, "mirror config: {}", cfg.String());
  ParseCertFlags(cfg);
  // One of the four is enough to go on, for example a CA path alone.
  if (cfg.CaCertPath.empty() && cfg.ClientCertPath.empty() && cfg.CaCertBlock.empty() &&
      cfg.ClientCertBlock.empty()) {
    throw Error(
        "please specify either --cacert and --cert or --deployment-data to provide "
        "authentication information");
  }
  return cfg;
}

int InFlightOption() {
  const int64_t value = Config().GetInt("in-flight");
  // Compared as 64 bits before the cast: 4294967297 is refused here, whereas cast to int first it
  // would turn into 1.
  if (value < 1 || value > http::kMaxInFlight) {
    throw Error(fmt::format("invalid value {} for --in-flight: it must be from 1 to {}", value,
                            http::kMaxInFlight));
  }
  return static_cast<int>(value);
}

// Zero passes, and 3000000000 comes back as 2147483647.
int NonNegativeOption(const std::string& key) {
  const int64_t value = Config().GetInt(key);
  if (value < 0) {
    throw Error(fmt::format("invalid value {} for --{}: it must be 0 or more", value, key));
  }
  // Beyond this a count or a number of seconds means "without end" anyway.
  return static_cast<int>(std::min<int64_t>(value, std::numeric_limits<int>::max()));
}

void ParseCertFlags(mirror::Config& cfg) {
  cfg.CaCertPath = DefaultIfExists("cacert");
  cfg.ClientCertPath = DefaultIfExists("cert");
  cfg.ContainerSigningPublicKeyPath = DefaultIfExists("container-signing-key");
  std::string archive = DefaultIfExists("deployment-data");
  // Without an archive the certificate blocks and the source registry fields stay as they were.
  if (archive.empty()) return;
  deploymentdata::DeploymentData dd = deploymentdata::New(archive);
  cfg.CaCertBlock = dd.CACert;
  cfg.ClientCertBlock = dd.ClientCert;
  cfg.SourceRegistryLocation = dd.OrderOOM.ArtifactRepository.Location;
  cfg.SourceRegistryUsername = dd.OrderOOM.ArtifactRepository.Username;
  cfg.SourceRegistryPassword = dd.OrderOOM.ArtifactRepository.Token;
  cfg.ContainerSigningPublicKey = dd.ContainerSigningPublicKey;
}

void RunRemote(const Command& cmd, const RemoteOperation& operation) {
  RunRemote(
      cmd, [](mirror::Config&) {}, operation);
}

void RunRemote(const Command& cmd, const std::function<void(mirror::Config&)>& adjust,
               const RemoteOperation& operation) {
  auto cfg = std::make_shared<mirror::Config>(processRemoteAccessOptions(cmd));
  // Runs after the options are read and checked, so the command's own values win.
  adjust(*cfg);
  // cfg is empty after the move, so the Config is reached through m.cfg from here on.
  const mirror::Mirror m{std::move(cfg)};
  RunOnMirror(cmd, *m.cfg, {"", kMirrorInterrupted},
              [&](const context::Context& ctx) { operation(ctx, m); });
}

}  // namespace depotsync::cmd
