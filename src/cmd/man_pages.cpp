/*
 * Renders commands as roff manual pages and writes them out. ManPage joins the title line and the
 * sections in their fixed order; the section helpers return complete blocks ending in a line
 * break, or an empty string when there is nothing to show, so they can be appended without a
 * check. Escaping happens before any roff request or font code is added, because RoffText would
 * turn the backslashes of those into printed text.
 */
#include "cmd/man_pages.h"

#include "build_identity.h"
#include "cmd/builtin_commands.h"
#include "cmd/docs.h"
#include "strutil/strutil.h"

namespace depotsync::cmd {

namespace {

std::string PageName(const Command& cmd) { return PageStem(cmd, '-'); }

// A macro argument in double quotes: the quote itself has its own escape there.
std::string QuotedArgument(const std::string& text) {
  std::string out;
  // Escaping runs first and quotes are replaced afterwards; the other way round, the backslash of
  // \(dq would itself be escaped. The text a"b becomes "a\(dqb".
  for (char c : RoffText(text)) {
    if (c == '"') {
      out += "\\(dq";
    } else {
      out += c;
    }
  }
  return "\"" + out + "\"";
}

std::string Bold(const std::string& text) { return "\\fB" + RoffText(text) + "\\fR"; }

// Blank lines of a help text become paragraph breaks; roff fills the rest.
std::string Paragraphs(std::string text) {
  // Trailing blanks and line breaks go first, so that a text does not end in an empty paragraph.
  // "a\n\nb\n" gives the lines "a", ".PP" and "b".
  text.resize(strutil::TrimRight(text, " \n").size());
  std::string out;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    out += line.find_first_not_of(" \t") == std::string::npos ? ".PP\n" : RoffText(line) + "\n";
    start = end + 1;
  }
  return out;
}

std::string DefaultText(const Flag& flag) {
  // A note set on the flag wins over its actual default value; with neither, nothing is added.
  if (!flag.default_note().empty()) return " (default: " + flag.default_note() + ")";
  std::string def = flag.DefaultText();
  return def.empty() ? "" : " (default " + def + ")";
}

std::string OptionsSection(const std::string& title, const std::vector<FlagPtr>& flags) {
  std::vector<FlagPtr> shown = VisibleFlags(flags);
  if (shown.empty()) return "";
  std::string out = ".SH " + title + "\n";
  for (const FlagPtr& flag : shown) {
    // .TP takes the next line as the tag and what follows as its indented body, so shorthand, name
    // and type must stay on one line, as in \fB\-t\fR, \fB\-\-type\fR \fIstring\fR.
    out += ".TP\n";
    if (!flag->shorthand().empty()) out += Bold("-" + flag->shorthand()) + ", ";
    out += Bold("--" + flag->name());
    if (!flag->TypeName().empty()) out += " \\fI" + flag->TypeName() + "\\fR";
    out += "\n" + Paragraphs(flag->usage() + DefaultText(*flag));
  }
  return out;
}

std::string SeeAlso(const Command& cmd) {
  std::vector<const Command*> related;
  // The parent comes first, then the documented children; a root without children gets no section.
  if (cmd.parent()) related.push_back(cmd.parent());
  for (const Command* child : DocumentedChildren(cmd)) related.push_back(child);
  if (related.empty()) return "";
  std::string out = ".SH SEE ALSO\n";
  for (size_t i = 0; i < related.size(); ++i) {
    out += Bold(PageName(*related[i])) + "(1)" + (i + 1 < related.size() ? ",\n" : "\n");
  }
  return out;
}

std::string Synopsis(const Command& cmd) {
  std::string path = cmd.CommandPath();
  // The use line must begin with the command path, whose length is cut off its front: "depotsync
  // genman DIR" leaves " DIR", with the space that separates it from the bold path. A use line
  // shorter than the path makes substr throw std::out_of_range.
  std::string rest = cmd.UseLine().substr(path.size());
  std::string out = ".SH SYNOPSIS\n" + Bold(path) + RoffText(rest) + "\n";
  if (!DocumentedChildren(cmd).empty()) out += ".br\n" + Bold(path) + " [command]\n";
  return out;
}

}  // namespace

std::string RoffText(const std::string& text) {
  std::string out;
  bool line_start = true;
  for (char c : text) {
    // \& is a zero-width character that keeps the dot or apostrophe from being read as a request.
    // The flag is tested before it is updated for the current character, so ".x-y" becomes
    // "\&.x\-y".
    if (line_start && (c == '.' || c == '\'')) out += "\\&";
    line_start = c == '\n';
    if (c == '\\') {
      out += "\\(rs";
    } else if (c == '-') {
      out += "\\-";
    } else {
      out += c;
    }
  }
  return out;
}

std::string ManPage(const Command& cmd, const ManHeader& header) {
  const auto& info = cmd.info();
  std::string name = PageName(cmd);
  std::string upper;
  // Only ASCII letters are raised, so the title does not depend on the locale.
  for (char c : name) upper += static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
  // The arguments are quoted because a source such as "depotsync v0.37.0" holds a space and would
  // otherwise split in two.
  std::string out = ".TH " + QuotedArgument(upper) + " 1 " + QuotedArgument(header.date) + " " +
                    QuotedArgument(header.source) + " " + QuotedArgument("depotsync Manual") + "\n";
  // Option names and paths must not be broken at a hyphen of their own; lines
  // without hyphenation are set ragged-right, as stretching them would warn.
  out += ".nh\n.ad l\n";
  // The "name \- description" form is what manual page indexers read for whatis and apropos.
  out += ".SH NAME\n" + RoffText(name) + " \\- " + RoffText(info.short_desc) + "\n";
  out += Synopsis(cmd);
  out +=
      ".SH DESCRIPTION\n" + Paragraphs(info.long_desc.empty() ? info.short_desc : info.long_desc);
  if (!info.aliases.empty()) {
    std::string aliases;
    for (const auto& alias : info.aliases) aliases += (aliases.empty() ? "" : ", ") + alias;
    out += ".PP\nAliases: " + RoffText(aliases) + "\n";
  }
  out += OptionsSection("OPTIONS", cmd.LocalFlags());
  out += OptionsSection("OPTIONS INHERITED FROM PARENT COMMANDS", cmd.InheritedFlags());
  return out + SeeAlso(cmd);
}

void GenManTree(const Command& root, const std::string& dir, const ManHeader& header) {
  WritePages(
      root, dir, [](const Command& cmd) { return PageName(cmd) + ".1"; },
      [&header](const Command& cmd) { return ManPage(cmd, header); });
}

void AddGenmanCommand(Command& root) {
  Command* genman = root
                        .AddCommand(std::make_unique<Command>(Command::Info{
                            .use = "genman DIR",
                            .short_desc = "generates manual pages based on public command usage",
                            .hidden = true,
                            .args = ExactArgs(1),
                            .run =
                                [](Command& cmd, const std::vector<std::string>& args) {
                                  // The build's own date and version, so that pages of one build
                                  // never differ.
                                  GenManTree(cmd.Root(), args[0],
                                             {build::kBuildDate,
                                              std::string("depotsync ") + build::kVersion});
                                },
                            .skip_initializers = true,
                        }));
  // The command now belongs to the tree; the returned pointer serves only to set this hook.
  genman->SetPersistentPreRun(NoLogging);
}

}  // namespace depotsync::cmd
