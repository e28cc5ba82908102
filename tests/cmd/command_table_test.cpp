// The command table holds all of a command: every command runs a handler, the
// commands that write into the mirror directory hold its run lock and carry
// --wait-lock (and no other command does), and the run lock is taken as the
// command's row says.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "cmd/command.h"
#include "cmd/mirror_run.h"
#include "cmd/root.h"
#include "fsutils/run_lock.h"
#include "mirror/config.h"
#include "support/temp_dir.h"

namespace depotsync::cmd {
namespace {

namespace fs = std::filesystem;

void collect(Command& cmd, std::vector<Command*>& out) {
  out.push_back(&cmd);
  for (const auto& child : cmd.commands()) collect(*child, out);
}

// Every command of the program's tree, the root and the framework's own included.
std::vector<Command*> allCommands() {
  std::vector<Command*> out;
  collect(RootCmd(), out);
  return out;
}

Command& commandAt(const std::string& path) {
  std::vector<std::string> words;
  std::istringstream in(path);
  for (std::string word; in >> word;) words.push_back(word);
  Command& found = *RootCmd().Find(words).first;
  EXPECT_EQ(found.CommandPath(), "depotsync " + path);
  return found;
}

TEST(CommandTable, EveryCommandRunsAHandler) {
  const std::vector<Command*> commands = allCommands();
  ASSERT_GT(commands.size(), 30U);
  for (const Command* cmd : commands) {
    EXPECT_TRUE(cmd->info().run) << cmd->CommandPath();
  }
}

TEST(CommandTable, ACommandShowsWaitLockExactlyWhenItTakesTheRunLock) {
  for (const Command* cmd : allCommands()) {
    const FlagPtr wait_lock = cmd->LookupFlag("wait-lock");
    const bool shows = wait_lock != nullptr && !wait_lock->hidden();
    const bool locks = cmd->info().locking != RunLocking::kNone;
    EXPECT_EQ(shows, locks) << cmd->CommandPath();
    if (shows) {
      EXPECT_NE(cmd->HelpString().find("--wait-lock"), std::string::npos) << cmd->CommandPath();
    }
  }
}

// A command that reaches the delivery service saves the order's files in the
// mirror directory, and so locks it.
TEST(CommandTable, EveryCommandWithTheRemoteOptionsTakesTheRunLock) {
  int remote = 0;
  for (const Command* cmd : allCommands()) {
    if (cmd->Flags().Lookup("cert") == nullptr) continue;
    ++remote;
    EXPECT_NE(cmd->info().locking, RunLocking::kNone) << cmd->CommandPath();
  }
  EXPECT_GT(remote, 15);
}

TEST(CommandTable, WritersCreateTheMirrorAndReadersLockNothing) {
  struct Case {
    std::string path;
    RunLocking locking;
  };
  const std::vector<Case> cases = {
      {"mirror", RunLocking::kCreate},
      {"mirror package", RunLocking::kCreate},
      {"mirror metadata", RunLocking::kCreate},
      {"mirror registry", RunLocking::kCreate},
      {"mirror registry image", RunLocking::kCreate},
      {"mirror ccopy", RunLocking::kCreate},
      // These write only into a mirror that exists.
      {"mirror diff", RunLocking::kIfExists},
      {"publish", RunLocking::kIfExists},
      {"list remote repos", RunLocking::kIfExists},
      {"list target docker repos", RunLocking::kIfExists},
      // These only read it.
      {"verify", RunLocking::kNone},
      {"verify registry", RunLocking::kNone},
      {"mirror diff metadata", RunLocking::kNone},
      {"list local repos", RunLocking::kNone},
      {"list local packages", RunLocking::kNone},
      {"version", RunLocking::kNone},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(commandAt(c.path).info().locking, c.locking) << c.path;
  }
}

// RunOnMirror takes the lock its command's row names, whatever the handler.
TEST(RunOnMirror, HoldsTheLockTheCommandNames) {
  struct Case {
    const char* name;
    RunLocking locking;
    bool dir_exists;
    bool held_elsewhere;
    bool runs;        // the operation runs
    bool dir_after;   // the directory exists afterwards
    bool locked_now;  // another run is refused while the operation runs
  };
  const std::vector<Case> cases = {
      {"reader of a mirror", RunLocking::kNone, true, false, true, true, false},
      {"reader beside a holder", RunLocking::kNone, true, true, true, true, false},
      {"reader of a missing mirror", RunLocking::kNone, false, false, true, false, false},
      {"writer creates the mirror", RunLocking::kCreate, false, false, true, true, true},
      {"writer beside a holder", RunLocking::kCreate, true, true, false, true, false},
      {"diff of a missing mirror", RunLocking::kIfExists, false, false, true, false, false},
      {"diff of a mirror", RunLocking::kIfExists, true, false, true, true, true},
      {"diff beside a holder", RunLocking::kIfExists, true, true, false, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::TempDir tmp("cmd-run-lock-");
    const std::string dir = tmp.Path("mirror");
    if (c.dir_exists) fs::create_directory(dir);
    std::unique_ptr<fsutils::RunLock> holder;
    if (c.held_elsewhere) {
      holder = std::make_unique<fsutils::RunLock>(dir);
      ASSERT_TRUE(holder->TryLock());
    }
    Command cmd(Command::Info{.use = "writer", .locking = c.locking});
    mirror::Config cfg;
    cfg.Output = dir;
    cfg.WithoutProgress = true;
    bool ran = false;
    bool refused_meanwhile = false;
    const auto operation = [&](const context::Context&) {
      ran = true;
      if (!fs::is_directory(dir)) return;
      refused_meanwhile = !fsutils::RunLock(dir).TryLock();
    };
    if (c.runs) {
      RunOnMirror(cmd, cfg, {}, operation);
    } else {
      EXPECT_THROW(RunOnMirror(cmd, cfg, {}, operation), fsutils::RunLockedError);
    }
    EXPECT_EQ(ran, c.runs);
    EXPECT_EQ(fs::is_directory(dir), c.dir_after);
    if (c.runs && !c.held_elsewhere) {
      EXPECT_EQ(refused_meanwhile, c.locked_now);
    }
  }
}

}  // namespace
}  // namespace depotsync::cmd
