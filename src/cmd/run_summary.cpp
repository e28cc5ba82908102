#include "cmd/run_summary.h"

#include <fmt/core.h>

#include <memory>
#include <string>

#include "cmd/config_registry.h"
#include "cmd/expand_env.h"
#include "cmd/interrupt.h"
#include "errors/error.h"
#include "fsutils/run_lock.h"
#include "logsetup/log.h"
#include "mirror/run_summary_report.h"

namespace depotsync::cmd {

namespace {

const logsetup::Logger logger("depotsync.cmd");

// Ends the run's summary, logs it and writes it to `path` (when set). Returns
// why the file could not be written, or nothing.
std::string finish(mirror::RunSummary& summary, mirror::RunOutcome outcome,
                   const std::string& error, const std::string& path) {
  summary.Finish(outcome, error);
  mirror::LogSummary(summary);
  if (path.empty()) return "";
  try {
    mirror::WriteSummaryJson(summary, path);
    return "";
  } catch (const std::exception& e) {
    return fmt::format("run summary not written to {}: {}", path, e.what());
  }
}

void logUnwritten(const std::string& unwritten) {
  if (!unwritten.empty()) DS_LOG_ERROR(logger, "{}", unwritten);
}

}  // namespace

void RunSummarized(mirror::Config& cfg, mirror::SummaryKind kind,
                   const std::function<void()>& run) {
  cfg.Summary = std::make_shared<mirror::RunSummary>(kind);
  mirror::RunSummary& summary = *cfg.Summary;
  const std::string path = ExpandEnv(Config().GetString("summary-json"));
  try {
    run();
  } catch (const fsutils::RunLockedError&) {
    // Another run holds the mirror: this one did nothing, and the summary
    // file, if it names the same one, is that run's.
    throw;
  } catch (const InterruptedError& e) {
    logUnwritten(finish(summary, mirror::RunOutcome::kInterrupted, e.what(), path));
    throw;
  } catch (const std::exception& e) {
    logUnwritten(finish(summary, mirror::RunOutcome::kFailed, e.what(), path));
    throw;
  }
  const std::string unwritten = finish(summary, mirror::RunOutcome::kOk, "", path);
  if (!unwritten.empty()) throw Error(unwritten);
}

}  // namespace depotsync::cmd
