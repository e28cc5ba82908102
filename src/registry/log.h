// The logger of the registry client, "depotsync.registry".
#pragma once

#include "logsetup/log.h"

namespace depotsync::registry {

const logsetup::Logger& RegistryLogger();

}  // namespace depotsync::registry
