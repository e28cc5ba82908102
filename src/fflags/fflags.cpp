#include "fflags/fflags.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <mutex>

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

std::string Upper(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return s;
}

}  // namespace

std::string Prefix() {
  std::lock_guard lock(PrefixMutex());
  return PrefixValue();
}

void SetPrefix(const std::string& prefix) {
  std::lock_guard lock(PrefixMutex());
  PrefixValue() = prefix;
}

std::string GetVarName(const std::string& name) { return Upper(Prefix()) + "_" + Upper(name); }

std::string Get(const std::string& name) {
  const char* value = std::getenv(GetVarName(name).c_str());
  return value ? value : "";
}

bool Enabled(const std::string& name) { return !Get(name).empty(); }

}  // namespace depotsync::fflags
