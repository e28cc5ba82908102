/*
 * Publishes the local mirror to an S3-compatible store and checks a published copy against the
 * local indexes. Both jobs take the same path: storeSettings gathers the connection, plansOf turns
 * the local repositories into plans, and a client for the parsed target goes with them to
 * publish::Publish or publish::VerifyTarget. RunPublish and RunVerifyTarget start from LocalConfig
 * and work inside RunOnMirror, while PublishAfterMirror uses the context and mirror of the run
 * that calls it.
 */
#include "cmd/publish_handlers.h"

#include <fmt/format.h>

#include <cstdlib>
#include <memory>

#include "cmd/config_registry.h"
#include "cmd/errors.h"
#include "cmd/expand_env.h"
#include "cmd/local_repositories.h"
#include "cmd/mirror_run.h"
#include "cmd/results.h"
#include "logsetup/log.h"
#include "mirror/local_repo.h"
#include "mirror/repo_type.h"
#include "mirror/verify_local.h"
#include "publish/publish.h"
#include "publish/verify_target.h"

namespace depotsync::cmd {
namespace {

const logsetup::Logger logger("depotsync.cmd");

// getenv returns null for an unset variable. Mapping that to an empty string makes unset and empty
// look alike, so the fallbacks below pass over both.
std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

// The first non-empty of the AWS variable and the configuration key.
std::string EnvOrSetting(const char* env, const std::string& key) {
  // For the keys the environment wins over the configuration, the reverse of region and endpoint,
  // where the option comes first.
  std::string v = Env(env);
  return v.empty() ? Config().GetString(key) : v;
}

// The store's settings: the options, the usual AWS_* variables, the
// configuration file. Keys come from the environment or the file only, never
// from the command line, where every user of the machine could read them.
publish::S3Settings storeSettings() {
  const Registry& reg = Config();
  publish::S3Settings s;
  s.region = reg.GetString("publish-region");
  if (s.region.empty()) s.region = Env("AWS_REGION");
  if (s.region.empty()) s.region = Env("AWS_DEFAULT_REGION");
  if (s.region.empty()) s.region = "us-east-1";
  s.endpoint = reg.GetString("publish-endpoint");
  if (s.endpoint.empty()) s.endpoint = Env("AWS_ENDPOINT_URL_S3");
  if (s.endpoint.empty()) s.endpoint = Env("AWS_ENDPOINT_URL");
  // Has to be noted before the default is filled in, after which the endpoint is never empty. It
  // decides what "auto" means below.
  const bool custom = !s.endpoint.empty();
  if (!custom) s.endpoint = "https://s3." + s.region + ".amazonaws.com";
  while (s.endpoint.ends_with('/')) s.endpoint.pop_back();
  const std::string addressing = reg.GetString("publish-addressing");
  if (addressing == "path") {
    s.path_style = true;
  } else if (addressing == "virtual") {
    s.path_style = false;
  } else if (addressing.empty() || addressing == "auto") {
    // With a given endpoint "auto" becomes path style, with the AWS default it becomes virtual.
    s.path_style = custom;
  } else {
    throw Error("invalid publish-addressing " + addressing + ": expected path, virtual or auto");
  }
  s.access_key = EnvOrSetting("AWS_ACCESS_KEY_ID", "publish-access-key-id");
  s.secret_key = EnvOrSetting("AWS_SECRET_ACCESS_KEY", "publish-secret-access-key");
  s.session_token = EnvOrSetting("AWS_SESSION_TOKEN", "publish-session-token");
  s.cacert_path = ExpandEnv(reg.GetString("publish-cacert"));
  s.retries = static_cast<int>(reg.GetInt("retries"));
  s.stall_timeout = static_cast<long>(reg.GetInt("stall-timeout"));
  s.debug = reg.GetBool("httpdebug");
  // Runs last, when all fields are filled, and before a client is built from them.
  publish::CheckSettings(s);
  return s;
}

// The plans of the repositories the command names (or all local ones).
std::vector<publish::RepoPlan> plansOf(const mirror::Mirror& m) {
  std::vector<publish::RepoPlan> plans;
  for (const auto& rp : NamedOrLocalRepositories(m)) {
    std::unique_ptr<mirror::LocalRepo> local;
    // Only the creation is inside the try: a repository of an unsupported type is skipped with a
    // warning, while an error from reading its index or planning it ends the whole operation.
    try {
      local = mirror::NewLocalRepo(m.cfg, m.cfg->Output, rp.Path, rp.Type);
    } catch (const mirror::RepositoryTypeError& e) {
      DS_LOG_WARNING(logger, "skipping {} due to {}", rp.Path, e.what());
      continue;
    }
    local->ParsePrimary();
    plans.push_back(publish::PlanRepository(*local));
  }
  return plans;
}

// An argument wins over the "publish" setting, which is read only when there is none.
std::string targetArgument(const std::vector<std::string>& args) {
  if (args.size() > 1)
    throw Error(fmt::format("accepts at most 1 arg(s), received {}", args.size()));
  if (!args.empty()) return args[0];
  std::string t = Config().GetString("publish");
  if (t.empty()) throw Error("no publish target: give s3://BUCKET/PREFIX or set publish");
  return t;
}

void publishPlans(const context::Context& ctx, const mirror::Mirror& m,
                  const std::string& target_text) {
  // The settings, the target and the duration are evaluated before plansOf, so a wrong option
  // throws before any index is read.
  publish::S3Client client(storeSettings(), publish::ParseTarget(target_text));
  publish::PublishOptions options;
  options.keep_removed = publish::ParseDuration(Config().GetString("keep-removed"));
  options.workers = m.cfg->Workers;
  publish::Publish(ctx, client, plansOf(m), options);
}

}  // namespace

void RunPublish(Command& cmd, const std::vector<std::string>& args) {
  const std::string target = targetArgument(args);
  // The result is dropped on purpose: a malformed target throws here, before the run starts.
  // publishPlans parses the text again.
  publish::ParseTarget(target);
  auto cfg = LocalConfig();
  cfg->Workers = static_cast<int>(Config().GetInt("workers"));
  const mirror::Mirror m{cfg};
  RunOnMirror(cmd, *cfg, {"", kMirrorInterrupted},
              [&](const context::Context& ctx) { publishPlans(ctx, m, target); });
}

void PublishAfterMirror(const context::Context& ctx, const mirror::Mirror& m,
                        const std::string& target) {
  publishPlans(ctx, m, target);
}

void RunVerifyTarget(const Command& cmd, const std::string& target_text) {
  auto cfg = LocalConfig();
  cfg->Workers = static_cast<int>(Config().GetInt("workers"));
  const mirror::Mirror m{cfg};
  // Lives outside the lambda so that the findings can be reported after the run has ended.
  publish::TargetVerifyResult result;
  RunOnMirror(cmd, *cfg, {"", kVerifyInterrupted}, [&](const context::Context& ctx) {
    publish::S3Client client(storeSettings(), publish::ParseTarget(target_text));
    result = publish::VerifyTarget(ctx, client, plansOf(m), cfg->Workers);
  });
  // Extra objects only warn. With 3 extra and 0 failed the target counts as verified; with 1 extra
  // and 2 failed the error below carries 2.
  for (const auto& extra : result.extra) DS_LOG_WARNING(logger, "extra object {}", extra);
  std::vector<std::string> lines;
  for (const auto& p : result.failed) {
    DS_LOG_ERROR(logger, "{}: {}", p.key, p.reason);
    lines.push_back(p.key);
  }
  if (lines.empty()) {
    DS_LOG_INFO(logger, "Target {}: verified", target_text);
    return;
  }
  DS_LOG_INFO(logger, "Target {}: failed", target_text);
  // The failed keys must be printed before the throw, which leaves the handler.
  Results().Lines(lines).Print();
  throw mirror::VerifyFailedError(lines.size());
}

}  // namespace depotsync::cmd
