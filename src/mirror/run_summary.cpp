/*
 * Collects what becomes of each item of a run, with one mutex guarding the records. Looking up a
 * name makes its pending record on demand; counts go into the record's shared tally without that
 * mutex, and ending an item without error reads the tally to choose its status. Finish fixes the
 * end time and closes whatever is still pending. The free functions at the end let callers work
 * the same way whether or not the config carries a summary.
 */
#include "mirror/run_summary.h"

#include "mirror/config.h"

namespace depotsync::mirror {

namespace {

constexpr const char* kNotAttempted = "not attempted";

bool isEnded(ItemStatus status) { return status != ItemStatus::kPending; }

}  // namespace

RunSummary::RunSummary(SummaryKind kind)
    : kind_(kind),
      started_(std::chrono::system_clock::now()),
      steady_started_(std::chrono::steady_clock::now()),
      ended_(started_) {}

RunSummary::Record& RunSummary::recordOf(const std::string& name) {
  auto [it, made] = index_.emplace(name, records_.size());
  // emplace leaves an existing entry alone, so the size offered as index counts only for a new
  // name: the first gets 0, the second 1. Records are never erased or reordered, which keeps these
  // indexes right. The returned reference is good only while mu_ is held, since a later push_back
  // may move the records.
  if (made)
    records_.push_back({name, ItemStatus::kPending, "", std::make_shared<progress::Tally>()});
  return records_[it->second];
}

std::shared_ptr<progress::Tally> RunSummary::Track(const std::string& name) {
  const std::lock_guard lock(mu_);
  return recordOf(name).tally;
}

void RunSummary::end(const std::string& name, ItemStatus status, const std::string& detail) {
  const std::lock_guard lock(mu_);
  Record& record = recordOf(name);
  // A failure outlasts anything; a success does not undo a skip or a failure.
  const bool keep = record.status == ItemStatus::kFailed ||
                    (status != ItemStatus::kFailed && record.status == ItemStatus::kSkipped);
  // A second failure also stops here, so the first error's text is the one kept.
  if (keep) return;
  record.status = status;
  record.detail = detail;
}

void RunSummary::Succeeded(const std::string& name, const std::string& detail) {
  // Track releases mu_ before end takes it again; the mutex is not recursive, so it must not be
  // held across both.
  const std::shared_ptr<progress::Tally> tally = Track(name);
  const bool changed = tally->changed.load() || tally->removed.load() > 0;
  end(name, changed ? ItemStatus::kMirrored : ItemStatus::kUnchanged, detail);
}

void RunSummary::Failed(const std::string& name, const std::string& error) {
  end(name, ItemStatus::kFailed, error);
}

void RunSummary::Skipped(const std::string& name, const std::string& reason) {
  end(name, ItemStatus::kSkipped, reason);
}

void RunSummary::Finish(RunOutcome outcome, const std::string& error) {
  const std::lock_guard lock(mu_);
  ended_ = std::chrono::system_clock::now();
  // The steady clock gives the duration, so setting the system clock during a run cannot distort
  // it.
  wall_ = std::chrono::steady_clock::now() - steady_started_;
  outcome_ = outcome;
  error_ = error;
  for (Record& record : records_) {
    if (isEnded(record.status)) continue;
    record.status = ItemStatus::kSkipped;
    record.detail = kNotAttempted;
  }
}

double RunSummary::WallSeconds() const {
  const std::lock_guard lock(mu_);
  return std::chrono::duration<double>(wall_).count();
}

std::vector<RunSummary::Record> RunSummary::records() const {
  const std::lock_guard lock(mu_);
  return records_;
}

RunSummary::Totals RunSummary::totals() const {
  Totals t;
  for (const Record& record : records()) {
    ++t.items;
    switch (record.status) {
      case ItemStatus::kMirrored:
        ++t.mirrored;
        break;
      case ItemStatus::kUnchanged:
        ++t.unchanged;
        break;
      case ItemStatus::kFailed:
        ++t.failed;
        break;
      case ItemStatus::kSkipped:
      // Before Finish a pending record counts as skipped too, so the four status counts add up to
      // items.
      case ItemStatus::kPending:
        ++t.skipped;
        break;
    }
    const progress::Tally& c = *record.tally;
    t.fetched += c.fetched.load();
    t.reused += c.reused.load();
    t.removed += c.removed.load();
    t.pushed += c.pushed.load();
    t.bytes_fetched += c.bytes_fetched.load();
    t.bytes_pushed += c.bytes_pushed.load();
    t.unsigned_images += c.unsigned_images.load();
  }
  return t;
}

progress::Tally* TallyOf(const Config& cfg, const std::string& name) {
  return cfg.Summary ? cfg.Summary->Track(name).get() : nullptr;
}

void SummarizedStep(const Config& cfg, const std::string& name, const std::function<void()>& step) {
  if (!cfg.Summary) {
    step();
    return;
  }
  cfg.Summary->Track(name);
  try {
    step();
  } catch (const std::exception& e) {
    cfg.Summary->Failed(name, e.what());
    throw;
  }
  cfg.Summary->Succeeded(name);
}

void ExpectItems(const Config& cfg, const std::vector<std::string>& names) {
  if (!cfg.Summary) return;
  for (const std::string& name : names) cfg.Summary->Track(name);
}

}  // namespace depotsync::mirror
