// The handlers of this folder's own commands. Every command's handler is named
// in its row of the command table (cmd/tree.cpp), together with the command's
// texts, options and run lock.
//
// To give a command its handler: write `void RunXxx(Command&, const std::vector<std::string>&)`
// in a new file of this folder (it is picked up by the build), declare it in
// that file's header, and name it in the command's row in tree.cpp.
#pragma once

#include <string>
#include <vector>

#include "cmd/command.h"

namespace depotsync::cmd {

// The root: --version prints the version block, anything else ErrExpectedCommand.
void RunRoot(Command& cmd, const std::vector<std::string>& args);
void RunVersion(Command& cmd, const std::vector<std::string>& args);
void RunGendocs(Command& cmd, const std::vector<std::string>& args);
// Grouping commands: always fail with ErrExpectedCommand.
void RunExpectCommand(Command& cmd, const std::vector<std::string>& args);

// mirror_handlers.cpp: mirror, mirror package and the hidden mirror metadata.
void RunMirror(Command& cmd, const std::vector<std::string>& args);
void RunMirrorPackage(Command& cmd, const std::vector<std::string>& args);
void RunMirrorMetadata(Command& cmd, const std::vector<std::string>& args);

}  // namespace depotsync::cmd
