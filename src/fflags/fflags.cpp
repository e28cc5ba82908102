/*
 * Looks up environment switches under a process-wide prefix guarded by one mutex; nothing is
 * cached, so each lookup reads the prefix and the environment afresh.
 */
#include "fflags/fflags.h"

#include <cstdlib>
#include <mutex>

#include "strutil/strutil.h"

namespace depotsync::fflags {

namespace {

std::mutex& PrefixMutex() {
  static std::mutex mu;
  return mu;
}

std::string& PrefixValue() {
  static std::string prefix;
  return prefix;
}

}  // namespace

// Returns a copy made under the lock, so a later SetPrefix cannot change the caller's string.
std::string Prefix() {
  std::lock_guard lock(PrefixMutex());
  return PrefixValue();
}

void SetPrefix(const std::string& prefix) {
  std::lock_guard lock(PrefixMutex());
  PrefixValue() = prefix;
}

// With an empty prefix the underscore remains: "enable_docker" gives "_ENABLE_DOCKER".
std::string GetVarName(const std::string& name) {
  return strutil::Upper(Prefix()) + "_" + strutil::Upper(name);
}

std::string Get(const std::string& name) {
  const char* value = std::getenv(GetVarName(name).c_str());
  return value ? value : "";
}

bool Enabled(const std::string& name) { return !Get(name).empty(); }

}  // namespace depotsync::fflags
