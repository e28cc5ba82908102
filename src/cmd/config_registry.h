// The process-wide configuration registry. Every handler reads its settings here
// by key (case-insensitive). A read takes the first source that has a value:
//   1. the option bound to the key, when given on the command line of the running command;
//   2. the environment variable <prefix>_<KEY> (upper case, hyphens kept; empty = absent);
//   3. the key at the top level of the configuration file;
//   4. the default of the option bound to the key.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "cmd/flags.h"

namespace depotsync::cmd {

class Command;

enum class ConfigSource { kNone, kFlag, kEnv, kFile, kDefault };

class Registry {
 public:
  // Binds `key` to an option: its command-line value and its default feed the key.
  void BindFlag(const std::string& key, FlagPtr flag);
  // The command whose command line is source 1.
  void SetRunningCommand(const Command* cmd) { running_ = cmd; }
  const Command* RunningCommand() const { return running_; }

  void SetEnvPrefix(const std::string& prefix) { env_prefix_ = prefix; }
  void AutomaticEnv() { automatic_env_ = true; }
  // The environment variable consulted for `key`.
  std::string EnvName(const std::string& key) const;

  // Reads one configuration file, its format taken from its extension (.yaml,
  // .yml, .json). Throws Error on any failure; the previous content is kept then.
  void ReadConfigFile(const std::string& path);
  // Searches `dir` for `name` with a supported extension; returns the path found.
  static std::optional<std::string> FindConfigFile(const std::string& dir, const std::string& name);
  const std::string& ConfigFileUsed() const { return file_used_; }

  ConfigSource SourceOf(const std::string& key) const;
  // True when any source has a value, the option's default included.
  bool IsSet(const std::string& key) const { return SourceOf(key) != ConfigSource::kNone; }

  std::string GetString(const std::string& key) const;
  bool GetBool(const std::string& key) const;
  int64_t GetInt(const std::string& key) const;
  std::vector<std::string> GetStringSlice(const std::string& key) const;

  // Forgets bindings, file content and settings (tests).
  void Reset();

 private:
  // A value as found in a source: a scalar text, a list, or a typed option value.
  struct Raw {
    FlagValue value;
  };
  std::optional<Raw> Lookup(const std::string& key, ConfigSource* source) const;
  FlagPtr RunningFlag(const std::string& key) const;

  std::map<std::string, FlagPtr> bindings_;
  std::map<std::string, FlagValue> file_values_;
  const Command* running_ = nullptr;
  std::string env_prefix_;
  bool automatic_env_ = false;
  std::string file_used_;
};

// The one registry of the process.
Registry& Config();

}  // namespace depotsync::cmd
