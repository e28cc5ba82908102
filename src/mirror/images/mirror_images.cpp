// The image mirroring run: phase 1 fetches every image's manifest from the
// source (or the cache, push-only) and drops the images the destination already
// holds; phase 2 pulls each remaining image into the cache and pushes it on,
// both on the worker pool.
#include <fmt/format.h>

#include <algorithm>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include "errors/error.h"
#include "logsetup/log.h"
#include "mirror/dispatch.h"
#include "mirror/images/images.h"
#include "mirror/images/shown_bar.h"
#include "mirror/leftovers.h"
#include "mirror/run_summary.h"
#include "oci/index.h"
#include "registry/blob_check.h"
#include "registry/cache_files.h"
#include "registry/client.h"
#include "registry/image.h"
#include "registry/refcounter.h"
#include "repository/safe_path.h"

namespace depotsync::mirror {

namespace {

const logsetup::Logger logger("depotsync.mirror");

using registry::location::Location;

// The two clients and the tables of one run.
struct ImageRun {
  ImageRun(const Config& config, context::Context run_ctx) : cfg(config), ctx(std::move(run_ctx)) {}

  const Config& cfg;
  context::Context ctx;
  std::unique_ptr<registry::Client> source;
  std::unique_ptr<registry::Client> destination;  // null without a destination registry
  std::vector<std::string> texts;                 // the locations as text, in location order
  std::map<std::string, Location> locations;      // by text
  std::mutex mu;                                  // guards `images` while phase 1 fills it
  std::map<std::string, registry::Image> images;  // by source location text

