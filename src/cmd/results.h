// Where the results of the listing commands leave the program. Their values
// come from outside (the order's files, a server's index, a registry's tags, a
// local mirror's metadata) and must neither steer the terminal that shows them
// nor pass for two results: every value is written as the log writes outside
// text (control characters and invalid UTF-8 as \xNN, C1 controls as \u00NN,
// always one line), the program's own words around it as they are.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace depotsync::cmd {

// The text of one or more result lines, written to standard output at once.
class Results {
 public:
  // The program's own words, line breaks and tabs of the layout included.
  Results& Say(std::string_view own);
  // A value from outside, escaped.
  Results& Value(std::string_view outside);
  // Each value on a line of its own.
  Results& Lines(const std::vector<std::string>& values);
  // Writes what was collected to standard output and starts empty again.
  void Print();

 private:
  std::string text_;
};

// One value from outside on a line of its own, on standard output.
void PrintLine(std::string_view outside);

}  // namespace depotsync::cmd
