/*
 * Holds the table of command-line options, creates flags from it on demand and ties each new flag
 * to the configuration registry. BuildTable yields the rows; OptionTable keeps them in definition
 * order and optionsMap holds copies by name. addFlagsDedup looks a name up there, has DefineFlag
 * create the flag on the command's set, and remembers it in flagMap when sharing is asked for, so
 * that a later command gets the same flag. DefaultIfExists reads a path option back and tells a
 * user's value from a default. The tables and flagMap come into being on first use and last for
 * the whole process.
 */
#include "cmd/options.h"

#include <sched.h>
#include <sys/stat.h>

#include <cerrno>

#include "build_identity.h"
#include "cmd/command.h"
#include "cmd/config_registry.h"
#include "cmd/expand_env.h"
#include "downloader/in_flight.h"
#include "errors/error.h"

namespace depotsync::cmd {

namespace {

// Kept unexpanded: the defaults built from it still contain "$HOME" in the table, and
// DefaultIfExists expands it when the value is read.
constexpr const char* kConfigDir = "$HOME/.config/depotsync";

// The number of processors this process may run on.
int64_t UsableProcessors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  // Counts the affinity mask rather than the installed processors: a process pinned to 4 of 16
  // gets 4. The call fails when the kernel's mask does not fit into a cpu_set_t, and the answer is
  // then 1, so the default stays usable.
  if (sched_getaffinity(0, sizeof(set), &set) == 0) return CPU_COUNT(&set);
  return 1;
}

// A row names its option twice: the outer name is the key for optionsMap, flagMap and the
// registry, the inner one names the flag on the command's set, so the two must agree. The position
// and type of the other parameters are a contract with DefineFlag. If the "insecure" row said
// "Bool" instead of "BoolP", its "k" at index 1 would be read as a bool and throw. The workers row
// carries a note because its default is computed on the running machine.
std::vector<std::pair<std::string, OptionDef>> BuildTable() {
  std::string dir = kConfigDir;
  return {
      {"cacert",
       {"String",
        {"cacert", dir + "/ca.pem",
         "CA certificate for communicating with upstream repository\nserver"}}},
      {"cadence",
       {"String",
        {"cadence", "",
         "Filter repositories to mirror by cadence for Orvane 4 orders.\nUses latest release if "
         "release flag is not set (e.g. stable-2020.1.3)"}}},
      {"cert",
       {"String",
        {"cert", dir + "/cert.pem",
         "Certificate for authenticating with upstream repository\nserver"}}},
      {"deployment-data",
       {"String", {"deployment-data", "", "Deployment data archive or certs archive"}}},
      {"httpdebug",
       {"Bool", {"httpdebug", false, "Turn on debugging of http requests to log file"}}},
      {"insecure", {"BoolP", {"insecure", "k", false, "Disable TLS certificate validation"}}},
      {"path",
       {"StringP", {"path", "p", "$HOME/zav_repos", "Path where repositories will be downloaded"}}},
      {"platform",
       {"String",
        {"platform", "", "Filter repositories to mirror by platform (e.g. x64-redhat-linux-6)"}}},
      {"release",
       {"String",
        {"release", "",
         "Filter repositories to mirror by cadence release for Orvane 4 orders,\nrequires "
         "--cadence flag (e.g. 20200515.1589582958110)"}}},
      {"repo",
       {"StringSliceP",
        {"repo", "r", std::monostate{},
         "List of repositories to mirror, if not specified all entitled repositories\nwill be "
         "mirrored. To get a full list of repositories run the command\n'depotsync list remote "
         "repos'"}}},
      {"type",
       {"StringP",
        {"type", "t", "",
         "Mirror repositories of the specified repo technology type. To get a list\nof available "
         "repository types for your order run the command\n'depotsync list remote types'"}}},
      {"workers",
       {"Int",
        {"workers", UsableProcessors(), "Number of download threads to use"},
        "the number of processors the process may run on"}},
      {"url",
       {"String", {"url", std::string(build::kDefaultUrl), "Base URL of upstream repositories"}}},
      {"destination",
       {"String",
        {"destination", "",
         "Hostname and repository path of the registry to which images\nwill be replicated (e.g. "
         "registry.example.com/zav-mirror)"}}},
      {"username", {"String", {"username", "", "Username for the destination registry"}}},
      {"password", {"String", {"password", "", "Password for the destination registry"}}},
      {"push-only",
       {"Bool",
        {"push-only", false,
         "Push images only from local cache, do not pull from remote registry"}}},
      {"latest", {"Bool", {"latest", false, "Set flag to fetch latest versions of content"}}},
      {"no-verify",
       {"Bool", {"no-verify", false, "Set flag to skip verification steps during download"}}},
      {"remove-old",
       {"Bool",
        {"remove-old", false,
         "Set flag comibined with latest, to remove any older packages\nfrom the local mirror."}}},
      {"remove-after-upload",
       {"Bool",
        {"remove-after-upload", false,
         "Set flag to remove container images from the local cache after they\nhave been "
         "uploaded to a remote registry"}}},
      {"no-progress", {"Bool", {"no-progress", false, "Disable progress bar"}}},
      {"apt-keyring",
       {"String",
        {"apt-keyring", "",
         "Keyring (as gpgv reads it) with the maker's key: verify checks the\nsignatures "
         "of apt repositories (InRelease, Release.gpg) with gpgv"}}},
      {"image-platform",
       {"StringSliceP",
        {"image-platform", "", std::monostate{},
         "Mirror only these platforms of multi-platform images, as OS/ARCH or\n"
         "OS/ARCH/VARIANT (repeatable, e.g. linux/amd64). The index pushed then\n"
         "lists only them (with their attestations), so its digest differs\n"
         "from the source's; default: all platforms"}}},
      {"require-signature",
       {"Bool",
        {"require-signature", false,
         "Fail an image for which no signature holds with the container-signing\nkey, instead "
         "of mirroring it with a warning"}}},
      {"no-signatures",
       {"Bool",
        {"no-signatures", false,
         "Do not push the signatures of the mirrored images to the destination\nregistry"}}},
      {"deployment-assets",
       {"String",
        {"deployment-assets", "", "Deployment assets archive for specifying cadence information"}}},
      {"flatten",
       {"Bool",
        {"flatten", false,
         "Set flag to flatten the container image directory structure, meant\nto be used with "
         "registries that do not support nested\ndirectories (e.g. Open Shift Registry)"}}},
      // Unattended runs: transfers that fail on the way are tried again.
      {"retries",
       {"Int",
        {"retries", int64_t{4},
         "Number of times a transfer that failed on the way (connection lost,\nstalled, "
         "server busy) is tried again"}}},
      {"stall-timeout",
       {"Int",
        {"stall-timeout", int64_t{60},
         "Seconds without data after which a transfer fails and is tried\nagain (0: wait "
         "forever)"}}},
      {"in-flight",
       {"Int",
        {"in-flight", int64_t{downloader::kDefaultInFlight},
         "Number of package transfers kept in flight at once, over all\nworkers (1 to 64); "
         "over h2 they share a connection per worker"}}},
      {"container-signing-key",
       {"String",
        {"container-signing-key", "",
         "Set path to public key to use for container signature verification"}}},
      // Run control of commands that write into the mirror directory.
      {"wait-lock",
       {"Bool",
        {"wait-lock", false,
         "Wait for another run using the same mirror directory to end\ninstead of "
         "stopping at once"}}},
      {"summary-json",
       {"String",
        {"summary-json", "",
         "Write a summary of the run as JSON to this file, also when the run\nfails or is "
         "interrupted"}}},
      // Publishing the mirror to S3-compatible object storage. The keys are read
      // from AWS_* or the configuration file only (publish-access-key-id,
      // publish-secret-access-key, publish-session-token), never from an option.
      {"publish",
       {"String",
        {"publish", "",
         "Publish the mirror to object storage (s3://BUCKET/PREFIX) after\na successful run"}}},
      {"keep-removed",
       {"String",
        {"keep-removed", "1h",
         "Keep objects that the new indexes no longer name this long\nafter they were "
         "removed (e.g. 1h, 30m, 0)"}}},
      {"publish-endpoint",
       {"String",
        {"publish-endpoint", "",
         "URL of the object store (default: AWS_ENDPOINT_URL, else AWS S3\nof the region); "
         "plain http only when written so"}}},
      {"publish-region",
       {"String", {"publish-region", "", "Region of the object store (default: AWS_REGION)"}}},
      {"publish-addressing",
       {"String",
        {"publish-addressing", "auto",
         "Bucket addressing: path, virtual or auto (path for an endpoint\ngiven, virtual for "
         "AWS)"}}},
      {"publish-cacert",
       {"String",
        {"publish-cacert", "",
         "CA certificate trusted for the object store besides the system's"}}},
      {"target",
       {"String",
        {"target", "",
         "Verify the published copy at s3://BUCKET/PREFIX against the\nlocal indexes instead "
         "of the local files"}}},
      {"metrics-file",
       {"String",
        {"metrics-file", "",
         "Write metrics of the run in the Prometheus text format to this file\n(for the node "
         "exporter's textfile collector), also when the run\nfails or is interrupted"}}},
  };
}

// Reads parameter i as T. An absent one, whether past the end or monostate, becomes T{}: the
// monostate default of "repo" turns into an empty list. A parameter of another type makes std::get
// throw std::bad_variant_access, so a row that does not fit its method fails when its flag is
// defined, not when the table is built.
template <class T>
T ParamAs(const std::vector<OptionParam>& params, size_t i) {
  // The bounds test has to come first, since params[i] past the end is undefined.
  if (i >= params.size() || std::holds_alternative<std::monostate>(params[i])) return T{};
  return std::get<T>(params[i]);
}

// Calls the flag-definition operation named by `def.method` on `set`.
FlagPtr DefineFlag(FlagSet& set, const OptionDef& def) {
  const auto& p = def.params;
  // In the plain forms the default is at index 1 and the help at 2. The "P" forms have the
  // shorthand at 1, which moves both up by one: for "insecure" that is "k" at 1, false at 2 and
  // the help at 3.
  auto s = [&](size_t i) { return ParamAs<std::string>(p, i); };
  if (def.method == "String") return set.String(s(0), s(1), s(2));
  if (def.method == "StringP") return set.StringP(s(0), s(1), s(2), s(3));
  if (def.method == "Bool") return set.Bool(s(0), ParamAs<bool>(p, 1), s(2));
  if (def.method == "BoolP") return set.BoolP(s(0), s(1), ParamAs<bool>(p, 2), s(3));
  if (def.method == "Int") return set.Int(s(0), ParamAs<int64_t>(p, 1), s(2));
  if (def.method == "StringSliceP") {
    return set.StringSliceP(s(0), s(1), ParamAs<std::vector<std::string>>(p, 2), s(3));
  }
  // Building the table does not check the method names, so a wrong one shows only when a command
  // asks for that option.
  throw Error("unknown flag definition method " + def.method);
}

}  // namespace

