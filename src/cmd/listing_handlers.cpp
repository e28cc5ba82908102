/*
 * Prints package names, disk space figures and cadences for an order's upstream repositories, and
 * package names for the local mirror. The remote handlers run their body through RunRemote, which
 * hands them the context and the mirror; the local one builds its mirror from LocalConfig. The
 * package and size handlers first settle the repository list, where an empty one ends the command
 * with an error, then open one repository at a time through SkipUnsupported, so an unsupported
 * type costs only its own entry.
 */
#include "cmd/listing_handlers.h"

#include <unistd.h>

#include <map>
#include <memory>
#include <set>
#include <string_view>

#include "bounds/bounds.h"
#include "cmd/config_registry.h"
#include "cmd/errors.h"
#include "cmd/local_repositories.h"
#include "cmd/remote_options.h"
#include "cmd/results.h"
#include "errors/error.h"
#include "fsutils/fsutils.h"
#include "logsetup/log.h"
#include "mirror/cadences.h"
#include "mirror/images/images.h"
#include "mirror/listing_errors.h"
#include "mirror/local_repo.h"
#include "mirror/remote_repo.h"
#include "mirror/repo_list.h"
#include "mirror/repo_type.h"
#include "repository/safe_path.h"

namespace depotsync::cmd {
namespace {

const logsetup::Logger logger("depotsync.cmd");
const Error ErrNoCadencesFound("no cadences found");

// The repositories named by "repo", parsed (their own type is used and no
// filter applies), or else the order's repositories limited to "type".
repositorypath::Slice RemoteRepositories(const context::Context& ctx, const mirror::Mirror& m) {
  const Registry& reg = Config();
  repositorypath::Slice repos;
  const std::vector<std::string> named = reg.GetStringSlice("repo");
  if (named.empty()) {
    repos = mirror::GetRepositoryList(ctx, m, reg.GetString("type"));
  } else {
    for (const auto& path : named) repos.push_back(repositorypath::New(path));
  }
  // Only the order's list can be empty here, since a non-empty "repo" yields one entry per name.
  if (repos.empty()) throw ErrNoRepositoriesFound;
  return repos;
}

// Runs `make`; a repository of a type this command cannot handle is logged and
// yields null, every other error propagates.
template <class Make>
auto SkipUnsupported(const std::string& path, Make make) -> decltype(make()) {
  // The return type is that of `make`, so it has to be one that null converts to, as a repository
  // pointer does. Each caller must test the result before using it.
  try {
    return make();
  } catch (const mirror::RepositoryTypeError& e) {
    DS_LOG_WARNING(logger, "skipping {} due to {}", path, e.what());
  }
  return nullptr;
}

void PrintPackages(const std::string& path, const repository::PackageList& packages) {
  // Heading and names are gathered first and go out in a single Print; repository data passes
  // through Value, the fixed wording through Say.
  Results text;
  text.Say("\nList of packages for repository: ").Value(path).Say("\n");
  for (const auto& pkg : packages) text.Value(repository::Base(pkg->Path())).Say("\n");
  text.Print();
}

// The repository paths already in the local mirror; none when it holds no
// repository yet.
std::set<std::string> MirroredPaths(const mirror::Mirror& m) {
  std::set<std::string> paths;
  // Only the no-repositories error is absorbed, which leaves the set empty so that every
  // repository counts as not mirrored. Other failures still end the listing.
  try {
    for (const auto& rp : mirror::GetLocalRepositoryList(m, Config().GetString("type"))) {
      paths.insert(rp.Path);
    }
  } catch (const mirror::NoRepositoriesError& e) {
    DS_LOG_DEBUG(logger, "skipping getting size of local repos due to: {}", e.what());
  }
  return paths;
}

// One repository's line pair of the size listing; returns the bytes still to fetch.
std::int64_t PrintRepoSize(const context::Context& ctx, const mirror::Mirror& m,
                           const repositorypath::RepositoryPath& rp, bool mirrored) {
  auto remote =
      SkipUnsupported(rp.Path, [&] { return mirror::NewRemoteRepo(m.cfg, rp.Path, rp.Type); });
  // An unsupported repository prints no lines and adds nothing to the total.
  if (!remote) return 0;
  const std::int64_t upstream = remote->GetSize(ctx);
  // Stays 0 for a repository that is not mirrored, so its whole upstream size counts as needed.
  std::int64_t local_size = 0;
  if (mirrored) {
    auto local = SkipUnsupported(
        rp.Path, [&] { return mirror::NewLocalRepo(m.cfg, m.cfg->Output, rp.Path, rp.Type); });
    if (!local) return 0;
    // Parsing comes before the size is asked for, as it comes before GetPackages in
    // RunListLocalPackages; keep that order.
    local->ParsePrimary();
    local_size = local->GetSize();
  }
  // With 500 bytes upstream and 200 local, 300 are needed; with 700 local the difference is -200
  // and the line reports no new space.
  const std::int64_t needed = upstream - local_size;
  Results text;
  text.Value(rp.Path).Say("\nRepo Size: " + fsutils::ByteCount(upstream));
  if (needed > 0) {
    text.Say("\tDisk Space Required: " + fsutils::ByteCount(needed) + "\n");
  } else {
    text.Say("\tNo New Disk Space Required\n");
  }
  text.Print();
  // A negative difference is returned as 0, so a repository larger locally than upstream does not
  // hide space that others need.
  return needed > 0 ? needed : 0;
}

// The mirror directory as an absolute path, for the free-space line.
std::string AbsoluteOutput(const std::string& output) {
  if (!output.empty() && output[0] == '/') return output;
  // With a null buffer getcwd allocates the result itself, so it is released with std::free; null
  // means that it failed.
  std::unique_ptr<char, decltype(&std::free)> cwd(::getcwd(nullptr, 0), &std::free);
  if (!cwd) throw PathError("getwd", ".", LastSystemError());
  // From "/srv", an output of "mirror" is joined as "/srv/mirror"; an empty output stands for the
  // working directory itself.
  return repository::Clean(std::string(cwd.get()) + "/" + output);
}

}  // namespace

void RunListRemotePackages(Command& cmd, const std::vector<std::string>&) {
  RunRemote(cmd, [](const context::Context& ctx, const mirror::Mirror& m) {
    for (const auto& rp : RemoteRepositories(ctx, m)) {
      auto remote =
          SkipUnsupported(rp.Path, [&] { return mirror::NewRemoteRepo(m.cfg, rp.Path, rp.Type); });
      if (!remote) continue;
      PrintPackages(rp.Path, remote->GetPackages(ctx));
    }
  });
}

void RunListLocalPackages(Command&, const std::vector<std::string>&) {
  const mirror::Mirror m{LocalConfig()};
  for (const auto& rp : NamedOrLocalRepositories(m)) {
    auto local = SkipUnsupported(
        rp.Path, [&] { return mirror::NewLocalRepo(m.cfg, m.cfg->Output, rp.Path, rp.Type); });
    if (!local) continue;
    local->ParsePrimary();
    PrintPackages(rp.Path, local->GetPackages());
  }
}

void RunListRemoteReposSize(Command& cmd, const std::vector<std::string>&) {
  // Only this listing measures container images, so only it passes RunRemote a function that sets
  // the image platforms in the config.
  const auto platforms = [](mirror::Config& cfg) {
    cfg.ImagePlatforms = Config().GetStringSlice("image-platform");
  };
  RunRemote(cmd, platforms, [](const context::Context& ctx, const mirror::Mirror& m) {
    const repositorypath::Slice repos = RemoteRepositories(ctx, m);
    // Read once before the loop, so that the mirror directory is not listed again for each
    // repository.
    const std::set<std::string> mirrored = MirroredPaths(m);
    std::int64_t total = 0;
    for (const auto& rp : repos) {
      // Docker repositories are left out of the disk total; container images are measured
      // separately below and get a line of their own.
      if (rp.Type == "docker") continue;
      // Added through bounds::AddSizes instead of a plain +, because overflow of a signed sum is
      // undefined behaviour.
      total = bounds::AddSizes(total, PrintRepoSize(ctx, m, rp, mirrored.contains(rp.Path)));
    }
    Results()
        .Say("\nTotal disk space required to download listed repositories: " +
             fsutils::ByteCount(total))
        .Print();
    // The user's own directory, in the text of the free-space query.
    Results().Say(fsutils::FreeSpace(AbsoluteOutput(m.cfg->Output)) + "\n").Print();
    // Measured after the disk total and the free space are printed, so an interrupt here does not
    // cost the user those lines.
    const std::int64_t images = mirror::GetContainerImageSizes(ctx, m, {}, {});
    // An interrupted measurement prints no image total.
    ctx.ThrowIfCancelled();
    if (images > 0) {
      Results().Say("Total Size of Container Images: " + fsutils::ByteCount(images) + "\n").Print();
    }
  });
}

void RunListRemoteCadences(Command& cmd, const std::vector<std::string>&) {
  RunRemote(cmd, [](const context::Context& ctx, const mirror::Mirror& m) {
    const cadencedata::CadSlice cadences = mirror::GetCadenceList(ctx, m);
    if (cadences.empty()) throw ErrNoCadencesFound;
    Results().Lines(mirror::GetCadenceNameVer(cadences)).Print();
  });
}

void RunListRemoteCadencesReleases(Command& cmd, const std::vector<std::string>&) {
  RunRemote(cmd, [](const context::Context& ctx, const mirror::Mirror& m) {
    // A std::map iterates its cadences in ascending byte order.
    const std::map<std::string, std::vector<std::string>> releases = mirror::GetCadReleases(ctx, m);
    if (releases.empty()) throw ErrNoCadencesFound;
    Results text;
    // A cadence "a" with releases "1" and "2" prints its heading, then "1" and "2" on lines of
    // their own. The line break goes before each release but the first, and the final one closes
    // the list; an empty list leaves a blank line under the heading.
    for (const auto& [cadence, list] : releases) {
      text.Say("Releases for Cadence ").Value(cadence).Say("\n");
      for (std::size_t i = 0; i < list.size(); ++i) text.Say(i ? "\n" : "").Value(list[i]);
      text.Say("\n");
    }
    text.Print();
  });
}

}  // namespace depotsync::cmd
