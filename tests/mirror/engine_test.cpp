// Choosing the index format by repository type, recognising a local
// repository, and keeping repository paths inside the mirror.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "fflags/fflags.h"
#include "mirror/local_repo.h"
#include "mirror/metadata_factory.h"
#include "mirror/repo_type.h"
#include "repository/apt/apt.h"
#include "repository/docker/docker.h"
#include "repository/safe_path.h"
#include "repository/yum/yum.h"

namespace depotsync::mirror {
namespace {

namespace fs = std::filesystem;

// Checks which index format a repository type gets, how a local tree is recognised, and that paths
// cannot climb out of the mirror. DockerFlag switches the docker feature through an environment
// variable for the length of one test, and the format tests need it in place before they ask for
// an index. The LocalTreeTest cases instead work on real files below a temporary root that is
// rebuilt for each of them.
class DockerFlag {
 public:
  // The prefix is set before the variable name is asked for. Switching off unsets the variable
  // explicitly, so a value inherited from the environment cannot leave docker enabled.
  explicit DockerFlag(bool on) {
    fflags::SetPrefix("depotsync_engine_test");
    var_ = fflags::GetVarName("enable_docker");
    if (on) {
      ::setenv(var_.c_str(), "1", 1);
    } else {
      ::unsetenv(var_.c_str());
    }
  }
  // Unsets the variable and does not restore an earlier value.
  ~DockerFlag() { ::unsetenv(var_.c_str()); }

