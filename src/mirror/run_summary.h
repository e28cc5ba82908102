// What one mirror run did, item by item (a repository or an image): the
// collector the run's Config carries. The engine counts where it already
// decides (the needed packages, the commit, the removal of old versions, the
// pull and push of a blob) into the item's Tally; the run code ends each item
// as mirrored, unchanged, failed or skipped; the command ends the run.
//
// Every mirror run (mirror, mirror package, mirror metadata, mirror registry,
// mirror registry image) has one (Config::Summary; null for every other
// command, and then no hook counts). Items are repositories by path or images
// by source location. Where the counting happens: reused packages in
// neededPackages, fetched ones in fetchNeededPackages and MirrorPackage, listed
// metadata files fetched or up to date in remote_repo.cpp, removals in
// CleanupOldPackages; the registry client reads an image's tally from its
// context (progress::TallyFromContext) and counts each blob pulled or found in
// the cache and each blob uploaded, mounted or found at the destination.
// "Mirrored" means something new went into place: a commit after fetching
// (Tally::Committed), a package found and committed by mirror package, a
// removal, an image pushed or, without a destination, pulled with new blobs.
// The top-level metadata file and the extra files, fetched on every run, are
// not counted: a repository whose listed files are all up to date is unchanged.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "progress/tally.h"

namespace depotsync::mirror {

struct Config;

enum class SummaryKind { kRepositories, kImages };
enum class ItemStatus { kPending, kMirrored, kUnchanged, kFailed, kSkipped };
enum class RunOutcome { kOk, kFailed, kInterrupted };

class RunSummary {
 public:
  struct Record {
    std::string name;
    ItemStatus status = ItemStatus::kPending;
    std::string detail;  // the error of a failed item, why another was skipped
    std::shared_ptr<progress::Tally> tally;
  };
  struct Totals {
    std::size_t items = 0, mirrored = 0, unchanged = 0, failed = 0, skipped = 0;
    std::uint64_t fetched = 0, reused = 0, removed = 0, pushed = 0;
    std::uint64_t bytes_fetched = 0, bytes_pushed = 0;
    std::size_t unsigned_images = 0;  // pulled with a key but without a signature that held
  };

  // The run starts now.
  explicit RunSummary(SummaryKind kind);

  // The tally of `name`; its record is made, pending, on first use, and the
  // records keep the order of first use.
  std::shared_ptr<progress::Tally> Track(const std::string& name);
  // Ends `name` without error: mirrored when its tally says something new was
  // put into place, sent on or removed, else unchanged (with `detail`). A
  // record that failed or was skipped stays so.
  void Succeeded(const std::string& name, const std::string& detail = "");
  void Failed(const std::string& name, const std::string& error);
  void Skipped(const std::string& name, const std::string& reason);
  // Ends the run; records still pending were never attempted and become skipped.
  void Finish(RunOutcome outcome, const std::string& error);

  // Read after Finish, once the run's workers have ended.
  SummaryKind kind() const { return kind_; }
  RunOutcome outcome() const { return outcome_; }
  const std::string& error() const { return error_; }
  std::chrono::system_clock::time_point started() const { return started_; }
  std::chrono::system_clock::time_point ended() const { return ended_; }
  double WallSeconds() const;
  // Copies, taken under the lock (the tallies are shared, read atomically).
  std::vector<Record> records() const;
  Totals totals() const;

 private:
  Record& recordOf(const std::string& name);  // mu_ held
  void end(const std::string& name, ItemStatus status, const std::string& detail);

  const SummaryKind kind_;
  const std::chrono::system_clock::time_point started_;
  const std::chrono::steady_clock::time_point steady_started_;
  mutable std::mutex mu_;
  std::chrono::system_clock::time_point ended_;
  std::chrono::steady_clock::duration wall_{};
  RunOutcome outcome_ = RunOutcome::kOk;
  std::string error_;
  std::vector<Record> records_;
  std::map<std::string, std::size_t> index_;  // record by name
};

// The tally of `name` in the run's summary (which keeps it for its lifetime),
// or null when the run keeps none.
progress::Tally* TallyOf(const Config& cfg, const std::string& name);

// Runs `step` as the work on `name`: the record fails with the error it
// throws (which goes on unchanged) and succeeds when it returns. Without a
// summary it only runs `step`.
void SummarizedStep(const Config& cfg, const std::string& name, const std::function<void()>& step);

// Makes the records of `names` up front, so that those a failure or an
// interrupt leaves unattempted are listed as skipped.
void ExpectItems(const Config& cfg, const std::vector<std::string>& names);

}  // namespace depotsync::mirror
