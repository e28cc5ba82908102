/*
 * Builds the root command once and prepares each run's configuration and logging. RootCmd defines
 * the persistent options, binds two of them to the configuration registry, installs the hooks and
 * lets BuildTree add the other commands. The initialisation hook records the selected command and
 * then loads the configuration; the pre-run hook takes its log settings from that same registry,
 * so it has to run after the first. The path of the configuration file is read straight from its
 * flag, which RootCmd and cfgFile share through config_flag.
 */
#include "cmd/root.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <memory>

#include "build_identity.h"
#include "cmd/config_registry.h"
#include "cmd/errors.h"
#include "cmd/expand_env.h"
#include "cmd/results.h"
#include "cmd/tree.h"
#include "fflags/fflags.h"
#include "logsetup/log.h"

namespace depotsync::cmd {

const Error ErrExpectedCommand("expected a command");
const Error ErrNoRepositoriesFound("no repositories found");

namespace {

const logsetup::Logger logger("depotsync.cmd");

constexpr const char* kEnvPrefix = "ZAV_DEPOTSYNC";
constexpr const char* kConfigDir = "$HOME/.config/depotsync";

// Null until RootCmd has run; cfgFile then returns an empty string instead of dereferencing it.
FlagPtr config_flag;

#if defined(__x86_64__)
constexpr const char* kArch = "amd64";
#elif defined(__aarch64__)
constexpr const char* kArch = "arm64";
#elif defined(__i386__)
constexpr const char* kArch = "386";
#else
constexpr const char* kArch = "unknown";
#endif

const char* SourceName(ConfigSource source) {
  switch (source) {
    case ConfigSource::kFlag:
      return "flag";
    case ConfigSource::kEnv:
      return "environment";
    case ConfigSource::kFile:
      return "config file";
    case ConfigSource::kDefault:
      return "default";
    case ConfigSource::kNone:
      return "unset";
  }
  return "";
}

// The password test is a case-sensitive substring match made before the registry is read, so a
// masked value is not even fetched. For other keys the flag's kind picks the getter; an empty
// slice is shown as [].
std::string ShownValue(const Flag& flag, const std::string& key) {
  // Credentials never reach the log.
  if (key.find("password") != std::string::npos) return "\"******\"";
  switch (flag.kind()) {
    case FlagKind::kBool:
      return Config().GetBool(key) ? "true" : "false";
    case FlagKind::kInt:
      return std::to_string(Config().GetInt(key));
    case FlagKind::kString:
      return Quote(Config().GetString(key));
    case FlagKind::kStringSlice: {
      std::string out;
      for (const auto& item : Config().GetStringSlice(key)) {
        out += (out.empty() ? "" : ", ") + Quote(item);
      }
      return "[" + out + "]";
    }
  }
  return "";
}

// One Debug record per setting of the running command: its value and its source.
void logSettings(const Command& cmd) {
  // Checked first, so that no flags are gathered, sorted or formatted when Debug is off.
  if (!logger.Enabled(logsetup::Level::kDebug)) return;
  std::vector<FlagPtr> flags = cmd.LocalFlags();
  for (const auto& f : cmd.InheritedFlags()) flags.push_back(f);
  std::sort(flags.begin(), flags.end(),
            [](const FlagPtr& a, const FlagPtr& b) { return a->name() < b->name(); });
  for (const auto& flag : flags) {
    const std::string& key = flag->bound_key();
    // A flag without a bound key has no registry value to show. The comparison drops a flag whose
    // name resolves to a different flag on this command.
    if (key.empty() || flag != cmd.LookupFlag(flag->name())) continue;
    DS_LOG_DEBUG(logger, "setting {} = {} ({})", key, ShownValue(*flag, key),
                 SourceName(Config().SourceOf(key)));
  }
}

}  // namespace

std::string cfgFile() { return config_flag ? config_flag->String() : ""; }

Command& RootCmd() {
  // The static runs this lambda on the first call only. BuildTree runs inside it and so receives
  // the root as an argument: a call of RootCmd from there would re-enter the unfinished
  // initialisation.
  static std::unique_ptr<Command> root = [] {
    auto cmd = std::make_unique<Command>(Command::Info{
        .use = "depotsync",
        .short_desc = "A simple application for mirroring repositories from ZAV",
        .long_desc = "depotsync is a command line interface for synchronizing and managing\n"
                     "entitled content from ZAV software repositories.",
        .args = ExactArgs(0),
    });
    FlagSet& persistent = cmd->PersistentFlags();
    config_flag = persistent.String("config", std::string(kConfigDir) + "/depotsync.yaml",
                                    "Config file location");
    Config().BindFlag("debug",
                      persistent.BoolP("debug", "d", false, "Flag to turn on debug level logging"));
    Config().BindFlag("log-file",
                      persistent.String("log-file", "$HOME/.local/share/depotsync/depotsync.log",
                                        "Log file location"));
    persistent.BoolP("version", "v", false, "Print version information");
    cmd->OnInitialize([](Command& selected) {
      // RunSummarized later takes the command's path from this pointer.
      Config().SetRunningCommand(&selected);
      initConfig();
    });
    cmd->SetPersistentPreRun(initLogging);
    BuildTree(*cmd);
    return cmd;
  }();
  return *root;
}

void initConfig() {
  Registry& registry = Config();
  std::string path;
  std::string configured = cfgFile();
  // The option has a default, so this is the usual branch. The search in the configuration
  // directory is left for an empty value, such as an explicit empty --config.
  if (!configured.empty()) {
    path = ExpandEnv(configured);
  } else if (auto found = Registry::FindConfigFile(ExpandEnv(kConfigDir), "depotsync")) {
    path = *found;
  }
  // Switched on before the file is looked at, so that the environment counts even when no file can
  // be read.
  registry.SetEnvPrefix(kEnvPrefix);
  registry.AutomaticEnv();
  if (fflags::Prefix().empty()) fflags::SetPrefix(kEnvPrefix);
  if (path.empty()) return;
  try {
    registry.ReadConfigFile(path);
  } catch (const std::exception&) {
    return;  // a missing or broken file is not an error
  }
  Results().Say("Using config file: ").Value(registry.ConfigFileUsed()).Say("\n").Print();
}

void initLogging(Command& cmd, const std::vector<std::string>&) {
  bool debug = Config().GetBool("debug");
  std::string log_file = ExpandEnv(Config().GetString("log-file"));
  std::filesystem::path dir = std::filesystem::path(log_file).parent_path();
  // Failure is reported here instead of thrown. A bare file name has an empty parent path: nothing
  // is created, ec stays clear and logging is set up.
  std::error_code ec;
  // create_directories asks for 0777; the process umask applies.
  if (!dir.empty()) std::filesystem::create_directories(dir, ec);
  // Without its directory the log keeps its start-up state (every record to stderr).
  if (!ec) {
    std::FILE* file = logsetup::OpenLogFile(log_file);
    logsetup::SetupLogging(stderr, file, debug, debug);
  }
  DS_LOG_DEBUG(logger, "running command \"{}\"", cmd.CommandPath());
  logSettings(cmd);
}

// printf pairs labels and arguments by position, so both must be moved together.
void versionInfo(std::FILE* out) {
  std::fprintf(out,
               "depotsync:\n"
               " version     : %s\n"
               " build date  : %s\n"
               " git hash    : %s\n"
               " cxx version : %s\n"
               " compiler    : %s\n"
               " platform    : linux/%s\n",
               build::kVersion, build::kBuildDate, build::kCommitHash, build::kCompilerVersion,
               build::kCompilerName, kArch);
}

}  // namespace depotsync::cmd
