// Handlers of the package, size and cadence listings: the packages of the
// order's repositories upstream and of the local mirror, the disk space a
// mirror needs, and the cadences and releases of an Orvane 4 order.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "cmd/command.h"
#include "context/context.h"
#include "mirror/config.h"

namespace depotsync::cmd {

void RunListRemotePackages(Command& cmd, const std::vector<std::string>& args);
void RunListLocalPackages(Command& cmd, const std::vector<std::string>& args);
void RunListRemoteReposSize(Command& cmd, const std::vector<std::string>& args);
void RunListRemoteCadences(Command& cmd, const std::vector<std::string>& args);
void RunListRemoteCadencesReleases(Command& cmd, const std::vector<std::string>& args);

// The total size in bytes of the order's container images, for the size
// listing. The registry client that measures them is not part of the program
// yet, so this reports none.
std::int64_t containerImageSizes(const context::Context& ctx, const mirror::Mirror& m);

}  // namespace depotsync::cmd
