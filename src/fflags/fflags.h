// Feature flags: named switches read from the environment at the moment they are
// asked for. A flag "enable_docker" is on when <PREFIX>_ENABLE_DOCKER is non-empty.
#pragma once

#include <string>

namespace depotsync::fflags {

// The name prefix, empty until the configuration start-up sets it.
std::string Prefix();
void SetPrefix(const std::string& prefix);

// The prefix in upper case, an underscore, and the name in upper case.
std::string GetVarName(const std::string& name);
// The value of the variable GetVarName names; empty when unset.
std::string Get(const std::string& name);
// True when Get(name) is not empty.
bool Enabled(const std::string& name);

}  // namespace depotsync::fflags
