// Help and usage texts composed from a command's Use, Short and Long texts and its
// options. Sub-commands and options are listed sorted by name; hidden commands
// and hidden or deprecated options are left out.
#include <fmt/core.h>

#include <algorithm>

#include "cmd/command.h"
#include "strutil/strutil.h"

namespace depotsync::cmd {

namespace {

// Help texts and listing rows end without blanks or line breaks.
constexpr std::string_view kTrailing = " \t\n";

bool HasVisible(const std::vector<FlagPtr>& flags) {
  return std::any_of(flags.begin(), flags.end(),
                     [](const FlagPtr& f) { return !f->hidden() && f->deprecated().empty(); });
}

}  // namespace

std::string Command::UseLine() const {
  std::string line = parent_ ? parent_->CommandPath() + " " + info_.use : info_.use;
  if (HasVisible(LocalFlags()) || HasVisible(InheritedFlags())) {
    if (line.find("[flags]") == std::string::npos) line += " [flags]";
  }
  return line;
}

std::string Command::UsageString() const {
  std::string out = "Usage:\n  " + UseLine() + "\n";
  std::vector<Command*> subs = AvailableCommands();
  if (!subs.empty()) out += "  " + CommandPath() + " [command]\n";
  if (!info_.aliases.empty()) {
    out += "\nAliases:\n  " + Name();
    for (const auto& alias : info_.aliases) out += ", " + alias;
    out += "\n";
  }
  if (!subs.empty()) {
    size_t width = 0;
    for (const Command* c : subs) width = std::max(width, c->Name().size());
    out += "\nAvailable Commands:\n";
    for (const Command* c : subs) {
      const std::string row = fmt::format("  {:<{}} {}", c->Name(), width, c->info().short_desc);
      out.append(strutil::TrimRight(row, kTrailing)).append("\n");
    }
  }
  if (HasVisible(LocalFlags())) out += "\nFlags:\n" + FlagUsages(LocalFlags());
  if (HasVisible(InheritedFlags())) out += "\nGlobal Flags:\n" + FlagUsages(InheritedFlags());
  if (!subs.empty()) {
    out += fmt::format("\nUse \"{} [command] --help\" for more information about a command.\n",
                       CommandPath());
  }
  return out;
}

std::string Command::HelpString() const {
  const std::string& text = info_.long_desc.empty() ? info_.short_desc : info_.long_desc;
  std::string out;
  if (!text.empty()) out.append(strutil::TrimRight(text, kTrailing)).append("\n\n");
  return out + UsageString();
}

}  // namespace depotsync::cmd
