#pragma once

#include <string>

namespace depotsync::cmd {

// Replaces $NAME and ${NAME} with the environment variable's value (an unset
// variable becomes empty). A dollar sign not followed by a name is kept;
// "${" without its closing brace and "${}" are dropped.
std::string ExpandEnv(const std::string& text);

}  // namespace depotsync::cmd
