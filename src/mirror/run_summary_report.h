// The run summary as people and monitoring read it: the Info lines at the end
// of a run and the JSON document of --summary-json.
#pragma once

#include <string>
#include <vector>

#include "jsoncodec/jsoncodec.h"
#include "mirror/run_summary.h"
#include "progress/console/render.h"

namespace depotsync::mirror {

// Two lines, e.g. "Summary: 12 repositories: 3 mirrored, 8 unchanged, 1 failed"
// and "Summary: files: 1,234 fetched, 98,766 reused, 15 removed; 1.2 GiB
// fetched in 1m23s" (images: blobs fetched, pushed and reused, bytes fetched
// and pushed). Skipped items are named only when there are some.
std::vector<std::string> SummaryLines(const RunSummary& summary);

// Logs SummaryLines at Info.
void LogSummary(const RunSummary& summary);

// The finished run: start and end (UTC, RFC 3339 with milliseconds), wall
// seconds, outcome ("ok", "failed", "interrupted") and its error, totals, and
// one record per repository or image with its status ("mirrored",
// "unchanged", "failed", "skipped"), counters and error or reason.
jsoncodec::OrderedJson SummaryJson(const RunSummary& summary);

// Writes SummaryJson to `path` through a temporary file beside it that is
// renamed into place, so a reader never sees half a document. Throws PathError.
void WriteSummaryJson(const RunSummary& summary, const std::string& path);

// "1,234,567" (the console's count format).
using progress::console::GroupedCount;
// "0.4s", "59.0s", "1m23s", "2h03m04s".
std::string WallTime(double seconds);

}  // namespace depotsync::mirror
