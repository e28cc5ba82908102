#include "deploymentdata/deploymentdata.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "deploymentdata/zip_builder.h"
#include "errors/error.h"

namespace depotsync::deploymentdata {
namespace {

using depotsync::testing::BuildZip;
using depotsync::testing::ZipMember;

class DeploymentDataTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl =
        (std::filesystem::temp_directory_path() / "ds-deploymentdata-XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string Write(const std::string& name, const std::string& bytes) {
    const auto path = (dir_ / name).string();
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }

  std::filesystem::path dir_;
};

const char* kOrder1 =
    R"({"oomFormatVersion":"1.0","metaRepo":{"url":"https://meta","rpm":"meta.rpm",
  "orderables":["a","b"]},"artifactRepository":{"location":"registry.example:5000",
  "username":"robot","token":"t1"}})";

TEST_F(DeploymentDataTest, RecognisesMembersByNameSuffixAnywhere) {
  const auto path = Write("dd.zip", BuildZip({
                                        {"README.txt", "ignored"},
                                        {"certs/", ""},
                                        {"ZAV_CA_Certificate.pem/", ""},
                                        {"certs/entitlement_certificate.pem", "CLIENT", true},
                                        {"ZAV_CA_Certificate.pem", "CA"},
                                        {"deep/dir/old_order.oom", kOrder1, true},
                                        {"keys/cosign_release_2023.pub", "KEY"},
                                        {"cosign_release_2023.pub.bak", "not a key"},
                                    }));
  const DeploymentData dd = New(path);
  EXPECT_EQ(dd.ClientCert, "CLIENT");
  EXPECT_EQ(dd.CACert, "CA");
  EXPECT_EQ(dd.ContainerSigningPublicKey, "KEY");
  EXPECT_EQ(dd.OrderOOM.OomFormatVersion, "1.0");
  EXPECT_EQ(dd.OrderOOM.MetaRepo.URL, "https://meta");
  EXPECT_EQ(dd.OrderOOM.MetaRepo.Rpm, "meta.rpm");
  EXPECT_EQ(dd.OrderOOM.MetaRepo.Orderables, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(dd.OrderOOM.ArtifactRepository.Location, "registry.example:5000");
  EXPECT_EQ(dd.OrderOOM.ArtifactRepository.Username, "robot");
  EXPECT_EQ(dd.OrderOOM.ArtifactRepository.Token, "t1");
}

TEST_F(DeploymentDataTest, FollowsTheCentralDirectory) {
  // Members 0 and 1 in file order, the central directory lists 1 then 0, and
  // member 2 (not valid JSON) is left out of it: the directory decides.
  const auto path = Write("dd.zip", BuildZip(
                                        {
                                            {"a/ZAV_CA_Certificate.pem", "first in file"},
                                            {"b/ZAV_CA_Certificate.pem", "second in file", true},
                                            {"order.oom", "{not json"},
                                        },
                                        {1, 0}));
  EXPECT_EQ(New(path).CACert, "first in file");
}

TEST_F(DeploymentDataTest, MergesOrderFilesKeyByKey) {
  const char* order2 =
      R"({"ARTIFACTREPOSITORY":{"Username":"other"},"metaRepo":{"orderables":["c"]},
    "unknown":{"x":[1,2]},"oomFormatVersion":null})";
  const auto path = Write("dd.zip", BuildZip({{"1/order.oom", kOrder1}, {"2/order.oom", order2}}));
  const OrderOOM order = New(path).OrderOOM;
  EXPECT_EQ(order.OomFormatVersion, "1.0");
  EXPECT_EQ(order.MetaRepo.URL, "https://meta");
  EXPECT_EQ(order.MetaRepo.Orderables, (std::vector<std::string>{"c"}));
  EXPECT_EQ(order.ArtifactRepository.Location, "registry.example:5000");
  EXPECT_EQ(order.ArtifactRepository.Username, "other");
  EXPECT_EQ(order.ArtifactRepository.Token, "t1");
}

TEST(DecodeOrderOOMTest, ExactKeyWinsOverCaseInsensitiveOne) {
  OrderOOM order;
  DecodeOrderOOM(R"({"artifactRepository":{"Token":"folded","token":"exact","TOKEN":"x"}})", order);
  EXPECT_EQ(order.ArtifactRepository.Token, "exact");
  DecodeOrderOOM(R"({"artifactRepository":{"LOCATION":"folded"}})", order);
  EXPECT_EQ(order.ArtifactRepository.Location, "folded");
  EXPECT_EQ(order.ArtifactRepository.Token, "exact");
}

TEST_F(DeploymentDataTest, MissingMembersLeaveFieldsEmpty) {
  const char* no_token = R"({"artifactRepository":{"location":"r","username":"u"}})";
  DeploymentData dd = New(Write(
      "a.zip", BuildZip({{"ZAV_CA_Certificate.pem", "CA"}, {"entitlement_certificate.pem", "C"}})));
  EXPECT_EQ(dd.CACert, "CA");
  EXPECT_EQ(dd.ClientCert, "C");
  EXPECT_TRUE(dd.ContainerSigningPublicKey.empty());
  EXPECT_TRUE(dd.OrderOOM.ArtifactRepository.Location.empty());
  EXPECT_TRUE(dd.OrderOOM.ArtifactRepository.Token.empty());

  dd = New(Write("b.zip", BuildZip({{"order.oom", no_token}})));
  EXPECT_EQ(dd.OrderOOM.ArtifactRepository.Username, "u");
  EXPECT_TRUE(dd.OrderOOM.ArtifactRepository.Token.empty());
}

TEST_F(DeploymentDataTest, BadInputGivesAClearError) {
  const std::string good =
      BuildZip({{"ZAV_CA_Certificate.pem", std::string(4000, 'c'), true}, {"order.oom", kOrder1}});
  struct Case {
    const char* what;
    std::string bytes;
    const char* message_part;
  };
  const std::vector<Case> cases = {
      {"plain text", "this is not a zip archive\n", ""},
      {"empty file", "", ""},
      {"truncated", good.substr(0, good.size() / 2), ""},
      {"truncated end record", good.substr(0, good.size() - 4), ""},
      {"bad crc", BuildZip({{"ZAV_CA_Certificate.pem", "CA", false, true}}), ""},
      {"order not json", BuildZip({{"order.oom", "{\"metaRepo\": [1,"}}), "parse error"},
      {"order wrong type", BuildZip({{"order.oom", R"({"artifactRepository":{"token":5}})"}}),
       "token"},
      {"order not object", BuildZip({{"order.oom", R"(["x"])"}}), "array"},
      {"list of numbers", BuildZip({{"order.oom", R"({"metaRepo":{"orderables":[1]}})"}}),
       "orderables"},
  };
  for (const auto& c : cases) {
    const auto path = Write("bad.zip", c.bytes);
    try {
      New(path);
      ADD_FAILURE() << c.what << ": no error";
    } catch (const Error& e) {
      EXPECT_NE(std::string(e.what()), "") << c.what;
      EXPECT_NE(std::string(e.what()).find(c.message_part), std::string::npos)
          << c.what << ": " << e.what();
    }
  }
}

TEST_F(DeploymentDataTest, MissingArchiveIsAFileSystemError) {
  try {
    New((dir_ / "absent.zip").string());
    FAIL() << "no error";
  } catch (const PathError& e) {
    EXPECT_TRUE(e.NotExist());
  }
}

}  // namespace
}  // namespace depotsync::deploymentdata
