// Hostile apt indexes: a paragraph or a Release file far beyond any real one,
// and sizes that would wrap a sum. Each fails naming the file (or the Release)
// and the limit, and the packages of the failed file are not kept.
#include <fmt/core.h>
#include <gtest/gtest.h>

#include <string>

#include "errors/error.h"
#include "repository/apt/apt.h"

namespace depotsync::repository::apt {
namespace {

const std::string kPackagesPath = "dists/stable/main/binary-amd64/Packages";

std::string repeat(const std::string& unit, std::size_t count) {
  std::string out;
  out.reserve(unit.size() * count);
  for (std::size_t i = 0; i < count; ++i) out += unit;
  return out;
}

std::string errorOf(Metadata& md, const std::string& path, const std::string& text) {
  io::StringReader in(text);
  try {
    if (path.empty()) {
      md.Parse(in);
      md.Paths();
    } else {
      File file;
      file.Path = path;
      md.ParsePrimary(file, in);
    }
  } catch (const Error& e) {
    return e.what();
  }
  return "<no error>";
}

std::string paragraph(const std::string& name, const std::string& size_line) {
  return fmt::format("Package: {}\nVersion: 1.0\nFilename: pool/{}.deb\n{}\n\n", name, name,
                     size_line);
}

TEST(HostileApt, PackagesFilesBeyondTheLimitsFailAndKeepNothingOfTheFile) {
  const std::string long_line = " " + std::string(60000, 'x') + "\n";
  const struct {
    const char* name;
    std::string text;
    std::string error;
  } cases[] = {
      // 32 bytes of the first two lines, then lines of 60,002: the 18th
      // continuation (line 20) passes 1 MiB.
      {"a description of 2.4 MB", "Package: bomb\nDescription: bomb\n" + repeat(long_line, 40),
       "paragraph at line 20 exceeds the limit of 1 MiB"},
      {"two sizes at the 64-bit limit",
       paragraph("a", "Size: 9223372036854775807") + paragraph("b", "Size: 9223372036854775807"),
       "invalid size 9223372036854775807 in \"Size\": sizes range from 0 to 9007199254740992"},
      {"a negative size", paragraph("a", "Size: -5"), "invalid size -5 in \"Size\""},
      {"a negative installed size", paragraph("a", "Installed-Size: -1"),
       "invalid size -1 in \"Installed-Size\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto md = NewMetadata();
    EXPECT_EQ(errorOf(*md, "dists/stable/main/binary-i386/Packages", paragraph("first", "Size: 1")),
              "<no error>");
    EXPECT_EQ(errorOf(*md, kPackagesPath, c.text)
                  .rfind("error parsing " + kPackagesPath + ": " + c.error, 0),
              0u)
        << errorOf(*md, kPackagesPath, c.text);
    ASSERT_EQ(md->Packages().size(), 1u);
    EXPECT_EQ(md->Packages()[0]->Name(), "first");
  }
}

TEST(HostileApt, ReleaseFilesBeyondTheLimitsFail) {
  const std::string digest(64, 'a');
  const struct {
    const char* name;
    std::string text;
    std::string error;
  } cases[] = {
      {"a description of 5 MB",
       "Date: Sat, 13 Apr 2024 10:15:30 UTC\nDescription: x\n" +
           repeat(" " + std::string(1000, 'x') + "\n", 5000),
       " exceeds the limit of 4 MiB"},
      // 600 KB of text, but each line is one more list element to keep.
      {"200,000 one-character digest lines", "SHA256:\n" + repeat(" x\n", 200000),
       " exceeds the limit of 4 MiB"},
      {"a negative file size",
       fmt::format("SHA256:\n {} {:>16} main/binary-amd64/Packages\n", digest, -5),
       "invalid size -5 in \"size\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto md = NewMetadata();
    std::string error = errorOf(*md, "", c.text);
    EXPECT_EQ(error.rfind("error parsing release: ", 0), 0u) << error;
    EXPECT_NE(error.find(c.error), std::string::npos) << error;
  }
}

}  // namespace
}  // namespace depotsync::repository::apt
