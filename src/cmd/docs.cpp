#include "cmd/docs.h"

#include <cerrno>
#include <cstdio>

#include "errors/error.h"

namespace depotsync::cmd {

namespace {

std::string PageName(const Command& cmd) {
  std::string name = cmd.CommandPath();
  for (char& c : name) {
    if (c == ' ') c = '_';
  }
  return name + ".md";
}

bool IsDocumented(const Command& cmd) {
  if (!cmd.IsAvailable()) return false;
  return !(cmd.parent() && cmd.parent()->parent() == nullptr && cmd.Name() == "help");
}

std::string Link(const Command& cmd) {
  return "* [" + cmd.CommandPath() + "](" + PageName(cmd) + ")\t - " + cmd.info().short_desc + "\n";
}

void WriteFile(const std::string& path, const std::string& content) {
  std::FILE* f = std::fopen(path.c_str(), "w");
  if (!f) throw PathError("open", path, LastSystemError());
  bool ok = std::fwrite(content.data(), 1, content.size(), f) == content.size();
  ok = (std::fclose(f) == 0) && ok;
  if (!ok) throw PathError("write", path, LastSystemError());
}

}  // namespace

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
  std::string see_also;
  if (cmd.parent()) see_also += Link(*cmd.parent());
  for (const Command* child : cmd.AvailableCommands()) {
    if (IsDocumented(*child)) see_also += Link(*child);
  }
  if (!see_also.empty()) out += "### SEE ALSO\n\n" + see_also;
  return out;
}

void GenMarkdownTree(Command& root, const std::string& dir) {
  std::string prefix = dir.empty() || dir.back() == '/' ? dir : dir + "/";
  WriteFile(prefix + PageName(root), MarkdownPage(root));
  for (Command* child : root.AvailableCommands()) {
    if (IsDocumented(*child)) GenMarkdownTree(*child, dir);
  }
}

}  // namespace depotsync::cmd
