/*
 * Pins the exact text written for JSON numbers and strings, byte for byte. Both tests are tables
 * that feed one value at a time to the encoder and compare the whole output.
 */
#include <gtest/gtest.h>

#include "jsoncodec/jsoncodec.h"

namespace depotsync::jsoncodec {
namespace {

// Plain notation runs from 1e-6 up to but not including 1e21; outside that an exponent is used.
// Digits beyond the shortest round-trip form become zeros, as in 123456789012345680000.
TEST(JsonEncodeTest, NumbersAreWrittenAsDoublesInShortestForm) {
  struct Case {
    double value;
    const char* want;
  } cases[] = {
      {0, "0"},
      {1, "1"},
      {-2.5, "-2.5"},
      {0.1, "0.1"},
      {1e-6, "0.000001"},
      {9.99e-7, "9.99e-7"},
      {1e20, "100000000000000000000"},
      {1e21, "1e+21"},
      {1.5e300, "1.5e+300"},
      {123456789012345678901.0, "123456789012345680000"},
      {1e-100, "1e-100"},
      {0.000123, "0.000123"},
      {12345.678, "12345.678"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatNumber(c.value), c.want) << c.value;
}

TEST(JsonEncodeTest, StringsEscapeMarkupControlsAndInvalidUtf8) {
  struct Case {
    std::string in;
    const char* want;
  } cases[] = {
      {"plain", R"("plain")"},
      {"a<b>&c", R"("a\u003cb\u003e\u0026c")"},
      {"q\"b\\", R"("q\"b\\")"},
      {"\n\r\t\b\f", R"("\n\r\t\b\f")"},
      {std::string("\x01\x1f\x7f", 3), "\"\\u0001\\u001f\x7f\""},
      {"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80", "\"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\""},
      {"\xe2\x80\xa8\xe2\x80\xa9", R"("\u2028\u2029")"},
      {"\xff"
       "a\xc0\xaf"
       "\xed\xa0\x80",
       R"("\ufffda\ufffd\ufffd\ufffd\ufffd\ufffd")"},
  };
  for (const auto& c : cases) {
    std::string out;
    EncodeString(c.in, out);
    EXPECT_EQ(out, c.want) << c.in;
  }
}

}  // namespace
}  // namespace depotsync::jsoncodec
