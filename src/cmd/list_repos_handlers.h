// Handlers of the repository listing commands: the order's repositories,
// platforms and repository types, the login of the order's container registry,
// and the repositories of the local mirror.
#pragma once

#include <string>
#include <vector>

#include "cmd/command.h"

namespace depotsync::cmd {

void RunListRemoteRepos(Command& cmd, const std::vector<std::string>& args);
void RunListRemotePlatforms(Command& cmd, const std::vector<std::string>& args);
void RunListRemoteTypes(Command& cmd, const std::vector<std::string>& args);
// "docker login -u <user> -p '<password>' <registry>" without a line break.
void RunListRemoteDockerLogin(Command& cmd, const std::vector<std::string>& args);
void RunListRemoteDockerLoginPassword(Command& cmd, const std::vector<std::string>& args);
void RunListRemoteDockerLoginRegistry(Command& cmd, const std::vector<std::string>& args);
void RunListRemoteDockerLoginUser(Command& cmd, const std::vector<std::string>& args);
void RunListLocalRepos(Command& cmd, const std::vector<std::string>& args);

}  // namespace depotsync::cmd
