// The two log destinations: bare messages on the console, the full line format
// in the file, their thresholds, and the process-wide sequence number.
#include "logsetup/log.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <regex>
#include <string>
#include <vector>

namespace depotsync::logsetup {
namespace {

std::vector<std::string> Lines(std::FILE* f) {
  std::fflush(f);
  std::rewind(f);
  std::vector<std::string> lines;
  char buf[1024];
  while (std::fgets(buf, sizeof(buf), f)) {
    std::string line(buf);
    if (!line.empty() && line.back() == '\n') line.pop_back();
    lines.push_back(line);
  }
  return lines;
}

TEST(FileLineTest, LevelsColoursAndColumns) {
  struct Case {
    Level level;
    const char* color;
    const char* name;
  };
  const std::vector<Case> cases = {
      {Level::kCritical, "\x1b[35m", "CRITICAL"},
      {Level::kError, "\x1b[31m", "   ERROR"},
      {Level::kWarning, "\x1b[33m", " WARNING"},
      {Level::kNotice, "\x1b[32m", "  NOTICE"},
      {Level::kInfo, "", "    INFO"},
      {Level::kDebug, "\x1b[36m", "   DEBUG"},
  };
  for (const auto& c : cases) {
    std::string line = FormatFileLine(c.level, "primeMetadata", "hello world", 0x1a);
    std::regex re(std::string("^") + std::regex_replace(c.color, std::regex(R"(\[)"), R"(\[)") +
                  R"(\d{2}:\d{2}:\d{2}\.\d{3}        primeMetadata \xe2\x96\xb6 )" + c.name +
                  R"( 01a\x1b\[0m hello world$)");
    EXPECT_TRUE(std::regex_match(line, re)) << line;
  }
  // names longer than 20 characters keep their first 20; sequence numbers grow past 3 digits
  std::string line = FormatFileLine(Level::kInfo, "aVeryLongFunctionNameIndeed", "m", 0x12345);
  EXPECT_NE(line.find(" aVeryLongFunctionNam \xe2\x96\xb6     INFO 12345\x1b[0m m"),
            std::string::npos)
      << line;
}

TEST(DestinationsTest, ThresholdsAndSequenceNumbers) {
  const Logger logger("depotsync.test");
  std::FILE* console = std::tmpfile();
  std::FILE* file = std::tmpfile();
  SetupLogging(console, file, false, false);
  DS_LOG_DEBUG(logger, "dropped {}", 1);
  DS_LOG_INFO(logger, "kept {}", 2);
  DS_LOG_WARNING(logger, "warned");
  SetupLogging(nullptr, file, false, true);  // file alone, at Debug
  DS_LOG_DEBUG(logger, "file only");
  SetupLogging(console, nullptr, true, false);  // console alone, at Debug
  DS_LOG_DEBUG(logger, "console only");

  EXPECT_EQ(Lines(console), (std::vector<std::string>{"kept 2", "warned", "console only"}));
  std::vector<std::string> lines = Lines(file);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_NE(lines[0].find("    INFO 001\x1b[0m kept 2"), std::string::npos) << lines[0];
  EXPECT_NE(lines[1].find(" WARNING 002\x1b[0m warned"), std::string::npos) << lines[1];
  EXPECT_NE(lines[2].find("   DEBUG 003\x1b[0m file only"), std::string::npos) << lines[2];
  ResetLogging();
  std::fclose(console);
  std::fclose(file);
}

// A value from outside with terminal controls or a line break reaches neither
// destination raw: controls are escaped, the lines after the first indented.
TEST(DestinationsTest, MessagesAreEscapedAtBothDestinations) {
  const Logger logger("depotsync.test");
  std::FILE* console = std::tmpfile();
  std::FILE* file = std::tmpfile();
  SetupLogging(console, file, false, false);
  DS_LOG_ERROR(logger, "bad digest \"{}\"", "ab\x1b]0;owned\x07\x1b[2J\n12:00:00.000 x");

  EXPECT_EQ(Lines(console), (std::vector<std::string>{R"(bad digest "ab\x1b]0;owned\x07\x1b[2J)",
                                                      R"(  12:00:00.000 x")"}));
  std::vector<std::string> lines = Lines(file);
  ASSERT_EQ(lines.size(), 2u);
  // The line format's own colour escapes stay; the message carries none.
  EXPECT_EQ(lines[0].rfind("\x1b[31m", 0), 0u) << lines[0];
  const std::string tail =
      "\x1b[0m "
      R"(bad digest "ab\x1b]0;owned\x07\x1b[2J)";
  ASSERT_GE(lines[0].size(), tail.size());
  EXPECT_EQ(lines[0].substr(lines[0].size() - tail.size()), tail) << lines[0];
  EXPECT_EQ(lines[1], R"(  12:00:00.000 x")");
  ResetLogging();
  std::fclose(console);
  std::fclose(file);
}

}  // namespace
}  // namespace depotsync::logsetup
