/*
 * Checks the repositories held on local disk and reports the outcome. RunVerify either passes
 * control to the target run or builds a mirror configuration from the registry and checks the
 * repositories one after another inside RunOnMirror. Results per file gather in a map keyed by
 * repository path. Once that run returns, the map is logged and printed, and the number of failed
 * files decides whether the command ends with an exception.
 */
#include "cmd/verify_handlers.h"

#include <map>
#include <memory>
#include <vector>

#include "cmd/config_registry.h"
#include "cmd/errors.h"
#include "cmd/expand_env.h"
#include "cmd/local_repositories.h"
#include "cmd/mirror_run.h"
#include "cmd/publish_handlers.h"
#include "cmd/results.h"
#include "logsetup/log.h"
#include "mirror/local_repo.h"
#include "mirror/repo_list.h"
#include "mirror/repo_type.h"
#include "mirror/verify_local.h"
#include "mirror/verify_signatures.h"

namespace depotsync::cmd {
namespace {

const logsetup::Logger logger("depotsync.cmd");

std::shared_ptr<mirror::Config> verifyConfig() {
  const Registry& reg = Config();
  auto cfg = LocalConfig();
  cfg->Workers = static_cast<int>(reg.GetInt("workers"));
  cfg->Latest = reg.GetBool("latest");
  cfg->WithoutProgress = reg.GetBool("no-progress");
  return cfg;
}

// Verifies one repository; null when its type cannot be handled.
std::unique_ptr<mirror::VerifyResult> verifyOneRepo(const context::Context& ctx,
                                                    const mirror::Mirror& m,
                                                    const repositorypath::RepositoryPath& rp) {
  std::unique_ptr<mirror::LocalRepo> local;
  try {
    local = mirror::NewLocalRepo(m.cfg, m.cfg->Output, rp.Path, rp.Type);
  } catch (const mirror::RepositoryTypeError& e) {
    // An unsupported repository type costs only this repository. Other exceptions pass through and
    // end the run.
    DS_LOG_WARNING(logger, "skipping {} due to {}", rp.Path, e.what());
    return nullptr;
  }
  mirror::VerifyOutcome outcome = mirror::Verify(*local, ctx);
  // Verify can hand its error back inside the outcome. It is rethrown before the results are used,
  // so an aborted check does not show up as a verified repository.
  if (outcome.error) std::rethrow_exception(outcome.error);
  // The signature files count as files of the repository: a bad one fails it.
  for (auto& [file, ok] :
       mirror::VerifyAptSignatures(*local, ExpandEnv(Config().GetString("apt-keyring")))) {
    // Assignment replaces a result already recorded under the same name, so the signature check
    // has the last word.
    outcome.results[file] = ok;
  }
  return std::make_unique<mirror::VerifyResult>(std::move(outcome.results));
}

// Returns the number of failed files.
std::size_t report(const std::map<std::string, mirror::VerifyResult>& results) {
  std::size_t failed_files = 0;
  for (const auto& [path, files] : results) {
    std::vector<std::string> failed;
    for (const auto& [file, ok] : files) {
      if (!ok) failed.push_back(file);
    }
    // A repository with an empty result map has no failures and is logged as verified.
    if (failed.empty()) {
      DS_LOG_INFO(logger, "Repository {}: verified", path);
      continue;
    }
    // Counts files, not repositories: two repositories with 3 and 1 bad files give 4.
    failed_files += failed.size();
    DS_LOG_INFO(logger, "Repository {}: failed", path);
    Results().Lines(failed).Print();
  }
  return failed_files;
}

}  // namespace

void RunVerify(Command& cmd, const std::vector<std::string>&) {
  if (const std::string target = Config().GetString("target"); !target.empty()) {
    RunVerifyTarget(cmd, target);
    return;
  }
  const mirror::Mirror m{verifyConfig()};
  const repositorypath::Slice repos = NamedOrLocalRepositories(m);
  // Lives outside the lambda so that the results are still there for the report after the run. A
  // skipped repository gets no entry and is therefore logged neither as verified nor as failed.
  std::map<std::string, mirror::VerifyResult> results;
  RunOnMirror(cmd, *m.cfg, {"files", kVerifyInterrupted}, [&](const context::Context& ctx) {
    for (std::size_t i = 0; i < repos.size(); ++i) {
      DS_LOG_INFO(logger, "Verifying {}/{} {}", i + 1, repos.size(), repos[i].Path);
      auto result = verifyOneRepo(ctx, m, repos[i]);
      if (result) results[repos[i].Path] = std::move(*result);
    }
  });
  const std::size_t failed_files = report(results);
  if (failed_files > 0) throw mirror::VerifyFailedError(failed_files);
}

}  // namespace depotsync::cmd
