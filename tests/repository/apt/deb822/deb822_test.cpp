/*
 * Runs the deb822 parser over in-memory text and compares the records it fills, or the error text
 * it throws. Each Parse call reads one paragraph into a Sample, whose field table ties names to
 * members, and returns false at the end of the stream. The parser keeps its position and line
 * count between calls, so a test uses one parser per stream. Two small readers replace the string
 * reader where the size of a read or a failing read matters.
 */
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <string>

#include "errors/error.h"
#include "repository/apt/deb822/parser.h"

namespace depotsync::repository::apt::deb822 {
namespace {

// A record with one field of every kind the parser knows.
struct Sample {
  std::string Name;
  std::string Description;
  std::int64_t InstalledSize = 0;
  std::int32_t Small = 0;
  std::uint64_t Count = 0;
  std::uint32_t Narrow = 0;
  bool Essential = false;
  std::vector<std::string> Sha256;
  Time Date{};

  // The table is a function-local static, so the returned span stays valid after the call. A
  // member without an entry here would keep its default, since the parser has no other link to it.
  static std::span<const Field<Sample>> Deb822Fields() {
    static const std::array<Field<Sample>, 9> kFields = {{
        {"Name", &Sample::Name},
        {"Description", &Sample::Description},
        {"InstalledSize", &Sample::InstalledSize},
        {"Small", &Sample::Small},
        {"Count", &Sample::Count},
        {"Narrow", &Sample::Narrow},
        {"Essential", &Sample::Essential},
        {"Sha256", &Sample::Sha256},
        {"Date", &Sample::Date},
    }};
    return kFields;
  }
};

std::vector<Sample> parseAll(const std::string& text) {
  io::StringReader in(text);
  Parser parser(in);
  std::vector<Sample> out;
  // A fresh Sample for each paragraph keeps the values of one record from showing up in the next.
  for (Sample s; parser.Parse(s); s = Sample{}) out.push_back(s);
  return out;
}

std::string errorOf(const std::string& text) {
  try {
    parseAll(text);
  } catch (const Error& e) {
    return e.what();
  }
  // A marker instead of an empty string makes a missing failure readable in the comparison.
  // Exceptions other than Error are not caught and fail the test by themselves.
  return "<no error>";
}

TEST(Deb822Parser, ParagraphsAreSeparatedByOneOrMoreEmptyLines) {
  for (const std::string text : {"Name: a\n\nName: b\n", "\n\nName: a\n\n\n\nName: b\n\n",
                                 "Name: a\r\n\r\nName: b", "Name: a\n\nName: b\n\n\n"}) {
    SCOPED_TRACE(text);
    io::StringReader in(text);
    Parser parser(in);
    Sample s;
    ASSERT_TRUE(parser.Parse(s));
    EXPECT_EQ(s.Name, "a");
    ASSERT_TRUE(parser.Parse(s));
    EXPECT_EQ(s.Name, "b");
    EXPECT_FALSE(parser.Parse(s));
    // The end of the stream is a lasting state: asking again gives false again, not an error.
    EXPECT_FALSE(parser.Parse(s));
  }
}

TEST(Deb822Parser, EmptyStreamAndCommentsOnlyGiveEndOfStream) {
  for (const std::string text : {"", "\n\n", "# only a comment\n"}) {
    io::StringReader in(text);
    Parser parser(in);
    Sample s;
    EXPECT_FALSE(parser.Parse(s)) << text;
  }
}

TEST(Deb822Parser, ContinuationLinesExtendListsAndStrings) {
  // A continuation line loses one leading space or tab and keeps the rest, so "  two" becomes "
  // two". The empty value after "SHA256:" is an element too, which makes the list four long.
  // Strings join their lines with a line feed. The unknown X-Custom is skipped together with its
  // continuation, and the comment line does not end the paragraph.
  auto all = parseAll(
      "SHA256:\n 1\n  two\n\tthree\n"
      "Description: short\n first line\n  indented\n"
      "X-Custom: ignored\n with continuation\n"
      "# a comment inside the paragraph\n"
      "Name: n\n");
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].Sha256, (std::vector<std::string>{"", "1", " two", "three"}));
  EXPECT_EQ(all[0].Description, "short\nfirst line\n indented");
  EXPECT_EQ(all[0].Name, "n");
}

TEST(Deb822Parser, KeysMapToMembersByName) {
  // Letter case in keys does not matter, blanks around the value are trimmed, and a list key that
  // appears twice appends instead of replacing.
  auto all = parseAll(
      "installed-size: 123\n"
      "ESSENTIAL: yes\n"
      "NaMe :  spaced value \t\n"
      "sha256: a\nSHA256: b\n");
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].InstalledSize, 123);
  EXPECT_TRUE(all[0].Essential);
  EXPECT_EQ(all[0].Name, "spaced value");
  EXPECT_EQ(all[0].Sha256, (std::vector<std::string>{"a", "b"}));
}

TEST(Deb822Parser, ValuesConvertByKind) {
  struct Case {
    std::string line;
    bool essential;
  };
  for (const Case& c : std::vector<Case>{{"Essential: yes", true},
                                         {"Essential: TRUE", true},
                                         {"Essential: Y", true},
                                         {"Essential: t", true},
                                         {"Essential: No", false},
                                         {"Essential: 0", false},
                                         {"Essential: False", false}}) {
    // The first line sets the flag to true, so a false result must come from the second line and
    // not from the default. It also shows that a repeated scalar field takes the last value.
    auto all = parseAll("Essential: 1\n" + c.line + "\n");
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0].Essential, c.essential) << c.line;
  }
  // Each value is the outermost one its type can hold, so a narrower intermediate type would show
  // up here.
  auto all = parseAll("Small: -2147483648\nCount: 18446744073709551615\nNarrow: 4294967295\n");
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].Small, INT32_MIN);
  EXPECT_EQ(all[0].Count, UINT64_MAX);
  EXPECT_EQ(all[0].Narrow, UINT32_MAX);
}

