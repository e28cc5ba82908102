// The handler table: which function runs for which command. A command whose path
// is missing here exists, parses its options and fails with
// "command \"<path>\" is not available yet".
//
// To give a command its handler: write `void RunXxx(Command&, const std::vector<std::string>&)`
// in a new file of this folder (it is picked up by the build), declare it below,
// and add one line {"<path>", RunXxx} to the table in handlers.cpp.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "cmd/command.h"

namespace depotsync::cmd {

// Handlers by command path below the root ("list remote repos"; "" is the root).
const std::map<std::string, RunFunc>& HandlerTable();

// Handlers of this folder.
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
