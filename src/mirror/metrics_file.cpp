/*
 * Writes the result of a run as a text file of gauges and carries the time of the last successful
 * run from one file to the next. The text is built by one Exposition object, first the families of
 * the run as a whole, then those of its repositories or images. A run that did not succeed reads
 * the previous file back, finds the sample with its own command and directory labels, and repeats
 * that time. Writer and reader must therefore agree on the metric name, the label escaping and the
 * place of that sample near the start.
 */
#include "mirror/metrics_file.h"

#include <fcntl.h>
#include <fmt/core.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <exception>
#include <memory>
#include <span>
#include <vector>

#include "errors/escape.h"
#include "fsutils/fsutils.h"
#include "transaction/atomic/file.h"

namespace depotsync::mirror {

namespace {

// Readable by accounts other than the one that runs the mirror.
constexpr mode_t kMetricsMode = 0644;
// The run's own samples come first, so the last-success time of a file with
// thousands of repositories is within the first few kilobytes.
constexpr std::size_t kReadLimit = 1 << 20;

// Shared by the writer and the reader; a changed name would make the time in existing files
// unfindable.
constexpr std::string_view kLastSuccess = "depotsync_last_success_timestamp_seconds";

// Keeps the fraction of a second, which Seconds later prints to three decimals.
double unixSeconds(std::chrono::system_clock::time_point at) {
  return std::chrono::duration<double>(at.time_since_epoch()).count();
}

// The escaping of the text format: of a HELP line, and with `quote` also of
// the double quote, inside a label value.
std::string escapeFormat(std::string_view text, bool quote) {
  std::string out;
  out.reserve(text.size());
  // Each input character is looked at once, so the backslashes added here are not escaped again.
  for (const char c : text) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '"' && quote) {
      out += "\\\"";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out;
}

// The lines of one metric family after another; every family is a gauge, as
// each value is the last run's own and starts afresh with the next run.
class Exposition {
 public:
  // The two labels that identify the run are escaped once here and repeated on each sample line.
  explicit Exposition(const MetricsRun& run)
      : labels_(fmt::format("command=\"{}\",directory=\"{}\"", LabelValue(run.command),
                            LabelValue(run.directory))) {}

  void Family(std::string_view name, std::string_view help) {
    out_ += fmt::format("# HELP {} {}\n# TYPE {} gauge\n", name, escapeFormat(help, false), name);
  }
  // `more` is a further label, `key="escaped value"`, or empty.
  void Sample(std::string_view name, std::string_view more, std::uint64_t value) {
    // Doubled braces print as single ones: name x, command sync, directory /m and a further label
    // outcome="ok" with value 1 give x{command="sync",directory="/m",outcome="ok"} 1.
    out_ += fmt::format("{}{{{}{}{}}} {}\n", name, labels_, more.empty() ? "" : ",", more, value);
  }
  void Seconds(std::string_view name, double value) {
    out_ += fmt::format("{}{{{}}} {:.3f}\n", name, labels_, value);
  }
  // Moves the text out, so this is the last call on the object.
  std::string Take() { return std::move(out_); }

