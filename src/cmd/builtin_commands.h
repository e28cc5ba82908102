// The commands the framework adds to every tree: `help [command]`, `completion
// bash|zsh|fish` and the hidden `__complete` that the completion scripts call.
#pragma once

#include <string>
#include <vector>

#include "cmd/command.h"

namespace depotsync::cmd {

void AddHelpCommand(Command& root);
// A pre-run hook that sets up no logging and so writes no log file: for the
// commands that print scripts, candidates or pages and that the build runs.
void NoLogging(Command& cmd, const std::vector<std::string>& args);
void AddCompletionCommands(Command& root);

// Completion candidates for the words typed after the program name, the last
// one being the word under the cursor: one "candidate\tdescription" per entry.
std::vector<std::string> CompletionCandidates(Command& root, const std::vector<std::string>& words);

}  // namespace depotsync::cmd
