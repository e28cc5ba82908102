/*
 * Runs one command line against a tree of commands and turns the outcome into an exit status. Find
 * walks down the tree and removes the command words, ParseFlags stores option values in the flags
 * it looks up and returns the positional words, and the handler receives those. Flag lookups climb
 * from the selected command through its parents, which is how an inherited option is found. Errors
 * travel as exceptions to runInvocation, which reports them. Parsed values stay in the tree's
 * flags, so a handler reads them there.
 */
#include "cmd/command.h"

#include <fmt/core.h>

#include <algorithm>
#include <cstddef>
#include <cstdio>

#include "cmd/interrupt.h"
#include "errors/error.h"
#include "errors/escape.h"
#include "logsetup/log.h"

namespace depotsync::cmd {

void ArgsCheck::Validate(const Command& cmd, const std::vector<std::string>& args) const {
  int n = static_cast<int>(args.size());
  switch (kind) {
    case Kind::kAny:
      return;
    case Kind::kExact:
      if (n != count) throw Error(fmt::format("accepts {} arg(s), received {}", count, n));
      return;
    case Kind::kMinimum:
      if (n < count) {
        throw Error(fmt::format("requires at least {} arg(s), only received {}", count, n));
      }
      return;
    // Find leaves a word that names no child among the arguments, so for a command that takes none
    // the first such word is reported as an unknown command.
    case Kind::kNone:
      if (n > 0) {
        throw Error(
            fmt::format("unknown command {} for {}", Quote(args[0]), Quote(cmd.CommandPath())));
      }
      return;
  }
}

Command::Command(Info info) : info_(std::move(info)) {
  // Gives each command its own help option; runInvocation looks it up in the local set and
  // dereferences it without a null test. Name() reads info_, which is already initialized here.
  local_.BoolP("help", "h", false, "help for " + Name());
}

// A use text of "help [command]" gives "help"; without a blank, find returns npos and the whole
// text is the name.
std::string Command::Name() const { return info_.use.substr(0, info_.use.find(' ')); }

std::string Command::CommandPath() const {
  return parent_ ? parent_->CommandPath() + " " + Name() : Name();
}

Command& Command::Root() { return parent_ ? parent_->Root() : *this; }

// The tree owns the child, and the returned pointer stays valid as children_ grows because the
// vector holds pointers. The child keeps the address of its parent, so a command must not be moved
// once it has children.
Command* Command::AddCommand(std::unique_ptr<Command> child) {
  child->parent_ = this;
  children_.push_back(std::move(child));
  return children_.back().get();
}

Command* Command::FindChild(const std::string& word) const {
  for (const auto& child : children_) {
    if (child->Name() == word) return child.get();
  }
  // Aliases are tried only after every name has failed, so a name wins over another command's
  // equal alias whatever the order of adding.
  for (const auto& child : children_) {
    const auto& aliases = child->info_.aliases;
    if (std::find(aliases.begin(), aliases.end(), word) != aliases.end()) return child.get();
  }
  return nullptr;
}

namespace {

// Index of the first word that is not an option or an option's value, or -1.
// An unknown option is assumed to take a value, unless it is written with "=".
int FirstCommandWord(const Command& cmd, const std::vector<std::string>& args) {
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--") return -1;
    // An empty word or a lone "-" counts as a plain word, as it does in ParseFlags.
    if (a.size() < 2 || a[0] != '-') return static_cast<int>(i);
    // A word such as "--dir=/srv" carries its value, so the next word is not skipped.
    if (a.find('=') != std::string::npos) continue;
    FlagPtr flag;
    if (a[1] == '-') {
      flag = cmd.LookupFlag(a.substr(2));
    } else if (a.size() == 2) {
      flag = cmd.LookupShorthand(a[1]);
    } else {
      continue;  // grouped shorthands or a value attached to one
    }
    // Skips the option's value. If --dir takes a value, "--dir /srv list" steps over "/srv" and
    // returns 2, the index of "list".
    if (!flag || flag->kind() != FlagKind::kBool) ++i;
  }
  return -1;
}

}  // namespace

std::pair<Command*, std::vector<std::string>> Command::Find(const std::vector<std::string>& args) {
  Command* current = this;
  std::vector<std::string> rest = args;
  // A command that turns flag parsing off also ends the descent, so its words reach the handler
  // untouched, even those that look like sub-commands.
  while (!current->info_.disable_flag_parsing) {
    int i = FirstCommandWord(*current, rest);
    if (i < 0) break;
    Command* child = current->FindChild(rest[i]);
    if (!child) break;
    // Only the command word goes; options before it stay for ParseFlags. With "list" a command and
    // --dir taking a value, "--dir /srv list x" leaves "--dir /srv x". The next round searches
    // with the options that the child knows.
    rest.erase(rest.begin() + i);
    current = child;
  }
  return {current, rest};
}

