// The mirror Config of remote commands: filters, archives, certificate sources,
// the downloader settings and the container-signing key, on the real command tree.
#include "cmd/remote_options.h"

#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "cmd/config_registry.h"
#include "cmd/registry_handlers.h"
#include "cmd/root.h"
#include "errors/error.h"
#include "http/pem.h"
#include "support/mtls_server.h"

namespace depotsync::cmd {
namespace {

namespace fs = std::filesystem;

using testsupport::ReadFile;

// Writes an archive of `format` ("zip" or "tar.gz") with the given members.
void WriteArchive(const std::string& path, const std::string& format,
                  const std::vector<std::pair<std::string, std::string>>& members) {
  archive* a = archive_write_new();
  if (format == "zip") {
    archive_write_set_format_zip(a);
  } else {
    archive_write_set_format_pax_restricted(a);
    archive_write_add_filter_gzip(a);
  }
  ASSERT_EQ(archive_write_open_filename(a, path.c_str()), ARCHIVE_OK);
  for (const auto& [name, content] : members) {
    archive_entry* e = archive_entry_new();
    archive_entry_set_pathname(e, name.c_str());
    archive_entry_set_filetype(e, AE_IFREG);
    archive_entry_set_perm(e, 0644);
    archive_entry_set_size(e, static_cast<la_int64_t>(content.size()));
    ASSERT_EQ(archive_write_header(a, e), ARCHIVE_OK);
    archive_write_data(a, content.data(), content.size());
    archive_entry_free(e);
  }
  archive_write_close(a);
  archive_write_free(a);
}

const char* kAuthError =
    "please specify either --cacert and --cert or --deployment-data to provide authentication "
    "information";

class RemoteOptionsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = testsupport::MakeTempDir("ds-remote-");
    old_home_ = getenv("HOME") ? getenv("HOME") : "";
    setenv("HOME", home_.c_str(), 1);
    for (const char* key : {"PLATFORM", "CADENCE", "RELEASE", "CACERT", "CERT", "DEPLOYMENT-DATA",
                            "DEPLOYMENT-ASSETS", "URL", "PATH"}) {
      unsetenv(("ZAV_DEPOTSYNC_" + std::string(key)).c_str());
    }
  }
  void TearDown() override {
    setenv("HOME", old_home_.c_str(), 1);
    unsetenv("ZAV_DEPOTSYNC_PLATFORM");
    unsetenv("ZAV_DEPOTSYNC_RELEASE");
    fs::remove_all(home_);
  }

  std::string Write(const std::string& rel, const std::string& content) const {
    const std::string path = (fs::path(home_) / rel).string();
    testsupport::WriteFile(path, content);
    return path;
  }

  // The command at `words` with `options` parsed, running for the registry.
  Command& Prepare(const std::vector<std::string>& words, const std::vector<std::string>& options) {
    auto [cmd, rest] = RootCmd().Find(words);
    for (const auto& f : cmd->LocalFlags()) f->Reset();
    for (const auto& f : cmd->InheritedFlags()) f->Reset();
    cmd->ParseFlags(options);
    Config().SetEnvPrefix("ZAV_DEPOTSYNC");
    Config().AutomaticEnv();
    Config().SetRunningCommand(cmd);
    return *cmd;
  }

  mirror::Config Process(const std::vector<std::string>& words, std::vector<std::string> options,
                         bool with_cert = true) {
    if (with_cert) {
      options.push_back("--cacert");
      options.push_back("/given/ca.pem");
    }
    return processRemoteAccessOptions(Prepare(words, options));
  }

  std::string ErrorOf(const std::vector<std::string>& words,
                      const std::vector<std::string>& options, bool with_cert = true) {
    try {
      Process(words, options, with_cert);
    } catch (const std::exception& e) {
      return e.what();
    }
    return "";
  }

  std::string home_;
  std::string old_home_;
};

const std::vector<std::string> kRepos = {"list", "remote", "repos"};
const std::vector<std::string> kTags = {"list", "remote", "docker", "tags"};
const std::vector<std::string> kLogin = {"list", "remote", "docker", "login"};

std::string Shown(const auto& filter) { return filter ? "[" + filter->String() + "]" : "none"; }