TEST(Deb822Parser, ErrorsCarryLineNumbersFromTheStartOfTheStream) {
  struct Case {
    std::string text;
    std::string error;
  };
  const std::vector<Case> cases = {
      {" leading continuation\n", "line 1: unexpected continuation"},
      {"Name: a\n\n continuation after paragraph end\n", "line 3: unexpected continuation"},
      {"Name: a\n\nName: b\nno colon here\n", "line 4: expected key and value"},
      {"Name: a\n\nInstalled-Size: abc\n", "line 3: parsing \"abc\": invalid syntax"},
      {"Essential: maybe\n", "line 1: parsing \"maybe\": invalid syntax"},
      {"Installed-Size: 99999999999999999999\n",
       "line 1: parsing \"99999999999999999999\": value out of range"},
      {"Small: 2147483648\n", "line 1: parsing \"2147483648\": value out of range"},
      {"Count: -1\n", "line 1: parsing \"-1\": invalid syntax"},
      {"Essential: yes\n more\n", "line 2: invalid continuation in field"},
      {"# c\nDate: Sat, 13 Apr 2024 10:15:30 UTC\n next\n",
       "line 3: invalid continuation in field"},
      {"Date: yesterday\n", "line 1: parsing time \"yesterday\": not an RFC 1123 date"},
  };
  for (const Case& c : cases) EXPECT_EQ(errorOf(c.text), c.error) << c.text;
}

TEST(Deb822Parser, LineNumberKeepsCountingAcrossCalls) {
  io::StringReader in("Name: a\n\nName: b\n");
  Parser parser(in);
  Sample s;
  ASSERT_TRUE(parser.Parse(s));
  // The empty line that ends the first paragraph has been read by now, so the count is 2. Reaching
  // the end of the stream later adds nothing to the 3 lines.
  EXPECT_EQ(parser.lineno(), 2);
  ASSERT_TRUE(parser.Parse(s));
  EXPECT_FALSE(parser.Parse(s));
  EXPECT_EQ(parser.lineno(), 3);
}

TEST(Deb822Parser, LinesOfTheLimitOrLongerFail) {
  const std::string long_value(70000, 'x');
  EXPECT_EQ(errorOf("Name: a\nDescription: " + long_value + "\n"), std::string(kLineTooLong));
  // The same value without a line feed fails alike, so the limit does not depend on finding the
  // end of the line.
  EXPECT_EQ(errorOf("Description: " + long_value), std::string(kLineTooLong));

  // The longest accepted line is one byte shy of the limit, plus its line feed.
  const std::string fits = "Name: " + std::string(kMaxLineLength - 7, 'y');
  auto all = parseAll(fits + "\n");
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].Name.size(), kMaxLineLength - 7);
  // "Name: " takes 6 bytes, so fits has kMaxLineLength - 1 bytes. One more y reaches the limit
  // itself, which is already too long.
  EXPECT_EQ(errorOf(fits + "y\n"), std::string(kLineTooLong));
}

// A reader that hands out one byte per call, to cross every buffer boundary.
class TrickleReader : public io::Reader {
 public:
  explicit TrickleReader(std::string text) : text_(std::move(text)) {}
  std::size_t Read(void* buf, std::size_t n) override {
    // Zero means the end of the stream. The test for n keeps the write below out of an empty
    // buffer.
    if (pos_ == text_.size() || n == 0) return 0;
    static_cast<char*>(buf)[0] = text_[pos_++];
    return 1;
  }

 private:
  std::string text_;
  std::size_t pos_ = 0;
};

TEST(Deb822Parser, SmallReadsAndSmallBuffersGiveTheSameParagraphs) {
  std::string text;
  for (int i = 0; i < 50; ++i) text += "Name: p" + std::to_string(i) + "\nSHA256:\n x\n\n";
  TrickleReader in(text);
  // A paragraph takes 21 or 22 bytes, so no two fit into 32. Keys, values and line feeds are thus
  // split between reads.
  Parser parser(in, 32);
  Sample s;
  int count = 0;
  for (; parser.Parse(s); s = Sample{}) {
    EXPECT_EQ(s.Name, "p" + std::to_string(count));
    EXPECT_EQ(s.Sha256, (std::vector<std::string>{"", "x"}));
    ++count;
  }
  EXPECT_EQ(count, 50);
}

// Delivers one complete line, then throws. The paragraph has not ended by then, so the parser must
// read again and meets the error.
class FailingReader : public io::Reader {
 public:
  std::size_t Read(void* buf, std::size_t n) override {
    if (!sent_) {
      sent_ = true;
      static constexpr std::string_view kText = "Name: a\n";
      std::memcpy(buf, kText.data(), std::min(n, kText.size()));
      return kText.size();
    }
    throw Error("read failed");
  }

 private:
  bool sent_ = false;
};

TEST(Deb822Parser, ReadErrorsPassUnchanged) {
  FailingReader in;
  Parser parser(in);
  Sample s;
  try {
    parser.Parse(s);
    FAIL() << "no error";
  } catch (const Error& e) {
    // The message has no "line N:" prefix, unlike the parser's own syntax errors.
    EXPECT_STREQ(e.what(), "read failed");
  }
}

}  // namespace
}  // namespace depotsync::repository::apt::deb822
