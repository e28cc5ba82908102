/*
 * Turns a run summary into log lines for people and a JSON document for programs. Both start from
 * the same totals and pick file or blob wording by the run's kind, leaving out counters that the
 * other kind uses. The JSON adds one object per record, built with the same counter names as the
 * totals. Call these after Finish, because the end time, duration and outcome are settled only
 * there.
 */
#include "mirror/run_summary_report.h"

#include <fmt/core.h>

#include <cmath>
#include <ctime>

#include "fsutils/fsutils.h"
#include "logsetup/log.h"
#include "transaction/atomic/file.h"

namespace depotsync::mirror {

namespace {

const logsetup::Logger logger("depotsync.mirror");

// Asks for a file that its owner may write and others may only read, so a monitoring process under
// another account can open it.
constexpr mode_t kSummaryMode = 0644;

bool images(const RunSummary& summary) { return summary.kind() == SummaryKind::kImages; }

const char* statusText(ItemStatus status) {
  switch (status) {
    case ItemStatus::kMirrored:
      return "mirrored";
    case ItemStatus::kUnchanged:
      return "unchanged";
    case ItemStatus::kFailed:
      return "failed";
    // A record still pending reads as skipped, in step with how the totals count it.
    case ItemStatus::kSkipped:
    case ItemStatus::kPending:
      break;
  }
  return "skipped";
}

const char* outcomeText(RunOutcome outcome) {
  switch (outcome) {
    case RunOutcome::kOk:
      return "ok";
    case RunOutcome::kFailed:
      return "failed";
    case RunOutcome::kInterrupted:
      break;
  }
  return "interrupted";
}

std::string bytes(std::uint64_t n) { return fsutils::ByteCount(static_cast<std::int64_t>(n)); }

std::string utcText(std::chrono::system_clock::time_point at) {
  // The whole count of milliseconds since the epoch supplies the fraction through its remainder:
  // 1500 ms is second 1 with remainder 500 and prints as 1970-01-01T00:00:01.500Z. The tm fields
  // count years from 1900 and months from 0, hence the additions below.
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(at.time_since_epoch());
  const std::time_t seconds = std::chrono::system_clock::to_time_t(at);
  std::tm tm{};
  ::gmtime_r(&seconds, &tm);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, ms.count() % 1000);
}

// The counters of a tally or of the totals, named for the kind of run.
template <class Counts>
void putCounters(jsoncodec::OrderedJson& out, const Counts& c, bool image_run) {
  // The casts let one template serve both callers: a tally's atomic counters are loaded by the
  // conversion, while the plain integers of the totals pass through.
  if (image_run) {
    out["blobs_fetched"] = static_cast<std::uint64_t>(c.fetched);
    out["blobs_pushed"] = static_cast<std::uint64_t>(c.pushed);
    out["blobs_reused"] = static_cast<std::uint64_t>(c.reused);
    out["bytes_fetched"] = static_cast<std::uint64_t>(c.bytes_fetched);
    out["bytes_pushed"] = static_cast<std::uint64_t>(c.bytes_pushed);
  } else {
    out["files_fetched"] = static_cast<std::uint64_t>(c.fetched);
    out["files_reused"] = static_cast<std::uint64_t>(c.reused);
    out["files_removed"] = static_cast<std::uint64_t>(c.removed);
    out["bytes_fetched"] = static_cast<std::uint64_t>(c.bytes_fetched);
  }
}

jsoncodec::OrderedJson recordJson(const RunSummary::Record& record, bool image_run) {
  jsoncodec::OrderedJson out = jsoncodec::OrderedJson::object();
  out["name"] = record.name;
  out["status"] = statusText(record.status);
  putCounters(out, *record.tally, image_run);
  // Written only when true, so a reader must take a missing key as no unsigned image counted.
  if (image_run && record.tally->unsigned_images.load() > 0) out["unsigned"] = true;
  if (!record.detail.empty()) {
    // Only a failed item has its detail under "error"; the detail of any other status, an
    // unchanged item included, goes under "reason".
    out[record.status == ItemStatus::kFailed ? "error" : "reason"] = record.detail;
  }
  return out;
}

}  // namespace

