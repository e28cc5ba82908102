/*
 * Tests the conversions for deb822 fields: a header key becomes a member name, and field text
 * becomes a time or a 64-bit integer. The time and integer functions write the value through an
 * output argument and return an error that is empty on success, so an EXPECT_FALSE on their result
 * marks input that must be accepted.
 */
#include "repository/apt/deb822/convert.h"

#include <gtest/gtest.h>

namespace depotsync::repository::apt::deb822 {
namespace {

TEST(Deb822MemberName, FollowsTheHeaderCaseRule) {
  struct Case {
    std::string key, member;
  };
  // A hyphen becomes an underscore and each part keeps one leading capital, so MD5Sum gives
  // Md5sum. A space or slash makes the whole key lower case instead: Bad/Char-Key gives
  // bad/char_key.
  for (const Case& c : std::vector<Case>{{"Installed-Size", "Installed_Size"},
                                         {"SHA256", "Sha256"},
                                         {"MD5Sum", "Md5sum"},
                                         {"valid-until", "Valid_Until"},
                                         {"Acquire-By-Hash", "Acquire_By_Hash"},
                                         {"x-1a", "X_1a"},
                                         {"Two Words", "two words"},
                                         {"Bad/Char-Key", "bad/char_key"},
                                         {"", ""}}) {
    std::string out;
    MemberName(c.key, out);
    EXPECT_EQ(out, c.member) << c.key;
  }
}

TEST(Deb822Time, ParsesRfc1123WithNamedOrNumericZones) {
  using namespace std::chrono;
  const Time utc = sys_days(year(2024) / April / 13) + hours(10) + minutes(15) + seconds(30);
  struct Case {
    std::string text;
    Time want;
  };
  // The zone offset is subtracted to reach UTC, so 12:15:30 +0200 and 06:45:30 -0330 both mean
  // 10:15:30. The years 1 and 9999 need a Time whose range holds both without overflow.
  for (const Case& c : std::vector<Case>{
           {"Sat, 13 Apr 2024 10:15:30 UTC", utc},
           {"Sat, 13 Apr 2024 10:15:30 GMT", utc},
           {"Sat, 13 Apr 2024 10:15:30 +0000", utc},
           {"Sat, 13 Apr 2024 12:15:30 +0200", utc},
           {"Sat, 13 Apr 2024 06:45:30 -0330", utc},
           {"sat, 13 apr 2024 10:15:30 UTC", utc},
           {"Sat, 13 Apr 2024 10:15:30.25 UTC", utc + milliseconds(250)},
           {"Mon, 01 Jan 0001 00:00:00 UTC", sys_days(year(1) / January / 1)},
           {"Fri, 31 Dec 9999 23:59:59 UTC",
            sys_days(year(9999) / December / 31) + hours(23) + minutes(59) + seconds(59)},
       }) {
    Time got{};
    auto err = ParseTime(c.text, got);
    EXPECT_FALSE(err.has_value()) << c.text << ": " << err.value_or("");
    EXPECT_EQ(got, c.want) << c.text;
  }
}

TEST(Deb822Time, RefusesMalformedDates) {
  // Lower-case sat and apr are accepted above, but a lower-case utc is refused. 31 Feb has the
  // right form and still fails, because no such day exists.
  for (const std::string text :
       {"", "13 Apr 2024 10:15:30 UTC", "Sat, 13 Apr 2024 10:15:30", "Sat, 13 Apr 2024 10:15 UTC",
        "Sat, 31 Feb 2024 10:15:30 UTC", "Sat, 13 Foo 2024 10:15:30 UTC",
        "Sat, 13 Apr 2024 24:00:00 UTC", "Sat, 13 Apr 2024 10:60:00 UTC",
        "Sat, 13 Apr 2024 10:15:30 +00", "Sat, 13 Apr 2024 10:15:30 +0x00",
        "Sat, 13 Apr 2024 10:15:30 utc", "Sat, 13 Apr 2024 10:15:30 UTC trailing",
        "Xyz, 13 Apr 2024 10:15:30 UTC", "Sat, 13 Apr 24 10:15:30 UTC"}) {
    Time got{};
    EXPECT_TRUE(ParseTime(text, got).has_value()) << text;
  }
}

TEST(Deb822Integers, ParseSignedAndUnsignedDecimal) {
  std::int64_t s = 0;
  EXPECT_FALSE(ParseInt64("-9223372036854775808", s));
  EXPECT_EQ(s, INT64_MIN);
  EXPECT_FALSE(ParseInt64("+42", s));
  EXPECT_EQ(s, 42);
  // One more than INT64_MAX must be an error, not a wrapped negative number.
  EXPECT_TRUE(ParseInt64("9223372036854775808", s));
  EXPECT_TRUE(ParseInt64("", s));
  EXPECT_TRUE(ParseInt64("-", s));
  EXPECT_TRUE(ParseInt64("1 2", s));
  std::uint64_t u = 0;
  EXPECT_FALSE(ParseUint64("18446744073709551615", u));
  EXPECT_EQ(u, UINT64_MAX);
  EXPECT_TRUE(ParseUint64("18446744073709551616", u));
  // A leading plus is refused here, although the signed parser takes it.
  EXPECT_TRUE(ParseUint64("+1", u));
}

}  // namespace
}  // namespace depotsync::repository::apt::deb822
