// The metrics file of a mirror run: label values from outside escaped so that
// Prometheus reads them back (checked with promtool), the families in the text
// format, and the last-success time carried over from the previous file after
// a failed run, whatever that file holds.
#include "mirror/metrics_file.h"

#include <fmt/core.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "mirror/run_summary.h"
#include "support/temp_dir.h"

namespace depotsync::mirror {
namespace {

namespace fs = std::filesystem;

// Several expected lines below spell these two label values out by hand, so changing either one
// means changing those strings too.
const MetricsRun kRun{"mirror", "/srv/mirror"};

// A file that cannot be opened reads as an empty string instead of throwing, so a missing metrics
// file shows up as a failed expectation in the caller.
std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The stream is a temporary that closes at the end of the statement, so the bytes are on file
// before promtool or WriteMetricsFile opens it. Binary mode keeps the malformed samples exactly as
// given.
void writeFile(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

// A closing newline adds no empty element, and a last line without one still counts.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// Compares whole lines, not substrings: an expected value of 1 does not match a sample of 10, and
// a sample broken over two lines is not found.
bool hasLine(const std::string& text, const std::string& line) {
  for (const std::string& l : lines(text)) {
    if (l == line) return true;
  }
  return false;
}

// A run over three repositories: one mirrored, one failed, one never reached.
std::unique_ptr<RunSummary> repositoryRun(const std::string& first_name, RunOutcome outcome) {
  auto summary = std::make_unique<RunSummary>(SummaryKind::kRepositories);
  const std::shared_ptr<progress::Tally> a = summary->Track(first_name);
  // Each Fetched call counts one file, so these two make 2 files and 1000 + 24 = 1024 bytes, the
  // figures the sample tests expect. Reused and Removed take a file count and a byte count
  // instead.
  a->Fetched(1000);
  a->Fetched(24);
  a->Reused(5, 5000);
  a->Removed(2, 300);
  a->Committed();
  summary->Succeeded(first_name);
  summary->Track("r/x/b-yum");
  summary->Failed("r/x/b-yum", "error downloading repodata/repomd.xml: 404");
  // Tracked but given neither Succeeded nor Failed, which is what the output reports as "skipped".
  summary->Track("r/x/c-yum");
  summary->Finish(outcome, outcome == RunOutcome::kOk ? "" : "boom");
  return summary;
}

// `promtool check metrics` on `text`: its exit status and what it printed.
std::pair<int, std::string> promtool(const std::string& text, const fs::path& dir) {
  const std::string input = (dir / "promtool-input.prom").string();
  writeFile(input, text);
  // Standard error is merged into the pipe, so a caller that expects empty output covers warnings
  // and errors alike.
  const std::string command = "promtool check metrics < '" + input + "' 2>&1";
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return {-1, "popen failed"};
  std::string out;
  char buf[4096];
  // Reading on to the end of the output before pclose keeps promtool from blocking on a full pipe.
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, pipe)) > 0;) out.append(buf, n);
  const int status = ::pclose(pipe);
  // A shell ended by a signal has no exit status and counts as -1. If promtool is not installed,
  // the shell exits with 127, so the test fails instead of passing unchecked.
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
}

// Two layers of escaping meet here. Control characters and bytes that are not valid UTF-8 first
// become text such as \x0a, and the label format then doubles that backslash. The file thus holds
// two\\x0alines, which Prometheus reads back as two\x0alines. A backslash already in the input is
// doubled just once, and a quote gets one backslash.
TEST(MetricsFileTest, LabelValuesAreEscapedForTheFormatAndAsTheLogShowsOutsideText) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"r/x/a-1.0-amd64_acme_linux_8-yum", "r/x/a-1.0-amd64_acme_linux_8-yum"},
      {"say \"hi\"", "say \\\"hi\\\""},
      {"back\\slash", "back\\\\slash"},
      // One sample a line: a line break never reaches the file as such.
      {"two\nlines", "two\\\\x0alines"},
      {"bell\a", "bell\\\\x07"},
      // The file stays UTF-8, which the format requires.
      {"latin1 \xe9t\xe9", "latin1 \\\\xe9t\\\\xe9"},
      {"caf\xc3\xa9", "caf\xc3\xa9"},
  };
  for (const Case& c : cases) EXPECT_EQ(LabelValue(c.in), c.want) << c.in;
}

