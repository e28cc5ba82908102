// The run summary: how each item ends (mirrored, unchanged, failed, skipped),
// the totals over items counted from several threads, the Info lines, and the
// JSON file, written whole through a temporary file whatever the outcome.
#include "mirror/run_summary.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "errors/error.h"
#include "jsoncodec/jsoncodec.h"
#include "mirror/config.h"
#include "mirror/run_summary_report.h"
#include "support/temp_dir.h"

namespace depotsync::mirror {
namespace {

namespace fs = std::filesystem;

// Looks an item up by a linear search over the summary's records. A missing name marks the test
// failed and yields kPending, a status no check here expects, so the caller's comparison fails as
// well.
ItemStatus statusOf(const RunSummary& summary, const std::string& name) {
  for (const RunSummary::Record& r : summary.records()) {
    if (r.name == name) return r.status;
  }
  // ADD_FAILURE rather than FAIL, because FAIL returns from the function without a value and this
  // one must return a status.
  ADD_FAILURE() << "no record " << name;
  return ItemStatus::kPending;
}

// A file that cannot be opened reads as an empty string instead of throwing, so a missing file
// shows up in the caller's checks on the text.
std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(RunSummaryTest, EachItemEndsAsItsCountsAndEndingSay) {
  struct Case {
    // Serves both as the key given to Track and as the name the lambda ends the item under. The
    // two spellings must match: an ending under another name adds a record of its own, and the
    // size check below fails.
    const char* name;
    std::function<void(RunSummary&, progress::Tally&)> run;
    ItemStatus want;
    const char* detail;
  };
  const Case cases[] = {
      {"fetched and committed",
       [](RunSummary& s, progress::Tally& t) {
         // One file of 10 bytes arrives and is then committed. The next case leaves out the commit
         // and drops to unchanged, so both calls are needed for kMirrored here.
         t.Fetched(10);
         t.Committed();
         s.Succeeded("fetched and committed");
       },
       ItemStatus::kMirrored, ""},
      // Fetched while searching, rolled back: nothing new is in place.
      {"fetched, not committed",
       [](RunSummary& s, progress::Tally& t) {
         t.Fetched(10);
         s.Succeeded("fetched, not committed");
       },
       ItemStatus::kUnchanged, ""},
      {"reused only",
       [](RunSummary& s, progress::Tally& t) {
         // Committing does not by itself make an item mirrored: with only reused files it stays
         // unchanged, and the text given with the success is kept as its detail.
         t.Reused(5);
         t.Committed();
         s.Succeeded("reused only", "already mirrored");
       },
       ItemStatus::kUnchanged, "already mirrored"},
      {"old files removed",
       [](RunSummary& s, progress::Tally& t) {
         // Removing old files counts as a change on its own, with nothing fetched and no commit.
         t.Removed(2);
         s.Succeeded("old files removed");
       },
       ItemStatus::kMirrored, ""},
      {"failed after fetching",
       [](RunSummary& s, progress::Tally& t) {
         t.Fetched(10);
         s.Failed("failed after fetching", "digest mismatch");
       },
       ItemStatus::kFailed, "digest mismatch"},
      {"skipped, then the step returned",
       [](RunSummary& s, progress::Tally&) {
         // The first ending holds. A step that records a skip and then returns normally is also
         // reported as succeeded, and that later call must not hide the skip or its reason.
         s.Skipped("skipped, then the step returned", "invalid repository type x");
         s.Succeeded("skipped, then the step returned");
       },
       ItemStatus::kSkipped, "invalid repository type x"},
      {"failed once, found later",
       [](RunSummary& s, progress::Tally& t) {
         // The same rule for failures: neither a change marked afterwards nor a later success
         // clears the failure or its message.
         s.Failed("failed once, found later", "boom");
         t.MarkChanged();
         s.Succeeded("failed once, found later");
       },
       ItemStatus::kFailed, "boom"},
      {"never attempted", [](RunSummary&, progress::Tally&) {}, ItemStatus::kSkipped,
       "not attempted"},
  };
  RunSummary summary(SummaryKind::kRepositories);
  // Tracking each name before running its case gives even the item that does nothing a record, and
  // it fixes the order that the index-based comparison below relies on.
  for (const Case& c : cases) c.run(summary, *summary.Track(c.name));
  // The last case has no ending of its own, so its "not attempted" can be expected only once the
  // run is finished.
  summary.Finish(RunOutcome::kFailed, "boom");
  const std::vector<RunSummary::Record> records = summary.records();
  // Fatal on a mismatch, because the loop below uses the index of a record to read the array of
  // cases.
  ASSERT_EQ(records.size(), std::size(cases));
  for (std::size_t i = 0; i < records.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    EXPECT_EQ(records[i].name, cases[i].name);  // in order of first use
    EXPECT_EQ(records[i].status, cases[i].want);
    EXPECT_EQ(records[i].detail, cases[i].detail);
  }
}

// Eight threads share four items, so two threads at a time add to the same tally while others look
// theirs up. Lost updates would show as totals below the exact products checked at the end.
TEST(RunSummaryTest, TotalsAddWhatWorkersCountedConcurrently) {
  RunSummary summary(SummaryKind::kImages);
  constexpr int kThreads = 8;
  constexpr int kEach = 5000;
  std::vector<std::thread> workers;
  workers.reserve(kThreads);
  for (int w = 0; w < kThreads; ++w) {
    // The worker number is captured by value because the loop goes on changing it while the
    // threads run. Workers 0 and 1 both get image0, 2 and 3 get image1, and so on up to image3.
    workers.emplace_back([&summary, w] {
      // Two workers per item, each looking its tally up by name.
      progress::Tally& tally = *summary.Track("image" + std::to_string(w / 2));
      for (int i = 0; i < kEach; ++i) {
        // Each call counts one blob and adds its argument to the bytes, so 8 threads of 5000
        // rounds give 40,000 fetched blobs and 120,000 bytes.
        tally.Fetched(3);
        tally.Pushed(2);
        tally.Reused(1);
      }
    });
  }
  // The totals are exact only after every worker has finished, and destroying a thread that was
  // not joined would end the program.
  for (std::thread& t : workers) t.join();
  // The four items have equal counts and differ only in how they end: image0 is marked changed and
  // so mirrored, image1 is unchanged, image2 fails, and image3 gets no ending and counts as
  // skipped.
  summary.Track("image0")->MarkChanged();
  summary.Succeeded("image0");
  summary.Succeeded("image1");
  summary.Failed("image2", "refused");
  summary.Finish(RunOutcome::kFailed, "refused");

  const RunSummary::Totals t = summary.totals();
  EXPECT_EQ(t.items, 4U);
  EXPECT_EQ(t.mirrored, 1U);
  EXPECT_EQ(t.unchanged, 1U);
  EXPECT_EQ(t.failed, 1U);
  EXPECT_EQ(t.skipped, 1U);
  // The 64-bit operand makes the product unsigned and as wide as the counter it is compared with.
  EXPECT_EQ(t.fetched, std::uint64_t{kThreads} * kEach);
  EXPECT_EQ(t.bytes_fetched, 3 * std::uint64_t{kThreads} * kEach);
  EXPECT_EQ(t.pushed, std::uint64_t{kThreads} * kEach);
  EXPECT_EQ(t.bytes_pushed, 2 * std::uint64_t{kThreads} * kEach);
  EXPECT_EQ(t.reused, std::uint64_t{kThreads} * kEach);
}

// Covers the step helpers with and without a summary in the configuration: the body runs either
// way, but an ending is recorded only when there is a summary to hold it.
TEST(RunSummaryTest, StepsRecordTheirEndOnlyWhenTheRunKeepsASummary) {
  Config cfg;
  int ran = 0;
  SummarizedStep(cfg, "repo", [&] { ++ran; });
  // Without a summary there is no tally and the lookup gives null, so code that counts must check
  // for that. The step below may skip the check because the summary is set by then.
  EXPECT_EQ(TallyOf(cfg, "repo"), nullptr);

  cfg.Summary = std::make_shared<RunSummary>(SummaryKind::kRepositories);
  // Names the items before any of them runs. That is how "c", which no step touches, still appears
  // at the end as skipped.
  ExpectItems(cfg, {"a", "b", "c"});
  SummarizedStep(cfg, "a", [&] {
    ++ran;
    TallyOf(cfg, "a")->Fetched(1);
    TallyOf(cfg, "a")->Committed();
  });
  // The helper records the failure and lets the exception go on to the caller, so wrapping a step
  // does not change its control flow.
  EXPECT_THROW(SummarizedStep(cfg, "b", [] { throw Error("no route to host"); }), Error);
  cfg.Summary->Finish(RunOutcome::kFailed, "no route to host");
  // One run from the step without a summary and one from "a"; the body of "b" throws without
  // counting.
  EXPECT_EQ(ran, 2);
  EXPECT_EQ(statusOf(*cfg.Summary, "a"), ItemStatus::kMirrored);
  EXPECT_EQ(statusOf(*cfg.Summary, "b"), ItemStatus::kFailed);
  EXPECT_EQ(statusOf(*cfg.Summary, "c"), ItemStatus::kSkipped);
}

TEST(RunSummaryReportTest, CountsAndWallTimesReadAsPeopleWriteThem) {
  const std::pair<std::uint64_t, const char*> counts[] = {
      {0, "0"}, {999, "999"}, {1000, "1,000"}, {98766, "98,766"}, {1234567, "1,234,567"}};
  for (const auto& [n, want] : counts) EXPECT_EQ(GroupedCount(n), want);
  // Below a minute there is one decimal; from a minute on, whole seconds with the smaller units
  // padded to two digits. 7384.6 is 2 h, 3 min and 4.6 s, and the seconds round up to 05.
  const std::pair<double, const char*> walls[] = {
      {0.42, "0.4s"}, {59.0, "59.0s"}, {83.2, "1m23s"}, {3600, "1h00m00s"}, {7384.6, "2h03m05s"}};
  for (const auto& [seconds, want] : walls) EXPECT_EQ(WallTime(seconds), want);
}

TEST(RunSummaryReportTest, LinesNameTheItemsAndTransfersOfTheRunKind) {
  RunSummary repos(SummaryKind::kRepositories);
  progress::Tally& a = *repos.Track("a");
  a.Fetched(1288490189);  // 1.2 GiB
  // With the large file above this makes 1,234 files, enough for a thousands separator, while the
  // byte total stays at 1.2 GiB.
  for (int i = 0; i < 1233; ++i) a.Fetched(0);
  a.Reused(98766);
  a.Removed(15);
  repos.Succeeded("a");
  // This name was not tracked before. Its ending alone creates the record, which makes it one of
  // the four repositories.
  repos.Succeeded("b");
  repos.Failed("c", "boom");
  repos.Track("d");
  repos.Finish(RunOutcome::kFailed, "boom");
  std::vector<std::string> lines = SummaryLines(repos);
  ASSERT_EQ(lines.size(), 2U);
  EXPECT_EQ(lines[0], "Summary: 4 repositories: 1 mirrored, 1 unchanged, 1 failed, 1 skipped");
  // Only the start is compared, because the wall time that follows differs from run to run.
  EXPECT_TRUE(lines[1].starts_with(
      "Summary: files: 1,234 fetched, 98,766 reused, 15 removed; 1.2 GiB fetched in "))
      << lines[1];

  RunSummary images(SummaryKind::kImages);
  progress::Tally& img = *images.Track("reg/ns/img:1");
  img.Fetched(2048);
  img.Pushed(1024);
  img.Reused(1);
  img.MarkChanged();
  images.Succeeded("reg/ns/img:1");
  images.Finish(RunOutcome::kOk, "");
  lines = SummaryLines(images);
  // The skipped count is left out when it is zero, while zero unchanged and failed are printed.
  // The noun stays plural for a single item.
  EXPECT_EQ(lines[0], "Summary: 1 images: 1 mirrored, 0 unchanged, 0 failed");
  EXPECT_TRUE(lines[1].starts_with(
      "Summary: blobs: 1 fetched, 1 pushed, 1 reused; 2.0 KiB fetched, 1.0 KiB pushed in "))
      << lines[1];
}

TEST(RunSummaryReportTest, JsonFileIsWrittenWholeAlsoForAFailedRun) {
  testsupport::TempDir tmp("summary");
  const std::string path = tmp.Path("out/summary.json");
  RunSummary summary(SummaryKind::kRepositories);
  // Both calls with this name must reach the same tally: the 7 bytes and the commit together make
  // the item mirrored.
  summary.Track("ok/yum")->Fetched(7);
  summary.Track("ok/yum")->Committed();
  summary.Succeeded("ok/yum");
  summary.Failed("bad/yum", "error downloading <repomd.xml>: 404");
  summary.Track("later/apt");
  summary.Finish(RunOutcome::kFailed, "error downloading <repomd.xml>: 404");
  WriteSummaryJson(summary, path);

  const std::string text = readFile(path);
  // The raw text is searched before parsing because parsing undoes the escapes: the same message
  // reads with plain angle brackets in the parsed document.
  EXPECT_NE(text.find("\\u003crepomd.xml\\u003e"), std::string::npos) << text;
  const jsoncodec::OrderedJson doc = jsoncodec::ParseWhole(text);
  EXPECT_EQ(doc["kind"], "repositories");
  EXPECT_EQ(doc["outcome"], "failed");
  EXPECT_EQ(doc["error"], "error downloading <repomd.xml>: 404");
  EXPECT_TRUE(doc["start"].get<std::string>().ends_with("Z"));
  EXPECT_GE(doc["wall_seconds"].get<double>(), 0.0);
  EXPECT_EQ(doc["totals"]["repositories"], 3);
  EXPECT_EQ(doc["totals"]["failed"], 1);
  EXPECT_EQ(doc["totals"]["files_fetched"], 1);
  EXPECT_EQ(doc["totals"]["bytes_fetched"], 7);
  const jsoncodec::OrderedJson& repos = doc["repositories"];
  ASSERT_EQ(repos.size(), 3U);
  EXPECT_EQ(repos[0]["status"], "mirrored");
  // Only the failed record carries an "error"; the skipped one explains itself under "reason"
  // instead.
  EXPECT_FALSE(repos[0].contains("error"));
  EXPECT_EQ(repos[1]["status"], "failed");
  EXPECT_EQ(repos[1]["error"], "error downloading <repomd.xml>: 404");
  EXPECT_EQ(repos[2]["status"], "skipped");
  EXPECT_EQ(repos[2]["reason"], "not attempted");
  // Only the file itself is left beside it, readable by monitoring.
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(tmp.path() / "out")) {
    names.push_back(entry.path().filename().string());
  }
  EXPECT_EQ(names, std::vector<std::string>{"summary.json"});
  // Masking with perms::all keeps the set-id and sticky bits in the comparison, so the mode must
  // be exactly 0644.
  EXPECT_EQ(fs::status(path).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                fs::perms::others_read);
}

TEST(RunSummaryReportTest, ImageRecordsCountBlobsAndAnUnwritablePathLeavesNothing) {
  testsupport::TempDir tmp("summary");
  RunSummary summary(SummaryKind::kImages);
  // A blob is pushed but the item gets no ending, so it is reported as skipped while its 5 bytes
  // still count in the totals.
  summary.Track("reg/img:1")->Pushed(5);
  summary.Succeeded("reg/img:2", "already mirrored");
  summary.Finish(RunOutcome::kInterrupted, "Mirror interrupted by signal");
  const jsoncodec::OrderedJson doc = SummaryJson(summary);
  EXPECT_EQ(doc["outcome"], "interrupted");
  EXPECT_EQ(doc["totals"]["images"], 2);
  EXPECT_EQ(doc["totals"]["blobs_pushed"], 1);
  EXPECT_EQ(doc["totals"]["bytes_pushed"], 5);
  EXPECT_FALSE(doc["totals"].contains("files_fetched"));
  EXPECT_EQ(doc["images"][0]["status"], "skipped");
  EXPECT_EQ(doc["images"][1]["status"], "unchanged");
  EXPECT_EQ(doc["images"][1]["reason"], "already mirrored");

  // The temporary stream is destroyed at the end of the statement, so the byte is on disk before
  // the next line. A regular file where a directory is needed makes the write fail whatever rights
  // the test runs with.
  std::ofstream(tmp.Path("file")) << "x";
  EXPECT_THROW(WriteSummaryJson(summary, tmp.Path("file/summary.json")), PathError);
  EXPECT_EQ(readFile(tmp.Path("file")), "x");
}

}  // namespace
}  // namespace depotsync::mirror
