#pragma once

namespace depotsync::cmd {
// Runs the command tree on the process arguments; returns the exit status.
int Execute(int argc, char** argv);
}  // namespace depotsync::cmd
