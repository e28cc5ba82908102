// The configuration registry: sources, conversions, configuration files,
// variable expansion and DefaultIfExists.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <memory>

#include "cmd/command.h"
#include "cmd/config_registry.h"
#include "cmd/expand_env.h"
#include "cmd/options.h"
#include "errors/error.h"

namespace depotsync::cmd {
namespace {

namespace fs = std::filesystem;

// A directory made for one test and removed with its contents at the end of the scope. Write
// returns the full path, so its result can be passed straight to ReadConfigFile.
class TempDir {
 public:
  TempDir() {
    // mkdtemp replaces the X characters in place, so the template must be a writable array.
    char tmpl[] = "/tmp/cmd_config_test.XXXXXX";
    path_ = mkdtemp(tmpl);
  }
  ~TempDir() { fs::remove_all(path_); }
  std::string Write(const std::string& name, const std::string& content) const {
    std::string p = path_ + "/" + name;
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before its path is handed out.
    std::ofstream(p) << content;
    return p;
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Sets a variable, or unsets it when the value is null, and restores the earlier state on
// destruction. Two objects for the same name unwind in reverse order, so each puts back what it
// found.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, const char* value) : name_(std::move(name)) {
    // The old value is copied before setenv can invalidate the pointer from getenv. An empty
    // optional means the variable was not set, which is kept apart from set but empty.
    if (const char* old = getenv(name_.c_str())) old_ = old;
    value ? setenv(name_.c_str(), value, 1) : unsetenv(name_.c_str());
  }
  ~ScopedEnv() { old_ ? setenv(name_.c_str(), old_->c_str(), 1) : unsetenv(name_.c_str()); }

