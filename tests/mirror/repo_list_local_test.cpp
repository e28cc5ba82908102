// The repositories of a local mirror: complete yum and apt copies are listed by
// their relative path; incomplete ones, image repositories and symbolic links
// are not.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "logsetup/log.h"
#include "mirror/listing_errors.h"
#include "mirror/repo_list.h"
#include "support/mtls_server.h"

namespace depotsync::mirror {
namespace {

namespace fs = std::filesystem;
using Strings = std::vector<std::string>;

// In text order r/shipped-x comes before r/x, which is why the yum path leads in the expected
// lists.
constexpr char kYum[] = "r/shipped-x/base-1.0-amd64_acme_linux_8-yum";
constexpr char kApt[] = "r/x/base-1.0-amd64_acme_linux_8-apt";

// SetUp builds one tree holding two complete copies and four things that must not be listed: a
// half yum copy, a half apt copy, an image repository and a symbolic link to the complete yum
// copy.
class RepoListLocalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    work_ = testsupport::MakeTempDir("ds-localrepos-");
    root_ = work_ + "/mirror";
    Touch(std::string(kYum) + "/repodata/repomd.xml");
    Touch(std::string(kApt) + "/dists/stable/Release");
    Touch(std::string(kApt) + "/pool/main/a.deb");
    // The repodata directory exists without repomd.xml, which makes this yum copy incomplete.
    fs::create_directories(root_ + "/r/x/half-1.0-amd64_acme_linux_8-yum/repodata");
    // Release lies under dists/other instead of dists/stable, and that is not enough for a
    // complete apt copy.
    Touch("r/x/halfapt-1.0-amd64_acme_linux_8-apt/dists/other/Release");
    Touch("r/x/img-1.0-amd64_acme_linux_8-docker/image_list.json");
    fs::create_directories(root_ + "/links");
    fs::create_directory_symlink(root_ + "/" + kYum,
                                 root_ + "/links/copy-1.0-amd64_acme_linux_8-yum");
  }
  void TearDown() override { fs::remove_all(work_); }

  void Touch(const std::string& rel) {
    fs::create_directories(fs::path(root_ + "/" + rel).parent_path());
    // The content is a lone x, so the listing has to judge completeness without parsing these
    // files.
    std::ofstream(root_ + "/" + rel) << "x";
  }

  // The default platform is an empty filter, while nullopt leaves the filter unset. root_ is read
  // at each call, so a test may point it elsewhere between calls.
  Strings List(const std::string& type, std::optional<std::string> platform = "") {
    auto cfg = std::make_shared<Config>();
    cfg->Output = root_;
    if (platform) cfg->PlatformFilter = repositorypath::NewFilter(*platform);
    Strings out;
    for (const auto& rp : GetLocalRepositoryList(Mirror{cfg}, type)) out.push_back(rp.Path);
    return out;
  }

  std::string work_;
  std::string root_;
};

TEST_F(RepoListLocalTest, CompleteYumAndAptCopiesOnly) {
  std::FILE* log = std::tmpfile();
  logsetup::SetupLogging(log, nullptr, true, false);
  const Strings all = List("");
  logsetup::ResetLogging();
  EXPECT_EQ(all, (Strings{kYum, kApt}));
  std::fflush(log);
  std::rewind(log);
  // At most 64 KiB of the log is read, then the string is cut to the bytes received; a longer log
  // would lose its end.
  std::string text(1 << 16, '\0');
  text.resize(std::fread(text.data(), 1, text.size(), log));
  std::fclose(log);
  EXPECT_NE(text.find("skipping incomplete repository: " + root_ +
                      "/r/x/half-1.0-amd64_acme_linux_8-yum/repodata\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("skipping incomplete repository: " + root_ +
                      "/r/x/halfapt-1.0-amd64_acme_linux_8-apt/dists\n"),
            std::string::npos);

  EXPECT_EQ(List("apt"), Strings{kApt});
  EXPECT_EQ(List("yum", std::nullopt), Strings{kYum});
  EXPECT_EQ(List("", "amd64-acme-linux-8"), (Strings{kYum, kApt}));
}

TEST_F(RepoListLocalTest, NothingMatchingAndMissingDirectory) {
  try {
    // The available types omit docker even though an image repository lies in the tree, because
    // the message is built from the complete yum and apt copies.
    List("docker", "arm64-acme-linux-9");
    ADD_FAILURE() << "no error";
  } catch (const NoRepositoriesError& e) {
    EXPECT_STREQ(e.what(),
                 "No repositories match current filter, available repo types: apt, yum, "
                 "available platforms: amd64-acme-linux-8");
  }
  // A directory with nothing complete in it is a failed filter, but a missing directory is a
  // PathError. TearDown removes work_, so changing root_ does not affect the cleanup.
  fs::remove_all(root_);
  fs::create_directories(root_ + "/empty/repodata");
  EXPECT_THROW(List(""), NoRepositoriesError);
  root_ = work_ + "/missing";
  try {
    List("");
    ADD_FAILURE() << "no error";
  } catch (const PathError& e) {
    EXPECT_TRUE(e.NotExist()) << e.what();
  }
}

}  // namespace
}  // namespace depotsync::mirror
