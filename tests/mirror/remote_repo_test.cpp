// Remote repositories against nginx with client-certificate verification,
// serving real yum (rpmbuild + createrepo_c) and apt (dpkg-deb +
// apt-ftparchive) repositories: priming, metadata mirroring into the journal,
// listing, and the failures that must commit nothing.
#include "mirror/remote_repo.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <typeinfo>
#include <vector>

#include "downloader/downloader.h"
#include "errors/error.h"
#include "mirror/diff_upstream.h"
#include "repository/safe_path.h"
#include "support/mtls_server.h"

namespace depotsync::mirror {
namespace {

namespace fs = std::filesystem;
using testsupport::MtlsServer;

constexpr char kYumPath[] = "r/shipped-x/base-1.0-amd64_acme_linux_8-yum";
constexpr char kAptPath[] = "r/x/base-1.0-amd64_acme_linux_8-apt";

// Regular files below `dir` by relative path, with their contents.
std::map<std::string, std::string> FilesUnder(const fs::path& dir) {
  std::map<std::string, std::string> files;
  if (!fs::exists(dir)) return files;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    if (!entry.is_regular_file()) continue;
    files[fs::relative(entry.path(), dir).string()] = testsupport::ReadFile(entry.path());
  }
  return files;
}

std::map<std::string, std::string> WithPrefix(const std::map<std::string, std::string>& files,
                                              const std::string& prefix) {
  std::map<std::string, std::string> out;
  for (const auto& [path, content] : files) {
    if (path.rfind(prefix, 0) == 0) out[path] = content;
  }
  return out;
}

std::int64_t SizeOfFilesEndingIn(const fs::path& dir, const std::string& suffix) {
  std::int64_t total = 0;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    const std::string name = entry.path().string();
    if (entry.is_regular_file() && name.size() > suffix.size() &&
        name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0) {
      total += static_cast<std::int64_t>(entry.file_size());
    }
  }
  return total;
}

// One access-log request: status and URI.
struct Request {
  std::string status;
  std::string uri;
};

// The requests logged so far, once there are at least `at_least` (nginx logs a
// request after answering it; requests are sequential per client, so the last
// one expected being logged means the earlier ones are too).
std::vector<Request> Requests(const MtlsServer& server, std::size_t at_least = 0) {
  std::vector<Request> out;
  for (const std::string& line : server.WaitForAccessLog("", at_least)) {
    std::istringstream in(line);
    std::string connection, count, status, method, uri;
    in >> connection >> count >> status >> method >> uri;
    out.push_back({status, uri});
  }
  return out;
}

class RemoteRepoTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    fixtures_ = testsupport::MakeTempDir("remote_repo_fixtures");
    testsupport::RunCommand("bash '" DS_SOURCE_DIR "/tests/repository/yum/make_repo.sh' '" +
                            fixtures_ + "/yum'");
    testsupport::RunCommand("bash '" DS_SOURCE_DIR "/tests/repository/apt/make_repo.sh' '" +
                            fixtures_ + "/apt'");
  }
  static void TearDownTestSuite() { fs::remove_all(fixtures_); }

  void SetUp() override { output_ = testsupport::MakeTempDir("remote_repo_mirror"); }
  void TearDown() override { fs::remove_all(output_); }

  // A server whose document root holds both repositories at their paths.
  std::unique_ptr<MtlsServer> Serve(const std::string& extra_conf = "") {
    auto server = std::make_unique<MtlsServer>(extra_conf);
    for (const auto& [name, path] : {std::pair{"yum", kYumPath}, std::pair{"apt", kAptPath}}) {
      fs::path dest = fs::path(server->docroot()) / path;
      fs::create_directories(dest);
      fs::copy(fs::path(fixtures_) / name, dest, fs::copy_options::recursive);
    }
    return server;
  }

  std::shared_ptr<Config> MakeConfig(const MtlsServer& server) {
    auto cfg = std::make_shared<Config>();
    cfg->Baseurl = server.url();
    cfg->CaCertPath = server.certs().ca;
    cfg->ClientCertPath = server.certs().client_pem;
    cfg->Output = output_;
    cfg->Workers = 4;
    return cfg;
  }

  fs::path Upstream(const MtlsServer& server, const std::string& path) const {
    return fs::path(server.docroot()) / path;
  }
  fs::path Local(const std::string& path) const { return fs::path(output_) / path; }

  static std::string fixtures_;
  std::string output_;
};

std::string RemoteRepoTest::fixtures_;

