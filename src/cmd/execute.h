#pragma once

namespace depotsync::cmd {
// Runs the command tree on the process arguments (without the program name) and
// returns the exit status: 0 on success and after help, 255 after an error.
// Interrupted operations end the process themselves with status 1.
int Execute(int argc, char** argv);
}  // namespace depotsync::cmd
