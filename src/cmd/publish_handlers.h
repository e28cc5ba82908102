// The publish command, verify --target, and the publish step of mirror --publish.
#pragma once

#include <string>
#include <vector>

#include "cmd/command.h"
#include "context/context.h"
#include "mirror/config.h"

namespace depotsync::cmd {

void RunPublish(Command& cmd, const std::vector<std::string>& args);
// verify with --target: the store against the local indexes.
void RunVerifyTarget(const Command& cmd, const std::string& target);
// After a successful mirror run with `publish` set: the mirrored repositories
// of `cfg`'s directory go to the store, inside the same run (and lock).
void PublishAfterMirror(const context::Context& ctx, const mirror::Mirror& m,
                        const std::string& target);

}  // namespace depotsync::cmd
