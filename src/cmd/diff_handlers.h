// Handlers of mirror diff (what upstream has and the local mirror lacks) and
// of the hidden mirror diff metadata (two or more local mirrors compared).
#pragma once

#include <string>
#include <vector>

#include "cmd/command.h"

namespace depotsync::cmd {

void RunMirrorDiff(Command& cmd, const std::vector<std::string>& args);
void RunMirrorDiffMetadata(Command& cmd, const std::vector<std::string>& args);

}  // namespace depotsync::cmd