TEST_F(RemoteOptionsTest, FiltersFollowTheOptionsTheCommandCarries) {
  struct Case {
    std::vector<std::string> words, options;
    std::string platform, cadence, release;
  };
  const std::vector<Case> cases = {
      {kRepos, {}, "[]", "[]", "[]"},
      {kRepos, {"--platform", "x64-redhat-linux-6"}, "[x64-redhat-linux-6]", "[]", "[]"},
      {kRepos, {"--cadence", "stable-2020.1.3"}, "[]", "[stable-2020.1.3]", "[]"},
      {kRepos, {"--cadence", "c", "--release", "r"}, "[]", "[c]", "[r]"},
      {kLogin, {}, "none", "none", "none"},
      {{"list", "remote", "cadences"}, {}, "[]", "none", "none"},
      {{"list", "target", "docker", "repos"}, {"--platform", "p"}, "[p]", "none", "none"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.words) + testing::PrintToString(c.options));
    mirror::Config cfg = Process(c.words, c.options);
    EXPECT_EQ(Shown(cfg.PlatformFilter), c.platform);
    EXPECT_EQ(Shown(cfg.CadenceFilter), c.cadence);
    EXPECT_EQ(Shown(cfg.ReleaseFilter), c.release);
  }
  // a platform in the environment does not restrict a command without the option
  setenv("ZAV_DEPOTSYNC_PLATFORM", "from-env", 1);
  EXPECT_EQ(Shown(Process(kLogin, {}).PlatformFilter), "none");
  EXPECT_EQ(Shown(Process(kRepos, {}).PlatformFilter), "[from-env]");
}

TEST_F(RemoteOptionsTest, ReleaseNeedsACadence) {
  const std::string message = "--cadence is a required flag when using the --release flag";
  EXPECT_EQ(ErrorOf(kRepos, {"--release", "r"}), message);
  EXPECT_EQ(ErrorOf(kRepos, {"--cadence", "", "--release", "r"}), message);
  setenv("ZAV_DEPOTSYNC_RELEASE", "r", 1);
  EXPECT_EQ(ErrorOf(kRepos, {}), message);
  EXPECT_EQ(ErrorOf(kRepos, {"--cadence", "c"}), "");
}

TEST_F(RemoteOptionsTest, DeploymentAssetsReplaceTheCadenceFiltersAndExcludeThem) {
  std::string assets = home_ + "/assets.tar.gz";
  WriteArchive(assets, "tar.gz",
               {{"zav-bases/.orchestration/cadence.yaml",
                 "spec:\n  name: stable\n  version: 2020.1.3\n  release: \"20200515.1\"\n"}});
  mirror::Config cfg = Process(kTags, {"--deployment-assets", "$HOME/assets.tar.gz"});
  EXPECT_EQ(Shown(cfg.CadenceFilter), "[stable-2020.1.3]");
  EXPECT_EQ(Shown(cfg.ReleaseFilter), "[20200515.1]");

  const std::string conflict =
      "the --deployment-assets flag can not be used in conjunction with the --cadence and/or "
      "--release flags";
  // even when the archive names the same cadence
  EXPECT_EQ(ErrorOf(kTags, {"--deployment-assets", assets, "--cadence", "stable-2020.1.3"}),
            conflict);
  EXPECT_EQ(ErrorOf(kTags, {"--deployment-assets", assets, "--cadence", "c", "--release", "r"}),
            conflict);
  // the reader's own error, unchanged
  try {
    Process(kTags, {"--deployment-assets", home_ + "/missing.tar.gz"});
    ADD_FAILURE() << "no error for a missing archive";
  } catch (const PathError& e) {
    EXPECT_TRUE(e.NotExist());
  }
}

TEST_F(RemoteOptionsTest, CertificateSourcesAndTheAuthenticationError) {
  EXPECT_EQ(ErrorOf(kRepos, {}, false), kAuthError);
  // default paths that exist need no option; one of them suffices
  std::string cert = Write(".config/depotsync/cert.pem", "x");
  mirror::Config cfg = Process(kRepos, {}, false);
  EXPECT_EQ(cfg.ClientCertPath, cert);
  EXPECT_EQ(cfg.CaCertPath, "");
  std::string ca = Write(".config/depotsync/ca.pem", "x");
  EXPECT_EQ(Process(kRepos, {}, false).CaCertPath, ca);
  // a path the user gives is kept even when missing (it fails when opened)
  fs::remove(cert);
  fs::remove(ca);
  cfg = Process(kRepos, {"--cert", "$HOME/nowhere.pem"}, false);
  EXPECT_EQ(cfg.ClientCertPath, home_ + "/nowhere.pem");
  EXPECT_EQ(cfg.CaCertPath, "");
}

