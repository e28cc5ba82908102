// Named loggers of every package. Each package keeps one Logger
// ("depotsync.mirror", ...) and logs through the DS_LOG_* macros, which capture
// the calling function's name for the log-file line.
#pragma once

#include <fmt/core.h>  // IWYU pragma: keep (the DS_LOG_* macros call fmt::format)

#include <cstdio>
#include <string>
#include <string_view>

namespace depotsync::logsetup {

enum class Level { kDebug, kInfo, kNotice, kWarning, kError, kCritical };

class Logger {
 public:
  explicit Logger(std::string name) : name_(std::move(name)) {}
  const std::string& name() const { return name_; }
  // True when at least one destination takes records of this level.
  bool Enabled(Level level) const;
  // Writes the record to every destination that takes its level. The message
  // goes out as EscapeLogRecord (errors/escape.h) writes it: control characters
  // escaped, lines after the first indented.
  void Log(Level level, const char* func, std::string_view message) const;

 private:
  std::string name_;
};

// Installs the destinations: a console writer (bare message) and a file writer
// (full line format); either may be null. A debug flag lowers that destination
// from Info to Debug.
void SetupLogging(std::FILE* console, std::FILE* file, bool console_debug, bool file_debug);

// Opens the log file for appending (created 0644). On failure prints
// "Error opening log file %s\n" on standard output and returns null.
std::FILE* OpenLogFile(const std::string& path);

// The log-file line of one record, without the newline (exposed for tests).
std::string FormatFileLine(Level level, const char* func, std::string_view message,
                           unsigned long long sequence);

// A line drawn at the bottom of the console (a progress bar): taken away before
// a console record is written and drawn again after it, so that records never
// land on that line. Both are called with the logging lock held.
class ConsoleLine {
 public:
  virtual ~ConsoleLine() = default;
  virtual void Clear() = 0;
  virtual void Restore() = 0;
};

// Installs the console line; the last one installed is the one served.
void SetConsoleLine(ConsoleLine* line);
// Uninstalls `line` if it is the one installed; no callback runs after it.
void RemoveConsoleLine(ConsoleLine* line);

// Back to the start-up state (every record to standard error); for tests.
void ResetLogging();

}  // namespace depotsync::logsetup

#define DS_LOG_AT(logger, level, ...)                                                     \
  do {                                                                                    \
    if ((logger).Enabled(level)) (logger).Log(level, __func__, fmt::format(__VA_ARGS__)); \
  } while (0)
#define DS_LOG_DEBUG(logger, ...) \
  DS_LOG_AT(logger, ::depotsync::logsetup::Level::kDebug, __VA_ARGS__)
#define DS_LOG_INFO(logger, ...) DS_LOG_AT(logger, ::depotsync::logsetup::Level::kInfo, __VA_ARGS__)
#define DS_LOG_WARNING(logger, ...) \
  DS_LOG_AT(logger, ::depotsync::logsetup::Level::kWarning, __VA_ARGS__)
#define DS_LOG_ERROR(logger, ...) \
  DS_LOG_AT(logger, ::depotsync::logsetup::Level::kError, __VA_ARGS__)
