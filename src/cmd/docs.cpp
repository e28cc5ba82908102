/*
 * Writes one documentation page per command, walking the command tree from the top down.
 * WritePages does the walk and receives the file naming and the page text as functions, so it is
 * independent of the format. Links and file names both come from PageStem, which keeps references
 * in step with the files.
 */
#include "cmd/docs.h"

#include <cerrno>
#include <cstdio>

#include "errors/error.h"

namespace depotsync::cmd {

namespace {

std::string MarkdownName(const Command& cmd) { return PageStem(cmd, '_') + ".md"; }

std::string Link(const Command& cmd) {
  return "* [" + cmd.CommandPath() + "](" + MarkdownName(cmd) + ")\t - " + cmd.info().short_desc +
         "\n";
}

void WriteFile(const std::string& path, const std::string& content) {
  std::FILE* f = std::fopen(path.c_str(), "w");
  if (!f) throw PathError("open", path, LastSystemError());
  bool ok = std::fwrite(content.data(), 1, content.size(), f) == content.size();
  // fclose runs even after a short write, so the handle is released, and a failure to flush
  // buffered data counts as a write error.
  ok = (std::fclose(f) == 0) && ok;
  if (!ok) throw PathError("write", path, LastSystemError());
}

}  // namespace

bool IsDocumented(const Command& cmd) {
  if (!cmd.IsAvailable()) return false;
  // Only a "help" directly below the root is left out; a command of that name deeper in the tree
  // keeps its page.
  return !(cmd.parent() && cmd.parent()->parent() == nullptr && cmd.Name() == "help");
}

std::vector<const Command*> DocumentedChildren(const Command& cmd) {
  std::vector<const Command*> out;
  for (const Command* child : cmd.AvailableCommands()) {
    if (IsDocumented(*child)) out.push_back(child);
  }
  return out;
}

std::string PageStem(const Command& cmd, char separator) {
  std::string name = cmd.CommandPath();
  for (char& c : name) {
    if (c == ' ') c = separator;
  }
  return name;
}

// All pages land side by side in dir, which must already exist because fopen creates no
// directories. The root's page is written without asking IsDocumented; only children are filtered.
void WritePages(const Command& root, const std::string& dir,
                const std::function<std::string(const Command&)>& file_name,
                const std::function<std::string(const Command&)>& page) {
  std::string prefix = dir.empty() || dir.back() == '/' ? dir : dir + "/";
  WriteFile(prefix + file_name(root), page(root));
  for (const Command* child : DocumentedChildren(root)) {
    WritePages(*child, dir, file_name, page);
  }
}

std::string MarkdownPage(const Command& cmd) {
  const auto& info = cmd.info();
  std::string out = "## " + cmd.CommandPath() + "\n\n" + info.short_desc + "\n\n";
  if (!info.long_desc.empty()) out += "### Synopsis\n\n" + info.long_desc + "\n\n";
  out += "```\n" + cmd.UseLine() + "\n```\n\n";
  std::string own = FlagUsages(cmd.LocalFlags());
  if (!own.empty()) out += "### Options\n\n```\n" + own + "```\n\n";
  std::string inherited = FlagUsages(cmd.InheritedFlags());
  if (!inherited.empty()) {
    out += "### Options inherited from parent commands\n\n```\n" + inherited + "```\n\n";
  }
  // The parent comes first, then the documented children, so no link leads to a child without a
  // page.
  std::string see_also;
  if (cmd.parent()) see_also += Link(*cmd.parent());
  for (const Command* child : DocumentedChildren(cmd)) see_also += Link(*child);
  if (!see_also.empty()) out += "### SEE ALSO\n\n" + see_also;
  return out;
}

void GenMarkdownTree(Command& root, const std::string& dir) {
  WritePages(root, dir, MarkdownName, MarkdownPage);
}

}  // namespace depotsync::cmd
