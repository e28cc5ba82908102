#pragma once

#include "cmd/command.h"

namespace depotsync::cmd {

// Links every command below `root` as the command table says, with their
// handlers, run locks and options, the flag-only and deprecated options, and
// the framework's help and completion commands.
void BuildTree(Command& root);

}  // namespace depotsync::cmd
