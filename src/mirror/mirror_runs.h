// Mirror runs: one, several or all of the order's repositories, or single
// packages by name, from the delivery service into the local mirror.
#pragma once

#include <string>
#include <vector>

#include "context/context.h"
#include "mirror/config.h"

namespace depotsync::mirror {

// The entry point of the mirror and mirror package commands: runs
// MirrorPackages (names given), MirrorOne for each path (paths given; a type is
// then required) or MirrorAll. An interrupt that cancels `ctx` ends the run with
// the cancellation error (or the failure it caused), nothing committed since the
// last repository finished.
void HandleMirroring(const context::Context& ctx, const std::string& type,
                     const std::vector<std::string>& paths, const std::vector<std::string>& names,
                     const Mirror& m);

// Mirrors the repository at `path` of `type`; a named repository is never skipped.
void MirrorOne(const context::Context& ctx, const Mirror& m, const std::string& path,
               const std::string& type);

// Mirrors every repository of the order of type `type` (empty: all), one after
// the other; repositories of an unsupported type are skipped with a Warning.
void MirrorAll(const context::Context& ctx, const Mirror& m, const std::string& type);

// Fetches each named package from the first repository that has it.
void MirrorPackages(const context::Context& ctx, const Mirror& m, const std::string& type,
                    const std::vector<std::string>& paths, const std::vector<std::string>& names);

}  // namespace depotsync::mirror
