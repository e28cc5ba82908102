// Option parsing and command selection of the command-line framework, on a
// small tree built for the test.
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "cmd/command.h"
#include "errors/error.h"

namespace depotsync::cmd {
namespace {

// The root owns the whole tree. The other two are plain pointers into it and are valid only while
// the root lives.
struct Tree {
  std::unique_ptr<Command> root;
  Command* mirror;
  Command* registry;
};

// Builds tool, mirror and registry, nested in that order. The options debug and config are
// persistent on the root, so they are also accepted after a subcommand's name.
Tree MakeTree() {
  Tree t;
  t.root = std::make_unique<Command>(Command::Info{.use = "tool", .args = ExactArgs(0)});
  t.root->PersistentFlags().BoolP("debug", "d", false, "debug");
  t.root->PersistentFlags().String("config", "", "config");
  t.mirror = t.root->AddCommand(std::make_unique<Command>(Command::Info{.use = "mirror"}));
  t.mirror->Flags().StringP("path", "p", "/default", "path");
  // The default is not empty, so that the cases can show whether given values replace it or are
  // added to it.
  t.mirror->Flags().StringSliceP("repo", "r", {"d1"}, "repos");
  t.mirror->Flags().Int("workers", 2, "workers");
  t.mirror->Flags().BoolP("insecure", "k", false, "insecure");
  t.registry = t.mirror->AddCommand(std::make_unique<Command>(
      Command::Info{.use = "registry", .aliases = {"reg"}, .args = NoArgs()}));
  return t;
}

// One command line with the expected state of the options and the words left over. Options that a
// case does not mention are expected to keep their defaults.
struct ParseCase {
  std::vector<std::string> args;
  std::string path;
  std::vector<std::string> repo;
  int64_t workers;
  bool insecure;
  bool debug;
  std::vector<std::string> positional;
};

TEST(ParseFlagsTest, OptionKindsAsUsersGiveThem) {
  // In "-kp /f" the switch k takes no value, so p follows in the same group and takes the next
  // word. The first --repo discards the default d1 and later ones append, with commas splitting:
  // "a,b" then "c" gives a, b, c. A repeated single-value option keeps its last value, so 7 then
  // -1 gives -1. After "--" everything is positional, and a lone "-" is positional too.
  const std::vector<ParseCase> cases = {
      {{}, "/default", {"d1"}, 2, false, false, {}},
      {{"--path", "/a", "x"}, "/a", {"d1"}, 2, false, false, {"x"}},
      {{"--path=/b=c"}, "/b=c", {"d1"}, 2, false, false, {}},
      {{"-p", "/c"}, "/c", {"d1"}, 2, false, false, {}},
      {{"-p/d"}, "/d", {"d1"}, 2, false, false, {}},
      {{"-p=/e"}, "/e", {"d1"}, 2, false, false, {}},
      {{"-dk"}, "/default", {"d1"}, 2, true, true, {}},
      {{"-kp", "/f"}, "/f", {"d1"}, 2, true, false, {}},
      {{"--insecure", "--insecure=false", "--debug=1"}, "/default", {"d1"}, 2, false, true, {}},
      {{"--repo", "a,b", "--repo", "c", "-r", "d", "-r=e"},
       "/default",
       {"a", "b", "c", "d", "e"},
       2,
       false,
       false,
       {}},
      {{"--repo="}, "/default", {}, 2, false, false, {}},
      {{"--workers", "7", "--workers=-1"}, "/default", {"d1"}, -1, false, false, {}},
      {{"a", "--", "--path", "-k"}, "/default", {"d1"}, 2, false, false, {"a", "--path", "-k"}},
      {{"-"}, "/default", {"d1"}, 2, false, false, {"-"}},
  };
  for (const auto& c : cases) {
    // Parsing stores values in the options themselves, so each case needs a fresh tree.
    Tree t = MakeTree();
    std::vector<std::string> positional = t.mirror->ParseFlags(c.args);
    SCOPED_TRACE(testing::PrintToString(c.args));
    EXPECT_EQ(t.mirror->LookupFlag("path")->String(), c.path);
    EXPECT_EQ(t.mirror->LookupFlag("repo")->StringSlice(), c.repo);
    EXPECT_EQ(t.mirror->LookupFlag("workers")->Int(), c.workers);
    EXPECT_EQ(t.mirror->LookupFlag("insecure")->Bool(), c.insecure);
    // Defined on the root but looked up through the subcommand, which must find inherited options.
    EXPECT_EQ(t.mirror->LookupFlag("debug")->Bool(), c.debug);
    EXPECT_EQ(positional, c.positional);
  }
}

TEST(ParseFlagsTest, ErrorsCarryTheFrameworkTexts) {
  // The texts are compared in full. An unknown long option is named without its value, and an
  // unknown letter is reported with its whole group, as in "-kx". A bad value names the option
  // with its short form if it has one.
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{"--nope"}, "unknown flag: --nope"},
      {{"--nope=1"}, "unknown flag: --nope"},
      {{"-x"}, "unknown shorthand flag: 'x' in -x"},
      {{"-kx"}, "unknown shorthand flag: 'x' in -kx"},
      {{"--path"}, "flag needs an argument: --path"},
      {{"-p"}, "flag needs an argument: 'p' in -p"},
      {{"--workers", "1.5"},
       "invalid argument \"1.5\" for \"--workers\" flag: parsing \"1.5\": invalid syntax"},
      {{"--insecure=maybe"},
       "invalid argument \"maybe\" for \"-k, --insecure\" flag: parsing \"maybe\": invalid "
       "syntax"},
      {{"---path"}, "bad flag syntax: ---path"},
  };
  for (const auto& [args, message] : cases) {
    Tree t = MakeTree();
    try {
      t.mirror->ParseFlags(args);
      ADD_FAILURE() << "no error for " << testing::PrintToString(args);
    } catch (const Error& e) {
      EXPECT_EQ(std::string(e.what()), message);
    }
  }
}