// Walks the text with one piece of state, the family named by the latest HELP line, and holds the
// TYPE lines and samples that follow against it. A sample placed under another family's header
// therefore fails.
TEST(MetricsFileTest, EveryFamilyHasHelpAndTypeOnceBeforeItsSamples) {
  const auto summary = repositoryRun("r/x/a-yum", RunOutcome::kFailed);
  const std::string text = MetricsText(*summary, kRun, 0);
  std::set<std::string> seen;
  std::string family;
  for (const std::string& line : lines(text)) {
    if (line.rfind("# HELP ", 0) == 0) {
      // The prefix "# HELP " is 7 characters long, so the name runs from index 7 to the next
      // space.
      family = line.substr(7, line.find(' ', 7) - 7);
      EXPECT_TRUE(seen.insert(family).second) << "family twice: " << family;
      continue;
    }
    if (line.rfind("# TYPE ", 0) == 0) {
      EXPECT_EQ(line, "# TYPE " + family + " gauge");
      continue;
    }
    // Including the brace in the comparison rejects a sample whose name merely starts with the
    // family's name.
    EXPECT_EQ(line.substr(0, family.size() + 1), family + "{") << line;
    EXPECT_NE(line.find("command=\"mirror\",directory=\"/srv/mirror\""), std::string::npos);
  }
  // Counts the HELP lines of a repository run, so adding or dropping a family in the writer means
  // updating this number.
  EXPECT_EQ(seen.size(), 13U);
}

TEST(MetricsFileTest, SamplesSayHowTheRunAndEachRepositoryEnded) {
  const auto summary = repositoryRun("r/x/a-yum", RunOutcome::kFailed);
  // The run failed, yet the time passed in is printed as it is, with three decimals: MetricsText
  // does not itself decide whether a success time applies.
  const std::string text = MetricsText(*summary, kRun, 1766000000.5);
  const std::string run = "command=\"mirror\",directory=\"/srv/mirror\"";
  const std::string a = run + ",repository=\"r/x/a-yum\"";
  // Outcomes and statuses are written as one sample per possible value, 1 for the one that holds
  // and 0 for the others, so the zeros are checked as well. Label order matters because whole
  // lines are compared: command, directory, the repository, then status or outcome.
  for (const std::string& want : {
           "depotsync_last_success_timestamp_seconds{" + run + "} 1766000000.500",
           "depotsync_last_run_outcome{" + run + ",outcome=\"ok\"} 0",
           "depotsync_last_run_outcome{" + run + ",outcome=\"failed\"} 1",
           "depotsync_last_run_outcome{" + run + ",outcome=\"interrupted\"} 0",
           "depotsync_last_run_repositories{" + run + ",status=\"mirrored\"} 1",
           "depotsync_last_run_repositories{" + run + ",status=\"failed\"} 1",
           // Never reached before the failure ended the run.
           "depotsync_last_run_repositories{" + run + ",status=\"skipped\"} 1",
           "depotsync_repository_status{" + a + ",status=\"mirrored\"} 1",
           "depotsync_repository_status{" + a + ",status=\"failed\"} 0",
           "depotsync_repository_status{" + run + ",repository=\"r/x/b-yum\",status=\"failed\"} 1",
           "depotsync_repository_status{" + run + ",repository=\"r/x/c-yum\",status=\"skipped\"} 1",
           "depotsync_repository_fetched_files{" + a + "} 2",
           "depotsync_repository_fetched_bytes{" + a + "} 1024",
           "depotsync_repository_reused_files{" + a + "} 5",
           "depotsync_repository_reused_bytes{" + a + "} 5000",
           "depotsync_repository_removed_files{" + a + "} 2",
           "depotsync_repository_removed_bytes{" + a + "} 300",
       }) {
    EXPECT_TRUE(hasLine(text, want)) << want << "\nin:\n" << text;
  }
  const auto epoch = [](std::chrono::system_clock::time_point t) {
    return std::chrono::duration<double>(t.time_since_epoch()).count();
  };
  // In the fmt pattern the doubled braces stand for literal ones, so {{{}}} puts the run's labels
  // between a single pair. The expected time comes from ended(), which keeps the check independent
  // of the clock.
  EXPECT_TRUE(hasLine(text, fmt::format("depotsync_last_run_end_timestamp_seconds{{{}}} {:.3f}",
                                        run, epoch(summary->ended()))));
}

