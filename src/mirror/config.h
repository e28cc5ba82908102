// The settings of one command run (the mirror Config) and the Mirror record on
// which the listing, mirroring, diff and container operations are defined.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cadencedata/filter.h"
#include "downloader/config.h"
#include "downloader/in_flight.h"
#include "progress/progress.h"
#include "repositorypath/filter.h"

namespace depotsync::mirror {

class RunSummary;

// Built once per command by its handler, then only read by the engine, except
// that reading the order's entitlements fills the empty source-registry fields.
struct Config {
  std::string Baseurl;         // base URL of the delivery service
  std::string Output;          // root directory of the local mirror (variables expanded)
  bool Debug = false;          // log each HTTP exchange
  std::string CaCertPath;      // empty: none
  std::string ClientCertPath;  // certificate and key in one PEM file; empty: none
  bool Latest = false;
  bool RemoveOld = false;
  bool InsecureSkipVerify = false;
  int Workers = 0;  // 0 means one
  // Package transfers in flight at once over all workers (shared out among
  // them, at least one each), at most http::kMaxInFlight.
  int InFlight = downloader::kDefaultInFlight;
  // Attempts after the first of a transfer that failed transiently.
  int Retries = 0;
  // Seconds without a byte before a transfer fails; 0: never.
  int StallTimeout = 0;
  std::optional<repositorypath::Filter> PlatformFilter;
  std::optional<cadencedata::Filter> CadenceFilter;
  std::optional<cadencedata::Filter> ReleaseFilter;
  std::string CaCertBlock;      // PEM from the deployment-data archive
  std::string ClientCertBlock;  // PEM certificate and key from the deployment-data archive
  // Would let downloads skip the digest check; no command sets it.
  bool ignoreVerifyErrors = false;
  std::string SourceRegistryLocation;
  std::string SourceRegistryUsername;
  std::string SourceRegistryPassword;
  std::string DestinationRegistry;
  std::string DestinationUsername;
  std::string DestinationPassword;
  bool PushOnly = false;
  bool WithoutProgress = false;
  bool RemoveAfterUpload = false;
  bool FlattenDirectoryStructure = false;
  // The platforms of multi-platform images to mirror ("OS/ARCH[/VARIANT]");
  // empty: all.
  std::vector<std::string> ImagePlatforms;
  // With a signing key: an image without a signature that holds fails.
  bool RequireSignature = false;
  // The image mirroring run pushes each image's signatures with it.
  bool PushSignatures = false;
  std::string ContainerSigningPublicKeyPath;
  std::string ContainerSigningPublicKey;  // PEM from the deployment-data archive
  // Makes the bars the engine draws (one per package transfer and per local
  // repository); a run without a terminal hands in its own. Unset: console bars.
  std::function<std::unique_ptr<progress::Progress>()> ProgressMaker;
  // What the run did, item by item; set by the mirror commands, null otherwise.
  std::shared_ptr<RunSummary> Summary;

  // Downloader settings: the certificate files, then the archive's blocks (an
  // archive client certificate replaces a file one), then InsecureSkipVerify.
  // Errors of reading or parsing certificates are thrown unchanged.
  downloader::Config NewDownloaderConfig() const;

  // The archive's key when present, else the content of the key file when a
  // path is set (a read error is thrown unchanged), else empty.
  std::string GetContainerSigningPublicKey() const;

  // A new bar from ProgressMaker, or a console bar when it is unset.
  std::unique_ptr<progress::Progress> NewBar() const;

  // Field names with their values, for the Debug log. Secrets (key material,
  // passwords, tokens) are shown only as "[redacted]".
  std::string String() const;
};

// The record the engine's operations take: a shared reference to the run's Config.
struct Mirror {
  std::shared_ptr<Config> cfg;
};

}  // namespace depotsync::mirror