TEST_F(RemoteOptionsTest, DeploymentDataFillsBlocksRegistryAndKeyBesideFiles) {
  std::string zip = home_ + "/dd.zip";
  WriteArchive(
      zip, "zip",
      {{"certs/ZAV_CA_Certificate.pem", "CA-PEM"},
       {"certs/entitlement_certificate.pem", "CLIENT-PEM"},
       {"order.oom", R"({"artifactRepository": {"location": "reg.example:5000", "username": "u",)"
                     R"( "token": "t0k"}})"},
       {"cosign_release_2023.pub", "KEY-PEM"}});
  mirror::Config cfg =
      Process(kRepos, {"--deployment-data", zip, "--cacert", "/given/ca.pem"}, false);
  EXPECT_EQ(cfg.CaCertPath, "/given/ca.pem");
  EXPECT_EQ(cfg.CaCertBlock, "CA-PEM");
  EXPECT_EQ(cfg.ClientCertBlock, "CLIENT-PEM");
  EXPECT_EQ(cfg.SourceRegistryLocation, "reg.example:5000");
  EXPECT_EQ(cfg.SourceRegistryUsername, "u");
  EXPECT_EQ(cfg.SourceRegistryPassword, "t0k");
  EXPECT_EQ(cfg.ContainerSigningPublicKey, "KEY-PEM");
  EXPECT_EQ(Process(kRepos, {"--deployment-data", zip}, false).CaCertPath, "");

  std::string empty_zip = home_ + "/empty.zip";
  WriteArchive(empty_zip, "zip", {{"readme.txt", "nothing"}});
  EXPECT_EQ(ErrorOf(kRepos, {"--deployment-data", empty_zip}, false), kAuthError);
  EXPECT_THROW(Process(kRepos, {"--deployment-data", home_ + "/missing.zip"}, false), PathError);
  Write("not-a-zip.zip", "plain text");
  EXPECT_THROW(Process(kRepos, {"--deployment-data", home_ + "/not-a-zip.zip"}, false), Error);
}

TEST_F(RemoteOptionsTest, RunSettingsComeFromTheirOptions) {
  mirror::Config cfg = Process(
      kTags, {"--url", "https://u.example", "-p", "$HOME/m", "--httpdebug", "-k", "--latest"});
  EXPECT_EQ(cfg.Baseurl, "https://u.example");
  EXPECT_EQ(cfg.Output, home_ + "/m");
  EXPECT_TRUE(cfg.Debug && cfg.InsecureSkipVerify && cfg.Latest);
  cfg = Process(kRepos, {});
  EXPECT_EQ(cfg.Output, home_ + "/zav_repos");
  EXPECT_FALSE(cfg.Debug || cfg.InsecureSkipVerify || cfg.Latest || cfg.ignoreVerifyErrors);
  EXPECT_EQ(cfg.Workers, 0);
}

TEST(CleanDestinationTest, SchemesGoWhereverTheyStand) {
  struct Case {
    std::string given, want;
  };
  const Case cases[] = {
      {"https://reg:5000/mirror", "reg:5000/mirror"},
      {"http://reg:5000", "reg:5000"},
      {"reg:5000/mirror", "reg:5000/mirror"},
      {"reg/https://x/http://y", "reg/x/y"},
      // http:// goes first, so what its removal joins into https:// goes too.
      {"reg/hthttp://tps://x", "reg/x"},
      // ... but not the other way round.
      {"reg/htthttps://p://x", "reg/http://x"},
      {"HTTPS://reg", "HTTPS://reg"},
  };
  for (const Case& c : cases) EXPECT_EQ(CleanDestination(c.given), c.want) << c.given;
}

TEST_F(RemoteOptionsTest, RegistryMirrorCommandsSetTheirFields) {
  const std::vector<std::string> registry = {"mirror", "registry"};
  const std::vector<std::string> image = {"mirror", "registry", "image"};
  setenv("ZAV_DEPOTSYNC_SOURCE", "env.example", 1);
  auto cfg = MirrorRegistryConfig(
      Prepare(registry, {"--cacert", "/ca.pem", "--destination", "https://reg:5000/mirror",
                         "--username", "u", "--password", "p", "--source", "src.example",
                         "--source-username", "su", "--source-password", "sp", "--flatten",
                         "--push-only", "--workers", "3", "--no-progress"}),
      false);
  unsetenv("ZAV_DEPOTSYNC_SOURCE");
  EXPECT_EQ(cfg->DestinationRegistry, "reg:5000/mirror");
  EXPECT_EQ(cfg->DestinationUsername + cfg->DestinationPassword, "up");
  EXPECT_EQ(cfg->SourceRegistryLocation, "src.example");
  EXPECT_EQ(cfg->SourceRegistryUsername + cfg->SourceRegistryPassword, "susp");
  EXPECT_TRUE(cfg->FlattenDirectoryStructure && cfg->PushOnly && cfg->WithoutProgress);
  EXPECT_EQ(cfg->Workers, 3);
  EXPECT_FALSE(cfg->Latest || cfg->RemoveAfterUpload);

  struct Case {
    std::vector<std::string> words;
    std::vector<std::string> options;
    bool remove_after_upload;
    bool latest;
  };
  const Case cases[] = {
      {registry, {"--remove-old"}, true, false},
      {registry, {"--remove-after-upload"}, true, false},
      {registry, {"--remove-old", "--remove-after-upload"}, true, false},
      {image, {"--remove-after-upload"}, true, true},
      {image, {}, false, true},
  };
  for (const Case& c : cases) {
    std::vector<std::string> options = c.options;
    options.insert(options.end(), {"--cacert", "/ca.pem"});
    cfg = MirrorRegistryConfig(Prepare(c.words, options), c.words == image);
    SCOPED_TRACE(c.words.back() + " with " + std::to_string(c.options.size()) + " options");
    EXPECT_EQ(cfg->RemoveAfterUpload, c.remove_after_upload);
    EXPECT_EQ(cfg->Latest, c.latest);
    // The hidden source options were not given: the order's values are kept.
    EXPECT_EQ(cfg->SourceRegistryLocation + cfg->SourceRegistryUsername, "");
  }
}