bool Command::IsAvailable() const { return !info_.hidden; }

std::vector<Command*> Command::AvailableCommands() const {
  std::vector<Command*> out;
  for (const auto& child : children_) {
    if (child->IsAvailable()) out.push_back(child.get());
  }
  // Sorts only this list of pointers; children_ keeps the order of adding, which FindChild
  // follows.
  std::sort(out.begin(), out.end(),
            [](const Command* a, const Command* b) { return a->Name() < b->Name(); });
  return out;
}

std::vector<FlagPtr> Command::LocalFlags() const {
  std::vector<FlagPtr> out = local_.flags();
  out.insert(out.end(), persistent_.flags().begin(), persistent_.flags().end());
  return out;
}

std::vector<FlagPtr> Command::InheritedFlags() const {
  std::vector<FlagPtr> out;
  // Starts at the parent, so the nearest ancestor's options come first and the command's own are
  // left out.
  for (const Command* p = parent_; p; p = p->parent_) {
    out.insert(out.end(), p->persistent_.flags().begin(), p->persistent_.flags().end());
  }
  return out;
}

FlagPtr Command::LookupFlag(const std::string& name) const {
  // The nearest definition wins: the local set, then this command's persistent set, then each
  // ancestor's. A local option therefore hides an inherited one of the same name.
  if (auto f = local_.Lookup(name)) return f;
  for (const Command* c = this; c; c = c->parent_) {
    if (auto f = c->persistent_.Lookup(name)) return f;
  }
  return nullptr;
}

FlagPtr Command::LookupShorthand(char shorthand) const {
  if (auto f = local_.LookupShorthand(shorthand)) return f;
  for (const Command* c = this; c; c = c->parent_) {
    if (auto f = c->persistent_.LookupShorthand(shorthand)) return f;
  }
  return nullptr;
}

namespace {

void NoteDeprecated(const Flag& flag) {
  if (flag.deprecated().empty()) return;
  // Goes to standard error, so the notice does not mix with results on standard output.
  std::fprintf(stderr, "Flag --%s has been deprecated, %s\n", flag.name().c_str(),
               flag.deprecated().c_str());
}

// Parses "--name", "--name=value" or "--name value"; returns how many extra words it used.
size_t ParseLong(const Command& cmd, const std::vector<std::string>& args, size_t i) {
  std::string body = args[i].substr(2);
  // Rejects forms such as "---x" and "--=x". A bare "--" does not get here, since ParseFlags
  // handles it first.
  if (body.empty() || body[0] == '-' || body[0] == '=') {
    throw Error("bad flag syntax: " + args[i]);
  }
  // Splits at the first "=", so "--filter=a=b" sets filter to "a=b". Without one, eq is npos and
  // the whole body is the name.
  size_t eq = body.find('=');
  std::string name = body.substr(0, eq);
  FlagPtr flag = cmd.LookupFlag(name);
  if (!flag) throw Error("unknown flag: --" + name);
  size_t used = 0;
  if (eq != std::string::npos) {
    flag->Set(body.substr(eq + 1));
  } else if (flag->kind() == FlagKind::kBool) {
    flag->Set("true");
  } else if (i + 1 < args.size()) {
    // The next word is taken even if it starts with "-", so a value may look like an option.
    flag->Set(args[i + 1]);
    used = 1;
  } else {
    throw Error("flag needs an argument: --" + name);
  }
  NoteDeprecated(*flag);
  return used;
}

// Parses one word of shorthands ("-k", "-dk", "-pvalue", "-p=value", "-p value").
size_t ParseShort(const Command& cmd, const std::vector<std::string>& args, size_t i) {
  const std::string& word = args[i];
  for (size_t j = 1; j < word.size(); ++j) {
    char c = word[j];
    FlagPtr flag = cmd.LookupShorthand(c);
    if (!flag) throw Error(fmt::format("unknown shorthand flag: '{}' in {}", c, word));
    // Tested before the kind of flag, so a boolean can be given a value too: "-k=false" passes
    // "false". The rest of the word is the value, which ends the group.
    if (j + 1 < word.size() && word[j + 1] == '=') {
      flag->Set(word.substr(j + 2));
      NoteDeprecated(*flag);
      return 0;
    }
    if (flag->kind() == FlagKind::kBool) {
      flag->Set("true");
      NoteDeprecated(*flag);
      continue;
    }
    size_t used = 0;
    // The first flag that needs a value takes the rest of the word. In "-dpvalue", with d boolean,
    // d becomes true and p gets "value".
    if (j + 1 < word.size()) {
      flag->Set(word.substr(j + 1));
    } else if (i + 1 < args.size()) {
      flag->Set(args[i + 1]);
      used = 1;
    } else {
      throw Error(fmt::format("flag needs an argument: '{}' in -{}", c, c));
    }
    NoteDeprecated(*flag);
    return used;
  }
  // Reached when all the letters were booleans, so no extra word was used.
  return 0;
}

}  // namespace