TEST(FindTest, LeadingWordsSelectTheCommandAcrossOptions) {
  Tree t = MakeTree();
  // Each case gives the words, the command found and the words left. Command words are taken out,
  // while options and their values stay in order. Since --config takes a value, the first "mirror"
  // after it is that value and the second selects the command; -d takes none, so "mirror" right
  // after it is the command. An unknown word such as "other" ends the descent, and so does "--".
  const std::vector<std::tuple<std::vector<std::string>, Command*, std::vector<std::string>>>
      cases = {
          {{"mirror", "registry"}, t.registry, {}},
          {{"mirror", "reg", "x"}, t.registry, {"x"}},
          {{"--config", "mirror", "mirror"}, t.mirror, {"--config", "mirror"}},
          {{"-d", "mirror", "-p", "registry", "registry"}, t.registry, {"-d", "-p", "registry"}},
          {{"--config=x", "mirror"}, t.mirror, {"--config=x"}},
          {{"mirror", "other", "registry"}, t.mirror, {"other", "registry"}},
          {{"--", "mirror"}, t.root.get(), {"--", "mirror"}},
      };
  for (const auto& [args, expected, rest] : cases) {
    auto [found, left] = t.root->Find(args);
    EXPECT_EQ(found, expected) << testing::PrintToString(args);
    EXPECT_EQ(left, rest) << testing::PrintToString(args);
  }
}

TEST(ArgsCheckTest, MessagesNameCountsAndCommand) {
  Tree t = MakeTree();
  // Returns the error text, or an empty string when the check accepts the arguments.
  auto message = [&](ArgsCheck check, std::vector<std::string> args) -> std::string {
    try {
      check.Validate(*t.registry, args);
    } catch (const Error& e) {
      return e.what();
    }
    return "";
  };
  EXPECT_EQ(message(ExactArgs(0), {}), "");
  EXPECT_EQ(message(ExactArgs(0), {"a", "b"}), "accepts 0 arg(s), received 2");
  EXPECT_EQ(message(MinimumNArgs(1), {"a", "b"}), "");
  EXPECT_EQ(message(MinimumNArgs(1), {}), "requires at least 1 arg(s), only received 0");
  // Only the first surplus word is named, with its quote escaped, followed by the full path of the
  // command.
  EXPECT_EQ(message(NoArgs(), {"a\"b", "c"}),
            "unknown command \"a\\\"b\" for \"tool mirror registry\"");
  EXPECT_EQ(message(ArbitraryArgs(), {"a", "b", "c"}), "");
}

TEST(ExecuteTreeTest, OrderOfStepsAndExitStatuses) {
  Tree t = MakeTree();
  std::vector<std::string> steps;
  // Both hooks are set on the root but receive the selected command, hence "init mirror" and not
  // "init tool".
  t.root->OnInitialize([&](Command& c) { steps.push_back("init " + c.Name()); });
  t.root->SetPersistentPreRun([&](Command& c, const auto&) { steps.push_back("pre " + c.Name()); });
  t.mirror->mutable_info().args = ExactArgs(0);
  t.mirror->mutable_info().run = [&](Command&, const auto&) { steps.push_back("run"); };
  EXPECT_EQ(ExecuteTree(*t.root, {"mirror", "-k"}), 0);
  EXPECT_EQ(steps, (std::vector<std::string>{"init mirror", "pre mirror", "run"}));
  steps.clear();
  EXPECT_EQ(ExecuteTree(*t.root, {"mirror", "extra"}), 255);
  EXPECT_EQ(steps, (std::vector<std::string>{"init mirror"}));  // arity fails before pre-run
  steps.clear();
  // A bad option is found while parsing, before the initialize hook, so no step is recorded. A
  // request for help also skips the hooks and the handler, but exits with 0.
  EXPECT_EQ(ExecuteTree(*t.root, {"mirror", "--bad"}), 255);
  EXPECT_TRUE(steps.empty());
  EXPECT_EQ(ExecuteTree(*t.root, {"mirror", "-h"}), 0);
  EXPECT_TRUE(steps.empty());
}

TEST(ExecuteTreeTest, OutcomeWithItsOwnStatusIsLoggedWithoutTheErrorReport) {
  Tree t = MakeTree();
  t.mirror->mutable_info().run = [](Command&, const auto&) {
    std::fputs("bad/file.rpm\n", stdout);
    // The 2 given here becomes the exit status in place of the 255 used for other errors.
    throw ExitStatusError("verification failed for 1 file", 2);
  };
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(ExecuteTree(*t.root, {"mirror"}), 2);
  // An exact comparison: the message and a newline are all that may reach stderr, and what the
  // handler printed stays on stdout.
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "verification failed for 1 file\n");
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "bad/file.rpm\n");
}

}  // namespace
}  // namespace depotsync::cmd
