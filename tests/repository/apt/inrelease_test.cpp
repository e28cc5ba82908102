/*
 * Checks that a cleartext-signed message is reduced to its signed text and that the digest list in
 * that text agrees with a Release parsed beforehand. The comparison tests parse kRelease into
 * metadata first and then offer wrapped variants of the same text, so a case differs from the
 * accepted one in a single respect. The table runs through CheckInRelease directly and again
 * through the metadata's CheckExtraFile, which must give the same error text.
 */
#include "repository/apt/inrelease.h"

#include <fmt/core.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "errors/error.h"
#include "repository/apt/apt.h"
#include "support/error_text.h"

namespace depotsync::repository::apt {
namespace {

// An empty result stands for "nothing was thrown", so a table can state acceptance and refusal in
// one error field.
std::string errorOf(const std::function<void()>& f) { return testsupport::ErrorOf(f, ""); }

// 64 hex digits are the length of a SHA-256 digest; two different ones let a case swap a digest
// without changing its form.
const std::string kHexA(64, 'a');
const std::string kHexB(64, 'b');

// The leading space makes the line a continuation of the SHA256 field. The size is padded on the
// left to 16 columns, so "1234" gets 12 extra spaces.
std::string hashLine(const std::string& hex, const std::string& size, const std::string& path) {
  return fmt::format(" {} {:>16} {}\n", hex, size, path);
}

// Must stay below kHexA and kHexB: strings at namespace scope are built in the order of their
// definition within a file, and hashLine reads both.
const std::string kRelease =
    "Origin: Test\nSuite: stable\nDate: Sat, 13 Apr 2024 10:15:30 UTC\n"
    "SHA256:\n" +
    hashLine(kHexA, "1234", "main/binary-amd64/Packages") +
    hashLine(kHexB, "99", "main/binary-amd64/Packages.gz");

// The text has to end with a newline, or the signature marker would not start a line of its own.
// Dashes are not escaped here; a caller that needs that writes "- -" itself.
std::string clearsigned(const std::string& text) {
  return "-----BEGIN PGP SIGNED MESSAGE-----\nHash: SHA512\n\n" + text +
         "-----BEGIN PGP SIGNATURE-----\n\niQEzBAEBCgAdFiEE\n=abcd\n-----END PGP SIGNATURE-----\n";
}

TEST(SignedText, TakesTheTextBetweenTheHeadersAndTheSignature) {
  // The "- " in front of a line that starts with a dash is the escaping of the format and is taken
  // off: "- -dashed" gives "-dashed".
  EXPECT_EQ(SignedText(clearsigned("Origin: Test\n- -dashed\n")), "Origin: Test\n-dashed\n");
  // Line ends of another system and blank lines before the message.
  EXPECT_EQ(SignedText("\r\n-----BEGIN PGP SIGNED MESSAGE-----\r\nHash: SHA256\r\n\r\n"
                       "A: b  \r\n-----BEGIN PGP SIGNATURE-----\r\nxx\r\n"),
            "A: b\n");
  // One part is absent in each signed sample: the signature marker in the second, the blank line
  // that closes the headers in the third.
  const struct {
    const char* name;
    std::string message;
  } bad[] = {
      {"a bare Release file", kRelease},
      {"no signature", "-----BEGIN PGP SIGNED MESSAGE-----\nHash: SHA512\n\nA: b\n"},
      {"no end of the headers", "-----BEGIN PGP SIGNED MESSAGE-----\nHash: SHA512\n"},
      {"empty", ""},
  };
  for (const auto& c : bad) {
    EXPECT_EQ(errorOf([&] { SignedText(c.message); }), "not a cleartext-signed message") << c.name;
  }
}

TEST(CheckInRelease, TheSignedTextMustListTheReleaseFiles) {
  auto release = NewMetadata();
  io::StringReader release_in(kRelease);
  release->Parse(release_in);
  // The fields without any digest line, so that a case can append exactly the entries it wants.
  const std::string listed =
      "Origin: Test\nSuite: stable\nDate: Sat, 13 Apr 2024 10:15:30 UTC\n"
      "SHA256:\n";
  // Only path, size and digest count: the second case drops Suite and Date and is still accepted.
  // A missing entry and a surplus one are both reported as "differs", so the lists are compared in
  // both directions.
  const struct {
    const char* name;
    std::string inrelease;
    std::string error;  // empty: consistent
  } cases[] = {
      {"the same files", clearsigned(kRelease), ""},
      {"the same files in another order, other fields changed",
       clearsigned("Origin: Other\nSHA256:\n" +
                   hashLine(kHexB, "99", "main/binary-amd64/Packages.gz") +
                   hashLine(kHexA, "1234", "main/binary-amd64/Packages")),
       ""},
      {"another digest",
       clearsigned(listed + hashLine(kHexB, "1234", "main/binary-amd64/Packages") +
                   hashLine(kHexB, "99", "main/binary-amd64/Packages.gz")),
       "dists/stable/InRelease does not list the same files as the Release file: "
       "\"dists/stable/main/binary-amd64/Packages\" differs"},
      {"another size",
       clearsigned(listed + hashLine(kHexA, "1234", "main/binary-amd64/Packages") +
                   hashLine(kHexB, "98", "main/binary-amd64/Packages.gz")),
       "dists/stable/InRelease does not list the same files as the Release file: "
       "\"dists/stable/main/binary-amd64/Packages.gz\" differs"},
      {"a file less", clearsigned(listed + hashLine(kHexA, "1234", "main/binary-amd64/Packages")),
       "dists/stable/InRelease does not list the same files as the Release file: "
       "\"dists/stable/main/binary-amd64/Packages.gz\" differs"},
      {"a file more", clearsigned(kRelease + hashLine(kHexA, "1", "main/binary-i386/Packages")),
       "dists/stable/InRelease does not list the same files as the Release file: "
       "\"dists/stable/main/binary-i386/Packages\" differs"},
      {"unsigned", kRelease, "dists/stable/InRelease: not a cleartext-signed message"},
      {"no paragraph", clearsigned(""), "dists/stable/InRelease: error parsing release: EOF"},
      {"no digests", clearsigned("Origin: Test\n"),
       "dists/stable/InRelease: release is missing SHA256"},
  };
  for (const auto& c : cases) {
    io::StringReader in(c.inrelease);
    EXPECT_EQ(errorOf([&] { CheckInRelease(*release, "dists/stable/InRelease", in); }), c.error)
        << c.name;
    // The same test through the format's check of the files it fetched.
    File inrelease;
    // Path is the only field set, so it alone decides how the content is treated; with the .gpg
    // path further down, junk gives no error.
    inrelease.Path = "dists/stable/InRelease";
    // A second reader is needed because the direct check has already consumed the first.
    io::StringReader again(c.inrelease);
    EXPECT_EQ(errorOf([&] { release->CheckExtraFile(inrelease, again); }), c.error) << c.name;
  }
  // A detached signature cannot be tested without the key.
  File detached;
  detached.Path = "dists/stable/Release.gpg";
  io::StringReader junk("not a signature");
  EXPECT_EQ(errorOf([&] { release->CheckExtraFile(detached, junk); }), "");
}

TEST(CheckInRelease, RefusesAnOversizedFile) {
  auto release = NewMetadata();
  io::StringReader release_in(kRelease);
  release->Parse(release_in);
  // The padding alone is as long as the limit, so the message exceeds it whatever the constant is.
  // The digest list is that of the Release, which leaves the size as the only ground for refusal.
  const std::string huge =
      clearsigned(kRelease + "X-Pad: " + std::string(kMaxReleaseBytes, 'x') + "\n");
  io::StringReader in(huge);
  EXPECT_EQ(errorOf([&] { CheckInRelease(*release, "dists/stable/InRelease", in); }),
            fmt::format("dists/stable/InRelease is larger than {} bytes", kMaxReleaseBytes));
}

}  // namespace
}  // namespace depotsync::repository::apt
