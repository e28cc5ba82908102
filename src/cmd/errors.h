// The fixed errors of the command line, shared by every handler.
#pragma once

#include "errors/error.h"

namespace depotsync::cmd {

// "expected a command": a grouping command run by itself, or the root without --version.
extern const Error ErrExpectedCommand;
// "no repositories found": a listing operation found an empty set of repositories.
extern const Error ErrNoRepositoriesFound;

}  // namespace depotsync::cmd
