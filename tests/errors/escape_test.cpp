// Escaping of outside text for messages: what a terminal could act on is
// written as an escape, readable text (non-ASCII letters included) stays as it is.
#include "errors/escape.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace depotsync {
namespace {

TEST(EscapeTest, ControlsInvalidBytesAndLineBreaks) {
  using namespace std::string_literals;
  struct Case {
    std::string name;
    std::string in;
    std::string message;  // EscapeMessage; EscapeLogRecord too unless `record` says otherwise
    std::string quoted;   // QuoteText
    std::string record = "";
  };
  const std::vector<Case> cases = {
      {"plain ASCII", "Packages/a-1.0.rpm", "Packages/a-1.0.rpm", R"("Packages/a-1.0.rpm")"},
      {"empty", "", "", R"("")"},
      {"ESC sequence and BEL", "ab\x1b[2J\x07", R"(ab\x1b[2J\x07)", R"("ab\x1b[2J\x07")"},
      {"NUL, tab, DEL", "a\0b\tc\x7f"s, R"(a\x00b\x09c\x7f)", R"("a\x00b\x09c\x7f")"},
      {"C1 control in UTF-8 (CSI, NEL)",
       "x\xc2\x9b"
       "31m\xc2\x85y",
       R"(x\u009b31m\u0085y)", R"("x\u009b31m\u0085y")"},
      {"first printable after C1 stays", "\xc2\xa0\xc2\xa9", "\xc2\xa0\xc2\xa9",
       "\"\xc2\xa0\xc2\xa9\""},
      {"valid non-ASCII UTF-8", "paquet-\xc3\xa9t\xc3\xa9-\xe2\x96\xb6-\xf0\x9f\x93\xa6",
       "paquet-\xc3\xa9t\xc3\xa9-\xe2\x96\xb6-\xf0\x9f\x93\xa6",
       "\"paquet-\xc3\xa9t\xc3\xa9-\xe2\x96\xb6-\xf0\x9f\x93\xa6\""},
      {"lone 8-bit CSI byte",
       "a\x9b"
       "2Jb",
       R"(a\x9b2Jb)", R"("a\x9b2Jb")"},
      {"overlong, surrogate, above U+10FFFF", "\xc0\xaf\xed\xa0\x80\xf4\x90\x80\x80",
       R"(\xc0\xaf\xed\xa0\x80\xf4\x90\x80\x80)", R"("\xc0\xaf\xed\xa0\x80\xf4\x90\x80\x80")"},
      {"sequence cut short at the end", "ok\xe2\x96", R"(ok\xe2\x96)", R"("ok\xe2\x96")"},
      {"line breaks", "one\ntwo\r\nthree", "one\ntwo\nthree", R"("one\x0atwo\x0d\x0athree")",
       "one\n  two\n  three"},
      {"forged log line", "v\n12:00:00.000 main \xe2\x96\xb6 ERROR 001 fake",
       "v\n12:00:00.000 main \xe2\x96\xb6 ERROR 001 fake",
       "\"v\\x0a12:00:00.000 main \xe2\x96\xb6 ERROR 001 fake\"",
       "v\n  12:00:00.000 main \xe2\x96\xb6 ERROR 001 fake"},
      {"carriage return alone", "progress\rfake", R"(progress\x0dfake)", R"("progress\x0dfake")"},
      {"trailing and repeated line breaks", "a\n\nb\n", "a\n\nb\n", R"("a\x0a\x0ab\x0a")",
       "a\n\n  b\n"},
      {"quotes and backslashes", R"(say "x\y")", R"(say "x\y")", R"("say \"x\\y\"")"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(EscapeMessage(c.in), c.message) << c.name;
    EXPECT_EQ(EscapeLogRecord(c.in), c.record.empty() ? c.message : c.record) << c.name;
    EXPECT_EQ(QuoteText(c.in), c.quoted) << c.name;
  }
}

// Escaping twice changes nothing more: a message that quotes an already quoted
// value (an unsafe-path error in a log record) is not escaped again.
TEST(EscapeTest, EscapedTextIsLeftAsItIs) {
  for (std::string in : {"a\x1b[1mb\x07", "\xc2\x9b\xff", "\"q\"\\"}) {
    std::string once = EscapeLogRecord(in);
    EXPECT_EQ(EscapeLogRecord(once), once) << once;
    std::string quoted = QuoteText(in);
    EXPECT_EQ(EscapeLogRecord(quoted), quoted) << quoted;
  }
}

}  // namespace
}  // namespace depotsync
