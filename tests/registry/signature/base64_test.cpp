#include "registry/signature/base64.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "registry/signature/keys.h"
#include "support/cert_texts.h"

namespace depotsync::registry::signature {
namespace {

TEST(DecodeBase64, DecodesStandardBase64) {
  const struct {
    const char* text;
    std::string bytes;
  } cases[] = {
      {"", ""},
      {"Zg==", "f"},
      {"Zm8=", "fo"},
      {"Zm9v", "foo"},
      {"Zm9vYg==", "foob"},
      {"+/8=", "\xfb\xff"},
      {"Zm9v\r\nYmFy\n", "foobar"},  // a signature written across lines
  };
  for (const auto& c : cases) EXPECT_EQ(DecodeBase64(c.text), c.bytes) << c.text;
}

TEST(DecodeBase64, RoundTripsEveryLengthOfBinaryBytes) {
  std::string bytes;
  for (int n = 0; n < 70; ++n) {
    EXPECT_EQ(DecodeBase64(testkeys::EncodeBase64(bytes)), bytes) << n;
    bytes.push_back(static_cast<char>(n * 37 + 200));
  }
}

TEST(DecodeBase64, RefusesMalformedText) {
  const struct {
    const char* text;
    const char* error;
  } cases[] = {
      {"Zg", "illegal base64 data at input byte 2"},         // cut short
      {"Zg=", "illegal base64 data at input byte 3"},        // padding cut short
      {"Z===", "illegal base64 data at input byte 1"},       // padding in the second place
      {"Zg=a", "illegal base64 data at input byte 3"},       // data after padding
      {"Zg==Zg==", "illegal base64 data at input byte 4"},   // a quantum after the padded one
      {"Zm9v YmFy", "illegal base64 data at input byte 4"},  // space is no line break
      {"Zm9-", "illegal base64 data at input byte 3"},       // URL alphabet
      {"Zm9\xc3\xa9", "illegal base64 data at input byte 3"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(testsupport::ErrorOf([&] { DecodeBase64(c.text); }), c.error) << c.text;
  }
}

}  // namespace
}  // namespace depotsync::registry::signature
