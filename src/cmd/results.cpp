/*
 * Collects result text in one buffer, escaping outside values as they are appended, and hands it
 * to fwrite in a single call, after which the buffer can be filled again.
 */
#include "cmd/results.h"

#include <cstdio>

#include "errors/escape.h"

namespace depotsync::cmd {

Results& Results::Say(std::string_view own) {
  text_.append(own);
  return *this;
}

Results& Results::Value(std::string_view outside) {
  text_.append(EscapeText(outside));
  return *this;
}

// An empty vector adds nothing, not even a line break.
Results& Results::Lines(const std::vector<std::string>& values) {
  for (const std::string& value : values) Value(value).Say("\n");
  return *this;
}

void Results::Print() {
  std::fwrite(text_.data(), 1, text_.size(), stdout);
  text_.clear();
}

void PrintLine(std::string_view outside) { Results().Value(outside).Say("\n").Print(); }

}  // namespace depotsync::cmd
