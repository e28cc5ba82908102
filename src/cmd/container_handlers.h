// Handlers of the container commands that talk to the registry client directly.
#pragma once

#include <string>
#include <vector>

#include "cmd/command.h"

namespace depotsync::cmd {

// mirror ccopy: with one argument pulls that image location into the image
// cache below "path"; with two pushes the first (a cached image) to the second.
// Any other count fails with "at least one argument required".
void RunMirrorCcopy(Command& cmd, const std::vector<std::string>& args);

}  // namespace depotsync::cmd
