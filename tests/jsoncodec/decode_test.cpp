/*
 * Checks how JSON objects are decoded into the fields of a struct: key matching, integer range,
 * lists, error texts and text after the first value. Most cases go through Decode, which parses
 * the whole text and binds three keys to a Record. The last test calls the two parse functions
 * directly.
 */
#include <gtest/gtest.h>

#include <cstdint>

#include "errors/error.h"
#include "jsoncodec/jsoncodec.h"

namespace depotsync::jsoncodec {
namespace {

// The defaults are values no successful case supplies, so a field the decoder left alone can be
// told from one set to empty or zero.
struct Record {
  std::string digest = "unset";
  std::int64_t size = -1;
  std::vector<std::string> tags;
};

Record Decode(std::string_view text) {
  Record r;
  DecodeObject(ParseWhole(text), "record",
               {Into("digest", r.digest), Into("size", r.size), Into("tags", r.tags)});
  return r;
}

TEST(JsonDecodeTest, KeysMatchExactlyElseWithoutCase) {
  struct Case {
    const char* doc;
    const char* want;
  } cases[] = {
      {R"({"digest":"a"})", "a"},
      {R"({"DIGEST":"a"})", "a"},
      {R"({"other":"a","digests":"b"})", "unset"},
      // The exact key wins wherever it stands.
      {R"({"Digest":"b","digest":"a"})", "a"},
      {R"({"digest":"a","Digest":"b"})", "a"},
      {R"({"Digest":"b","digest":"a","DIGEST":"c"})", "a"},
      // Among keys of the same kind the later one wins.
      {R"({"Digest":"b","DIGEST":"c"})", "c"},
      {R"({"digest":"a","digest":"z"})", "z"},
      // A null leaves the field alone and hides no other key.
      {R"({"digest":null})", "unset"},
      {R"({"Digest":null,"digest":"x"})", "x"},
      {R"({"digest":null,"Digest":"x"})", "x"},
      {R"({"digest":"x","Digest":null})", "x"},
      {"null", "unset"},
  };
  for (const auto& c : cases) EXPECT_EQ(Decode(c.doc).digest, c.want) << c.doc;
}

// Both ends of the 64-bit range must arrive exactly, which a detour through double would not give.
// A null inside a list becomes an empty string and keeps its place, whereas a null for the whole
// list leaves the field as it was.
TEST(JsonDecodeTest, IntegersAndLists) {
  EXPECT_EQ(Decode(R"({"size":9223372036854775807})").size, INT64_MAX);
  EXPECT_EQ(Decode(R"({"size":-9223372036854775808})").size, INT64_MIN);
  EXPECT_EQ(Decode(R"({"tags":["a",null,"b"]})").tags, (std::vector<std::string>{"a", "", "b"}));
  EXPECT_EQ(Decode(R"({"tags":["a"],"TAGS":null})").tags, (std::vector<std::string>{"a"}));
}

// The first size is one above INT64_MAX and must fail rather than wrap or round.
TEST(JsonDecodeTest, ValuesOfTheWrongKindAreErrors) {
  struct Case {
    const char* doc;
    const char* message_part;
  } cases[] = {
      {R"({"size":9223372036854775808})", "\"size\""},
      {R"({"size":2.5})", "\"size\""},
      {R"({"size":"1"})", "cannot unmarshal string"},
      {R"({"digest":1})", "cannot unmarshal number into field \"digest\""},
      {R"({"tags":"a"})", "\"tags\" of type list"},
      {R"({"tags":[1]})", "\"tags\""},
      {R"(["digest"])", "into field \"record\" of type object"},
      {R"({"digest":"a"} x)", "json: parse error"},
  };
  for (const auto& c : cases) {
    try {
      Decode(c.doc);
      // Records the failure without leaving the loop, so the remaining cases still run.
      ADD_FAILURE() << c.doc << ": no error";
    } catch (const Error& e) {
      EXPECT_NE(std::string(e.what()).find(c.message_part), std::string::npos)
          << c.doc << ": " << e.what();
    }
  }
}

// ParseFirst stops after one complete value, but it still needs one: empty or cut-off text throws.
TEST(JsonDecodeTest, DecodingFirstValueIgnoresWhatFollows) {
  EXPECT_EQ(ParseFirst(R"({"a":1} {"b":2} garbage)")["a"], 1);
  EXPECT_THROW(ParseWhole(R"({"a":1} {"b":2})"), Error);
  EXPECT_THROW(ParseFirst(""), Error);
  EXPECT_THROW(ParseFirst("{\"a\":"), Error);
}

}  // namespace
}  // namespace depotsync::jsoncodec
