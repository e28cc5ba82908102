// Shell completion: the scripts are thin; they call the hidden `__complete`
// command with the words typed so far, and the tree itself answers.
#include <cstdio>

#include "cmd/builtin_commands.h"
#include "cmd/errors.h"

namespace depotsync::cmd {

namespace {

// The slice passes the words from 1 up to the cursor: for "depotsync list re" COMP_CWORD is 2, so
// "list" and "re" are sent. Each answer loses its description at the tab and must start with the
// current word. The loop reads from a process substitution, not a pipe, so it runs in the current
// shell and COMPREPLY keeps its entries. With no match, "-o default" falls back to the shell's own
// completion.
constexpr const char* kBashScript = R"(# bash completion for depotsync
_depotsync_complete() {
    local cur=${COMP_WORDS[COMP_CWORD]}
    local line
    COMPREPLY=()
    while IFS= read -r line; do
        line=${line%%$'\t'*}
        [[ -n $line && $line == "$cur"* ]] && COMPREPLY+=("$line")
    done < <("${COMP_WORDS[0]}" __complete "${COMP_WORDS[@]:1:COMP_CWORD}" 2>/dev/null)
}
complete -o default -F _depotsync_complete depotsync
)";

// Rewrites each "candidate, tab, description" line to the "candidate:description" form that
// _describe expects, and offers file names when there are no candidates. The last block lets the
// script work both ways: called as the autoloaded completion function it completes at once, while
// sourced it only registers itself with compdef.
constexpr const char* kZshScript = R"(#compdef depotsync
# zsh completion for depotsync
_depotsync() {
    local -a candidates
    local line
    for line in "${(@f)$("${words[1]}" __complete "${(@)words[2,CURRENT]}" 2>/dev/null)}"; do
        [[ -n $line ]] && candidates+=("${line%%$'\t'*}:${line#*$'\t'}")
    done
    if (( ${#candidates} )); then
        _describe 'depotsync' candidates
    else
        _files
    fi
}
if [ "$funcstack[1]" = "_depotsync" ]; then
    _depotsync "$@"
else
    compdef _depotsync depotsync
fi
)";

// Sends the finished words before the cursor, then the word being typed. Fish itself understands a
// tab between candidate and description, so the lines pass through unchanged.
constexpr const char* kFishScript = R"(# fish completion for depotsync
function __depotsync_complete
    set -l tokens (commandline -opc)
    set -l current (commandline -ct)
    $tokens[1] __complete $tokens[2..-1] $current 2>/dev/null
end
complete -c depotsync -f -a '(__depotsync_complete)'
)";

// The scripts read one candidate per line, so a line break inside a usage text would look like
// another candidate.
std::string FirstLine(const std::string& text) { return text.substr(0, text.find('\n')); }

// True when `word` is an option that takes its value from the next word.
bool TakesValue(const Command& cmd, const std::string& word) {
  // "--name=value" already holds its value, so the next word is not one.
  if (word.size() < 2 || word[0] != '-' || word.find('=') != std::string::npos) return false;
  // Grouped shorthands such as "-dk" give null and count as taking no value.
  FlagPtr flag = word[1] == '-'     ? cmd.LookupFlag(word.substr(2))
                 : word.size() == 2 ? cmd.LookupShorthand(word[1])
                                    : nullptr;
  return flag && flag->kind() != FlagKind::kBool;
}

void AddScriptCommand(Command& parent, const std::string& shell, const char* script) {
  parent.AddCommand(std::make_unique<Command>(Command::Info{
      .use = shell,
      .short_desc = "Generate the autocompletion script for " + shell,
      .long_desc = "Generate the autocompletion script for the " + shell +
                   " shell.\n\nTo load completions in your current shell session, source the "
                   "output of\n\"depotsync completion " +
                   shell + "\".",
      .args = ExactArgs(0),
      .run = [script](Command&, const std::vector<std::string>&) { std::fputs(script, stdout); },
      .skip_initializers = true,
  }));
}

}  // namespace

// Does its work by being present: only the nearest pre-run hook runs, so this empty one keeps an
// ancestor's from running.
void NoLogging(Command&, const std::vector<std::string>&) {}

std::vector<std::string> CompletionCandidates(Command& root,
                                              const std::vector<std::string>& words_in) {
  // Calling with no words is treated as one empty word, so back() is valid and every visible
  // top-level command is offered.
  std::vector<std::string> words = words_in.empty() ? std::vector<std::string>{""} : words_in;
  std::string partial = words.back();
  // The word under the cursor is taken off before Find, so that a half-typed word is not used to
  // select a command. For "completion ba", Find selects "completion" and the prefix "ba" gives
  // "bash".
  words.pop_back();
  auto [cmd, rest] = root.Find(words);
  std::vector<std::string> out;
  // The word under the cursor is then an option's value, for which the tree has no candidates; the
  // empty result lets the bash and zsh scripts fall back.
  if (!words.empty() && TakesValue(*cmd, words.back())) return out;
  if (partial.starts_with("-")) {
    std::vector<FlagPtr> flags = cmd->LocalFlags();
    for (const auto& f : cmd->InheritedFlags()) flags.push_back(f);
    for (const auto& f : flags) {
      std::string name = "--" + f->name();
      // Hidden and deprecated options are not offered, though ParseFlags still accepts them. Names
      // are compared with both dashes, so "-" offers all the others and "-k" offers none.
      if (f->hidden() || !f->deprecated().empty() || !name.starts_with(partial)) continue;
      out.push_back(name + "\t" + FirstLine(f->usage()));
    }
    return out;
  }
  for (const Command* child : cmd->AvailableCommands()) {
    if (child->Name().starts_with(partial)) {
      out.push_back(child->Name() + "\t" + child->info().short_desc);
    }
  }
  return out;
}

void AddHelpCommand(Command& root) {
  root.AddCommand(std::make_unique<Command>(Command::Info{
      .use = "help [command]",
      .short_desc = "Help about any command",
      .long_desc = "Help provides help for any command in the application.\nSimply type " +
                   root.Name() + " help [path to command] for full details.",
      .args = ArbitraryArgs(),
      .run =
          [](Command& cmd, const std::vector<std::string>& args) {
            auto [target, rest] = cmd.Root().Find(args);
            // Find leaves the words it could not match, so a remainder means that the topic is not
            // a command path. The message quotes all the words, including those that did match.
            if (!rest.empty()) {
              std::string topic;
              for (const auto& a : args) topic += (topic.empty() ? "" : " ") + a;
              std::printf("Unknown help topic \"%s\"\n%s", topic.c_str(),
                          cmd.Root().UsageString().c_str());
              return;
            }
            std::fputs(target->HelpString().c_str(), stdout);
          },
  }));
}

void AddCompletionCommands(Command& root) {
  Command* completion = root.AddCommand(std::make_unique<Command>(Command::Info{
      .use = "completion",
      .short_desc = "Generate the autocompletion script for the specified shell",
      .long_desc = "Generate the autocompletion script for depotsync for the specified shell.\n"
                   "See each sub-command's help for details on how to use the generated script.",
      .args = ExactArgs(0),
      .run = [](Command&, const std::vector<std::string>&) { throw ErrExpectedCommand; },
      .skip_initializers = true,
  }));
  // Printing a script sets up no logging either: the build runs it to install
  // the scripts, and that must not leave a log file in the builder's home.
  completion->SetPersistentPreRun(NoLogging);
  // The shell commands have no hook of their own, so the climb in runInvocation ends at the one
  // just set on their parent.
  AddScriptCommand(*completion, "bash", kBashScript);
  AddScriptCommand(*completion, "zsh", kZshScript);
  AddScriptCommand(*completion, "fish", kFishScript);

  // Flag parsing is off because the typed words may be unfinished options: "--wa" has to reach the
  // handler as text, not fail as an unknown flag.
  Command* complete = root.AddCommand(std::make_unique<Command>(Command::Info{
      .use = "__complete",
      .short_desc = "Completion candidates for the words typed so far",
      .hidden = true,
      .args = ArbitraryArgs(),
      .run =
          [](Command& cmd, const std::vector<std::string>& args) {
            // Starts from the root, because the words describe a whole command line and not
            // arguments of this command.
            for (const auto& line : CompletionCandidates(cmd.Root(), args)) {
              std::printf("%s\n", line.c_str());
            }
          },
      .disable_flag_parsing = true,
      .skip_initializers = true,
  }));
  // Completing a word sets up no logging and writes no log file.
  complete->SetPersistentPreRun(NoLogging);
}

}  // namespace depotsync::cmd
