// Command-line options: one Flag object per option (shared by every command that
// carries it), grouped in ordered FlagSets. The four kinds are the ones users
// give: strings, booleans (alone or "=true|false"), decimal integers and string
// lists (comma-separated, repeatable, adding up in order).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <variant>
#include <vector>

namespace depotsync::cmd {

enum class FlagKind { kString, kBool, kInt, kStringSlice };

// A value of any option kind; also how the configuration registry hands values around.
using FlagValue = std::variant<std::string, bool, int64_t, std::vector<std::string>>;

class Flag {
 public:
  Flag(std::string name, std::string shorthand, FlagKind kind, FlagValue def, std::string usage);

  const std::string& name() const { return name_; }
  const std::string& shorthand() const { return shorthand_; }
  FlagKind kind() const { return kind_; }
  const std::string& usage() const { return usage_; }
  const FlagValue& value() const { return value_; }
  const FlagValue& default_value() const { return default_; }
  // True once the option was given on the command line.
  bool changed() const { return changed_; }

  bool hidden() const { return hidden_; }
  void set_hidden(bool hidden) { hidden_ = hidden; }
  const std::string& deprecated() const { return deprecated_; }
  void set_deprecated(std::string message) { deprecated_ = std::move(message); }
  // The configuration key this flag feeds, empty for flag-only options.
  const std::string& bound_key() const { return bound_key_; }
  void set_bound_key(std::string key) { bound_key_ = std::move(key); }

  // Applies one command-line value; throws Error with the parse failure text.
  void Set(const std::string& text);
  // Back to the default and not changed (for tests that parse twice).
  void Reset();

  // "string", "strings", "int" or "" for booleans: the value word shown in help.
  std::string TypeName() const;
  // The default as help shows it, empty when it is the kind's zero value.
  std::string DefaultText() const;
  // Says in words what the default is where its value depends on the machine
  // that runs the program, so that pages written at build time do not show the
  // build machine's value; empty for the others.
  const std::string& default_note() const { return default_note_; }
  void set_default_note(std::string note) { default_note_ = std::move(note); }

  // Typed accessors of the current value.
  const std::string& String() const { return std::get<std::string>(value_); }
  bool Bool() const { return std::get<bool>(value_); }
  int64_t Int() const { return std::get<int64_t>(value_); }
  const std::vector<std::string>& StringSlice() const {
    return std::get<std::vector<std::string>>(value_);
  }

 private:
  std::string name_;
  std::string shorthand_;
  FlagKind kind_;
  FlagValue default_;
  FlagValue value_;
  std::string usage_;
  std::string bound_key_;
  std::string deprecated_;
  std::string default_note_;
  bool hidden_ = false;
  bool changed_ = false;
};

using FlagPtr = std::shared_ptr<Flag>;

// An ordered set of flags, looked up by name and by shorthand. The flag-definition
// operations keep the names of the option table's `method` column.
class FlagSet {
 public:
  FlagPtr String(const std::string& name, const std::string& def, const std::string& usage);
  FlagPtr StringP(const std::string& name, const std::string& shorthand, const std::string& def,
                  const std::string& usage);
  FlagPtr Bool(const std::string& name, bool def, const std::string& usage);
  FlagPtr BoolP(const std::string& name, const std::string& shorthand, bool def,
                const std::string& usage);
  FlagPtr Int(const std::string& name, int64_t def, const std::string& usage);
  FlagPtr StringSliceP(const std::string& name, const std::string& shorthand,
                       const std::vector<std::string>& def, const std::string& usage);

  // Adds an existing flag (shared with other sets). A name already present is kept.
  void AddFlag(FlagPtr flag);

  FlagPtr Lookup(const std::string& name) const;
  FlagPtr LookupShorthand(char shorthand) const;
  const std::vector<FlagPtr>& flags() const { return flags_; }
  bool empty() const { return flags_.empty(); }

 private:
  std::vector<FlagPtr> flags_;
  std::map<std::string, FlagPtr, std::less<>> by_name_;
};

// The visible (not hidden, not deprecated) flags, sorted by name: those that
// help and the manual pages list.
std::vector<FlagPtr> VisibleFlags(const std::vector<FlagPtr>& flags);

// Help lines of the visible flags.
std::string FlagUsages(const std::vector<FlagPtr>& flags);

// `text` in double quotes, with quotes and backslashes escaped by a backslash,
// \n, \t and \r as such, and the other control bytes (and DEL) as \xNN.
std::string Quote(const std::string& text);

}  // namespace depotsync::cmd
