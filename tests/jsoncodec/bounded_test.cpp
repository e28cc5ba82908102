// Reading a JSON document within its byte and value bounds.
#include "jsoncodec/bounded.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "bounds/bounds.h"
#include "io/io.h"
#include "verify/digest.h"

namespace depotsync::jsoncodec {
namespace {

// The limit error of `f`, if it throws one.
template <typename F>
std::optional<bounds::LimitError> LimitOf(F f) {
  try {
    f();
  } catch (const bounds::LimitError& e) {
    return e;
  }
  return std::nullopt;
}

TEST(ReadBounded, TakesUpToTheLimitAndHashesEveryByteRead) {
  const std::string text(40000, 'x');  // more than one read buffer
  for (std::size_t limit : {text.size(), text.size() + 1, text.size() - 1, std::size_t{0}}) {
    io::StringReader in(text);
    verify::Hasher hasher(verify::DigestAlgorithm::kSHA256);
    std::string read;
    auto error = LimitOf([&] { read = ReadBounded(in, limit, "image list", &hasher); });
    if (limit >= text.size()) {
      EXPECT_FALSE(error) << limit;
      EXPECT_EQ(read, text);
      verify::Hasher whole(verify::DigestAlgorithm::kSHA256);
      whole.Update(text.data(), text.size());
      EXPECT_EQ(verify::HexEncode(hasher.Final()), verify::HexEncode(whole.Final()));
    } else {
      ASSERT_TRUE(error) << limit;
      EXPECT_EQ(error->Subject(), "image list");
      EXPECT_EQ(error->Limit(), limit);
    }
  }
}

TEST(CheckJSONValues, CountsEveryValueAndKeyAgainstTheLimit) {
  struct Case {
    std::string text;
    std::size_t values;  // as counted: containers, keys and scalars
  };
  const std::vector<Case> cases = {
      {"null", 1},
      {"[]", 1},
      {"[1, \"a\", true, null, 2.5]", 6},
      {"{\"a\": {\"b\": [1]}}", 6},
      {"[{}, {}, {}]", 4},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(LimitOf([&] { CheckJSONValues(c.text, c.values, "manifest"); })) << c.text;
    auto error = LimitOf([&] { CheckJSONValues(c.text, c.values - 1, "manifest"); });
    ASSERT_TRUE(error) << c.text;
    EXPECT_EQ(error->Subject(), "number of JSON values in the manifest");
    EXPECT_EQ(error->Limit(), c.values - 1);
  }
  // Text that is not JSON is left for the decoder to report.
  EXPECT_NO_THROW(CheckJSONValues("{\"a\": ", 1000, "manifest"));
  EXPECT_NO_THROW(CheckJSONValues("not json", 1000, "manifest"));
}

}  // namespace
}  // namespace depotsync::jsoncodec
