/*
 * Turns the settings of a run into what the engine works with: a downloader, progress bars, the
 * signing key and a text for the log. RunDownloader goes through the slot, which builds the
 * downloader from NewDownloaderConfig on first use and then hands out the same shared instance.
 * Settings changed after that no longer reach it, unless the Config is assigned anew, which
 * empties the slot.
 */
#include "mirror/config.h"

#include <fmt/core.h>

#include "downloader/downloader.h"
#include "errors/error.h"
#include "io/io.h"
#include "progress/console/bar.h"

namespace depotsync::mirror {

namespace {

// An empty value stays empty, so the log still tells whether a secret was set.
std::string Secret(const std::string& value) { return value.empty() ? "" : "[redacted]"; }

template <class F>
std::string FilterText(const std::optional<F>& filter) {
  return filter ? "&{filterStr:" + filter->String() + "}" : "<nil>";
}

}  // namespace

downloader::Config Config::NewDownloaderConfig() const {
  downloader::Config cfg = downloader::NewConfig(Baseurl, CaCertPath, ClientCertPath, Debug);
  cfg.ParseCerts(CaCertBlock, ClientCertBlock);
  cfg.InsecureSkipVerify = InsecureSkipVerify;
  cfg.Retries = Retries;
  cfg.StallTimeout = StallTimeout;
  return cfg;
}

// Only this slot's lock is needed, as nothing is read from `other`. Self-assignment keeps the
// downloader held.
DownloaderSlot& DownloaderSlot::operator=(const DownloaderSlot& other) noexcept {
  if (this == &other) return *this;
  std::lock_guard lock(mu_);
  held_.reset();
  return *this;
}

DownloaderSlot::~DownloaderSlot() = default;

std::shared_ptr<const downloader::Downloader> DownloaderSlot::Get(
    const std::function<std::shared_ptr<const downloader::Downloader>()>& make) const {
  // The lock is held while `make` runs, so threads arriving together wait and share one
  // downloader; `make` must not call Get on the same slot. If it throws, held_ stays null and the
  // next call tries again.
  std::lock_guard lock(mu_);
  if (!held_) held_ = make();
  return held_;
}

std::shared_ptr<const downloader::Downloader> Config::RunDownloader() const {
  return Downloaders.Get([this] {
    return std::make_shared<const downloader::Downloader>(downloader::New(NewDownloaderConfig()));
  });
}

std::unique_ptr<progress::Progress> Config::NewBar() const {
  return ProgressMaker ? ProgressMaker() : progress::console::New();
}

std::string Config::GetContainerSigningPublicKey() const {
  if (!ContainerSigningPublicKey.empty()) return ContainerSigningPublicKey;
  if (ContainerSigningPublicKeyPath.empty()) return "";
  // The file is read anew on each call, nothing is cached.
  io::FileReader file(ContainerSigningPublicKeyPath);
  return io::ReadAll(file);
}

std::string Config::String() const {
  // Values fill the placeholders by position, so a new field goes into the text and the argument
  // list at the same place; a secret one is wrapped in Secret. Doubled braces print as single
  // ones.
  return fmt::format(
      "{{Baseurl:{} Output:{} Debug:{} CaCertPath:{} ClientCertPath:{} Latest:{} RemoveOld:{} "
      "InsecureSkipVerify:{} Workers:{} PlatformFilter:{} CadenceFilter:{} ReleaseFilter:{} "
      "CaCertBlock:{} ClientCertBlock:{} ignoreVerifyErrors:{} SourceRegistryLocation:{} "
      "SourceRegistryUsername:{} SourceRegistryPassword:{} DestinationRegistry:{} "
      "DestinationUsername:{} DestinationPassword:{} PushOnly:{} WithoutProgress:{} "
      "RemoveAfterUpload:{} FlattenDirectoryStructure:{} ContainerSigningPublicKeyPath:{} "
      "ContainerSigningPublicKey:{} Retries:{} StallTimeout:{} InFlight:{}}}",
      Baseurl, Output, Debug, CaCertPath, ClientCertPath, Latest, RemoveOld, InsecureSkipVerify,
      Workers, FilterText(PlatformFilter), FilterText(CadenceFilter), FilterText(ReleaseFilter),
      Secret(CaCertBlock), Secret(ClientCertBlock), ignoreVerifyErrors, SourceRegistryLocation,
      SourceRegistryUsername, Secret(SourceRegistryPassword), DestinationRegistry,
      DestinationUsername, Secret(DestinationPassword), PushOnly, WithoutProgress,
      RemoveAfterUpload, FlattenDirectoryStructure, ContainerSigningPublicKeyPath,
      Secret(ContainerSigningPublicKey), Retries, StallTimeout, InFlight);
}

}  // namespace depotsync::mirror