std::string WallTime(double seconds) {
  if (seconds < 60) return fmt::format("{:.1f}s", seconds);
  // Rounding to whole seconds comes before the split, so a carry reaches every unit: 3599.7
  // becomes 3600 and prints as 1h00m00s. For 7384.2 the whole is 7384, giving 7384 / 3600 = 2
  // hours, 123 % 60 = 3 minutes and 4 seconds, printed as 2h03m04s.
  const auto whole = static_cast<std::uint64_t>(std::llround(seconds));
  const std::uint64_t h = whole / 3600, m = whole / 60 % 60, s = whole % 60;
  if (h == 0) return fmt::format("{}m{:02}s", m, s);
  return fmt::format("{}h{:02}m{:02}s", h, m, s);
}

std::vector<std::string> SummaryLines(const RunSummary& summary) {
  const RunSummary::Totals t = summary.totals();
  const bool image_run = images(summary);
  std::string items =
      fmt::format("Summary: {} {}: {} mirrored, {} unchanged, {} failed", GroupedCount(t.items),
                  image_run ? "images" : "repositories", GroupedCount(t.mirrored),
                  GroupedCount(t.unchanged), GroupedCount(t.failed));
  if (t.skipped > 0) items += fmt::format(", {} skipped", GroupedCount(t.skipped));

  const std::string wall = WallTime(summary.WallSeconds());
  std::string transfers =
      image_run ? fmt::format(
                      "Summary: blobs: {} fetched, {} pushed, {} reused; {} fetched, {} pushed "
                      "in {}",
                      GroupedCount(t.fetched), GroupedCount(t.pushed), GroupedCount(t.reused),
                      bytes(t.bytes_fetched), bytes(t.bytes_pushed), wall)
                : fmt::format("Summary: files: {} fetched, {} reused, {} removed; {} fetched in {}",
                              GroupedCount(t.fetched), GroupedCount(t.reused),
                              GroupedCount(t.removed), bytes(t.bytes_fetched), wall);
  std::vector<std::string> lines{std::move(items), std::move(transfers)};
  // An image run gets this third line only when at least one image was counted as unsigned.
  if (image_run && t.unsigned_images > 0) {
    lines.push_back(
        fmt::format("Summary: signatures: {} images pulled without a signature that "
                    "holds with the key",
                    GroupedCount(t.unsigned_images)));
  }
  return lines;
}

void LogSummary(const RunSummary& summary) {
  for (const std::string& line : SummaryLines(summary)) DS_LOG_INFO(logger, "{}", line);
}

jsoncodec::OrderedJson SummaryJson(const RunSummary& summary) {
  const bool image_run = images(summary);
  const RunSummary::Totals t = summary.totals();
  jsoncodec::OrderedJson doc = jsoncodec::OrderedJson::object();
  doc["kind"] = image_run ? "images" : "repositories";
  doc["start"] = utcText(summary.started());
  doc["end"] = utcText(summary.ended());
  // Keeps three decimals: 1.23456 becomes 1234.56, rounds to 1235 and is stored as 1.235.
  doc["wall_seconds"] = std::round(summary.WallSeconds() * 1000) / 1000;
  doc["outcome"] = outcomeText(summary.outcome());
  // The key depends on the text alone, not on the outcome, and is absent when the text is empty.
  if (!summary.error().empty()) doc["error"] = summary.error();
  jsoncodec::OrderedJson totals = jsoncodec::OrderedJson::object();
  totals[image_run ? "images" : "repositories"] = t.items;
  totals["mirrored"] = t.mirrored;
  totals["unchanged"] = t.unchanged;
  totals["failed"] = t.failed;
  totals["skipped"] = t.skipped;
  if (image_run && t.unsigned_images > 0) totals["unsigned"] = t.unsigned_images;
  putCounters(totals, t, image_run);
  doc["totals"] = std::move(totals);
  jsoncodec::OrderedJson items = jsoncodec::OrderedJson::array();
  // Totals and records are copied under separate locks, so they are sure to agree only once no
  // worker changes the summary any more.
  for (const RunSummary::Record& record : summary.records()) {
    items.push_back(recordJson(record, image_run));
  }
  // The same word names a number inside totals and the list of records at the top level.
  doc[image_run ? "images" : "repositories"] = std::move(items);
  return doc;
}

void WriteSummaryJson(const RunSummary& summary, const std::string& path) {
  // The whole document is encoded before the write begins, so an exception while building it
  // leaves the file at path untouched.
  const std::string text = jsoncodec::Encode(SummaryJson(summary)) + "\n";
  transaction::atomic::WriteFile(path, text, kSummaryMode);
}

}  // namespace depotsync::mirror
