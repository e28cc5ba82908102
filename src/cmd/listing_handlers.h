// Handlers of the package, size and cadence listings: the packages of the
// order's repositories upstream and of the local mirror, the disk space a
// mirror needs, and the cadences and releases of an Orvane 4 order.
#pragma once

#include <string>
#include <vector>

#include "cmd/command.h"

namespace depotsync::cmd {

void RunListRemotePackages(Command& cmd, const std::vector<std::string>& args);
void RunListLocalPackages(Command& cmd, const std::vector<std::string>& args);
void RunListRemoteReposSize(Command& cmd, const std::vector<std::string>& args);
void RunListRemoteCadences(Command& cmd, const std::vector<std::string>& args);
void RunListRemoteCadencesReleases(Command& cmd, const std::vector<std::string>& args);

}  // namespace depotsync::cmd
