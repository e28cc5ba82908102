// A small command-line framework: a tree of commands, each with its own options
// and the options inherited from its ancestors' persistent sets, an argument
// check, and a handler. ExecuteTree runs one invocation: select the command from
// the leading words, parse its options, run the initializers, check the
// arguments, run the nearest persistent pre-run hook, run the handler.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "cmd/flags.h"

namespace depotsync::cmd {

class Command;

// A handler: the running command and its positional arguments; errors are thrown.
using RunFunc = std::function<void(Command& cmd, const std::vector<std::string>& args)>;

// The argument check of a command.
struct ArgsCheck {
  enum class Kind { kAny, kExact, kMinimum, kNone };
  Kind kind = Kind::kAny;
  int count = 0;
  // Throws Error with the framework's text when `args` do not fit.
  void Validate(const Command& cmd, const std::vector<std::string>& args) const;
};
inline ArgsCheck ArbitraryArgs() { return {ArgsCheck::Kind::kAny, 0}; }
inline ArgsCheck ExactArgs(int n) { return {ArgsCheck::Kind::kExact, n}; }
inline ArgsCheck MinimumNArgs(int n) { return {ArgsCheck::Kind::kMinimum, n}; }
inline ArgsCheck NoArgs() { return {ArgsCheck::Kind::kNone, 0}; }

// Whether a command's handler holds the run lock of its mirror directory
// (cmd/mirror_run.h). Every command that holds it also carries --wait-lock.
enum class RunLocking {
  kNone,      // the command only reads the mirror
  kCreate,    // it writes: the directory is created (as the run would) and locked
  kIfExists,  // it writes only into what exists (a diff's primed files): an
              // existing directory is locked, a missing one left alone
};

class Command {
 public:
  struct Info {
    std::string use{};  // first word is the name, the rest documents the arguments
    std::string short_desc{};
    std::string long_desc{};
    std::vector<std::string> aliases{};
    bool hidden = false;
    ArgsCheck args{};
    RunFunc run{};
    // The words after the command are passed unparsed (for the completion helper).
    bool disable_flag_parsing = false;
    // The initializers (configuration start-up) do not run for this command: the
    // completion commands print scripts and candidates that nothing may precede.
    bool skip_initializers = false;
    RunLocking locking = RunLocking::kNone;
  };

  explicit Command(Info info);

  const Info& info() const { return info_; }
  Info& mutable_info() { return info_; }
  std::string Name() const;
  // Names from the root down, blank-separated ("depotsync list remote repos").
  std::string CommandPath() const;
  Command* parent() const { return parent_; }
  Command& Root();

  Command* AddCommand(std::unique_ptr<Command> child);
  const std::vector<std::unique_ptr<Command>>& commands() const { return children_; }
  // The sub-command named `word` by name or alias, or null.
  Command* FindChild(const std::string& word) const;
  // The command that the leading words select and the words left for it.
  std::pair<Command*, std::vector<std::string>> Find(const std::vector<std::string>& args);
  // Visible sub-commands sorted by name (the help command included).
  std::vector<Command*> AvailableCommands() const;
  bool IsAvailable() const;

  // Options of this command alone (not inherited by sub-commands).
  FlagSet& Flags() { return local_; }
  const FlagSet& Flags() const { return local_; }
  // Options this command hands down to every command below it.
  FlagSet& PersistentFlags() { return persistent_; }
  // Own options: local and own persistent ones.
  std::vector<FlagPtr> LocalFlags() const;
  // Persistent options of the ancestors.
  std::vector<FlagPtr> InheritedFlags() const;
  // An option this command carries, own or inherited, or null.
  FlagPtr LookupFlag(const std::string& name) const;
  FlagPtr LookupShorthand(char shorthand) const;

  // Parses the option words into the flags; returns the positional arguments.
  std::vector<std::string> ParseFlags(const std::vector<std::string>& args);

  void SetPersistentPreRun(RunFunc hook) { persistent_pre_run_ = std::move(hook); }
  const RunFunc& persistent_pre_run() const { return persistent_pre_run_; }
  // Run once per invocation with the selected command, after option parsing and
  // before the argument check.
  using Initializer = std::function<void(Command& selected)>;
  void OnInitialize(Initializer init) { initializers_.push_back(std::move(init)); }
  const std::vector<Initializer>& initializers() const { return initializers_; }

  std::string UseLine() const;
  std::string UsageString() const;
  std::string HelpString() const;

 private:
  Info info_;
  Command* parent_ = nullptr;
  std::vector<std::unique_ptr<Command>> children_;
  FlagSet local_;
  FlagSet persistent_;
  RunFunc persistent_pre_run_;
  std::vector<Initializer> initializers_;
};

// Runs one invocation on `args` (without the program name) and returns the exit
// status: 0 after success or help; 255 after an error, reported as "Error: <text>"
// and the usage of the command on standard error and the text again on standard
// output; an ExitStatusError's own status after logging its text at Error. A
// command that succeeded but could not write all of its standard output ends
// with 255 and "Error: standard output could not be written".
int ExecuteTree(Command& root, const std::vector<std::string>& args);

}  // namespace depotsync::cmd
