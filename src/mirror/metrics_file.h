// The end of a mirror run for Prometheus: a metrics file in the text format
// that the node exporter's textfile collector reads (no sample timestamps),
// written whole through a temporary file beside it whatever the outcome. It
// says when the run started and ended, how it ended, when the last successful
// run ended (taken over from the previous file after a failed run), and per
// repository or image what was fetched, reused, removed or pushed.
//
// The temporary name does not end in ".prom", so the collector never reads a
// half-written file. Every family is a gauge (the last run's own values) named
// depotsync_..., every sample labelled with `command` and `directory`: start,
// end and duration of the run, its outcome as a set of three 0/1 samples, the
// items by status, and per repository (`repository` label) files and bytes
// fetched, reused and removed, or per image (`image`) blobs fetched, reused and
// pushed with their bytes, and each item's status. Bytes reused are the sizes
// the index states; bytes removed are those of the removed files.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "mirror/run_summary.h"

namespace depotsync::mirror {

// The labels every sample carries, so that the files of several jobs (other
// commands, other mirror directories) can sit in one collector directory.
struct MetricsRun {
  std::string command;    // "mirror", "mirror registry", ...
  std::string directory;  // the mirror directory
};

// The finished run in the text format: HELP and TYPE lines, then the samples
// of each family. `last_success` is Unix time, 0 when no successful run is known.
std::string MetricsText(const RunSummary& summary, const MetricsRun& run, double last_success);

// A label value: outside text as the log shows it (controls and bytes that are
// not UTF-8 as \xNN, so the file is UTF-8 and one sample a line), then with
// backslash, double quote and line break escaped as the format wants.
std::string LabelValue(std::string_view text);

// The last-success time that a metrics file of the same run (command and
// directory) holds; nothing for a text without one or one that does not parse.
std::optional<double> LastSuccessIn(std::string_view text, const MetricsRun& run);

// The last-success time in the file at `path`; nothing when the file is
// missing, unreadable, not a regular file or holds none. Reads at most 1 MiB.
std::optional<double> ReadLastSuccess(const std::string& path, const MetricsRun& run);

// Writes MetricsText to `path` (mode 0644) through a temporary file in its
// directory, renamed into place. The last success is this run's end when it
// succeeded, else that of the file it replaces. Throws PathError.
void WriteMetricsFile(const RunSummary& summary, const MetricsRun& run, const std::string& path);

}  // namespace depotsync::mirror