TEST_F(RemoteRepoTest, YumMetadataIsMirroredByteForByteAndPrimedFromTheLocalCopy) {
  auto server = Serve();
  auto cfg = MakeConfig(*server);
  auto repo = NewRemoteRepo(cfg, kYumPath, "yum");
  ASSERT_NO_THROW(repo->MirrorMetadata({}));

  auto upstream = FilesUnder(Upstream(*server, kYumPath));
  EXPECT_EQ(FilesUnder(Local(kYumPath)), WithPrefix(upstream, "repodata/"));
  for (const auto& [path, content] : FilesUnder(Local(kYumPath))) {
    struct stat st {};
    ASSERT_EQ(::stat((Local(kYumPath) / path).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u) << path;
  }
  // The signature and key are absent upstream: both were asked for, and a 404 is no failure.
  server->WaitForAccessLog("repomd.xml.key", 1);
  int not_found = 0;
  for (const Request& r : Requests(*server)) {
    if (r.uri.find("repomd.xml.asc") != std::string::npos ||
        r.uri.find("repomd.xml.key") != std::string::npos) {
      EXPECT_EQ(r.status, "404");
      ++not_found;
    }
  }
  EXPECT_EQ(not_found, 2);

  // A new run finds the primary file up to date: only repomd.xml is fetched.
  const std::size_t before = Requests(*server).size();
  auto again = NewRemoteRepo(cfg, kYumPath, "yum");
  ASSERT_NO_THROW(again->primeMetadata({}));
  auto requests = Requests(*server, before + 1);
  ASSERT_EQ(requests.size(), before + 1);
  EXPECT_EQ(requests.back().uri, std::string("/") + kYumPath + "/repodata/repomd.xml");
  EXPECT_EQ(again->md().Packages().size(), 3u);
  EXPECT_EQ(again->dest().GetPackages().size(), 3u);
  EXPECT_EQ(again->dest().GetSize(), SizeOfFilesEndingIn(Upstream(*server, kYumPath), ".rpm"));
}

TEST_F(RemoteRepoTest, AptMetadataIsMirroredByteForByte) {
  auto server = Serve();
  auto repo = NewRemoteRepo(MakeConfig(*server), kAptPath, "apt");
  ASSERT_NO_THROW(repo->MirrorMetadata({}));
  auto upstream = FilesUnder(Upstream(*server, kAptPath));
  EXPECT_EQ(FilesUnder(Local(kAptPath)), WithPrefix(upstream, "dists/"));
  EXPECT_EQ(repo->md().Packages().size(), 5u);
  EXPECT_EQ(repo->dest().journal().Pending(), 0u);
}

TEST_F(RemoteRepoTest, NeverMirroredRepositoryPrimesWithAnEmptyLocalCopy) {
  auto server = Serve();
  auto repo = NewRemoteRepo(MakeConfig(*server), kYumPath, "yum");
  ASSERT_NO_THROW(repo->primeMetadata({}));
  EXPECT_TRUE(repo->mdPrimed());
  EXPECT_EQ(repo->md().Packages().size(), 3u);
  EXPECT_TRUE(repo->dest().GetPackages().empty());
  // repomd.xml and the primary file wait in the journal; nothing is in place yet.
  EXPECT_EQ(repo->dest().journal().Pending(), 2u);
  EXPECT_FALSE(fs::exists(Local(kYumPath) / "repodata/repomd.xml"));
  // Priming twice fetches nothing more.
  const std::size_t before = Requests(*server, 2).size();
  repo->primeMetadata({});
  EXPECT_EQ(Requests(*server).size(), before);
  // Listing an index primed by an earlier step keeps that step's pending files.
  EXPECT_EQ(repo->GetPackages({}).size(), 3u);
  EXPECT_EQ(repo->dest().journal().Pending(), 2u);
  EXPECT_EQ(Requests(*server).size(), before);
  repo->dest().journal().Rollback();
  EXPECT_TRUE(FilesUnder(output_).empty());
}

TEST_F(RemoteRepoTest, ListingLeavesNothingInTheMirror) {
  auto server = Serve();
  auto cfg = MakeConfig(*server);
  const struct {
    const char* path;
    const char* type;
    std::size_t packages;
    const char* suffix;
  } cases[] = {{kYumPath, "yum", 3, ".rpm"}, {kAptPath, "apt", 5, ".deb"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    auto repo = NewRemoteRepo(cfg, c.path, c.type);
    auto packages = repo->GetPackages({});
    EXPECT_EQ(packages.size(), c.packages);
    for (const auto& p : packages) EXPECT_TRUE(fs::exists(Upstream(*server, c.path) / p->Path()));
    EXPECT_TRUE(FilesUnder(Local(c.path)).empty());
    auto sized = NewRemoteRepo(cfg, c.path, c.type);
    EXPECT_EQ(sized->GetSize({}), SizeOfFilesEndingIn(Upstream(*server, c.path), c.suffix));
    EXPECT_TRUE(FilesUnder(Local(c.path)).empty());
    // The same repository can still mirror its metadata completely afterwards.
    ASSERT_NO_THROW(repo->MirrorMetadata({}));
    EXPECT_TRUE(fs::exists(Local(c.path) / repo->md().MetadataPath()));
  }
}

TEST_F(RemoteRepoTest, ForbiddenSignatureFailsAndCommitsNothing) {
  auto server = Serve("location ~ \\.asc$ { return 403; }");
  auto repo = NewRemoteRepo(MakeConfig(*server), kYumPath, "yum");
  try {
    repo->MirrorMetadata({});
    FAIL() << "no error";
  } catch (const downloader::DownloadError& e) {
    EXPECT_EQ(e.StatusCode, 403);
  }
  EXPECT_TRUE(FilesUnder(output_).empty());
  EXPECT_EQ(repo->dest().journal().Pending(), 0u);
}

// The extra files (the signature and key of repomd.xml) fetched beside the
// top-level file come to what fetching them after the other metadata comes to:
// the same files committed, or the same failure with nothing committed, and
// every file asked for once.
TEST_F(RemoteRepoTest, ExtraFilesFetchedBesideTheIndexEndAsFetchedAfterIt) {
  const std::string repodata = "repodata/";
  struct Case {
    const char* name;
    std::string conf;
    std::function<void(const fs::path& repo)> change;  // of the upstream copy
    bool fails;
  };
  const std::vector<Case> cases = {
      {"signature and key absent", "", [](const fs::path&) {}, false},
      {"signature and key present", "",
       [](const fs::path& repo) {
         testsupport::WriteFile(repo / "repodata/repomd.xml.asc", "a signature\n");
         testsupport::WriteFile(repo / "repodata/repomd.xml.key", "a key\n");
       },
       false},
      {"signature forbidden", "location ~ \\.asc$ { return 403; }", [](const fs::path&) {}, true},
      {"the index lists its signature with other content", "",
       [](const fs::path& repo) {
         testsupport::WriteFile(repo / "repodata/repomd.xml.asc", "a signature\n");
         const fs::path repomd = repo / "repodata/repomd.xml";
         std::string text = testsupport::ReadFile(repomd);
         text.insert(text.rfind("</repomd>"),
                     "<data type=\"signature\"><checksum type=\"sha256\">" + std::string(64, '0') +
                         "</checksum><location href=\"repodata/repomd.xml.asc\"/>"
                         "<size>12</size></data>\n");
         testsupport::WriteFile(repomd, text);
       },
       true},
  };
  for (const Case& c : cases) {
    std::map<bool, std::map<std::string, std::string>> mirrored;
    std::map<bool, std::string> failure;
    for (const bool beside : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (beside ? ", beside the index" : ", after the others"));
      auto server = Serve(c.conf);
      c.change(Upstream(*server, kYumPath));
      fs::remove_all(output_);
      fs::create_directories(output_);
      auto repo = NewRemoteRepo(MakeConfig(*server), kYumPath, "yum");
      if (beside) repo->FetchExtrasWithIndex();
      try {
        repo->MirrorMetadata({});
        EXPECT_FALSE(c.fails) << "no error";
        mirrored[beside] = FilesUnder(Local(kYumPath));
        EXPECT_EQ(mirrored[beside], WithPrefix(FilesUnder(Upstream(*server, kYumPath)), repodata));
      } catch (const std::exception& e) {
        EXPECT_TRUE(c.fails) << e.what();
        failure[beside] = typeid(e).name();
        EXPECT_TRUE(FilesUnder(output_).empty());
        EXPECT_EQ(repo->dest().journal().Pending(), 0u);
      }
      // nginx logs a request after answering it; a failed run may never ask for the key.
      server->WaitForAccessLog(c.fails ? "repomd.xml " : "repomd.xml.key", 1);
      std::map<std::string, int> asked;
      for (const Request& r : Requests(*server)) ++asked[r.uri];
      for (const auto& [uri, times] : asked) EXPECT_EQ(times, 1) << uri;
    }
    EXPECT_EQ(mirrored[false], mirrored[true]) << c.name;
    EXPECT_EQ(failure[false], failure[true]) << c.name;
  }
}

TEST_F(RemoteRepoTest, PendingFileIsReturnedWithoutASecondRequest) {
  auto server = Serve();
  auto repo = NewRemoteRepo(MakeConfig(*server), kYumPath, "yum");
  const std::string upstream =
      testsupport::ReadFile(Upstream(*server, kYumPath) / "repodata/repomd.xml");
  for (int i = 0; i < 2; ++i) {
    auto file = repo->fetchMetadataFile({}, "repodata/repomd.xml");
    EXPECT_EQ(io::ReadAll(*file), upstream);
  }
  ASSERT_EQ(Requests(*server, 1).size(), 1u);
  EXPECT_EQ(repo->dest().journal().Pending(), 1u);
  repo->dest().journal().Commit();
  EXPECT_EQ(testsupport::ReadFile(Local(kYumPath) / "repodata/repomd.xml"), upstream);
}

TEST_F(RemoteRepoTest, IndexPathsLeavingTheRepositoryAreRefused) {
  auto server = Serve();
  // Every location of the upstream repomd.xml climbs out of the repository.
  fs::path repomd = Upstream(*server, kYumPath) / "repodata/repomd.xml";
  std::string text = testsupport::ReadFile(repomd);
  std::vector<fs::path> escapes;
  for (std::size_t at; (at = text.find("href=\"repodata/")) != std::string::npos;) {
    std::size_t end = text.find('"', at + 6);
    escapes.push_back(
        (Local(kYumPath) / "../../../.." / text.substr(at + 15, end - at - 15)).lexically_normal());
    text.replace(at, 15, "href=\"../../../../");
  }
  ASSERT_FALSE(escapes.empty());
  testsupport::WriteFile(repomd, text);

  auto repo = NewRemoteRepo(MakeConfig(*server), kYumPath, "yum");
  EXPECT_THROW(repo->MirrorMetadata({}), repository::UnsafePathError);
  EXPECT_TRUE(FilesUnder(output_).empty());
  for (const fs::path& escape : escapes) EXPECT_FALSE(fs::exists(escape)) << escape;
  auto requests = Requests(*server, 1);
  EXPECT_EQ(requests.size(), 1u);  // repomd.xml only
  for (const Request& r : requests) EXPECT_EQ(r.uri.find(".."), std::string::npos);
}

TEST_F(RemoteRepoTest, InterruptedMirrorCommitsNothing) {
  auto server = Serve();
  auto [ctx, cancel] = context::Context{}.WithCancel();
  cancel();
  auto repo = NewRemoteRepo(MakeConfig(*server), kYumPath, "yum");
  EXPECT_THROW(repo->MirrorMetadata(ctx), CancelledError);
  EXPECT_TRUE(FilesUnder(output_).empty());
  EXPECT_FALSE(repo->mdPrimed());
}

// Every fetch of an operation, the top-level index (repomd.xml, Release) the
// first, ends at the command's cancellation: an interrupted listing or diff
// sends no request at all and leaves nothing behind.
TEST_F(RemoteRepoTest, CancelledOperationsSendNoRequest) {
  auto server = Serve();
  auto cfg = MakeConfig(*server);
  auto [ctx, cancel] = context::Context{}.WithCancel();
  cancel();
  const struct {
    const char* name;
    std::function<void(RemoteRepo&)> call;
  } operations[] = {
      {"primeMetadata", [&](RemoteRepo& r) { r.primeMetadata(ctx); }},
      {"MirrorMetadata", [&](RemoteRepo& r) { r.MirrorMetadata(ctx); }},
      {"GetPackages", [&](RemoteRepo& r) { r.GetPackages(ctx); }},
      {"GetSize", [&](RemoteRepo& r) { r.GetSize(ctx); }},
      {"Diff", [&](RemoteRepo& r) { Diff(ctx, r); }},
  };
  for (const auto& [path, type] : {std::pair{kYumPath, "yum"}, std::pair{kAptPath, "apt"}}) {
    for (const auto& op : operations) {
      SCOPED_TRACE(std::string(type) + " " + op.name);
      auto repo = NewRemoteRepo(cfg, path, type);
      EXPECT_THROW(op.call(*repo), CancelledError);
      EXPECT_FALSE(repo->mdPrimed());
      EXPECT_EQ(repo->dest().journal().Pending(), 0u);
    }
  }
  EXPECT_TRUE(FilesUnder(output_).empty());
  // One listing that runs: its two requests (repomd.xml, the primary file) are
  // the only ones the server ever saw.
  EXPECT_EQ(NewRemoteRepo(cfg, kYumPath, "yum")->GetPackages({}).size(), 3u);
  const std::vector<Request> requests = Requests(*server, 2);
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_NE(requests[0].uri.find("repomd.xml"), std::string::npos) << requests[0].uri;
}

TEST_F(RemoteRepoTest, BadCertificatesFailAtCreation) {
  auto server = Serve();
  auto cfg = MakeConfig(*server);
  cfg->ClientCertPath = output_ + "/absent.pem";
  EXPECT_THROW(NewRemoteRepo(cfg, kYumPath, "yum"), PathError);
}

}  // namespace
}  // namespace depotsync::mirror
