#include "cmd/run_summary.h"

#include <fmt/core.h>

#include <memory>
#include <string>
#include <vector>

#include "cmd/command.h"
#include "cmd/config_registry.h"
#include "cmd/expand_env.h"
#include "cmd/interrupt.h"
#include "errors/error.h"
#include "fsutils/run_lock.h"
#include "logsetup/log.h"
#include "mirror/metrics_file.h"
#include "mirror/run_summary_report.h"

namespace depotsync::cmd {

namespace {

const logsetup::Logger logger("depotsync.cmd");

// Where the end of the run is reported, besides the log.
struct Reports {
  std::string summary_json;
  std::string metrics_file;
  mirror::MetricsRun metrics_run;
};

// The running command's path below the root ("mirror registry").
std::string runningCommand() {
  const Command* cmd = Config().RunningCommand();
  if (cmd == nullptr) return "";
  const std::string path = cmd->CommandPath();
  const std::size_t blank = path.find(' ');
  return blank == std::string::npos ? "" : path.substr(blank + 1);
}

// Ends the run's summary, logs it and writes the files that are asked for.
// Returns why a file could not be written, one text per file.
std::vector<std::string> finish(mirror::RunSummary& summary, mirror::RunOutcome outcome,
                                const std::string& error, const Reports& reports) {
  summary.Finish(outcome, error);
  mirror::LogSummary(summary);
  std::vector<std::string> unwritten;
  if (!reports.summary_json.empty()) {
    try {
      mirror::WriteSummaryJson(summary, reports.summary_json);
    } catch (const std::exception& e) {
      unwritten.push_back(
          fmt::format("run summary not written to {}: {}", reports.summary_json, e.what()));
    }
  }
  if (!reports.metrics_file.empty()) {
    try {
      mirror::WriteMetricsFile(summary, reports.metrics_run, reports.metrics_file);
    } catch (const std::exception& e) {
      unwritten.push_back(
          fmt::format("metrics not written to {}: {}", reports.metrics_file, e.what()));
    }
  }
  return unwritten;
}

void logUnwritten(const std::vector<std::string>& unwritten) {
  for (const std::string& text : unwritten) DS_LOG_ERROR(logger, "{}", text);
}

}  // namespace

void RunSummarized(mirror::Config& cfg, mirror::SummaryKind kind,
                   const std::function<void()>& run) {
  cfg.Summary = std::make_shared<mirror::RunSummary>(kind);
  mirror::RunSummary& summary = *cfg.Summary;
  const Reports reports{ExpandEnv(Config().GetString("summary-json")),
                        ExpandEnv(Config().GetString("metrics-file")),
                        {runningCommand(), cfg.Output}};
  try {
    run();
  } catch (const fsutils::RunLockedError&) {
    // Another run holds the mirror: this one did nothing, and the summary
    // and metrics files, if they name the same ones, are that run's.
    throw;
  } catch (const InterruptedError& e) {
    logUnwritten(finish(summary, mirror::RunOutcome::kInterrupted, e.what(), reports));
    throw;
  } catch (const std::exception& e) {
    logUnwritten(finish(summary, mirror::RunOutcome::kFailed, e.what(), reports));
    throw;
  }
  const std::vector<std::string> unwritten = finish(summary, mirror::RunOutcome::kOk, "", reports);
  if (unwritten.size() > 1) logUnwritten({unwritten.begin() + 1, unwritten.end()});
  if (!unwritten.empty()) throw Error(unwritten.front());
}

}  // namespace depotsync::cmd
