#include "strutil/strutil.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace depotsync::strutil {
namespace {

// The bytes next to the letters ('@' '[' '`' '{') differ from a letter's other
// case by 32 too, and bytes above 0x7F are letters in some locales: none of
// them may change or match.
TEST(Case, MapsOnlyAsciiLetters) {
  const struct {
    std::string_view text, lower, upper;
  } cases[] = {
      {"", "", ""},
      {"Content-Type", "content-type", "CONTENT-TYPE"},
      {"SHA256 sha1", "sha256 sha1", "SHA256 SHA1"},
      {"@[`{AZaz09_", "@[`{azaz09_", "@[`{AZAZ09_"},
      {"\xC3\x84\xE4\xC4", "\xC3\x84\xE4\xC4", "\xC3\x84\xE4\xC4"},
      {std::string_view("A\0b", 3), std::string_view("a\0b", 3), std::string_view("A\0B", 3)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Lower(c.text), c.lower) << c.text;
    EXPECT_EQ(Upper(c.text), c.upper) << c.text;
  }
}

TEST(EqualFold, IgnoresTheCaseOfLettersOnly) {
  const struct {
    std::string_view a, b;
    bool equal;
  } cases[] = {
      {"", "", true},
      {"Www-Authenticate", "WWW-authenticate", true},
      {"realm", "realm", true},
      {"realm", "realms", false},
      {"realms", "realm", false},
      {"@", "`", false},  // 0x40 and 0x60: not letters
      {"[", "{", false},
      {"\xC4", "\xE4", false},  // Latin-1 capital and small A umlaut
      {"a-b", "A_B", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(EqualFold(c.a, c.b), c.equal) << c.a << " vs " << c.b;
  }
}

TEST(Split, KeepsEmptyPartsAndTakesLongSeparators) {
  using Parts = std::vector<std::string_view>;
  const struct {
    std::string_view text, sep;
    Parts parts;
  } cases[] = {
      {"", "/", {""}},
      {"a", "/", {"a"}},
      {"/a//b/", "/", {"", "a", "", "b", ""}},
      {"snapshot-a-b", "-", {"snapshot", "a", "b"}},
      {R"(realm="x",service="y")", "\",", {R"(realm="x)", R"(service="y")"}},
      {"aaa", "aa", {"", "a"}},
      {"a b", "", {"a b"}},  // an empty separator splits nothing
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Split(c.text, c.sep), c.parts) << c.text << " at " << c.sep;
  }
  // The parts are views into the text.
  const std::string text = "x:y";
  EXPECT_EQ(Split(text, ":")[1].data(), text.data() + 2);
}

TEST(Trim, RemovesOnlyTheGivenBlanksAtTheEnds) {
  const struct {
    std::string_view text, blanks, both, right;
  } cases[] = {
      {"", kBlanks, "", ""},
      {" \t ", kBlanks, "", ""},
      {"\t a b \t", kBlanks, "a b", "\t a b"},
      {" a\r\n", kBlanks, "a\r\n", " a\r\n"},  // line ends are not blanks by default
      {" a \n", " \n", "a", " a"},
      {"\ta ", " ", "\ta", "\ta"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Trim(c.text, c.blanks), c.both) << '"' << c.text << '"';
    EXPECT_EQ(TrimRight(c.text, c.blanks), c.right) << '"' << c.text << '"';
  }
}

TEST(Classes, DigitsAndLettersAreAsciiOnly) {
  for (char c : std::string_view("0123456789")) EXPECT_TRUE(IsDigit(c)) << c;
  for (char c : std::string_view("/:a\xB2\xB9 ")) EXPECT_FALSE(IsDigit(c)) << c;
  for (char c : std::string_view("azAZmM")) EXPECT_TRUE(IsLetter(c)) << c;
  for (char c : std::string_view("@[`{09-_\xC4\xE4")) EXPECT_FALSE(IsLetter(c)) << c;
  // Hexadecimal digits of either case; the bytes beside the ranges are none.
  EXPECT_EQ(HexValue('0'), 0);
  EXPECT_EQ(HexValue('9'), 9);
  EXPECT_EQ(HexValue('a'), 10);
  EXPECT_EQ(HexValue('F'), 15);
  for (char c : std::string_view("/:@G`g \xC6")) EXPECT_EQ(HexValue(c), -1) << c;
  // Header names: letters, digits and the specials; no separators or blanks.
  for (char c : std::string_view("aZ09!#$%&'*+-.^_`|~")) EXPECT_TRUE(IsTokenChar(c)) << c;
  for (char c : std::string_view("()<>@,;:\\\"/[]?={} \t\x7F\xC4")) {
    EXPECT_FALSE(IsTokenChar(c)) << c;
  }
  EXPECT_FALSE(IsTokenChar('\0'));
}

}  // namespace
}  // namespace depotsync::strutil
