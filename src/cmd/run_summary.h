// The end of a mirror run as monitoring sees it: the summary logged at Info
// and, with the options summary-json and metrics-file, written as a JSON file
// and as a Prometheus metrics file whatever the run's outcome. The exit status
// stays the run's own.
#pragma once

#include <functional>

#include "mirror/config.h"
#include "mirror/run_summary.h"

namespace depotsync::cmd {

// Gives `cfg` a new summary of `kind`, then runs `run` (the command's whole
// interruptible operation). When it throws (InterruptedError: "interrupted",
// anything else: "failed"), the summary is logged and its files written before
// the error goes on unchanged; a file that cannot be written is then only
// logged at Error. After a successful run a file that cannot be written is
// the command's error. A run refused by another run's lock on the mirror
// directory did nothing and leaves no summary.
void RunSummarized(mirror::Config& cfg, mirror::SummaryKind kind, const std::function<void()>& run);

}  // namespace depotsync::cmd
