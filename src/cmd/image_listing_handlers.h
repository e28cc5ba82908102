// Handlers of the image listings: the order's image tags and the repositories
// a destination registry must hold before the images can be mirrored there.
#pragma once

#include <string>
#include <vector>

#include "cmd/command.h"

namespace depotsync::cmd {

// list remote docker tags: one "host/base/name:tag" per line. Only a "latest"
// given on this command line limits it to the newest tag of each image.
void RunListRemoteDockerTags(Command& cmd, const std::vector<std::string>& args);

// list target docker repos: one destination repository per line, the
// destination taken as given (a scheme is kept).
void RunListTargetDockerRepos(Command& cmd, const std::vector<std::string>& args);

}  // namespace depotsync::cmd
