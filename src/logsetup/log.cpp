/*
 * Sends each log record to a console and a file, each with its own threshold. Every Logger works
 * on one process-wide backend, whose mutex keeps records whole and guards changes to the
 * destinations. Log tests the thresholds, escapes the message, then takes the lock, numbers the
 * record and writes it. The streams are borrowed: nothing here closes them, so they must stay open
 * while installed.
 */
#include "logsetup/log.h"

#include <fcntl.h>
#include <fmt/chrono.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <mutex>

#include "errors/escape.h"

namespace depotsync::logsetup {

namespace {

struct Destination {
  std::FILE* out = nullptr;
  Level threshold = Level::kInfo;
  bool full_line = false;
};

// Installed once before any handler runs; records from worker threads only read it.
struct Backend {
  std::mutex mu;
  Destination console{stderr, Level::kDebug, false};
  Destination file{};
  ConsoleLine* line = nullptr;
  std::atomic<unsigned long long> sequence{0};
};

Backend& backend() {
  // Built on first use, so logging works before SetupLogging and then goes to stderr at debug
  // level.
  static Backend b;
  return b;
}

const char* ColorOf(Level level) {
  switch (level) {
    case Level::kCritical:
      return "\x1b[35m";
    case Level::kError:
      return "\x1b[31m";
    case Level::kWarning:
      return "\x1b[33m";
    case Level::kNotice:
      return "\x1b[32m";
    case Level::kDebug:
      return "\x1b[36m";
    case Level::kInfo:
      return "";
  }
  return "";
}

const char* NameOf(Level level) {
  switch (level) {
    case Level::kCritical:
      return "CRITICAL";
    case Level::kError:
      return "ERROR";
    case Level::kWarning:
      return "WARNING";
    case Level::kNotice:
      return "NOTICE";
    case Level::kInfo:
      return "INFO";
    case Level::kDebug:
      return "DEBUG";
  }
  return "";
}

// A null stream switches a destination off. The comparison relies on Level values rising with
// severity.
bool Accepts(const Destination& d, Level level) { return d.out != nullptr && level >= d.threshold; }

}  // namespace

bool Logger::Enabled(Level level) const {
  Backend& b = backend();
  return Accepts(b.console, level) || Accepts(b.file, level);
}

std::string FormatFileLine(Level level, const char* func, std::string_view message,
                           unsigned long long sequence) {
  using namespace std::chrono;
  auto now = system_clock::now();
  std::time_t secs = system_clock::to_time_t(now);
  std::tm local{};
  localtime_r(&secs, &local);
  // Taken from the same clock reading as the seconds, so the two parts of the time belong
  // together.
  auto millis = duration_cast<milliseconds>(now.time_since_epoch()).count() % 1000;
  std::string_view name = func ? func : "";
  // The cut matches the padded width of 20 below, which keeps the columns after the name aligned.
  if (name.size() > 20) name = name.substr(0, 20);
  // The number is in hex with at least three digits: record 10 shows as 00a. The color reset is
  // written for every level, even for info, which sets no color.
  return fmt::format("{}{:02}:{:02}:{:02}.{:03} {:>20} \u25b6 {:>8} {:03x}\x1b[0m {}",
                     ColorOf(level), local.tm_hour, local.tm_min, local.tm_sec, millis, name,
                     NameOf(level), sequence, message);
}

void Logger::Log(Level level, const char* func, std::string_view message) const {
  Backend& b = backend();
  bool to_console = Accepts(b.console, level);
  bool to_file = Accepts(b.file, level);
  if (!to_console && !to_file) return;
  // Both destinations may show text from outside (a name from an index, a
  // server's header), so no record reaches them with raw control characters.
  const std::string safe = EscapeLogRecord(message);
  std::lock_guard lock(b.mu);
  // Counted under the lock, so numbers in the file rise in written order. Records that go only to
  // the console use numbers too, which leaves gaps in the file.
  unsigned long long seq = ++b.sequence;
  if (to_console) {
    // Clear and Restore run with the mutex held, so they must not log or call SetConsoleLine: the
    // mutex is not recursive and the thread would block itself.
    if (b.line != nullptr) b.line->Clear();
    std::fwrite(safe.data(), 1, safe.size(), b.console.out);
    std::fputc('\n', b.console.out);
    // Flushed before Restore, so the record is out before the line is drawn again.
    std::fflush(b.console.out);
    if (b.line != nullptr) b.line->Restore();
  }
  if (to_file) {
    std::string line = FormatFileLine(level, func, safe, seq);
    line.push_back('\n');
    std::fwrite(line.data(), 1, line.size(), b.file.out);
    std::fflush(b.file.out);
  }
}

void SetupLogging(std::FILE* console, std::FILE* file, bool console_debug, bool file_debug) {
  Backend& b = backend();
  std::lock_guard lock(b.mu);
  b.console = {console, console_debug ? Level::kDebug : Level::kInfo, false};
  b.file = {file, file_debug ? Level::kDebug : Level::kInfo, true};
}

void SetConsoleLine(ConsoleLine* line) {
  Backend& b = backend();
  std::lock_guard lock(b.mu);
  b.line = line;
}

void RemoveConsoleLine(ConsoleLine* line) {
  Backend& b = backend();
  std::lock_guard lock(b.mu);
  // A line that has been replaced in the meantime leaves its successor in place. Taking the lock
  // also means that no Log call is still using the line through the backend when this returns.
  if (b.line == line) b.line = nullptr;
}

void ResetLogging() {
  Backend& b = backend();
  std::lock_guard lock(b.mu);
  // The console line and the sequence number are kept.
  b.console = {stderr, Level::kDebug, false};
  b.file = {};
}

std::FILE* OpenLogFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  std::FILE* f = fd >= 0 ? ::fdopen(fd, "a") : nullptr;
  if (f == nullptr) {
    // When fdopen fails the descriptor still belongs to this function; on success the returned
    // stream owns it.
    if (fd >= 0) ::close(fd);
    std::printf("Error opening log file %s\n", path.c_str());
    std::fflush(stdout);
  }
  return f;
}

}  // namespace depotsync::logsetup