 private:
  std::string var_;
};

enum class Kind { kYum, kApt, kDocker };

// The pointer form of dynamic_cast yields null on a mismatch, so a wrong format gives false and no
// exception.
bool IsKind(const repository::Metadata& md, Kind kind) {
  switch (kind) {
    case Kind::kYum:
      return dynamic_cast<const repository::yum::YumMetadata*>(&md) != nullptr;
    case Kind::kApt:
      return dynamic_cast<const repository::apt::AptMetadata*>(&md) != nullptr;
    case Kind::kDocker:
      return dynamic_cast<const repository::docker::DockerMetadata*>(&md) != nullptr;
  }
  return false;
}

TEST(NewMetadataTest, TypesThatHaveAFormat) {
  DockerFlag flag(true);
  // Removing old versions is refused, with the format's own warning, where a
  // local copy cannot drop the files of one version alone.
  const struct {
    const char* type;
    Kind kind;
    // Empty where old versions can be removed, otherwise the exact warning expected.
    const char* old_versions_kept;
  } cases[] = {
      {"yum", Kind::kYum, ""},
      {"win", Kind::kYum, ""},
      {"zavmd", Kind::kYum, ""},
      {"apt", Kind::kApt, "removing old packages from apt repositories is not supported"},
      {"docker", Kind::kDocker, "removing old images from docker repositories is not supported"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    repository::MetadataPtr md = emptyIndexFor(c.type);
    ASSERT_TRUE(md);
    EXPECT_TRUE(IsKind(*md, c.kind));
    EXPECT_EQ(md->OldVersionsKept(), c.old_versions_kept);
  }
  EXPECT_EQ(emptyIndexFor("apt")->MetadataPath(), "dists/stable/Release");
  // Each call makes an independent index.
  EXPECT_NE(emptyIndexFor("yum"), emptyIndexFor("yum"));
}

TEST(NewMetadataTest, InvalidTypesNameTheType) {
  DockerFlag flag(true);
  // Matching is case-sensitive, and the empty type is refused too, with a message that ends right
  // after "type ".
  for (const char* type : {"APT", "Yum", "", "metayumzavmd", "rpm"}) {
    SCOPED_TRACE(type);
    try {
      emptyIndexFor(type);
      FAIL() << "no error";
    } catch (const InvalidRepositoryTypeError& e) {
      EXPECT_EQ(e.RepositoryType, type);
      EXPECT_EQ(std::string(e.what()), std::string("invalid repository type ") + type);
    }
  }
}

TEST(NewMetadataTest, DockerNeedsTheFeatureFlag) {
  DockerFlag flag(false);
  // The unary plus turns each captureless lambda into a plain function pointer; without it the two
  // closures have different types and cannot share one braced list.
  for (auto make : {+[] { emptyIndexFor("docker"); },
                    +[] { NewLocalRepo(std::make_shared<Config>(), "/tmp", "r/x", "docker"); }}) {
    try {
      make();
      FAIL() << "no error";
    } catch (const RegistryCommandError& e) {
      EXPECT_EQ(e.RepositoryType, "docker");
      EXPECT_STREQ(e.what(),
                   "repository type docker is not supported by this command, please use 'mirror "
                   "registry'");
    }
  }
}

class LocalTreeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes running side by side apart, and the removal that follows
    // clears a tree left by an earlier process with the same id.
    root_ = fs::temp_directory_path() / ("engine_test_" + std::to_string(::getpid()));
    fs::remove_all(root_);
    fs::create_directories(root_);
  }
  void TearDown() override { fs::remove_all(root_); }
  // Parents are created first because ofstream does not make directories. The content is a dummy,
  // so detection has to work from the paths alone.
  void Touch(const std::string& relative) {
    fs::create_directories((root_ / relative).parent_path());
    std::ofstream(root_ / relative) << "x";
  }
  fs::path root_;
};

TEST_F(LocalTreeTest, DetectRepositoryType) {
  Touch("y/repodata/repomd.xml");
  Touch("a/dists/stable/Release");
  Touch("both/repodata/repomd.xml");
  Touch("both/dists/stable/Release");
  Touch("incomplete/repodata/primary.xml.gz");
  Touch("other/dists/testing/Release");
  EXPECT_EQ(DetectRepositoryType(root_ / "y"), "yum");
  EXPECT_EQ(DetectRepositoryType(root_ / "a"), "apt");
  // With both marker files present yum wins over apt.
  EXPECT_EQ(DetectRepositoryType(root_ / "both"), "yum");
  // A repodata directory without repomd.xml does not count as yum, and below, a Release file
  // outside dists/stable does not count as apt.
  EXPECT_EQ(DetectRepositoryType(root_ / "incomplete"), "");
  EXPECT_EQ(DetectRepositoryType(root_ / "other"), "");
  EXPECT_EQ(DetectRepositoryType(root_ / "absent"), "");
}

TEST_F(LocalTreeTest, RepositoryPathsStayInsideTheMirror) {
  auto cfg = std::make_shared<Config>();
  auto repo = NewLocalRepo(cfg, root_, "/r/shipped-x/base-1.0-amd64_acme_linux_8-yum", "yum");
  // The leading slash of the given path is dropped, so it lands below the root and not at the
  // filesystem's own root.
  EXPECT_EQ(repo->Dir(), (root_ / "r/shipped-x/base-1.0-amd64_acme_linux_8-yum").string());
  EXPECT_EQ(repo->FilePath("repodata/./repomd.xml"), repo->Dir() + "/repodata/repomd.xml");
  // The second path goes down one level and up two, ending beside the root; the empty one would
  // name the root itself.
  for (const char* hostile : {"../outside", "r/../../outside", ""}) {
    SCOPED_TRACE(hostile);
    EXPECT_THROW(NewLocalRepo(cfg, root_, hostile, "yum"), repository::UnsafePathError);
  }
  for (const char* hostile : {"../../etc/passwd", "/etc/passwd", "a/../../b"}) {
    SCOPED_TRACE(hostile);
    EXPECT_THROW(repo->FilePath(hostile), repository::UnsafePathError);
    repository::File file;
    file.Path = hostile;
    // For the same path FilePath throws, but upToDate answers false.
    EXPECT_FALSE(repo->upToDate(file));
  }
}

TEST_F(LocalTreeTest, NeverMirroredRepositoryHasNoPackages) {
  auto repo = NewLocalRepo(std::make_shared<Config>(), root_, "r/none", "yum");
  // Parsing fails because nothing was mirrored, yet the calls after it must still report an empty
  // repository. The kind of error is left open.
  EXPECT_ANY_THROW(repo->ParsePrimary());
  EXPECT_TRUE(repo->GetPackages().empty());
  EXPECT_EQ(repo->GetSize(), 0);
  EXPECT_EQ(repo->journal().Pending(), 0u);
}

}  // namespace
}  // namespace depotsync::mirror
