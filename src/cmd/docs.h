#pragma once

#include <string>

#include "cmd/command.h"

namespace depotsync::cmd {

// Writes one Markdown page per visible command of the tree (the root included,
// hidden commands and the help command left out) into `dir`, which must exist.
// Page names are the command path with blanks replaced by "_" and ".md".
void GenMarkdownTree(Command& root, const std::string& dir);

// The Markdown page of one command.
std::string MarkdownPage(const Command& cmd);

}  // namespace depotsync::cmd
