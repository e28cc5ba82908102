/*
 * Handlers that print the version, generate the Markdown pages or refuse a command that needs a
 * sub-command.
 */
#include "cmd/handlers.h"

#include "cmd/docs.h"
#include "cmd/errors.h"
#include "cmd/root.h"

namespace depotsync::cmd {

void RunRoot(Command& cmd, const std::vector<std::string>&) {
  if (cmd.PersistentFlags().Lookup("version")->Bool()) {
    versionInfo();
    return;
  }
  throw ErrExpectedCommand;
}

void RunVersion(Command&, const std::vector<std::string>&) { versionInfo(); }

void RunGendocs(Command& cmd, const std::vector<std::string>&) {
  // The path is relative to the working directory, where `doc` must already exist.
  GenMarkdownTree(cmd.Root(), "./doc/");
}

void RunExpectCommand(Command&, const std::vector<std::string>&) { throw ErrExpectedCommand; }

}  // namespace depotsync::cmd