 private:
  const std::string labels_;
  std::string out_;
};

std::string label(std::string_view key, std::string_view value) {
  return fmt::format("{}=\"{}\"", key, LabelValue(value));
}

// The table order is the order of the sample lines, and an outcome without a row here would get no
// line set to 1.
constexpr std::pair<RunOutcome, const char*> kOutcomes[] = {
    {RunOutcome::kOk, "ok"},
    {RunOutcome::kFailed, "failed"},
    {RunOutcome::kInterrupted, "interrupted"},
};

constexpr std::pair<ItemStatus, const char*> kStatuses[] = {
    {ItemStatus::kMirrored, "mirrored"},
    {ItemStatus::kUnchanged, "unchanged"},
    {ItemStatus::kFailed, "failed"},
    {ItemStatus::kSkipped, "skipped"},
};

// A record still pending when the run ended counts as skipped, as in the summary.
ItemStatus ended(ItemStatus status) {
  return status == ItemStatus::kPending ? ItemStatus::kSkipped : status;
}

// The member pointer names a counter within Tally without naming an object, so one row serves the
// tallies of all records.
struct Counter {
  const char* suffix;
  const char* help;
  std::atomic<std::uint64_t> progress::Tally::*value;
};

// What each repository or image of the run counted, one family each.
constexpr Counter kRepositoryCounters[] = {
    {"fetched_files", "Files (packages, metadata) the last run downloaded into the repository.",
     &progress::Tally::fetched},
    {"fetched_bytes", "Bytes the last run downloaded into the repository.",
     &progress::Tally::bytes_fetched},
    {"reused_files", "Files the last run found in the mirror already and did not download.",
     &progress::Tally::reused},
    {"reused_bytes", "Bytes of the reused files, as the repository's index states them.",
     &progress::Tally::bytes_reused},
    {"removed_files", "Old package files the last run removed from the repository.",
     &progress::Tally::removed},
    {"removed_bytes", "Bytes of the old package files the last run removed.",
     &progress::Tally::bytes_removed},
};

constexpr Counter kImageCounters[] = {
    {"fetched_blobs", "Blobs and manifests the last run downloaded into the image cache.",
     &progress::Tally::fetched},
    {"fetched_bytes", "Bytes the last run downloaded into the image cache for the image.",
     &progress::Tally::bytes_fetched},
    {"reused_blobs", "Blobs the last run found in the cache or at the destination already.",
     &progress::Tally::reused},
    {"pushed_blobs", "Blobs the last run uploaded or mounted at the destination registry.",
     &progress::Tally::pushed},
    {"pushed_bytes", "Bytes the last run uploaded to the destination registry for the image.",
     &progress::Tally::bytes_pushed},
};

void runFamilies(Exposition& out, const RunSummary& summary, double last_success) {
  out.Family("depotsync_last_run_start_timestamp_seconds",
             "When the last run started, in seconds since the epoch.");
  out.Seconds("depotsync_last_run_start_timestamp_seconds", unixSeconds(summary.started()));
  out.Family("depotsync_last_run_end_timestamp_seconds",
             "When the last run ended, in seconds since the epoch.");
  out.Seconds("depotsync_last_run_end_timestamp_seconds", unixSeconds(summary.ended()));
  out.Family("depotsync_last_run_duration_seconds", "How long the last run took.");
  out.Seconds("depotsync_last_run_duration_seconds", summary.WallSeconds());
  out.Family(kLastSuccess,
             "When the last successful run ended, in seconds since the epoch (0: none known).");
  out.Seconds(kLastSuccess, last_success);
  out.Family("depotsync_last_run_outcome",
             "How the last run ended: 1 for its outcome (ok, failed, interrupted), 0 for the "
             "others.");
  // The zeros are written too, so a series that was 1 after the previous run drops to 0 instead of
  // disappearing.
  for (const auto& [outcome, text] : kOutcomes) {
    out.Sample("depotsync_last_run_outcome", label("outcome", text),
               summary.outcome() == outcome ? 1 : 0);
  }
}

void itemFamilies(Exposition& out, const RunSummary& summary) {
  const bool images = summary.kind() == SummaryKind::kImages;
  const std::vector<RunSummary::Record> records = summary.records();
  const char* item = images ? "image" : "repository";

  const std::string totals =
      images ? "depotsync_last_run_images" : "depotsync_last_run_repositories";
  out.Family(totals, fmt::format("The {} of the last run by how they ended (mirrored, unchanged, "
                                 "failed, skipped).",
                                 images ? "images" : "repositories"));
  // Counts by scanning the records once per status. Records that are mirrored, failed and pending
  // give mirrored 1, unchanged 0, failed 1 and skipped 1.
  for (const auto& [status, text] : kStatuses) {
    std::uint64_t n = 0;
    for (const RunSummary::Record& r : records) n += ended(r.status) == status ? 1 : 0;
    out.Sample(totals, label("status", text), n);
  }
  // The totals above are still written, as zeros; the families below would have headers but no
  // samples.
  if (records.empty()) return;

  const std::string status = fmt::format("depotsync_{}_status", item);
  out.Family(status, fmt::format("How the {} ended in the last run: 1 for its status (mirrored, "
                                 "unchanged, failed, skipped), 0 for the others.",
                                 item));
  // Writes four lines per record, one for each status, so three repositories give twelve lines.
  for (const RunSummary::Record& r : records) {
    for (const auto& [each, text] : kStatuses) {
      out.Sample(status, label(item, r.name) + "," + label("status", text),
                 ended(r.status) == each ? 1 : 0);
    }
  }

  // The two tables are arrays of different length; a span gives both branches one type.
  for (const Counter& counter : images ? std::span<const Counter>(kImageCounters)
                                       : std::span<const Counter>(kRepositoryCounters)) {
    const std::string name = fmt::format("depotsync_{}_{}", item, counter.suffix);
    out.Family(name, counter.help);
    for (const RunSummary::Record& r : records) {
      // Picks the counter of this row out of the record's tally and reads it atomically. The tally
      // is dereferenced unchecked, so each record must have one.
      out.Sample(name, label(item, r.name), ((*r.tally).*counter.value).load());
    }
  }
}

// --- reading a previous file ---------------------------------------------

// Reads a quoted label value at `at` (just after the opening quote) up to the
// closing quote, undoing the format's escapes; false on a value that is not closed.
bool readQuoted(std::string_view line, std::size_t& at, std::string& value) {
  value.clear();
  while (at < line.size()) {
    const char c = line[at++];
    if (c == '"') return true;
    if (c != '\\') {
      value += c;
      continue;
    }
    // A backslash at the end of the line has nothing to escape, and the value was never closed.
    if (at == line.size()) return false;
    const char e = line[at++];
    // Only n stands for another character; an escaped backslash or quote yields itself.
    value += e == 'n' ? '\n' : e;
  }
  return false;
}

// The labels of a sample line from `at` (just after "{"); false when malformed.
bool readLabels(std::string_view line, std::size_t& at,
                std::vector<std::pair<std::string, std::string>>& labels) {
  // Blanks and commas before a label are skipped, so a trailing comma and an empty label set are
  // both accepted. Running out of line before the closing brace is malformed.
  while (at < line.size()) {
    while (at < line.size() && (line[at] == ' ' || line[at] == ',')) ++at;
    if (at < line.size() && line[at] == '}') {
      ++at;
      return true;
    }
    const std::size_t eq = line.find('=', at);
    // The length is tested before the character after the equals sign is read.
    if (eq == std::string_view::npos || eq + 1 >= line.size() || line[eq + 1] != '"') return false;
    std::string key(line.substr(at, eq - at));
    while (!key.empty() && key.back() == ' ') key.pop_back();
    // Steps over the equals sign and the opening quote: in command="sync" read from 0, eq is 7 and
    // the value starts at 9.
    at = eq + 2;
    std::string value;
    if (!readQuoted(line, at, value)) return false;
    labels.emplace_back(std::move(key), std::move(value));
  }
  return false;
}

// Gives the time when the line is a last-success sample of this same command and directory, else
// nothing. HELP and TYPE lines drop out at once because they start with "#".
std::optional<double> lastSuccessOnLine(std::string_view line, const MetricsRun& run) {
  if (line.substr(0, kLastSuccess.size()) != kLastSuccess) return std::nullopt;
  std::size_t at = kLastSuccess.size();
  std::vector<std::pair<std::string, std::string>> labels;
  if (at < line.size() && line[at] == '{') {
    ++at;
    if (!readLabels(line, at, labels)) return std::nullopt;
  } else if (at == line.size() || (line[at] != ' ' && line[at] != '\t')) {
    return std::nullopt;  // another metric whose name starts the same
  }
  // readLabels undid the format's escapes but not EscapeText, so the wanted values get EscapeText
  // alone. Comparing with LabelValue would miss values that hold a quote or a backslash.
  const std::string want_command = EscapeText(run.command);
  const std::string want_directory = EscapeText(run.directory);
  bool command = false, directory = false;
  // Label order does not matter and other labels are ignored; if a key is repeated, its last value
  // decides.
  for (const auto& [key, value] : labels) {
    if (key == "command") command = value == want_command;
    if (key == "directory") directory = value == want_directory;
  }
  if (!command || !directory) return std::nullopt;
  while (at < line.size() && (line[at] == ' ' || line[at] == '\t')) ++at;
  // The number ends at the first blank or carriage return, so a timestamp after it is ignored.
  const std::size_t end = line.find_first_of(" \t\r", at);
  const std::string_view number = line.substr(at, end == std::string_view::npos ? end : end - at);
  double value = 0;
  // The whole field must be a number: "12x" stops early and is refused, and an empty field is an
  // error.
  const auto [ptr, ec] = std::from_chars(number.data(), number.data() + number.size(), value);
  if (ec != std::errc() || ptr != number.data() + number.size()) return std::nullopt;
  // from_chars also accepts "inf" and "nan", which are no usable times.
  if (!std::isfinite(value) || value < 0) return std::nullopt;
  return value;
}

}  // namespace

// EscapeText comes first, then the format's own escaping on its result; lastSuccessOnLine relies
// on this order when it undoes the outer layer.
std::string LabelValue(std::string_view text) { return escapeFormat(EscapeText(text), true); }

// The run's families must precede the item families, or a long item list could push the
// last-success sample beyond the part ReadLastSuccess reads.
std::string MetricsText(const RunSummary& summary, const MetricsRun& run, double last_success) {
  Exposition out(run);
  runFamilies(out, summary, last_success);
  itemFamilies(out, summary);
  return out.Take();
}

// The first matching line wins; a malformed or foreign line is passed over without ending the
// search.
std::optional<double> LastSuccessIn(std::string_view text, const MetricsRun& run) {
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    const std::string_view line = text.substr(0, end);
    if (std::optional<double> found = lastSuccessOnLine(line, run)) return found;
    // The last line may lack a line break; it has been examined by now.
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return std::nullopt;
}

std::optional<double> ReadLastSuccess(const std::string& path, const MetricsRun& run) {
  // Not blocking on a FIFO or device someone put at the path.
  const fsutils::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  struct stat st {};
  // The open descriptor is examined, not the path, so the check holds for the very file that is
  // read. A missing file also ends here, as no known success.
  if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  std::string text(kReadLimit, '\0');
  std::size_t have = 0;
  // A read may return less than asked for, so it repeats until the end of the file or the limit;
  // one interrupted by a signal is tried again.
  while (have < text.size()) {
    const ssize_t n = ::read(fd.get(), text.data() + have, text.size() - have);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    have += static_cast<std::size_t>(n);
  }
  // Cuts off the zero bytes that no read has filled.
  text.resize(have);
  return LastSuccessIn(text, run);
}

// The old file must be read before it is written over. If a success ended at 1000 and two failed
// runs follow, both write 1000.000; with no earlier time to be found the value is 0.
void WriteMetricsFile(const RunSummary& summary, const MetricsRun& run, const std::string& path) {
  const double last_success = summary.outcome() == RunOutcome::kOk
                                  ? unixSeconds(summary.ended())
                                  : ReadLastSuccess(path, run).value_or(0);
  const std::string text = MetricsText(summary, run, last_success);
  transaction::atomic::WriteFile(path, text, kMetricsMode);
}

}  // namespace depotsync::mirror
