// Manual pages in roff, one per documented command (the walk of docs.h), and the
// hidden `genman DIR` command that the build runs to write them.
#pragma once

#include <string>

#include "cmd/command.h"

namespace depotsync::cmd {

// What the title line of every page says besides the command.
struct ManHeader {
  std::string date;    // "2024-05-22"
  std::string source;  // "depotsync v0.37.0"
};

// `text` as roff text lines: backslashes and hyphens escaped, and a line that
// would start with a control character (a dot or an apostrophe) made plain.
std::string RoffText(const std::string& text);

// The page of one command: NAME, SYNOPSIS, DESCRIPTION, OPTIONS, OPTIONS
// INHERITED FROM PARENT COMMANDS and SEE ALSO (parent and sub-commands), with
// hidden and deprecated options left out as in help.
std::string ManPage(const Command& cmd, const ManHeader& header);

// Writes "<command path joined by '-'>.1" for every documented command into
// `dir`, which must exist.
void GenManTree(const Command& root, const std::string& dir, const ManHeader& header);

// Adds the hidden `genman DIR` command. Like the completion commands it reads
// no configuration file and sets up no logging: the build runs it.
void AddGenmanCommand(Command& root);

}  // namespace depotsync::cmd
