// Manual pages written from a small command tree: roff escaping, the sections of
// a page, and which commands get a page.
#include "cmd/man_pages.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <set>
#include <sstream>
#include <string>

#include "cmd/builtin_commands.h"
#include "errors/error.h"
#include "support/temp_dir.h"

namespace depotsync::cmd {
namespace {

struct RoffCase {
  std::string text;
  std::string roff;
};

TEST(RoffTextTest, EscapesWhatRoffWouldInterpret) {
  // A backslash becomes \(rs and a hyphen becomes \-. A dot or a single quote is a request to roff
  // only at the start of a line, so \& is put before it there, after an inner newline as well, and
  // nowhere else.
  const RoffCase cases[] = {
      {"plain words", "plain words"},
      {"--repo a-b", "\\-\\-repo a\\-b"},
      {"C:\\dir\\fB", "C:\\(rsdir\\(rsfB"},
      {".SH injected", "\\&.SH injected"},
      {"first\n'quoted' second\n.dot", "first\n\\&'quoted' second\n\\&.dot"},
      {"mid.dot and 'quote'", "mid.dot and 'quote'"},
  };
  for (const auto& c : cases) EXPECT_EQ(RoffText(c.text), c.roff) << c.text;
}

struct Tree {
  std::unique_ptr<Command> root;
  Command* mirror;
};

// Each option and command stands for one rule of what a page shows: a default with a note, a
// hidden option, a deprecated one, an alias and a hidden command. The long description holds a
// line that looks like a macro, a blank line and a backslash.
Tree MakeTree() {
  Tree t;
  t.root = std::make_unique<Command>(
      Command::Info{.use = "tool", .short_desc = "A tool", .args = ExactArgs(0)});
  t.root->PersistentFlags().BoolP("debug", "d", false, "Debug logging");
  t.mirror = t.root->AddCommand(std::make_unique<Command>(Command::Info{
      .use = "mirror",
      .short_desc = "Mirror things",
      .long_desc = "First paragraph\n.SH NOT A MACRO\n\nSecond \\ paragraph",
  }));
  t.mirror->Flags().StringP("path", "p", "$HOME/repos", "Where to\nwrite");
  // The note takes the place of the value 4 in the page, giving "(default: one per processor)".
  t.mirror->Flags().Int("workers", 4, "Threads")->set_default_note("one per processor");
  t.mirror->Flags().String("secret", "", "hidden")->set_hidden(true);
  t.mirror->Flags().Bool("old", false, "deprecated")->set_deprecated("use --new");
  t.mirror->AddCommand(std::make_unique<Command>(
      Command::Info{.use = "registry", .short_desc = "Images", .aliases = {"reg"}}));
  t.mirror->AddCommand(std::make_unique<Command>(Command::Info{.use = "internal", .hidden = true}));
  AddHelpCommand(*t.root);
  return t;
}

// A fixed date and version let the title line be compared exactly.
const ManHeader kHeader{"2024-05-22", "tool v1.2.3"};

TEST(ManPageTest, HoldsEverySectionWithTheVisibleOptions) {
  Tree t = MakeTree();
  std::string page = ManPage(*t.mirror, kHeader);
  EXPECT_EQ(page.substr(0, page.find('\n')),
            ".TH \"TOOL\\-MIRROR\" 1 \"2024\\-05\\-22\" \"tool v1.2.3\" \"depotsync Manual\"");
  const char* in_order[] = {
      ".SH NAME\ntool\\-mirror \\- Mirror things\n",
      ".SH SYNOPSIS\n\\fBtool mirror\\fR [flags]\n.br\n\\fBtool mirror\\fR [command]\n",
      ".SH DESCRIPTION\nFirst paragraph\n\\&.SH NOT A MACRO\n.PP\nSecond \\(rs paragraph\n",
      ".SH OPTIONS\n",
      ".TP\n\\fB\\-p\\fR, \\fB\\-\\-path\\fR \\fIstring\\fR\nWhere to\nwrite (default "
      "\"$HOME/repos\")\n",
      ".TP\n\\fB\\-\\-workers\\fR \\fIint\\fR\nThreads (default: one per processor)\n",
      ".SH OPTIONS INHERITED FROM PARENT COMMANDS\n.TP\n\\fB\\-d\\fR, \\fB\\-\\-debug\\fR\n"
      "Debug logging\n",
      ".SH SEE ALSO\n\\fBtool\\fR(1),\n\\fBtool\\-mirror\\-registry\\fR(1)\n",
  };
  // Each search starts one character after the previous match, so the parts must be present and
  // also begin in the listed order.
  size_t at = 0;
  for (const char* part : in_order) {
    size_t found = page.find(part, at);
    ASSERT_NE(found, std::string::npos) << part << "\nin\n" << page;
    at = found + 1;
  }
  for (const char* absent : {"secret", "old", "internal", "help\\fR(1)"}) {
    EXPECT_EQ(page.find(absent), std::string::npos) << absent;
  }
  // No text line becomes a request: every line that starts like one is ours.
  std::istringstream lines(page);
  const std::set<std::string> requests = {".TH", ".nh", ".ad", ".SH", ".TP", ".PP", ".br"};
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with(".") || line.starts_with("'")) {
      // The first three characters are enough, as each request in the set is a dot and two
      // letters. A text line starting with ".do" would fail here.
      EXPECT_TRUE(requests.contains(line.substr(0, 3))) << line;
    }
  }
}

TEST(ManPageTest, NamesAliasesAndLeavesOutEmptySections) {
  Tree t = MakeTree();
  std::string page = ManPage(*t.mirror->FindChild("registry"), kHeader);
  // This command has no long description, so its short one fills the section, with the aliases in
  // a paragraph of their own.
  EXPECT_NE(page.find(".SH DESCRIPTION\nImages\n.PP\nAliases: reg\n"), std::string::npos) << page;
  EXPECT_NE(page.find(".SH SEE ALSO\n\\fBtool\\-mirror\\fR(1)\n"), std::string::npos) << page;
  // A command without subcommands has no second synopsis form.
  EXPECT_EQ(page.find("[command]"), std::string::npos);
}

TEST(GenManTreeTest, WritesOnePagePerDocumentedCommand) {
  Tree t = MakeTree();
  testsupport::TempDir dir("man_pages_test");
  GenManTree(*t.root, dir.path().string(), kHeader);
  std::set<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
    names.insert(entry.path().filename().string());
  }
  // The tree has five commands, but the hidden one and the help command get no page. File names
  // join the words of the command path with hyphens.
  EXPECT_EQ(names, (std::set<std::string>{"tool.1", "tool-mirror.1", "tool-mirror-registry.1"}));
  // The target directory must already exist; it is not created.
  EXPECT_THROW(GenManTree(*t.root, dir.Path("missing"), kHeader), PathError);
}

}  // namespace
}  // namespace depotsync::cmd