  bool pushing() const { return destination != nullptr; }
};

// Sources that would land on one destination location (images of one name
// and tag in several namespaces, flattened): the first of them in location
// order is mirrored, the others are skipped, so that no run overwrites the
// tag with another image, and none depends on the order of the workers.
void dropDestinationClashes(ImageRun& run) {
  std::map<std::string, std::string> by_target;  // destination text -> the source kept
  std::vector<std::string> kept;
  for (const std::string& text : run.texts) {
    const std::string target = DestinationLocation(run.cfg, run.locations.at(text)).String();
    auto [it, first] = by_target.emplace(target, text);
    if (first) {
      kept.push_back(text);
      continue;
    }
    DS_LOG_WARNING(logger,
                   "skipping {}: it would land on {} like {}, which is mirrored as the first of "
                   "them in name, tag and text order",
                   text, target, it->second);
    if (run.cfg.Summary) {
      run.cfg.Summary->Skipped(text, fmt::format("{} lands on {} too", it->second, target));
    }
  }
  run.texts = std::move(kept);
}

// The destination client needs nothing from the order, so that it can be
// checked while the order is read; null without a destination registry.
std::unique_ptr<registry::Client> newDestination(const Config& cfg) {
  if (cfg.DestinationRegistry.empty()) return nullptr;
  registry::Config destination = sourceRegistryConfig(cfg);
  destination.Username = cfg.DestinationUsername;
  destination.Password = cfg.DestinationPassword;
  destination.PushSignatures = cfg.PushSignatures;
  return registry::New(std::move(destination));
}

// Without a key no signature can hold: every image would fail. Refused before
// any registry is asked.
void checkSignatureOptions(const Config& cfg) {
  if (cfg.RequireSignature && !cfg.PushOnly && cfg.GetContainerSigningPublicKey().empty()) {
    throw Error("require-signature needs a container-signing key");
  }
}

void setUp(ImageRun& run, const std::vector<Location>& locations) {
  const Config& cfg = run.cfg;
  const std::string key = cfg.GetContainerSigningPublicKey();
  // Made after the discovery, which completes the source credentials from the order.
  registry::Config source = sourceRegistryConfig(cfg);
  source.PublicKey = key;
  source.RequireSignature = cfg.RequireSignature;
  run.source = registry::New(std::move(source));
  for (const Location& loc : locations) {
    std::string text = loc.String();
    run.texts.push_back(text);
    run.locations.emplace(std::move(text), loc);
  }
  ExpectItems(cfg, run.texts);
  if (run.pushing()) dropDestinationClashes(run);
}

// A destination that is down or refuses the login would fail every push, but
// only after the whole order was pulled: it is asked first.
void checkDestination(const context::Context& ctx, const std::string& host,
                      registry::Client& destination) {
  try {
    destination.CheckAccess(ctx, host);
  } catch (const CancelledError&) {
    throw;
  } catch (const std::exception& e) {
    throw Error(fmt::format("cannot use destination registry {}: {}", host, e.what()));
  }
}

// The manifest the image has at the source now, or in the cache when pushing only.
oci::Manifest sourceManifest(ImageRun& run, const std::string& text) {
  if (run.cfg.PushOnly) {
    const std::string file = registry::ImageManifestFile(run.cfg.Output, run.locations.at(text));
    return oci::ParseFile(file).Get();
  }
  try {
    return run.source->GetManifest(run.ctx, text);
  } catch (const std::exception&) {
    DS_LOG_ERROR(logger, "error downloading manifest from {}", text);
    throw;
  }
}

// What the destination serves once the image is mirrored: the source's
// manifest, or of an index cut to a platform subset, the index of the children
// kept (whose digest is not the source's).
oci::Manifest mirroredManifest(const ImageRun& run, const oci::Manifest& source) {
  if (!source.IsIndex()) return source;
  oci::Manifest out = source;
  out.Manifests = oci::SelectChildren(source, run.source->config().Platforms);
  if (out.Manifests.size() != source.Manifests.size()) out.Digest.clear();
  return out;
}

// The image manifests below an index, from the source, or from the cache when
// pushing only.
std::vector<oci::Manifest> childImages(ImageRun& run, const Location& loc,
                                       const oci::Manifest& index) {
  if (!index.IsIndex()) return {};
  return registry::ChildImages(
      loc, index, run.source->config().Platforms, [&](const Location& child) {
        if (run.cfg.PushOnly) {
          return oci::ParseFile(registry::ImageManifestFile(run.cfg.Output, child)).Get();
        }
        return run.source->GetManifest(run.ctx, child);
      });
}

// The manifest the destination serves under the tag; none on any failure (a
// tag it does not have, first of all), which counts as not mirrored.
std::optional<oci::Manifest> destinationManifest(ImageRun& run, const Location& target) {
  try {
    return run.destination->GetManifest(run.ctx, target.String());
  } catch (const std::exception& e) {
    if (run.ctx.Cancelled()) throw;
    DS_LOG_DEBUG(logger, "{} not at the destination: {}", target.String(), e.what());
    return std::nullopt;
  }
}

// Phase 1 for one location: the image goes into the run's table unless the
// destination already holds it.
void manifestStep(ImageRun& run, progress::Progress& bar, const std::string& text) {
  registry::Image image;
  image.SourceLoc = run.locations.at(text);
  image.Ctx = run.ctx;
  // The destination is asked beside the source: the two answers are compared
  // once both are in.
  std::future<std::optional<oci::Manifest>> at_destination;
  if (run.pushing()) {
    image.TargetLoc = DestinationLocation(run.cfg, image.SourceLoc);
    at_destination = std::async(std::launch::async, [&run, target = *image.TargetLoc] {
      return destinationManifest(run, target);
    });
  }
  try {
    image.Manifest = sourceManifest(run, text);
  } catch (const std::exception& e) {
    if (run.cfg.Summary) run.cfg.Summary->Failed(text, e.what());
    throw;
  }
  bar.Increment(1);
  if (run.pushing()) {
    const std::optional<oci::Manifest> held = at_destination.get();
    const bool mirrored = held && held->Equal(mirroredManifest(run, image.Manifest));
    bar.Increment(1);
    if (mirrored) {
      DS_LOG_DEBUG(logger, "skipping {}, already mirrored", image.TargetLoc->String());
      if (run.cfg.Summary) run.cfg.Summary->Succeeded(text, "already mirrored");
      return;
    }
  }
  // The children of an index give its size and its blobs.
  try {
    image.Children = childImages(run, image.SourceLoc, image.Manifest);
  } catch (const std::exception& e) {
    if (run.ctx.Cancelled()) throw;
    DS_LOG_ERROR(logger, "error downloading manifest from {}", text);
    if (run.cfg.Summary) run.cfg.Summary->Failed(text, e.what());
    throw;
  }
  std::lock_guard lock(run.mu);
  run.images.emplace(text, std::move(image));
}

void fetchManifests(ImageRun& run) {
  DS_LOG_INFO(logger, "{}",
              run.pushing()
                  ? "downloading manifests from source registry and verifying against target"
                  : "downloading manifests from source registry");
  std::unique_ptr<progress::Progress> bar = run.cfg.NewBar();
  const auto count = static_cast<std::int64_t>(run.texts.size());
  bar->WithItemUnits().WithTotalSize(run.pushing() ? 2 * count : count);
  ShownBar shown(*bar, run.cfg.WithoutProgress);
  DispatchWork(run.ctx, run.cfg.Workers, run.texts,
               [&](const std::string& text) { manifestStep(run, *bar, text); });
  // Locations an interrupt left unattempted are not "already mirrored".
  run.ctx.ThrowIfCancelled();
}

// Every blob of every image to push holds one count, so that removal after
// upload keeps a shared blob until the last image using it has been pushed.
void installReferenceCounter(ImageRun& run) {
  std::shared_ptr<registry::ReferenceCounter> refs = registry::NewRefCounter();
  for (const auto& [text, image] : run.images) {
    for (const std::string& digest : image.Blobs()) refs->Increment(digest);
  }
  run.destination->SetReferenceCounter(std::move(refs));
}

// Each image's context carries its progress items: a writer for the pull, a
// reader for the push, both sized to the image.
void attachProgress(ImageRun& run, progress::Progress& bar) {
  for (auto& [text, image] : run.images) {
    const std::int64_t size = image.Size();
    if (!run.cfg.PushOnly) {
      std::shared_ptr<progress::Writer> writer = bar.Writer(nullptr);
      writer->WithSize(size).WithPrefix(image.SourceLoc.Name);
      image.Ctx = progress::NewContextWriter(image.Ctx, std::move(writer));
    }
    if (image.HasPush()) {
      std::shared_ptr<progress::Reader> reader = bar.Reader(nullptr);
      reader->WithSize(size).WithPrefix(image.SourceLoc.Name);
      image.Ctx = progress::NewContextReader(image.Ctx, std::move(reader));
    }
  }
}

// The keys ordered by their last path segment (name and tag).
std::vector<std::string> transferOrder(const std::map<std::string, registry::Image>& images) {
  std::vector<std::string> keys;
  keys.reserve(images.size());
  for (const auto& [text, image] : images) keys.push_back(text);
  auto last = [](const std::string& text) { return repository::Base(text); };
  std::stable_sort(keys.begin(), keys.end(),
                   [&](const std::string& a, const std::string& b) { return last(a) < last(b); });
  return keys;
}

// The digest the tag had in phase 1: the registry's, else that of the bytes it sent.
std::string fetchedDigest(const oci::Manifest& m) {
  if (!m.Digest.empty()) return m.Digest;
  const auto [algorithm, hex] = m.Hash();
  return algorithm + ":" + hex;
}

// Phase 2 for one image: pull, then push, on the same worker. The image is
// new where it was pushed, or, without a destination, when its pull fetched.
void transferStep(ImageRun& run, const std::string& text) {
  const registry::Image& image = run.images.at(text);
  std::shared_ptr<progress::Tally> tally = run.cfg.Summary ? run.cfg.Summary->Track(text) : nullptr;
  context::Context ctx = image.Ctx;
  if (tally) ctx = progress::NewContextTally(ctx, tally);
  if (!run.cfg.PushOnly) {
    DS_LOG_INFO(logger, "pulling {}", image.SourceLoc.String());
    run.source->Pull(ctx, text, fetchedDigest(image.Manifest));
    if (tally) tally->Committed();
  }
  if (image.HasPush()) {
    const std::string target = image.TargetLoc->String();
    DS_LOG_INFO(logger, "pushing {}", target);
    try {
      run.destination->Push(ctx, text, target);
    } catch (const registry::CorruptBlobError& e) {
      // The push removed the damaged file; one more pull fetches it again.
      if (run.cfg.PushOnly) throw;
      DS_LOG_WARNING(logger, "{}; fetching {} again from the source for {}", e.what(), e.Digest,
                     text);
      run.source->Pull(ctx, text, fetchedDigest(image.Manifest));
      DS_LOG_INFO(logger, "pushing {}", target);
      run.destination->Push(ctx, text, target);
    }
    if (tally) tally->MarkChanged();
  }
}

void transferImages(ImageRun& run) {
  std::unique_ptr<progress::Progress> bar = run.cfg.NewBar();
  attachProgress(run, *bar);
  const std::vector<std::string> keys = transferOrder(run.images);
  DS_LOG_DEBUG(logger, "download starting");
  {
    ShownBar shown(*bar, run.cfg.WithoutProgress);
    DispatchWork(run.ctx, run.cfg.Workers, keys, [&](const std::string& text) {
      try {
        SummarizedStep(run.cfg, text, [&] { transferStep(run, text); });
      } catch (const std::exception& e) {
        DS_LOG_ERROR(logger, "mirroring {} failed: {}", text, e.what());
        throw;
      }
    });
  }
  DS_LOG_DEBUG(logger, "download complete");
  run.ctx.ThrowIfCancelled();
}

}  // namespace

Location DestinationLocation(const Config& cfg, const Location& source) {
  const std::string& destination = cfg.DestinationRegistry;
  const std::size_t slash = destination.find('/');
  std::string path = slash == std::string::npos ? "" : destination.substr(slash + 1);
  if (!cfg.FlattenDirectoryStructure) path += "/" + source.Namespace;
  // Empty segments drop out, as between the parts of a location's text.
  std::string ns = repository::Clean(path);
  if (ns == ".") ns.clear();
  if (ns.starts_with('/')) ns.erase(0, 1);
  return Location{destination.substr(0, slash), ns, source.Name, source.Tag};
}

void MirrorContainerImages(const context::Context& ctx, const Mirror& m,
                           const std::vector<std::string>& references,
                           const std::vector<std::string>& names) {
  // Before the cache is read or written: what killed pulls left there.
  if (const std::size_t removed = removeCacheLeftovers(m.cfg->Output); removed > 0) {
    DS_LOG_INFO(logger, "removed {} temporary files left by an earlier run in the image cache",
                removed);
  }
  // A run of the whole order checks the destination while the order's images
  // are found (a failed discovery is reported as before, whatever the check
  // came to); a run of named images finds them first, so that a name the
  // order lacks ends it before the destination hears of it.
  checkSignatureOptions(*m.cfg);
  std::unique_ptr<registry::Client> destination = newDestination(*m.cfg);
  const std::string host = DestinationLocation(*m.cfg, Location{}).Host;
  const auto [check_ctx, cancel_check] = ctx.WithCancel();
  std::future<void> checked;
  if (destination && names.empty()) {
    checked = std::async(std::launch::async, [&destination, check_ctx = check_ctx, &host] {
      checkDestination(check_ctx, host, *destination);
    });
  }
  std::vector<Location> locations;
  try {
    locations = getImageLocations(ctx, m, references, names);
  } catch (...) {
    if (checked.valid()) {
      cancel_check();
      checked.wait();
    }
    throw;
  }
  if (checked.valid()) {
    checked.get();
  } else if (destination) {
    checkDestination(ctx, host, *destination);
  }
  ImageRun run(*m.cfg, ctx);
  run.destination = std::move(destination);
  setUp(run, locations);
  fetchManifests(run);
  if (run.images.empty()) {
    DS_LOG_INFO(logger, "no new images found");
    return;
  }
  DS_LOG_INFO(logger, "found {} images to mirror", run.images.size());
  if (run.pushing()) installReferenceCounter(run);
  transferImages(run);
}

}  // namespace depotsync::mirror