 private:
  std::string name_;
  std::optional<std::string> old_;
};

TEST(ExpandEnvTest, DollarForms) {
  ScopedEnv a("DS_T_A", "alpha");
  ScopedEnv unset("DS_T_UNSET", nullptr);
  // An unset variable expands to nothing, and a dollar sign before a space or at the end stays as
  // text. Empty braces vanish, while an unclosed brace loses only its opening: a${DS_T_A gives
  // aDS_T_A, not aalpha.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"$DS_T_A/x", "alpha/x"}, {"${DS_T_A}x", "alphax"}, {"pre-$DS_T_A-post", "pre-alpha-post"},
      {"$DS_T_UNSET/y", "/y"},  {"${DS_T_UNSET}", ""},    {"cost $ 5", "cost $ 5"},
      {"end$", "end$"},         {"a${}b", "ab"},          {"a${DS_T_A", "aDS_T_A"},
      {"no vars", "no vars"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(ExpandEnv(in), out) << in;
}

// A command whose options feed a fresh registry.
struct Fixture {
  Registry registry;
  std::unique_ptr<Command> cmd = std::make_unique<Command>(Command::Info{.use = "run"});
  Fixture() {
    registry.BindFlag("name", cmd->Flags().String("name", "def", ""));
    registry.BindFlag("on", cmd->Flags().Bool("on", false, ""));
    registry.BindFlag("count", cmd->Flags().Int("count", 5, ""));
    registry.BindFlag("items", cmd->Flags().StringSliceP("items", "i", {}, ""));
    // Left unbound on purpose of the tests: the key "path" can then be bound to a different option
    // of the same name.
    cmd->Flags().StringSliceP("path", "p", {}, "flag-only");
    registry.SetEnvPrefix("DS_TEST");
    registry.AutomaticEnv();
    registry.SetRunningCommand(cmd.get());
  }
};

TEST(RegistryTest, EnvironmentValuesAreConvertedToTheTypeAskedFor) {
  Fixture f;
  ScopedEnv on("DS_TEST_ON", "T");
  ScopedEnv count("DS_TEST_COUNT", "12");
  // Environment lists are split at white space only, so the comma stays inside "b,c" and repeated
  // blanks give no empty items.
  ScopedEnv items("DS_TEST_ITEMS", " a  b,c\td ");
  ScopedEnv name("DS_TEST_NAME", "");
  EXPECT_TRUE(f.registry.GetBool("on"));
  EXPECT_EQ(f.registry.GetInt("COUNT"), 12);  // keys are case-insensitive
  EXPECT_EQ(f.registry.GetStringSlice("items"), (std::vector<std::string>{"a", "b,c", "d"}));
  EXPECT_EQ(f.registry.GetString("name"), "def");  // empty variable = absent
  EXPECT_EQ(f.registry.SourceOf("name"), ConfigSource::kDefault);
  // Hides the 12 set above until the test ends. Trailing letters fail the whole conversion, so the
  // result is 0, neither the leading 12 nor the option's default of 5.
  ScopedEnv bad("DS_TEST_COUNT", "12abc");
  EXPECT_EQ(f.registry.GetInt("count"), 0);
  EXPECT_EQ(f.registry.EnvName("log-file"), "DS_TEST_LOG-FILE");
}

TEST(RegistryTest, ConfigFilesTakeListsAsListsAndFailuresKeepWhatWasRead) {
  TempDir dir;
  Fixture f;
  f.registry.ReadConfigFile(
      dir.Write("c.yaml",
                "Name: from-yaml\non: yes-not-bool\ncount: 7\nitems:\n  - x y\n  - z\n"
                "nested:\n  name: ignored\n"));
  EXPECT_EQ(f.registry.GetString("name"), "from-yaml");
  EXPECT_FALSE(f.registry.GetBool("on"));
  EXPECT_EQ(f.registry.GetInt("count"), 7);
  // List items from a file are not split again: "x y" stays one item, where the same text in a
  // variable would give two.
  EXPECT_EQ(f.registry.GetStringSlice("items"), (std::vector<std::string>{"x y", "z"}));
  EXPECT_EQ(f.registry.SourceOf("items"), ConfigSource::kFile);

  // Four ways to fail: broken YAML, a list where a map is needed at the top, a .toml file, and
  // truncated JSON.
  for (const auto& [name, text] :
       std::vector<std::pair<std::string, std::string>>{{"broken.yaml", "name: [x\n"},
                                                        {"list.yml", "- a\n"},
                                                        {"c.toml", "name = 1\n"},
                                                        {"broken.json", "{\"name\": "}}) {
    EXPECT_THROW(f.registry.ReadConfigFile(dir.Write(name, text)), Error) << name;
  }
  EXPECT_THROW(f.registry.ReadConfigFile(dir.path() + "/missing.yaml"), Error);
  EXPECT_EQ(f.registry.GetString("name"), "from-yaml");
  EXPECT_EQ(f.registry.ConfigFileUsed(), dir.path() + "/c.yaml");

  // A later successful read replaces the values of the first file. The number 4 in the list comes
  // back as the text "4".
  f.registry.ReadConfigFile(
      dir.Write("c.json", R"({"name": "j", "on": true, "count": 3, "items": ["p", 4]})"));
  EXPECT_EQ(f.registry.GetString("name"), "j");
  EXPECT_TRUE(f.registry.GetBool("on"));
  EXPECT_EQ(f.registry.GetInt("count"), 3);
  EXPECT_EQ(f.registry.GetStringSlice("items"), (std::vector<std::string>{"p", "4"}));
}

TEST(RegistryTest, OnlyTheBoundOptionOfTheRunningCommandCounts) {
  Fixture f;
  // This option shares only its name with the one on the command, so a lookup by name alone would
  // wrongly yield the parsed "a,b".
  f.registry.BindFlag("path", std::make_shared<Flag>("path", "", FlagKind::kString,
                                                     std::string("/bound-default"), ""));
  f.cmd->ParseFlags({"--path", "a,b", "--items", "q"});
  // the command's own "path" is flag-only: the key keeps the bound option's default
  EXPECT_EQ(f.registry.GetString("path"), "/bound-default");
  EXPECT_EQ(f.registry.SourceOf("path"), ConfigSource::kDefault);
  EXPECT_EQ(f.registry.GetStringSlice("items"), (std::vector<std::string>{"q"}));
  f.registry.SetRunningCommand(nullptr);  // another command runs: its line is not ours
  // The option still holds the parsed "q", but with no running command it no longer counts and the
  // empty default applies.
  EXPECT_EQ(f.registry.GetStringSlice("items"), std::vector<std::string>{});
  EXPECT_FALSE(f.registry.IsSet("unknown"));
}

TEST(DefaultIfExistsTest, DefaultPathsThatDoNotExistCountAsNotGiven) {
  TempDir dir;
  ScopedEnv home("DS_T_DIR", dir.path().c_str());
  std::string existing = dir.Write("there.pem", "x");
  auto cmd = std::make_unique<Command>(Command::Info{.use = "t"});
  // Config() is shared by the whole process, so it is reset here and again at the end, before the
  // commands it was given are destroyed.
  Config().Reset();
  Config().SetEnvPrefix("ZAV_DEPOTSYNC");
  Config().AutomaticEnv();
  Config().SetRunningCommand(cmd.get());
  cmd->Flags().String("cacert", "$DS_T_DIR/missing.pem", "");
  Config().BindFlag("cacert", cmd->Flags().Lookup("cacert"));
  ScopedEnv clean("ZAV_DEPOTSYNC_CACERT", nullptr);

  EXPECT_EQ(DefaultIfExists("cacert"), "");
  {
    ScopedEnv env("ZAV_DEPOTSYNC_CACERT", "$DS_T_DIR/env-missing.pem");
    EXPECT_EQ(DefaultIfExists("cacert"), dir.path() + "/env-missing.pem");
  }
  // The variable has gone out of scope, so the file is the next source. Its path is missing too,
  // yet it is returned because somebody gave it.
  Config().ReadConfigFile(dir.Write("c.yaml", "cacert: /nowhere/file.pem\n"));
  EXPECT_EQ(DefaultIfExists("cacert"), "/nowhere/file.pem");
  cmd->ParseFlags({"--cacert", existing});
  EXPECT_EQ(DefaultIfExists("cacert"), existing);
  cmd->ParseFlags({"--cacert", "$DS_T_DIR/flag-missing.pem"});
  EXPECT_EQ(DefaultIfExists("cacert"), dir.path() + "/flag-missing.pem");

  // Drops the file's value and the old binding; otherwise /nowhere/file.pem would still win over
  // the default tested below.
  Config().Reset();
  Config().SetRunningCommand(cmd.get());
  auto fresh = std::make_unique<Command>(Command::Info{.use = "u"});
  fresh->Flags().String("cacert", "$DS_T_DIR/there.pem", "");
  Config().BindFlag("cacert", fresh->Flags().Lookup("cacert"));
  Config().SetRunningCommand(fresh.get());
  EXPECT_EQ(DefaultIfExists("cacert"), existing);  // an existing default is used
  Config().Reset();
}

}  // namespace
}  // namespace depotsync::cmd
