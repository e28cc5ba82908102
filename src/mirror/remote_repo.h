// One upstream repository of the order paired with its local copy: priming the
// upstream index, mirroring its metadata files into the local journal, and the
// package lists the listing commands print.
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "context/context.h"
#include "downloader/config.h"
#include "downloader/downloader.h"
#include "mirror/config.h"
#include "mirror/local_repo.h"
#include "progress/progress.h"
#include "repository/repository.h"
#include "transaction/atomic/file.h"
#include "transaction/journal/journal.h"

namespace depotsync::mirror {

class RemoteRepo {
 public:
  RemoteRepo(std::shared_ptr<const downloader::Downloader> client, repository::MetadataPtr md,
             std::string path, std::string repo_type, std::unique_ptr<LocalRepo> dest,
             std::shared_ptr<const Config> cfg);
  RemoteRepo(const RemoteRepo&) = delete;
  RemoteRepo& operator=(const RemoteRepo&) = delete;

  // Loads the upstream index once: the top-level metadata file (always fetched,
  // never tested for being up to date; with FetchExtrasWithIndex, the extra
  // files beside it, as many requests at once), then every primary file, parsed from
  // the local copy when it is up to date and fetched into the journal
  // otherwise, then the local index (whose errors are ignored). Fetches into
  // the journal, commits nothing; rolls it back on error.
  void primeMetadata(const context::Context& ctx);
  // Fetches index path `relative` into the local journal and returns the pending
  // file rewound to its start (mode 0600, 0644 once committed); a file already
  // pending under the same final name is returned without a second request.
  // Closing or dropping it does not commit it.
  std::shared_ptr<transaction::atomic::File> fetchMetadataFile(const context::Context& ctx,
                                                               const std::string& relative);
  // fetchMetadataFile of a file its index lists: the body is checked while it
  // streams against the record's size (when stated) and digest (when stated;
  // MD5 accepted, as by the up-to-date test). A mismatch abandons the file and
  // throws SizeMismatchError or DigestMismatchError.
  std::shared_ptr<transaction::atomic::File> fetchMetadataFile(const context::Context& ctx,
                                                               const repository::File& listed);
  // primeMetadata, the removal of leftovers of killed runs and the other
  // metadata files, then the journal committed when all succeeded and rolled
  // back otherwise.
  void MirrorMetadata(const context::Context& ctx);
  // Makes priming from now on fetch the extra files (the index's signatures) side
  // by side with the top-level file, for an operation that mirrors and needs
  // them anyway: one round trip for all instead of one each. A listing, which
  // needs none of them, primes without; so do repositories mirrored several at
  // a time, whose round trips overlap already (connections stay fewer).
  void FetchExtrasWithIndex() { extrasWithIndex_ = true; }
  // The upstream packages, priming with the command's `ctx` (an interrupt ends
  // a fetch of the index at once). Listing changes nothing in the mirror: when
  // this call primed the index, what priming fetched is abandoned afterwards and
  // a later operation primes again; an index primed before is used as it is,
  // its journal left pending.
  repository::PackageList GetPackages(const context::Context& ctx);
  // The sum of PackageSize over GetPackages.
  std::int64_t GetSize(const context::Context& ctx);

  // The path of `relative` on the delivery service: the repository path joined
  // with the checked index path, cleaned.
  std::string RemotePath(const std::string& relative) const;

  // Package transfer (package_transfer.cpp).
  // The needed packages by key (the repository path joined with the package's
  // Path): those whose HashKey the local index lacks or whose file is absent.
  using NeededSet = std::map<std::string, repository::PackagePtr>;
  // MirrorMetadata, then the needed packages fetched before the commit, then
  // old versions removed when asked to; the journal rolled back on error.
  void Mirror(const context::Context& ctx);
  // After priming: the packages a mirror run would fetch.
  NeededSet neededPackages();
  // The same as a list, in index order, without a key text per package.
  repository::PackageList neededList();
  // Downloads one package through the digest test: a file that replaces an
  // existing one stays pending in the journal, a new one is put into place.
  void fetchPackageFile(const context::Context& ctx, const repository::Package& pkg,
                        progress::Writer& bar);
  // Fetches the newest package called `name`; returns whether it was found.
  bool MirrorPackage(const context::Context& ctx, const std::string& name);

  const downloader::Downloader& client() const { return *client_; }
  repository::Metadata& md() const { return *md_; }
  const std::string& path() const { return path_; }
  const std::string& repoType() const { return repoType_; }
  const Config& cfg() const { return *cfg_; }
  // The certificates and base URL of client().
  const downloader::Config& dlcfg() const { return client_->cfg(); }
  bool mdPrimed() const { return mdPrimed_; }
  // The local copy this repository mirrors into.
  LocalRepo& dest() const { return *dest_; }

 private:
  class PrimedSearch;