TEST_F(RemoteOptionsTest, ContainerSigningKeyPrecedence) {
  mirror::Config cfg;
  EXPECT_EQ(cfg.GetContainerSigningPublicKey(), "");
  cfg.ContainerSigningPublicKeyPath = Write("key.pub", "FILE-KEY");
  EXPECT_EQ(cfg.GetContainerSigningPublicKey(), "FILE-KEY");
  cfg.ContainerSigningPublicKeyPath = home_ + "/missing.pub";
  try {
    cfg.GetContainerSigningPublicKey();
    ADD_FAILURE() << "no error for a missing key file";
  } catch (const PathError& e) {
    EXPECT_TRUE(e.NotExist());
  }
  cfg.ContainerSigningPublicKey = "ARCHIVE-KEY";  // wins; the missing file is not read
  EXPECT_EQ(cfg.GetContainerSigningPublicKey(), "ARCHIVE-KEY");
}

TEST_F(RemoteOptionsTest, DownloaderConfigTakesFilesThenArchiveBlocks) {
  const auto& certs = testsupport::Certificates();
  mirror::Config cfg;
  cfg.Baseurl = "https://127.0.0.1:1";
  cfg.CaCertPath = certs.ca;
  cfg.ClientCertPath = certs.client_pem;
  cfg.InsecureSkipVerify = true;
  downloader::Config dl = cfg.NewDownloaderConfig();
  EXPECT_EQ(dl.URL, cfg.Baseurl);
  EXPECT_TRUE(dl.InsecureSkipVerify);
  ASSERT_TRUE(dl.caCerts().has_value());
  EXPECT_EQ(dl.caCerts()->extra().size(), 1u);
  EXPECT_EQ(dl.clientCert().chain_pem(),
            http::ParseKeyPair(ReadFile(certs.client_pem)).chain_pem());

  // blocks from the archive: one more trusted CA, and the client certificate replaced
  cfg.CaCertBlock = ReadFile(certs.other_ca);
  cfg.ClientCertBlock = ReadFile(certs.other_client_pem);
  dl = cfg.NewDownloaderConfig();
  EXPECT_EQ(dl.caCerts()->extra().size(), 2u);
  EXPECT_EQ(dl.clientCert().chain_pem(), http::ParseKeyPair(cfg.ClientCertBlock).chain_pem());

  // blocks alone work without files; a missing file fails when it is read
  cfg.CaCertPath.clear();
  cfg.ClientCertPath.clear();
  EXPECT_FALSE(cfg.NewDownloaderConfig().clientCert().empty());
  cfg.CaCertPath = "/nowhere/ca.pem";
  EXPECT_THROW(cfg.NewDownloaderConfig(), PathError);
}

TEST(MirrorConfigTest, DebugTextNamesFieldsAndHidesSecrets) {
  mirror::Config cfg;
  cfg.Baseurl = "https://u";
  cfg.CadenceFilter = cadencedata::NewFilter("stable-1");
  cfg.ClientCertBlock = "-----BEGIN PRIVATE KEY-----secret";
  cfg.SourceRegistryPassword = "token-123";
  cfg.DestinationPassword = "pw-456";
  std::string text = cfg.String();
  EXPECT_NE(text.find("Baseurl:https://u "), std::string::npos) << text;
  EXPECT_NE(text.find("CadenceFilter:&{filterStr:stable-1}"), std::string::npos) << text;
  EXPECT_NE(text.find("PlatformFilter:<nil>"), std::string::npos) << text;
  for (const char* secret : {"secret", "token-123", "pw-456"}) {
    EXPECT_EQ(text.find(secret), std::string::npos) << text;
  }
}

}  // namespace
}  // namespace depotsync::cmd
