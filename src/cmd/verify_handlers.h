// Handler of the verify command: every package file of the local repositories
// tested against the repository metadata, without network access.
#pragma once

#include <string>
#include <vector>

#include "cmd/command.h"

namespace depotsync::cmd {

// Logs one "verified" or "failed" line per repository and prints the path of
// every failed package file on standard output; when any file failed, the
// command then ends with VerifyFailedError (exit status 2). An interrupt ends
// the process with "Verify interrupted by signal" and status 1.
void RunVerify(Command& cmd, const std::vector<std::string>& args);

}  // namespace depotsync::cmd
