#pragma once

#include "cmd/command.h"

namespace depotsync::cmd {

// Links every command below `root` as the command table says, attaches their
// options, the flag-only and deprecated options, the handlers of the handler
// table, and the framework's help and completion commands.
void BuildTree(Command& root);

}  // namespace depotsync::cmd
