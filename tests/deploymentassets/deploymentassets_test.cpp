#include "deploymentassets/deploymentassets.h"

#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <zlib.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/gzip.h"

namespace depotsync::deploymentassets {
namespace {

enum class EntryType { kFile, kDir, kSymlink, kHardlink };

struct Entry {
  std::string name;
  std::string content;
  EntryType type = EntryType::kFile;
};

const char* kStable = R"(apiVersion: zav.example/v1
kind: Cadence
metadata:
  creationTimestamp: "2024-03-01T00:00:00Z"
  name: stable-2024.03
  labels: {team: x}
spec:
  displayName: Stable 2024.03
  name: stable
  version: 2024.03
  release: r5
  extra: [1, 2, 3]
unknownTop: true
)";

class DeploymentAssetsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (std::filesystem::temp_directory_path() / "ds-assets-XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string Path(const std::string& name) const { return (dir_ / name).string(); }

  std::string WriteFile(const std::string& name, const std::string& bytes) {
    std::ofstream(Path(name), std::ios::binary) << bytes;
    return Path(name);
  }

  // A tar archive, gzip-compressed unless `gzip` is false.
  std::string WriteTar(const std::string& name, const std::vector<Entry>& entries,
                       bool gzip = true) {
    archive* a = archive_write_new();
    archive_write_set_format_pax_restricted(a);
    if (gzip) archive_write_add_filter_gzip(a);
    EXPECT_EQ(archive_write_open_filename(a, Path(name).c_str()), ARCHIVE_OK);
    for (const auto& e : entries) {
      archive_entry* entry = archive_entry_new();
      archive_entry_set_pathname(entry, e.name.c_str());
      archive_entry_set_perm(entry, 0644);
      switch (e.type) {
        case EntryType::kFile:
          archive_entry_set_filetype(entry, AE_IFREG);
          archive_entry_set_size(entry, static_cast<la_int64_t>(e.content.size()));
          break;
        case EntryType::kDir:
          archive_entry_set_filetype(entry, AE_IFDIR);
          break;
        case EntryType::kSymlink:
          archive_entry_set_filetype(entry, AE_IFLNK);
          archive_entry_set_symlink(entry, e.content.c_str());
          break;
        case EntryType::kHardlink:
          archive_entry_set_filetype(entry, AE_IFREG);
          archive_entry_set_hardlink(entry, e.content.c_str());
          break;
      }
      EXPECT_EQ(archive_write_header(a, entry), ARCHIVE_OK);
      if (e.type == EntryType::kFile) archive_write_data(a, e.content.data(), e.content.size());
      archive_entry_free(entry);
    }
    archive_write_close(a);
    archive_write_free(a);
    return Path(name);
  }

  std::filesystem::path dir_;
};

std::string Spec(const std::string& name, const std::string& version, const std::string& release) {
  return "spec:\n  name: " + name + "\n  version: \"" + version + "\"\n  release: " + release +
         "\n";
}

TEST_F(DeploymentAssetsTest, ReadsTheCadenceDescription) {
  const auto path = WriteTar("a.tar.gz", {
                                             {"zav-bases/", "", EntryType::kDir},
                                             {"zav-bases/.orchestration/", "", EntryType::kDir},
                                             {"zav-bases/chart.tgz", std::string(100000, 'x')},
                                             {kCadenceMember, kStable},
                                             {"zav-bases/README", "hello"},
                                         });
  const DeploymentAssets assets = New(path);
  EXPECT_EQ(assets.Cadence.Name, "stable");
  EXPECT_EQ(assets.Cadence.Version, "2024.03");
  EXPECT_EQ(assets.Cadence.Release, "r5");
  EXPECT_EQ(assets.Cadence.DisplayName, "Stable 2024.03");
}

TEST_F(DeploymentAssetsTest, LastDescriptionWins) {
  const auto path = WriteTar("a.tar.gz", {
                                             {kCadenceMember, Spec("stable", "2024.03", "r5")},
                                             {"other", "x"},
                                             {kCadenceMember, Spec("fast", "2024.10", "r7")},
                                             {"zav-bases/z", "y"},
                                         });
  const DeploymentAssets assets = New(path);
  EXPECT_EQ(assets.Cadence.Name, "fast");
  EXPECT_EQ(assets.Cadence.Version, "2024.10");
  EXPECT_EQ(assets.Cadence.Release, "r7");
}

TEST_F(DeploymentAssetsTest, OnlyTheExactRegularMemberCounts) {
  const std::string spec = Spec("stable", "2024.03", "r5");
  const std::vector<std::vector<Entry>> archives = {
      {},
      {{"./zav-bases/.orchestration/cadence.yaml", spec}},
      {{"x/zav-bases/.orchestration/cadence.yaml", spec}},
      {{"zav-bases/.orchestration/cadence.yml", spec}},
      {{"zav-bases/.orchestration/cadence.yaml", "target", EntryType::kSymlink}},
      {{"real.yaml", spec}, {kCadenceMember, "real.yaml", EntryType::kHardlink}},
  };
  for (std::size_t i = 0; i < archives.size(); ++i) {
    const auto path = WriteTar("none" + std::to_string(i) + ".tar.gz", archives[i]);
    try {
      New(path);
      ADD_FAILURE() << "archive " << i << ": no error";
    } catch (const NoCadenceDataError& e) {
      EXPECT_STREQ(e.what(),
                   "no cadence data found, cadence data was added to the deployment assets "
                   "starting with stable-2021.1.2, please specify the cadence information using "
                   "the --cadence and --release flags");
    }
  }
}

TEST_F(DeploymentAssetsTest, DescriptionWithoutSpecGivesEmptyFields) {
  const auto path = WriteTar("a.tar.gz", {{kCadenceMember, "apiVersion: v1\nkind: Cadence\n"}});
  const DeploymentAssets assets = New(path);
  EXPECT_EQ(assets.Cadence.Name, "");
  EXPECT_EQ(assets.Cadence.Version, "");
  EXPECT_EQ(assets.Cadence.Release, "");
}

TEST(ParseCadenceDataTest, DecodesAllFieldsOfTheFirstDocument) {
  const std::string text = std::string(kStable) + "---\nspec:\n  name: second\n";
  io::StringReader reader(text);
  const Cadence c = ParseCadenceData(reader);
  EXPECT_EQ(c.APIVersion, "zav.example/v1");
  EXPECT_EQ(c.Kind, "Cadence");
  EXPECT_EQ(c.Metadata.CreationTimestamp, "2024-03-01T00:00:00Z");
  EXPECT_EQ(c.Metadata.Name, "stable-2024.03");
  EXPECT_EQ(c.Spec.Name, "stable");
  EXPECT_EQ(c.Spec.Version, "2024.03");

  io::StringReader nulls("spec:\n  name: ~\n  version:\n");
  EXPECT_EQ(ParseCadenceData(nulls).Spec.Name, "");
}

TEST_F(DeploymentAssetsTest, BadInputGivesAClearError) {
  const std::string good = testsupport::Gzip(std::string(4096, 'a'));
  struct Case {
    const char* what;
    std::string path;
    const char* message_part;
  };
  const auto full =
      WriteTar("full.tar.gz", {{"big", std::string(200000, 'q')}, {kCadenceMember, kStable}});
  std::string bytes;
  {
    std::ifstream in(full, std::ios::binary);
    bytes.assign(std::istreambuf_iterator<char>(in), {});
  }
  const std::vector<Case> cases = {
      {"plain text", WriteFile("text.tar.gz", "just some text\n"), "gzip: invalid header"},
      {"empty file", WriteFile("empty.tar.gz", ""), "gzip: invalid header"},
      {"plain tar", WriteTar("plain.tar", {{kCadenceMember, kStable}}, false),
       "gzip: invalid header"},
      {"gzip of text", WriteFile("gztext.tar.gz", testsupport::Gzip("not a tar archive at all\n")),
       ""},
      {"gzip of zeros", WriteFile("zeros.tar.gz", good), ""},
      {"truncated", WriteFile("cut.tar.gz", bytes.substr(0, bytes.size() / 2)), ""},
      {"yaml syntax", WriteTar("syntax.tar.gz", {{kCadenceMember, "spec: [unclosed\n  name: x"}}),
       ""},
      {"yaml shape", WriteTar("shape.tar.gz", {{kCadenceMember, "spec:\n  - name\n  - x\n"}}),
       "spec"},
      {"yaml nesting",
       WriteTar("deep.tar.gz",
                {{kCadenceMember, "spec: " + std::string(5000, '[') + std::string(5000, ']')}}),
       "nested too deeply"},
      {"yaml scalar", WriteTar("scalar.tar.gz", {{kCadenceMember, "just a string\n"}}), "scalar"},
      {"yaml map for string",
       WriteTar("mapname.tar.gz", {{kCadenceMember, "spec:\n  name: {a: b}\n"}}), "name"},
  };
  for (const auto& c : cases) {
    try {
      New(c.path);
      ADD_FAILURE() << c.what << ": no error";
    } catch (const NoCadenceDataError& e) {
      ADD_FAILURE() << c.what << ": " << e.what();
    } catch (const Error& e) {
      EXPECT_NE(std::string(e.what()), "") << c.what;
      EXPECT_NE(std::string(e.what()).find(c.message_part), std::string::npos)
          << c.what << ": " << e.what();
    }
  }
}

TEST_F(DeploymentAssetsTest, MissingArchiveIsAFileSystemError) {
  try {
    New(Path("absent.tar.gz"));
    FAIL() << "no error";
  } catch (const PathError& e) {
    EXPECT_TRUE(e.NotExist());
  }
}

}  // namespace
}  // namespace depotsync::deploymentassets