std::vector<std::string> Command::ParseFlags(const std::vector<std::string>& args) {
  std::vector<std::string> positional;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--") {
      // Everything after "--" is positional, even words with a leading dash; the "--" itself is
      // dropped.
      positional.insert(positional.end(), args.begin() + static_cast<std::ptrdiff_t>(i) + 1,
                        args.end());
      break;
    }
    if (a.size() < 2 || a[0] != '-') {
      positional.push_back(a);
    } else if (a[1] == '-') {
      // Adds the number of extra words used, 0 or 1, so that an option's value is not read again
      // as an argument.
      i += ParseLong(*this, args, i);
    } else {
      i += ParseShort(*this, args, i);
    }
  }
  return positional;
}

namespace {

const logsetup::Logger logger("depotsync.cmd");

int runInvocation(Command& root, const std::vector<std::string>& args) {
  // Starts at the root so that an error thrown before a command is selected still has a usage text
  // to print.
  Command* cmd = &root;
  try {
    auto [found, rest] = root.Find(args);
    cmd = found;
    std::vector<std::string> positional = rest;
    if (!cmd->info().disable_flag_parsing) {
      positional = cmd->ParseFlags(rest);
      // Help is answered before the initializers, the argument check and the hooks, so it works
      // with missing arguments too.
      if (cmd->Flags().Lookup("help")->Bool()) {
        std::fputs(cmd->HelpString().c_str(), stdout);
        return 0;
      }
    }
    if (!cmd->info().skip_initializers) {
      for (const auto& init : root.initializers()) init(*cmd);
    }
    cmd->info().args.Validate(*cmd, positional);
    // Climbs from the selected command and stops at the first hook, so a command's own hook
    // replaces those of its ancestors instead of adding to them.
    for (Command* c = cmd; c; c = c->parent()) {
      if (c->persistent_pre_run()) {
        c->persistent_pre_run()(*cmd, positional);
        break;
      }
    }
    // A command without a handler passes the checks above and ends with 0.
    if (cmd->info().run) cmd->info().run(*cmd, positional);
    std::fflush(stdout);
    return 0;
  } catch (const InterruptedError& e) {
    return ReportInterrupted(e);
  } catch (const ExitStatusError& e) {
    // The results are printed already; only the outcome is left to say.
    DS_LOG_ERROR(logger, "{}", e.what());
    std::fflush(stdout);
    return e.exit_status();
  } catch (const std::exception& e) {
    // The text may quote a server or an index; its line breaks stay, as some of
    // our own errors span two lines. The usage text is our own.
    const std::string text = EscapeMessage(e.what());
    // Flushed before writing to standard error, so that earlier output comes before the error when
    // both streams go to one terminal.
    std::fflush(stdout);
    std::fprintf(stderr, "Error: %s\n%s\n", text.c_str(), cmd->UsageString().c_str());
    std::fprintf(stdout, "%s\n", text.c_str());
    std::fflush(stdout);
    return 255;
  }
}

// Standard output that cannot be written (its reader went away, the disk is
// full) is dropped line by line; a command that otherwise succeeded must then
// not claim success, since what it printed is incomplete. Other statuses stay.
int checkStandardOutput(int status) {
  // Both tests are needed: fflush reports a failure of the text still buffered, ferror one from an
  // earlier write, after which a flush may succeed.
  const bool lost = std::fflush(stdout) != 0 || std::ferror(stdout) != 0;
  if (!lost || status != 0) return status;
  std::fputs("Error: standard output could not be written\n", stderr);
  return 255;
}

}  // namespace

int ExecuteTree(Command& root, const std::vector<std::string>& args) {
  // The check comes after the whole run, so it covers help text as well as handler output.
  return checkStandardOutput(runInvocation(root, args));
}

}  // namespace depotsync::cmd
