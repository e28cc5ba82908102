// The command tree as data: one row per command (parents before children)
// holding all of it: its texts, argument check, handler, run lock and options.
// "@remote" and "@filter" stand for the two named option sets, attached in that
// order before the command's other options; "@remote" brings the transfer
// options ("@transfer") along.
//
// The run lock: the commands that write into the mirror directory hold its lock
// (cmd/mirror_run.h), and only they carry --wait-lock. Those are the mirroring
// commands and every command that reaches the delivery service: the listings
// too save the order's files there, and some prime repository metadata into it.
// A listing locks only a directory that exists (kIfExists): a missing one is
// made only by what the listing saves (no run uses it yet), so that a listing
// that saves nothing (a size listing of named repositories) leaves no mirror.
#include "cmd/tree.h"

#include <string_view>

#include "cmd/builtin_commands.h"
#include "cmd/container_handlers.h"
#include "cmd/diff_handlers.h"
#include "cmd/handlers.h"
#include "cmd/image_listing_handlers.h"
#include "cmd/list_repos_handlers.h"
#include "cmd/listing_handlers.h"
#include "cmd/man_pages.h"
#include "cmd/options.h"
#include "cmd/publish_handlers.h"
#include "cmd/registry_handlers.h"
#include "cmd/verify_handlers.h"
#include "errors/error.h"

