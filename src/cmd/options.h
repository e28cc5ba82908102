// The shared option table. An option is defined once in optionsMap and attached
// to commands by name with addFlagsDedup, so it means the same on every command
// that carries it, is created once and shared, and is bound once to the
// configuration registry under its own name.
#pragma once

#include <map>
#include <string>
#include <variant>
#include <vector>

#include "cmd/flags.h"

namespace depotsync::cmd {

class Command;

// One parameter of a flag-definition operation; monostate stands for "absent",
// which becomes the empty value of the option's kind.
using OptionParam =
    std::variant<std::monostate, std::string, bool, int64_t, std::vector<std::string>>;

// One option: the flag-definition operation ("String", "StringP", "Bool", "BoolP",
// "Int", "StringSliceP") and its arguments in order: name, shorthand for the "P"
// forms, default, help text. `default_note` says in words what a default that
// depends on the running machine is (see Flag::default_note).
struct OptionDef {
  std::string method;
  std::vector<OptionParam> params;
  std::string default_note{};
};

// The option table, in the order of definition (names are unique).
const std::vector<std::pair<std::string, OptionDef>>& OptionTable();
// The same table by name.
const std::map<std::string, OptionDef>& optionsMap();
// Flags created so far by addFlagsDedup with dedup, by option name.
std::map<std::string, FlagPtr>& flagMap();

// The options that say how to reach the delivery service and where to mirror to.
extern const std::vector<std::string> flagSetRemoteOptions;
// How the transfers of a remote command outlast a flaky line; they come with
// the remote-access options.
extern const std::vector<std::string> flagSetTransferOptions;
// The options that restrict the order's repositories.
extern const std::vector<std::string> flagSetFilterOptions;

// Attaches the named options of optionsMap to the command's own option set. With
// `dedup` an option created earlier is shared instead of created again.
void addFlagsDedup(Command& cmd, bool dedup, const std::vector<std::string>& names);

// The expanded value of a path-valued key, or empty when nobody set the key and
// its default path does not exist.
std::string DefaultIfExists(const std::string& key);

}  // namespace depotsync::cmd