  // Fetches the top-level metadata file and parses it into the upstream index.
  // Like every fetch step below, it runs inside the journal transaction of the
  // operation that called it, which rolls back what it fetched on failure.
  void fetchTopLevelFile(const context::Context& ctx);
  // The work of primeMetadata.
  void fetchAndParseIndex(const context::Context& ctx);
  // Parses every primary file into the upstream index, from the local copy when
  // it is up to date, else fetched into the journal. Returns the paths parsed
  // from the local copy, in order, when no file had to be fetched; else none.
  std::vector<std::string> fetchPrimaries(const context::Context& ctx);
  // After priming: fetches the metadata files that are not primary and not up
  // to date, then every extra file (a 404 of one is no error), each tested
  // against the index (Metadata::CheckExtraFile).
  void fetchOtherMetadata(const context::Context& ctx);
  // One item of fetchListed: the files to try in turn until the server has one
  // (compressions of one index); with `may_lack_all`, a 404 for the last one
  // too is recorded in missing_ rather than thrown.
  struct ListedFetch {
    std::vector<repository::File> tries;
    bool may_lack_all = false;
  };
  // Downloads `items` (each first path once) in parallel into the journal;
  // `then`, when given, reads each fetched file. A 404 of a file with another
  // to try is recorded in missing_. Throws the first failure.
  void fetchListed(const context::Context& ctx, const std::vector<ListedFetch>& items,
                   const std::function<void(const repository::File&, io::Reader&)>& then);
  // The listed files the server answered 404 for: each skipped with a Warning
  // when another compression of its index is held, else its error is thrown.
  void skipMissing(const std::vector<repository::File>& files);
  // Whether the run holds listed file `path`: not one the server lacked.
  bool holds(const std::string& path) const;
  // After a commit: the aliases the committed index no longer names removed.
  void removeStaleAliases();
  void fetchExtras(const context::Context& ctx);
  // The extra file `path`: pending in the journal (fetched beside the top-level
  // file, or listed and fetched since), else the failure of its fetch beside
  // the top-level file, else fetched now.
  std::shared_ptr<transaction::atomic::File> extraFile(const context::Context& ctx,
                                                       const std::string& path);
  // An extra file fetched beside the top-level file (`fetched`) that the parsed
  // index lists too (no usual index does) is held to the listed size and
  // digest, as if it had been fetched as a listed file.
  void checkListedExtras(const std::set<std::string>& fetched);
  // Rolls the journal back; a primed index is dropped for a fresh one.
  void forgetPrimed();
  // Removes the temporary files that killed runs left beside the names that the
  // primed upstream index or the local index lists (not those of this run).
  void sweepLeftovers();
  // The step of Mirror after the metadata: the `needed` packages (neededList)
  // fetched, the run committed, old versions removed.
  void transferPackages(const context::Context& ctx, transaction::journal::Transaction& run,
                        const repository::PackageList& needed);
  // Downloads `needed` in parallel, new files put into place as they finish;
  // throws the first failure once every package was attempted.
  void fetchNeededPackages(const context::Context& ctx, const repository::PackageList& needed);
  // With --latest and --remove-old: the files of older versions removed, or the
  // format's warning when it keeps them.
  void removeOldVersions();

  // Shared by every repository of the run, with its kept-alive connections.
  std::shared_ptr<const downloader::Downloader> client_;
  repository::MetadataPtr md_;
  std::string path_;
  std::string repoType_;
  std::unique_ptr<LocalRepo> dest_;
  std::shared_ptr<const Config> cfg_;
  bool mdPrimed_ = false;
  // The primary files priming read, from the local copy or fetched.
  std::set<std::string> primedFiles_;
  // Listed files the server answered 404 for, with that error.
  mutable std::mutex missingMu_;
  std::map<std::string, std::exception_ptr> missing_;
  bool extrasWithIndex_ = false;
  // The failures of the extra files fetched beside the top-level file, by
  // path (a 404 among them); those fetched are pending in the journal.
  std::map<std::string, std::exception_ptr> extraFailures_;
};

// A remote repository of `type` at `path`: an upstream index (emptyIndexFor), the
// local copy below cfg->Output (NewLocalRepo) and the run's downloader
// (cfg->RunDownloader). Every error is thrown, among
// them InvalidRepositoryTypeError and RegistryCommandError.
std::unique_ptr<RemoteRepo> NewRemoteRepo(std::shared_ptr<const Config> cfg,
                                          const std::string& path, const std::string& type);

// NewRemoteRepo, or null after the Warning "skipping <path> due to <text>" when the
// repository's type is none this command handles (operations over many
// repositories skip such a repository and go on).
std::unique_ptr<RemoteRepo> NewRemoteRepoOrSkip(const std::shared_ptr<const Config>& cfg,
                                                const std::string& path, const std::string& type);

}  // namespace depotsync::mirror
