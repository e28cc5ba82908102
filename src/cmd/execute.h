#pragma once

namespace depotsync::cmd {
// Runs the command tree on the process arguments (without the program name) and
// returns the exit status: 0 on success and after help, 255 after an error, 2
// when verification found failed files, 1 after an interrupted operation.
// SIGPIPE is ignored from here on.
int Execute(int argc, char** argv);
}  // namespace depotsync::cmd