// The summary kind picks the family names and the unit: the same tally calls that count files for
// a repository count blobs here, under an image label. The single Fetched(700) gives 1 blob.
TEST(MetricsFileTest, ImageRunsCountBlobsPerImage) {
  RunSummary summary(SummaryKind::kImages);
  const std::string web = "registry.example/apps/web:1.10.0-1.1";
  const std::shared_ptr<progress::Tally> t = summary.Track(web);
  t->Fetched(700);
  t->Reused(1);
  t->Pushed(700);
  t->MarkChanged();
  summary.Succeeded(web);
  summary.Finish(RunOutcome::kOk, "");
  const std::string text = MetricsText(summary, {"mirror registry", "/m"}, 0);
  const std::string labels = "command=\"mirror registry\",directory=\"/m\",image=\"" + web + "\"";
  EXPECT_TRUE(hasLine(text, "depotsync_image_fetched_blobs{" + labels + "} 1")) << text;
  EXPECT_TRUE(hasLine(text, "depotsync_image_pushed_bytes{" + labels + "} 700")) << text;
  EXPECT_TRUE(hasLine(text, "depotsync_image_status{" + labels + ",status=\"mirrored\"} 1"));
  EXPECT_TRUE(hasLine(text,
                      "depotsync_last_run_images{command=\"mirror registry\",directory="
                      "\"/m\",status=\"mirrored\"} 1"));
  // An image run must not carry the per-repository families, not even with zero values.
  EXPECT_EQ(text.find("depotsync_repository_"), std::string::npos);
}

TEST(MetricsFileTest, PromtoolAcceptsFilesWithHostileNames) {
  testsupport::TempDir tmp("metrics");
  // Holds what could end a label value or its line early: quotes, a backslash, a line break, a
  // closing brace and a fake label. The last two bytes never occur in UTF-8.
  const std::string hostile = "r/\"quoted\"\\path\nwith} lines,x=\"y\" \xff\xfe";
  const auto summary = repositoryRun(hostile, RunOutcome::kInterrupted);
  // The directory label is hostile too. Its final backslash, left single, would escape the closing
  // quote of the value.
  const std::string text = MetricsText(*summary, {"mirror", "/srv/\"odd\" dir\n\\"}, 1766000000.25);
  const auto [status, out] = promtool(text, tmp.path());
  EXPECT_EQ(status, 0) << out << "\n" << text;
  // Empty output is required besides status 0, so any remark promtool prints fails the test.
  EXPECT_EQ(out, "");
  // The hostile name is one label value: it does not end its sample's line early.
  EXPECT_TRUE(hasLine(text,
                      "depotsync_repository_fetched_files{command=\"mirror\",directory="
                      "\"/srv/\\\"odd\\\" dir\\\\x0a\\\\\",repository=\"r/\\\"quoted\\\"\\\\"
                      "path\\\\x0awith} lines,x=\\\"y\\\" \\\\xff\\\\xfe\"} 2"))
      << text;
}

