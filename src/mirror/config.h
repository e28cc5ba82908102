// mirror: the mirroring engine. Config::NewBar makes every bar the engine
// draws, from the caller's ProgressMaker (console bars when unset), so the
// engine runs without a terminal. What its files do beyond their own comments:
//  - local_repo / remote_repo: a repository's local copy (journal() + local
//    index) and its upstream (downloader + upstream index, dest()):
//    primeMetadata (once per object), fetchMetadataFile, MirrorMetadata. When
//    every upstream primary file was read from the local copy and the local
//    index lists the same ones, the local index takes the upstream parse
//    (Metadata::AdoptPackages; repository::SamePackages then tells) instead of
//    parsing the same bytes again.
//  - aliases: staged at the end of the metadata step as hard links in the
//    journal (Journal::Link: of the pending file, else of the file in place; a
//    copy where the file system cannot link); after each commit
//    removeStaleAliases empties Metadata::AliasDirectories of what the
//    committed index no longer names. Never made from the server's by-hash
//    files (the verified files are the same bytes), never through a symbolic
//    link (a directory on the way that is one fails the repository).
//  - package_transfer*: neededPackages by content identity (neededList: the
//    index's own package objects, no text per package; a shared parse skips
//    the identity index); Mirror = metadata, then fetchNeededPackages
//    (parallel), the commit, removeOldVersions (a format that cannot says so
//    through Metadata::OldVersionsKept); MirrorPackage for `mirror package`. In
//    Mirror the test of which package files exist runs on a second thread
//    beside the leftovers sweep: both read the package directories, the sweep
//    removes only temporary names the test never asks for, and both end before
//    the run writes a package file.
//  - verify_signatures: gpgv runs through repository/apt/gpgv.h (a fixed
//    argument vector, no shell, the keyring the user's setting); without
//    --apt-keyring the signature files are reported present.
//  - mirror_runs: HandleMirroring takes the caller's context.
//
// Files. Everything downloaded is written through a transaction::atomic::File
// (mode 0600 until committed, 0644 after: set by the commit itself,
// ChpermsOnCommit) into the repository's Journal. New package files are
// committed at once; metadata and replaced files switch together at the
// journal commit at the end of the repository's run; any error or interrupt
// rolls the journal back, so the previous index stays, and removes the
// directories the journal's own files created (File::MadeDirectories) once
// empty, never one that was there before nor above the repository directory.
// Each step that writes into the journal holds a journal::Transaction, so no
// step catches to roll back. Every metadata file the index lists with a size
// or digest is checked while it streams (verify::Writer::Listed; MD5 accepted
// there, as by the up-to-date test), so a committed index never contradicts
// its files. Every digest type the repository tools write is known (yum: md5,
// sha, sha1, sha224, sha256, sha384, sha512; apt: the SHA256 list and field,
// else SHA512, SHA1, MD5Sum); a yum checksum type still unknown fails the
// repository ("unsupported checksum type ...") instead of leaving the file
// checked by its size alone. A diff rolls back everything it primed; `mirror
// package` commits a new index only together with all the metadata files it
// lists. The commit renames the top-level index files last
// (Metadata::IndexPaths, handed to Journal::CommitLast by LocalRepo: yum
// repomd.xml, repomd.xml.asc; apt InRelease, Release, Release.gpg), after
// every package and metadata file and, with sync_data, once their directories
// are flushed, so a client reading during a run finds every file the index it
// reads names. Signed apt suites stay signed: InRelease and Release.gpg are
// extra files (a 404 is no error, an unsigned suite stays unsigned), and
// Metadata::CheckExtraFile fails the repository when the signed text of
// InRelease lists other files, sizes or digests than Release; no key is
// needed to mirror. An extra file the server no longer has (404) while the
// mirror holds it is removed at the commit (Journal::RemoveOnCommit, in its
// place of the index order), so a dropped signature never describes an older
// index than the one beside it.
//
// Durability. A file's data is flushed (fdatasync) before its rename, in the
// thread that wrote it; after a journal commit the directories it renamed
// into are flushed. New package files of a mirror run are the exception in
// form, not in guarantee: PackageFileCommitter (package_transfer.h) makes them
// durable in groups with one syncfs per file system. One fdatasync per 200 KB
// package doubled the wall time of a 2,000-package mirror on the development
// machine, and one syncfs per file still cost ~0.9 s of CPU.
//
// Compressions of one index. A repository::File names the index it is a
// compression of (Variants) and primaries carry a Rank. Priming reads one
// primary per index (PrimaryGroups): the first up to date by rank, else the
// first the server has, trying the next on a 404; ParsePrimaryFiles reads the
// first present (PrimariesToRead). A listed file the server answers 404 for is
// skipped with one Warning when another compression of its index is held
// (RemoteRepo::skipMissing), and fails the repository otherwise.
//
// Bounds. A hostile gibibyte summary is refused with a peak RSS of about 27 MB.
//
// The settings of one command run (the mirror Config) and the Mirror record on
// which the listing, mirroring, diff and container operations are defined.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "cadencedata/filter.h"
#include "downloader/config.h"
#include "downloader/in_flight.h"
#include "progress/progress.h"
#include "repositorypath/filter.h"

namespace depotsync::downloader {
class Downloader;
}  // namespace depotsync::downloader

namespace depotsync::mirror {

class RunSummary;

// Where a Config keeps the downloader it made. A copy of the Config starts
// without one (the copy may be changed to name another service), and so does
// a Config assigned new settings.
class DownloaderSlot {
 public:
  DownloaderSlot() = default;
  DownloaderSlot(const DownloaderSlot&) noexcept {}
  DownloaderSlot& operator=(const DownloaderSlot&) noexcept;
  ~DownloaderSlot();

  // The downloader held, made by `make` on the first call.
  std::shared_ptr<const downloader::Downloader> Get(
      const std::function<std::shared_ptr<const downloader::Downloader>()>& make) const;

 private:
  mutable std::mutex mu_;
  mutable std::shared_ptr<const downloader::Downloader> held_;
};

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
  // Holds what RunDownloader made.
  DownloaderSlot Downloaders;

  // Downloader settings: the certificate files, then the archive's blocks (an
  // archive client certificate replaces a file one), then InsecureSkipVerify.
  // Errors of reading or parsing certificates are thrown unchanged.
  downloader::Config NewDownloaderConfig() const;

  // The run's one downloader, made from NewDownloaderConfig on first use (its
  // errors thrown then): the order files and every repository of the run go
  // through it, so its kept-alive connections serve them all instead of one
  // TLS handshake per repository. Safe to call from several threads.
  std::shared_ptr<const downloader::Downloader> RunDownloader() const;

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
