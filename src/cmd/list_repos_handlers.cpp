#include "cmd/list_repos_handlers.h"

#include <functional>
#include <string_view>

#include "cmd/config_registry.h"
#include "cmd/errors.h"
#include "cmd/local_repositories.h"
#include "cmd/remote_options.h"
#include "cmd/results.h"
#include "logsetup/log.h"
#include "mirror/entitlements_ops.h"
#include "mirror/repo_list.h"

namespace depotsync::cmd {
namespace {

const logsetup::Logger logger("depotsync.cmd");
const Error ErrNoPlatformsFound("no platforms found");

// A value for the printed shell command line. The registry values come from the
// delivery service, and the line is meant to be pasted into (or evaluated by) a
// shell: a value that holds anything beyond the plainly safe characters is put
// in single quotes, with each quote written as '\''.
std::string ShellQuoted(std::string_view value) {
  std::string out = "'";
  for (char c : value) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

std::string ShellWord(std::string_view value) {
  const bool plain = !value.empty() && value.find_first_not_of(
                                           "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"
                                           "0123456789@%+=:,./_-") == std::string_view::npos;
  return plain ? std::string(value) : ShellQuoted(value);
}

// The remote repositories; `none` is thrown when there are none.
repositorypath::Slice RemoteRepositories(const context::Context& ctx, const mirror::Mirror& m,
                                         const Error& none = ErrNoRepositoriesFound) {
  repositorypath::Slice repos = mirror::GetRepositoryList(ctx, m, "");
  DS_LOG_DEBUG(logger, "found {} repos", repos.size());
  if (repos.empty()) throw none;
  return repos;
}

void RunDockerLogin(Command& cmd, const std::function<void(const entitlements::Registry&)>& print) {
  RunRemote(cmd, [&print](const context::Context& ctx, const mirror::Mirror& m) {
    print(mirror::GetDockerCredentials(ctx, m));
  });
}

}  // namespace

void RunListRemoteRepos(Command& cmd, const std::vector<std::string>&) {
  RunRemote(cmd, [](const context::Context& ctx, const mirror::Mirror& m) {
    for (const auto& rp : RemoteRepositories(ctx, m)) PrintLine(rp.Path);
  });
}

void RunListRemotePlatforms(Command& cmd, const std::vector<std::string>&) {
  RunRemote(cmd, [](const context::Context& ctx, const mirror::Mirror& m) {
    const repositorypath::Slice repos = RemoteRepositories(ctx, m, ErrNoPlatformsFound);
    for (const auto& id : mirror::GetPlatformList(repos)) PrintLine(id);
  });
}

void RunListRemoteTypes(Command& cmd, const std::vector<std::string>&) {
  RunRemote(cmd, [](const context::Context& ctx, const mirror::Mirror& m) {
    for (const auto& type : mirror::GetRepoTypes(RemoteRepositories(ctx, m))) PrintLine(type);
  });
}

void RunListRemoteDockerLogin(Command& cmd, const std::vector<std::string>&) {
  RunDockerLogin(cmd, [](const entitlements::Registry& r) {
    // Quoted for the shell first: what the escaping writes stays inside the quotes.
    Results()
        .Say("docker login -u ")
        .Value(ShellWord(r.Username))
        .Say(" -p ")
        .Value(ShellQuoted(r.Password))
        .Say(" ")
        .Value(ShellWord(r.Location))
        .Print();
  });
}

void RunListRemoteDockerLoginPassword(Command& cmd, const std::vector<std::string>&) {
  RunDockerLogin(cmd, [](const entitlements::Registry& r) { PrintLine(r.Password); });
}

void RunListRemoteDockerLoginRegistry(Command& cmd, const std::vector<std::string>&) {
  RunDockerLogin(cmd, [](const entitlements::Registry& r) { PrintLine(r.Location); });
}

void RunListRemoteDockerLoginUser(Command& cmd, const std::vector<std::string>&) {
  RunDockerLogin(cmd, [](const entitlements::Registry& r) { PrintLine(r.Username); });
}

void RunListLocalRepos(Command&, const std::vector<std::string>&) {
  const repositorypath::Slice repos =
      mirror::GetLocalRepositoryList(mirror::Mirror{LocalConfig()}, Config().GetString("type"));
  if (repos.empty()) throw ErrNoRepositoriesFound;
  for (const auto& rp : repos) PrintLine(rp.Path);
}

}  // namespace depotsync::cmd