// Built once, on the first call, so the processor count behind the workers default is also taken
// once. The returned reference stays good for later callers.
const std::vector<std::pair<std::string, OptionDef>>& OptionTable() {
  static const auto table = BuildTable();
  return table;
}

// Both iterators come from the same static vector, so they form a valid range. The map keeps one
// row per name; a repeated name would lose a row without an error.
const std::map<std::string, OptionDef>& optionsMap() {
  static const std::map<std::string, OptionDef> map(OptionTable().begin(), OptionTable().end());
  return map;
}

// State shared by all commands and changed by addFlagsDedup. It has no lock, so commands are to be
// set up on one thread.
std::map<std::string, FlagPtr>& flagMap() {
  static std::map<std::string, FlagPtr> map;
  return map;
}

// Each name must be a key of optionsMap, or addFlagsDedup throws. processRemoteAccessOptions and
// ParseCertFlags read these options without asking whether the command carries them. Like the two
// lists below, this one is filled during static initialisation, so initialisers in other source
// files must not depend on it.
const std::vector<std::string> flagSetRemoteOptions = {
    "url",    "path", "httpdebug",       "insecure",
    "cacert", "cert", "deployment-data", "container-signing-key"};

// processRemoteAccessOptions copies these only for a command that carries them; for others the
// Config keeps the values it was created with.
const std::vector<std::string> flagSetTransferOptions = {"retries", "stall-timeout", "in-flight"};

