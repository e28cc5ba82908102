// Documentation generated from the command tree: the Markdown pages of `gendocs`
// and the walk of the tree that they share with the manual pages (man_pages.h).
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "cmd/command.h"

namespace depotsync::cmd {

// True for the commands that get a page: visible ones, except the help command.
bool IsDocumented(const Command& cmd);

// The documented sub-commands of `cmd`, sorted by name.
std::vector<const Command*> DocumentedChildren(const Command& cmd);

// The command path with its blanks replaced by `separator`
// ("depotsync_list_remote_repos", "depotsync-list-remote-repos").
std::string PageStem(const Command& cmd, char separator);

// Writes one page per documented command of the tree below `root` (the root
// included) into `dir`, which must exist: `file_name` names each page and `page`
// renders it. An error in writing a page is thrown as PathError.
void WritePages(const Command& root, const std::string& dir,
                const std::function<std::string(const Command&)>& file_name,
                const std::function<std::string(const Command&)>& page);

// Writes one Markdown page per documented command into `dir`, which must exist.
// Page names are the command path with blanks replaced by "_" and ".md".
void GenMarkdownTree(Command& root, const std::string& dir);

// The Markdown page of one command.
std::string MarkdownPage(const Command& cmd);

}  // namespace depotsync::cmd