// The two kinds of "no time" differ: 0 is a valid sample of a run that never succeeded, while
// nullopt means the text has no usable sample for this command and directory.
TEST(MetricsFileTest, LastSuccessIsReadOnlyFromASampleOfTheSameRun) {
  const std::string odd_dir = "/srv/\"odd\"\\dir";
  const auto summary = repositoryRun("r/x/a-yum", RunOutcome::kOk);
  struct Case {
    const char* name;
    std::string text;
    MetricsRun run;
    std::optional<double> want;
  };
  // The fraction .125 fits in the three decimals written and is exact in binary, so the value read
  // back can be compared for equality.
  const std::string own = MetricsText(*summary, kRun, 1766000000.125);
  // In "unclosed value" the missing quote makes the command value run on to mirror,directory= and
  // so the labels no longer parse as this run's. The "binary" case passes its length of 6 because
  // its first byte is a NUL, which would otherwise end the string at once.
  const Case cases[] = {
      {"own file", own, kRun, 1766000000.125},
      {"own file, odd directory",
       MetricsText(*summary, {"mirror", odd_dir}, 42),
       {"mirror", odd_dir},
       42},
      {"never succeeded", MetricsText(*summary, kRun, 0), kRun, 0},
      {"another command's file", own, {"mirror registry", "/srv/mirror"}, std::nullopt},
      {"another directory's file", own, {"mirror", "/srv/other"}, std::nullopt},
      {"spaces and a timestamp",
       "depotsync_last_success_timestamp_seconds{ command=\"mirror\" , directory=\"/srv/mirror\" "
       "}\t17.5 1766000000000\n",
       kRun, 17.5},
      {"a longer name only",
       "depotsync_last_success_timestamp_seconds_x{command=\"mirror\",directory=\"/srv/mirror\"} "
       "5\n",
       kRun, std::nullopt},
      {"no labels", "depotsync_last_success_timestamp_seconds 5\n", kRun, std::nullopt},
      {"unclosed value",
       "depotsync_last_success_timestamp_seconds{command=\"mirror,directory=\"/srv/mirror\"} 5\n",
       kRun, std::nullopt},
      {"unclosed labels",
       "depotsync_last_success_timestamp_seconds{command=\"mirror\",directory=\"/srv/mirror\" 5",
       kRun, std::nullopt},
      {"not a number",
       "depotsync_last_success_timestamp_seconds{command=\"mirror\",directory=\"/srv/mirror\"} "
       "soon\n",
       kRun, std::nullopt},
      {"negative",
       "depotsync_last_success_timestamp_seconds{command=\"mirror\",directory=\"/srv/mirror\"} "
       "-1\n",
       kRun, std::nullopt},
      {"not finite",
       "depotsync_last_success_timestamp_seconds{command=\"mirror\",directory=\"/srv/mirror\"} "
       "NaN\n",
       kRun, std::nullopt},
      {"cut off", own.substr(0, own.find(kRun.directory, own.find("last_success"))), kRun,
       std::nullopt},
      {"empty", "", kRun, std::nullopt},
      {"binary", std::string("\0\xff\n{\"\\", 6), kRun, std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(LastSuccessIn(c.text, c.run), c.want) << c.name;
}

TEST(MetricsFileTest, AFailedRunKeepsTheLastSuccessOfThePreviousFile) {
  testsupport::TempDir tmp("metrics");
  const std::string path = tmp.Path("textfile/depotsync.prom");

  const auto ok = repositoryRun("r/x/a-yum", RunOutcome::kOk);
  WriteMetricsFile(*ok, kRun, path);
  const double ok_end = std::chrono::duration<double>(ok->ended().time_since_epoch()).count();
  const std::optional<double> first = LastSuccessIn(readFile(path), kRun);
  ASSERT_TRUE(first.has_value());
  // The file keeps milliseconds, so rounding may move the time by up to half of one.
  EXPECT_NEAR(*first, ok_end, 0.001);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The mask covers the setuid, setgid and sticky bits as well, so the mode must be exactly 0644.
  EXPECT_EQ(st.st_mode & 07777, 0644U);

  // The second pass reads a file that a failed run wrote, so the time must survive being carried
  // over repeatedly. It is compared with the first value read, not with ok_end, which shows that
  // rewriting it causes no drift.
  for (const RunOutcome outcome : {RunOutcome::kFailed, RunOutcome::kInterrupted}) {
    WriteMetricsFile(*repositoryRun("r/x/a-yum", outcome), kRun, path);
    EXPECT_EQ(LastSuccessIn(readFile(path), kRun), first);
  }
  // Only the file itself is left in its directory.
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(tmp.path() / "textfile")) {
    names.push_back(entry.path().filename().string());
  }
  EXPECT_EQ(names, std::vector<std::string>{"depotsync.prom"});
}

TEST(MetricsFileTest, AFailedRunWithoutAReadablePreviousFileKnowsNoSuccess) {
  testsupport::TempDir tmp("metrics");
  const auto failed = repositoryRun("r/x/a-yum", RunOutcome::kFailed);
  struct Case {
    const char* name;
    // Returns void because ASSERT_EQ, used in one of the lambdas, can only return from a void
    // function.
    std::function<void(const std::string&)> prepare;
  };
  const Case cases[] = {
      {"missing", [](const std::string&) {}},
      {"malformed", [](const std::string& p) { writeFile(p, "garbage {{{\n\xff\n"); }},
      {"another run's",
       [&](const std::string& p) {
         // A valid file with a real success time, 77, but for another command: the directory alone
         // must not be enough to take it over.
         writeFile(p, MetricsText(*failed, {"mirror package", kRun.directory}, 77));
       }},
      // A reader that blocked on a FIFO would hang the run.
      {"a FIFO", [](const std::string& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }},
  };
  for (const Case& c : cases) {
    const std::string path = tmp.Path(std::string(c.name) + ".prom");
    c.prepare(path);
    WriteMetricsFile(*failed, kRun, path);
    // With nothing to carry over, the new file still has the sample, with value 0, rather than
    // leaving it out.
    EXPECT_EQ(LastSuccessIn(readFile(path), kRun), 0.0) << c.name;
    // For the FIFO case this shows that the path was replaced by a regular file, not written
    // through.
    EXPECT_TRUE(fs::is_regular_file(path)) << c.name;
  }
}

}  // namespace
}  // namespace depotsync::mirror