// "latest" is read for every remote command, while the other four count only when the command
// carries them.
const std::vector<std::string> flagSetFilterOptions = {"cadence", "release", "deployment-assets",
                                                       "latest", "platform"};

// A flag made without `dedup` is not entered in flagMap, so a later call with `dedup` does not
// find it and creates its own.
void addFlagsDedup(Command& cmd, bool dedup, const std::vector<std::string>& names) {
  for (const auto& name : names) {
    if (dedup) {
      // A shared flag was bound when it was created, so it is only attached here and the binding
      // below is skipped.
      if (auto it = flagMap().find(name); it != flagMap().end()) {
        cmd.Flags().AddFlag(it->second);
        continue;
      }
    }
    auto def = optionsMap().find(name);
    // Throws in the middle of the list: the names before the unknown one are already attached and
    // bound by then.
    if (def == optionsMap().end()) throw Error("unknown option " + name);
    FlagPtr flag = DefineFlag(cmd.Flags(), def->second);
    // The definition operations take no note, so it is set on the finished flag.
    flag->set_default_note(def->second.default_note);
    if (dedup) flagMap()[name] = flag;
    // The key is the option's own name, which is what Carries compares with a flag's bound_key.
    Config().BindFlag(name, flag);
  }
}

// With no ca.pem in the default directory and "cacert" unset, the result is empty. With
// --cacert=/x/ca.pem it is that path even if the file is missing, so a mistyped path reaches the
// caller instead of being dropped. A key whose value is empty gives an empty result either way.
std::string DefaultIfExists(const std::string& key) {
  std::string path = ExpandEnv(Config().GetString(key));
  struct stat st;
  ConfigSource source = Config().SourceOf(key);
  // Flag, environment and file are the places a user writes to; a value from any other source
  // counts as a default.
  bool user_set = source == ConfigSource::kFlag || source == ConfigSource::kEnv ||
                  source == ConfigSource::kFile;
  // Only ENOENT counts as missing. Another failure, such as EACCES on a parent directory, keeps
  // the path, so an unreadable file is not taken for an absent one. errno is read straight after
  // stat, before another call can change it; that is why the source is looked up earlier.
  if (::stat(path.c_str(), &st) != 0 && errno == ENOENT && !user_set) {
    return "";
  }
  return path;
}

}  // namespace depotsync::cmd