namespace depotsync::cmd {

namespace {

using Handler = void (*)(Command& cmd, const std::vector<std::string>& args);
using enum RunLocking;

// One entry of the command table, read twice: BuildTree makes a command with its options from it,
// and AddRunLockOption later goes back to its path and locking. The initialisers go by position.
// The last two members have defaults, so a row may stop after its options, but a hidden row
// without aliases must still write an empty pair of braces for them, as gendocs does.
struct CommandRow {
  // Also the key by which FindPath gets back to the command. Its last word must equal the Name()
  // of the command made from the row: a mismatch makes FindPath throw as soon as a child row,
  // AddFlagOnlyOptions or AddRunLockOption looks the command up.
  std::string_view path;  // below the root, blank-separated
  // May go on with argument placeholders after the command's name. The row for mirror package, for
  // instance, has the use text "package <package name> <package name> ..." while its path ends in
  // the plain word package.
  std::string_view use;
  std::string_view short_desc;
  std::string_view long_desc;
  ArgsCheck args;
  // A plain function pointer, so a handler carries no state of its own and is given just the
  // command and its arguments. Rows that merely group others, such as list and list target, use
  // RunExpectCommand.
  Handler run;
  // Decides two things at once: BuildTree passes it on to the command, and AddRunLockOption gives
  // the command --wait-lock for any value but kNone. Changing it in a row therefore changes that
  // command's options too.
  RunLocking locking;
  // Plain option names and the set names that ExpandOptionSets replaces. wait-lock does not belong
  // here, because it follows from the locking member; options that AddFlagOnlyOptions defines,
  // such as results-path, are not listed either.
  std::vector<std::string> options;
  // FindPath compares with Name() and does not look at these, so paths in this file have to use
  // the main name: mirror registry image, not mirror registry images.
  std::vector<std::string> aliases = {};
  // Changes nothing about how the row is built: a hidden command gets its handler, lock and
  // options like the others, as mirror ccopy shows.
  bool hidden = false;
};

// Used by both docker group rows, list remote docker and list target docker, so an edit here
// changes the long text of both.
constexpr std::string_view kDockerLong =
    "The list docker action allows you to list various types of docker\nrelated resources";

// The table is built on the first call, and BuildTree and AddRunLockOption then walk the same
// vector. Row order matters: a parent must already be in the tree when its child is added, so
// mirror stands before mirror diff, and that before mirror diff metadata. Rows need not be next to
// their parent: verify registry comes after publish, which is fine because verify itself stands
// earlier.
const std::vector<CommandRow>& Rows() {
  // The string views in the rows point at string literals, which live as long as the program. A
  // text put together in a temporary std::string would leave a dangling view behind, since the
  // vector outlives the initialiser.
  static const std::vector<CommandRow> rows = {
      {"gendocs",
       "gendocs",
       "generates documentation based on public command usage",
       "",
       ArbitraryArgs(),
       RunGendocs,
       kNone,
       {},
       {},
       true},
      {"version",
       "version",
       "Show depotsync version information",
       "Show depotsync version information",
       ExactArgs(0),
       RunVersion,
       kNone,
       {}},
      {"list",
       "list",
       "List various types of resources",
       "The list action allows you to list various types of resources",
       ExactArgs(0),
       RunExpectCommand,
       kNone,
       {}},
      {"list remote",
       "remote",
       "List remote resources",
       "Remote is a sub command of the list command that accesses and\nlists information about "
       "resources on a remote mirror. This command does not\ndo anything by itself.",
       ExactArgs(0),
       RunExpectCommand,
       kNone,
       {}},
      {"list remote cadences",
       "cadences",
       "List available remote cadences",
       "The list remote cadences command lists the available cadences that can be\nused with the "
       "--cadence flag for filtering repository list or restrict the\nrepositories to be "
       "mirrored with the mirror command.",
       ArbitraryArgs(),
       RunListRemoteCadences,
       kIfExists,
       {"@remote", "platform"},
       {"cadence"}},
      {"list remote cadences releases",
       "releases",
       "List available remote cadence version releases",
       "The list remote cadences releases command lists the available\ncadence version releases "
       "that can be used with the --release flag\nfor filtering content to be mirrored with the "
       "mirror command.",
       ArbitraryArgs(),
       RunListRemoteCadencesReleases,
       kIfExists,
       {"@remote", "cadence", "platform"}},
      {"list remote docker",
       "docker",
       "List docker related resources",
       kDockerLong,
       ArbitraryArgs(),
       RunExpectCommand,
       kNone,
       {}},
      {"list remote docker login",
       "login",
       "List docker login related information",
       "The list remote docker login command allows you to list\nthe login information for "
       "remote ZAV docker registry.",
       ArbitraryArgs(),
       RunListRemoteDockerLogin,
       kIfExists,
       {"@remote"}},
      {"list remote docker login password",
       "password",
       "Print docker registry password",
       "The list remote docker login password command lists the password for\nthe remote ZAV "
       "docker registry",
       ArbitraryArgs(),
       RunListRemoteDockerLoginPassword,
       kIfExists,
       {"@remote"}},
      {"list remote docker login registry",
       "registry",
       "Print docker registry location",
       "The list remote docker login registry command lists the location for\nthe remote ZAV "
       "docker registry",
       ArbitraryArgs(),
       RunListRemoteDockerLoginRegistry,
       kIfExists,
       {"@remote"}},
      {"list remote docker login user",
       "user",
       "Print docker registry user",
       "The list remote docker login user command lists the username for\nthe remote ZAV docker "
       "registry",
       ArbitraryArgs(),
       RunListRemoteDockerLoginUser,
       kIfExists,
       {"@remote"}},
      {"list remote docker tags",
       "tags",
       "List remote entitled docker tags",
       "The list remote docker tags command lists the tags for docker images\nthat you are "
       "entitled to on a remote repository",
       ArbitraryArgs(),
       RunListRemoteDockerTags,
       kIfExists,
       {"@remote", "@filter"}},
      {"list remote packages",
       "packages",
       "List remote repository packages",
       "list remote packages lists the packages for repositories from a remote mirror",
       ExactArgs(0),
       RunListRemotePackages,
       kIfExists,
       {"@remote", "@filter", "repo", "type"}},
      {"list remote platforms",
       "platforms",
       "List available remote platform ids",
       "List remote platforms returns the list of platform ids that can be\nused with the "
       "--platform flag for filtering repository list or restrict the\nrepositories to be "
       "mirrored with the mirror command.",
       ExactArgs(0),
       RunListRemotePlatforms,
       kIfExists,
       {"@remote", "cadence", "release", "platform"}},
      {"list remote repos",
       "repos",
       "List remote repositories",
       "List remote repos prints a list of sub paths of repositories from a remote mirror",
       ExactArgs(0),
       RunListRemoteRepos,
       kIfExists,
       {"@remote", "cadence", "release", "platform"}},
      {"list remote repos size",
       "size",
       "List remote repository size",
       "list remote repos size lists the total disk space required to\nmirror repositories from "
       "a remote mirror",
       ExactArgs(0),
       RunListRemoteReposSize,
       kIfExists,
       {"@remote", "cadence", "release", "repo", "type", "latest", "platform", "image-platform"}},
      {"list remote types",
       "types",
       "List types of remote repositories",
       "List remote types prints a list of repo technology types that can be\nused with --type "
       "flag to restrict the repositories to be mirrored with the mirror command.",
       ExactArgs(0),
       RunListRemoteTypes,
       kIfExists,
       {"@remote", "cadence", "release", "platform"}},
      {"list target",
       "target",
       "List target resources",
       "Target is a sub command of the list command that accesses and\nlists information about "
       "resources on a target mirror. This command does not\ndo anything by itself.",
       ExactArgs(0),
       RunExpectCommand,
       kNone,
       {}},
      {"list target docker",
       "docker",
       "List docker related resources",
       kDockerLong,
       ArbitraryArgs(),
       RunExpectCommand,
       kNone,
       {}},
      {"list target docker repos",
       "repos",
       "List target docker repos",
       "The list target docker repos command lists repositories that must\nexist on the target "
       "registry prior to mirroring",
       ArbitraryArgs(),
       RunListTargetDockerRepos,
       kIfExists,
       {"@remote", "latest", "platform", "destination", "flatten"}},
      {"list local",
       "local",
       "List local resources",
       "Local is a sub command of the list command that accesses and\nlists information about "
       "resources on a local mirror",
       ExactArgs(0),
       RunExpectCommand,
       kNone,
       {}},
      {"list local packages",
       "packages",
       "List local repository packages",
       "list local packages lists the packages for repositories that have already been mirrored",
       ArbitraryArgs(),
       RunListLocalPackages,
       kNone,
       {"path", "platform", "repo", "type"}},
      {"list local repos",
       "repos",
       "List local mirrored repositories",
       "list local repos lists the repositories that have already been mirrored",
       ArbitraryArgs(),
       RunListLocalRepos,
       kNone,
       {"path", "platform", "type"}},
      {"mirror",
       "mirror",
       "Mirror content from ZAV repositories",
       "The mirror action allows you to mirror content to one or all\nrepositories to which you "
       "are entitled.",
       ExactArgs(0),
       RunMirror,
       kCreate,
       {"@remote", "@filter", "no-verify", "remove-old", "repo", "type", "workers", "no-progress",
        "summary-json", "metrics-file", "publish", "keep-removed", "publish-endpoint",
        "publish-region", "publish-addressing", "publish-cacert"}},
      // The image cache lies in the mirror directory. A pull creates it; a push only
      // reads it and removes what it uploaded, so it locks only a cache that exists.
      {"mirror ccopy",
       "ccopy",
       "Download and upload a container image",
       "",
       ArbitraryArgs(),
       RunMirrorCcopy,
       kCreate,
       {"path", "username", "password", "httpdebug", "container-signing-key", "@transfer"},
       {},
       true},
      // The diff primes upstream metadata into the mirror's journal and rolls it back:
      // a mirror run at the same time could take those files for leftovers.
      {"mirror diff",
       "diff",
       "Diff the remote and local repository contents",
       "Perform a comparison of the upstream repositories and a local mirror repository. "
       "Display content that is available.",
       ExactArgs(0),
       RunMirrorDiff,
       kIfExists,
       {"@remote", "@filter", "no-verify", "remove-old", "repo", "type", "workers"}},
      {"mirror diff metadata",
       "metadata",
       "",
       "",
       ArbitraryArgs(),
       RunMirrorDiffMetadata,
       kNone,
       {},
       {},
       true},
      {"mirror metadata",
       "metadata",
       "mirror only the repository metadata",
       "",
       ArbitraryArgs(),
       RunMirrorMetadata,
       kCreate,
       {"@remote", "@filter", "no-verify", "workers", "repo", "type", "remove-old", "summary-json",
        "metrics-file"},
       {},
       true},
      {"mirror package",
       "package <package name> <package name> ...",
       "Downloads specific packages",
       "mirror package downloads a specific package or set of packages using the package "
       "name,\nfrom your entitled repositories or specified set of repositories. The package "
       "or\npackages will appear in the mirror in the first repository where the package\nis "
       "found.",
       MinimumNArgs(1),
       RunMirrorPackage,
       kCreate,
       {"@remote", "@filter", "no-verify", "remove-old", "repo", "type", "workers", "summary-json",
        "metrics-file"}},
      {"mirror registry",
       "registry",
       "Replicates all containers in the ZAV registry to a private registry",
       "Pulls all entitled containers, tags them, and pushes them to the destination registry.",
       NoArgs(),
       RunMirrorRegistry,
       kCreate,
       {"@remote", "@filter", "destination", "username", "password", "remove-after-upload",
        "flatten", "push-only", "no-verify", "workers", "no-progress", "summary-json",
        "metrics-file", "image-platform", "require-signature", "no-signatures"}},
      {"mirror registry image",
       "image",
       "Replicates a specific list of container image names in the ZAV registry to a private "
       "registry",
       "Pulls a specified list of container images, tags them, and pushes them to the "
       "destination registry.",
       MinimumNArgs(1),
       RunMirrorRegistryImage,
       kCreate,
       {"@remote", "@filter", "destination", "username", "password", "workers", "push-only",
        "no-progress", "flatten", "remove-after-upload", "summary-json", "metrics-file",
        "image-platform", "require-signature", "no-signatures"},
       {"images"}},
      // Verification only reads: it takes no run lock.
      {"verify",
       "verify",
       "Verify local repository contents",
       "Use the local metadata to verify the repository contents. This\ndoes not require network "
       "access.\n\nAn apt repository's InRelease must list the same files as its\nRelease; with "
       "--apt-keyring the signatures (InRelease, Release.gpg)\nare checked with gpgv, without "
       "it they are reported as present.\n\nThe path of every file that fails is printed on "
       "standard output.\nExit "
       "statuses: 0 every file verified, 1 interrupted, 2 verification\nfound failed files, 255 "
       "any other error.",
       ExactArgs(0),
       RunVerify,
       kNone,
       {"latest", "path", "platform", "repo", "type", "workers", "no-progress", "apt-keyring",
        "target", "publish-endpoint", "publish-region", "publish-addressing", "publish-cacert",
        "retries", "stall-timeout", "httpdebug"}},
      // The run lock keeps a mirror run from committing while its files are read.
      {"publish",
       "publish [s3://BUCKET/PREFIX]",
       "Publish the local mirror to S3-compatible object storage",
       "Copies the mirror's repositories to a bucket so that clients can read them\nfrom the "
       "store's HTTP endpoint or a CDN. Package files go first, then\nmetadata, then the "
       "top-level index files, so the store is consistent at\nevery moment; objects the new "
       "indexes no longer name are deleted after\n--keep-removed. Only what is missing or "
       "differs is uploaded. The target\ndefaults to the setting publish. Keys come from "
       "AWS_ACCESS_KEY_ID,\nAWS_SECRET_ACCESS_KEY and AWS_SESSION_TOKEN or the configuration "
       "file.",
       ArbitraryArgs(),
       RunPublish,
       kIfExists,
       {"path", "platform", "repo", "type", "workers", "keep-removed", "publish-endpoint",
        "publish-region", "publish-addressing", "publish-cacert", "retries", "stall-timeout",
        "httpdebug"}},
      {"verify registry",
       "registry",
       "Verifies the registry cache",
       "Reads all image manifests from registry cache to verify blob hashes",
       NoArgs(),
       RunVerifyRegistry,
       kNone,
       {"path", "platform", "workers", "no-progress", "image-platform"}},
  };
  return rows;
}

// Replaces each set name by the names in that set and keeps everything else in place, so the row's
// order is preserved. With "@remote" and "platform" the result is the remote set, then the
// transfer set, then platform. An empty list gives an empty result. A name that starts with @ but
// is none of the three is passed on as an ordinary option name.
std::vector<std::string> ExpandOptionSets(const std::vector<std::string>& options) {
  std::vector<std::string> names;
  for (const auto& option : options) {
    // Stays null for a plain name. Otherwise it points at the shared set itself and not at a copy,
    // which is what lets the address comparison further down tell the remote set from the other
    // two.
    const std::vector<std::string>* set = option == "@remote"     ? &flagSetRemoteOptions
                                          : option == "@filter"   ? &flagSetFilterOptions
                                          : option == "@transfer" ? &flagSetTransferOptions
                                                                  : nullptr;
    if (set) {
      names.insert(names.end(), set->begin(), set->end());
      // Every remote command transfers.
      if (set == &flagSetRemoteOptions) {
        names.insert(names.end(), flagSetTransferOptions.begin(), flagSetTransferOptions.end());
      }
    } else {
      names.push_back(option);
    }
  }
  // Names are not made unique here: a row with both "@remote" and "@transfer" would yield the
  // transfer options twice.
  return names;
}

// Walks down from the root one word at a time, looking only at the direct children of the command
// reached so far. For "mirror diff metadata", 20 characters long, start goes 0, 7, 12 and the
// words end at 6, 11 and 20; start then becomes 21 and the loop is over. An empty path returns the
// root. The result is never null, and the command it points at stays owned by the tree.
Command* FindPath(Command& root, std::string_view path) {
  Command* current = &root;
  size_t start = 0;
  while (start < path.size()) {
    size_t end = path.find(' ', start);
    // No blank follows the last word, so it reaches to the end of the path.
    if (end == std::string_view::npos) end = path.size();
    // Words must be parted by exactly one blank. Two in a row would give an empty word here, which
    // matches no command that has a name and so ends in the error below.
    std::string word(path.substr(start, end - start));
    Command* next = nullptr;
    for (const auto& child : current->commands()) {
      // The loop goes on after a match, so of two children with the same name the one added later
      // is taken.
      if (child->Name() == word) next = child.get();
    }
    // Reached when a row stands before its parent or when a path written in this file names no
    // command. The text shows the path being looked up, which for a call from the loop in
    // BuildTree is the parent's: a row "mirror diff metadata" placed too early is reported as
    // "mirror diff". The exception leaves BuildTree, so no half-built tree is used.
    if (!next) throw Error("command table: no parent for " + std::string(path));
    current = next;
    start = end + 1;
  }
  return current;
}

// Options defined on one command outside the shared table: read from that
// command's command line alone, never from the registry.
void AddFlagOnlyOptions(Command& root) {
  // The paths in this function repeat those of the table. When a row is renamed they must be
  // changed with it, or FindPath throws while the tree is being built. The row of this command has
  // an empty option list, so its own options are the two defined here.
  Command* diff_metadata = FindPath(root, "mirror diff metadata");
  diff_metadata->Flags().StringSliceP("path", "p", {}, "set of paths to diff");
  diff_metadata->Flags().String("results-path", "", "path to write diff output");

  Command* registry = FindPath(root, "mirror registry");
  // Hidden, with an empty default and an empty help text. An option that was not given therefore
  // reads as an empty string.
  for (const char* name : {"source", "source-username", "source-password"}) {
    registry->Flags().String(name, "", "")->set_hidden(true);
  }
  Command* image = FindPath(root, "mirror registry image");
  // Defined a second time because those above went into the Flags() of mirror registry and not
  // into its PersistentFlags(). The option source is left out here: only mirror registry itself
  // defines it.
  for (const char* name : {"source-username", "source-password"}) {
    image->Flags().String(name, "", "")->set_hidden(true);
  }
  // mirror registry keeps its own copy of remove-old, deprecated in favour of
  // remove-after-upload, whose meaning it has there.
  addFlagsDedup(*registry, false, {"remove-old"});
  // The look-up relies on the call just before it, since the table row of mirror registry does not
  // list remove-old. The mark goes on this command's copy alone: mirror and mirror diff list
  // remove-old as a regular option and must not show the notice. no-verify, in contrast, is marked
  // in the shared table and not on one command.
  registry->Flags().Lookup("remove-old")->set_deprecated("please use --remove-after-upload");
  // Downloads, blobs and manifests are always checked against their digests
  // (a mirror that takes files unchecked can hold corrupt or forged packages):
  // no-verify is still accepted, so that existing command lines keep working,
  // but it changes nothing, and so it is left out of help, completion and pages.
  flagMap().at("no-verify")->set_deprecated("downloads are always verified");
}

// A command that holds the run lock can wait for it.
void AddRunLockOption(Command& root) {
  // Goes through the whole table again, so every row must already be in the tree. Rows with
  // kCreate and kIfExists are treated alike here: mirror and list remote repos both get the
  // option, while verify and list local repos, which are kNone, do not.
  for (const CommandRow& row : Rows()) {
    // The table keeps no pointer to the command made from a row, so the command is found again by
    // its full path, last word included.
    if (row.locking != kNone) addFlagsDedup(*FindPath(root, row.path), true, {"wait-lock"});
  }
}

}  // namespace

// Expects a root that is otherwise set up, and adds one command per row each time it is called, so
// it belongs in a place that runs once, as the static in RootCmd does. The loop comes first
// because the steps after it look up finished commands by path. An exception from a wrong path
// passes through to the caller.
void BuildTree(Command& root) {
  // The root is not a row of the table and RootCmd gives it no handler, so it is set here.
  root.mutable_info().run = RunRoot;
  for (const CommandRow& row : Rows()) {
    std::string path(row.path);
    // Finds where the parent's path ends. In "list remote repos" the last blank is at 11, so the
    // parent is looked up as "list remote"; "verify" has no blank and hangs directly under the
    // root. The last word is not used to name the new command, whose texts come from the row.
    size_t last = path.rfind(' ');
    // The temporary string made by substr lives until the end of this statement. That is long
    // enough, because FindPath returns a pointer to a command and keeps no view of the path.
    Command* parent = last == std::string::npos ? &root : FindPath(root, path.substr(0, last));
    // The parent takes over the new command through the unique_ptr; the pointer kept here does not
    // own it and serves to add the options. The views of the row are copied into strings, while
    // aliases, argument check, handler and locking are passed on as they stand.
    Command* cmd = parent->AddCommand(std::make_unique<Command>(Command::Info{
        .use = std::string(row.use),
        .short_desc = std::string(row.short_desc),
        .long_desc = std::string(row.long_desc),
        .aliases = row.aliases,
        .hidden = row.hidden,
        .args = row.args,
        .run = row.run,
        .locking = row.locking,
    }));
    // Set names are expanded before the call, so that addFlagsDedup receives plain option names.
    addFlagsDedup(*cmd, true, ExpandOptionSets(row.options));
  }
  // Needs mirror diff metadata, mirror registry and mirror registry image in the tree, so it
  // cannot move into or above the loop.
  AddFlagOnlyOptions(root);
  AddRunLockOption(root);
  // These last three calls add what the table does not describe. As they come after the loop, no
  // row can use a command they add as its parent: FindPath would not find it yet and would throw.
  AddHelpCommand(root);
  AddCompletionCommands(root);
  AddGenmanCommand(root);
}

}  // namespace depotsync::cmd
