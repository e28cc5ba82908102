// The log-file text that a piece of code leaves at Debug level, for tests of
// what is logged (and what never is).
#pragma once

#include <cstdio>
#include <functional>
#include <string>

#include "logsetup/log.h"

namespace depotsync::testsupport {

// Runs `f` with every record at Debug going to a temporary log file and returns
// the file's text; logging is back to its start-up state afterwards.
inline std::string CapturedLog(const std::function<void()>& f) {
  std::FILE* log = std::tmpfile();
  logsetup::SetupLogging(nullptr, log, false, true);
  try {
    f();
  } catch (...) {
    logsetup::ResetLogging();
    std::fclose(log);
    throw;
  }
  logsetup::ResetLogging();
  std::fflush(log);
  std::rewind(log);
  std::string text;
  char buf[4096];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, log)) > 0;) text.append(buf, n);
  std::fclose(log);
  return text;
}

}  // namespace depotsync::testsupport
