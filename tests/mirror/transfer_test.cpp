// Package transfer against nginx with client-certificate verification: which
// packages a local copy lacks, the download of one package into the journal,
// and fetching single packages by name.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "errors/error.h"
#include "http/failure.h"
#include "io/io.h"
#include "mirror/remote_repo.h"
#include "progress/console/bar.h"
#include "progress/console/log_lines.h"
#include "support/mtls_server.h"
#include "transfer_repo.h"
#include "verify/verify.h"

namespace depotsync::mirror {
namespace {

namespace fs = std::filesystem;
using testrepo::FilesUnder;
using testrepo::Pkg;

constexpr char kPath[] = "r/x/syn-1.0-amd64_acme_linux_8-yum";

// Takes its own copy of the set and erases from that. The primary file's name contains a digest,
// so tests that care only about packages compare without the index files.
std::set<std::string> WithoutRepodata(std::set<std::string> files) {
  std::erase_if(files, [](const std::string& f) { return f.rfind("repodata/", 0) == 0; });
  return files;
}

class TransferTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name keep parallel test processes out of each other's trees.
    // SetUp still clears the path, since an aborted run may have left one under a reused id.
    local_ = fs::temp_directory_path() /
             ("transfer_" + std::to_string(::getpid()) + "_" +
              ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(local_);
  }
  void TearDown() override { fs::remove_all(local_); }

  // The upstream tree lies directly in the server's document root, so a test changes what is
  // served just by writing or removing files here. Local() is the same repository path below the
  // mirror's output directory.
  fs::path Upstream() const { return fs::path(server_.docroot()) / kPath; }
  fs::path Local() const { return local_ / kPath; }

  // Builds a new object over the same server and the same local tree with each call. Tests use
  // that to play a later run, which knows only what the earlier one left on disk.
  std::unique_ptr<RemoteRepo> Remote(bool latest = false) {
    auto cfg = std::make_shared<Config>();
    cfg->Baseurl = server_.url();
    cfg->CaCertPath = server_.certs().ca;
    cfg->ClientCertPath = server_.certs().client_pem;
    cfg->Output = local_.string();
    cfg->Workers = 2;
    cfg->Latest = latest;
    cfg->WithoutProgress = true;
    return NewRemoteRepo(cfg, kPath, "yum");
  }

  // The bar is kept in the fixture so that it outlives this call, and its output is thrown away.
  // Another call replaces the previous bar.
  std::shared_ptr<progress::Writer> Bar() {
    bar_ = progress::console::New();
    bar_->SetOutput(&discard_);
    return bar_->Writer(nullptr);
  }

  // Searches the upstream index, so the metadata must have been primed first. It throws instead of
  // returning null, which lets callers dereference the result directly.
  static repository::PackagePtr Find(RemoteRepo& repo, const std::string& path) {
    for (const auto& p : repo.md().Packages()) {
      if (p->Path() == path) return p;
    }
    throw std::runtime_error("no package " + path);
  }

  testsupport::MtlsServer server_;
  fs::path local_;
  // Declared before bar_ and therefore destroyed after it, because the bar is given a pointer to
  // this writer.
  io::DiscardWriter discard_;
  std::unique_ptr<progress::Progress> bar_;
};

struct DiffCase {
  std::string name;
  std::vector<Pkg> upstream;
  std::vector<Pkg> local;
  // Applied after both trees are written, to make the local files disagree with their index; null
  // leaves them as written.
  std::function<void(const fs::path&)> change_local;
  bool latest;
  std::set<std::string> needed;  // package locations
  // The local primary file is upstream's, byte for byte: parsed once, both
  // indexes hand out the same packages.
  bool one_parse;
};

// Each case writes an upstream and a local repository, damages the local one if asked, and
// compares the needed packages. A package is present only if the local index lists the same
// content at the same path and the file exists: a bare file on disk, a rebuilt version or a moved
// path is needed again.
TEST_F(TransferTest, DiffNeedsWhatTheLocalCopyLacksByContentIdentity) {
  const Pkg a{"a", "1.0", "alpha"};
  const Pkg b{"b", "1.0", "beta"};
  const std::vector<DiffCase> cases = {
      {"same index, all files present", {a, b}, {a, b}, nullptr, false, {}, true},
      {"listed locally but file deleted",
       {a, b},
       {a, b},
       [](const fs::path& d) { fs::remove(d / "Packages/a-1.0-1.noarch.rpm"); },
       false,
       {"Packages/a-1.0-1.noarch.rpm"},
       true},
      {"file on disk but not in the local index",
       {a, b},
       {b},
       [](const fs::path& d) { std::ofstream(d / "Packages/a-1.0-1.noarch.rpm") << "alpha"; },
       false,
       {"Packages/a-1.0-1.noarch.rpm"},
       false},
      {"rebuilt under the same version",
       {{"a", "1.0", "alpha 2"}, b},
       {a, b},
       nullptr,
       false,
       {"Packages/a-1.0-1.noarch.rpm"},
       false},
      {"same content moved to a new path",
       {{"a", "1.0", "alpha", "noarch", "Packages/moved/a.rpm"}, b},
       {a, b},
       nullptr,
       false,
       {"Packages/moved/a.rpm"},
       false},
      {"latest only",
       {{"t", "1.0", "one"}, {"t", "2.0", "two"}, b},
       {b},
       nullptr,
       true,
       {"Packages/t-2.0-1.noarch.rpm"},
       false},
      {"latest only, same index, newest file deleted",
       {{"t", "1.0", "one"}, {"t", "2.0", "two"}, b},
       {{"t", "1.0", "one"}, {"t", "2.0", "two"}, b},
       [](const fs::path& d) {
         // Both versions are deleted but only 2.0 is expected, since "latest only" does not bring
         // back the older one.
         fs::remove(d / "Packages/t-1.0-1.noarch.rpm");
         fs::remove(d / "Packages/t-2.0-1.noarch.rpm");
       },
       true,
       {"Packages/t-2.0-1.noarch.rpm"},
       true},
      {"a local primary file that no longer parses",
       {a, b},
       {a, b},
       [](const fs::path& d) {
         for (const auto& f : fs::directory_iterator(d / "repodata")) {
           // Only the primary file is overwritten, and the package files stay in place. Without a
           // readable local index they prove nothing, so both packages are needed.
           if (f.path().string().ends_with("primary.xml.gz")) std::ofstream(f.path()) << "junk";
         }
       },
       false,
       {"Packages/a-1.0-1.noarch.rpm", "Packages/b-1.0-1.noarch.rpm"},
       false},
  };
  for (const DiffCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Both trees are removed whole because WriteYumRepo clears only repodata; package files of the
    // previous case would otherwise count in this one.
    fs::remove_all(Upstream());
    fs::remove_all(local_);
    testrepo::WriteYumRepo(Upstream().string(), c.upstream);
    testrepo::WriteYumRepo(Local().string(), c.local);
    if (c.change_local) c.change_local(Local());
    auto repo = Remote(c.latest);
    // Loads the metadata that neededPackages() and the comparison of the two indexes read, so it
    // has to come first.
    repo->primeMetadata(context::Context::Background());
    std::set<std::string> needed;
    for (const auto& [key, pkg] : repo->neededPackages()) {
      // Keys carry the repository path in front of the package location, as in
      // kPath/Packages/a-1.0-1.noarch.rpm.
      EXPECT_EQ(key, std::string(kPath) + "/" + pkg->Path());
      needed.insert(pkg->Path());
    }
    EXPECT_EQ(needed, c.needed);
    // Equal package lists produce byte-identical primary files, so the cases with the same list on
    // both sides expect sharing, even where package files were deleted. The overwritten primary
    // file ends it.
    EXPECT_EQ(repository::SamePackages(repo->md().Packages(), repo->dest().md().Packages()),
              c.one_parse);
    // Priming leaves the fetched index pending in the journal; it is dropped before the next case
    // removes the directory.
    repo->dest().journal().Rollback();
  }
}

TEST_F(TransferTest, OfTwoEntriesAtOnePathTheLaterIsNeeded) {
  // Many entries between the two, so that the path's two entries are far apart.
  std::vector<Pkg> upstream = {{"a", "1.0", "first", "noarch", "Packages/a.rpm"}};
  // The fifty fillers share one content and so one digest, yet each path is needed separately.
  // With the doubled path counted once that makes 51.
  for (int i = 0; i < 50; ++i) upstream.emplace_back("p" + std::to_string(i), "1.0", "x");
  upstream.emplace_back("a", "2.0", "second", "noarch", "Packages/a.rpm");
  testrepo::WriteYumRepo(Upstream().string(), upstream);
  auto repo = Remote();
  repo->primeMetadata(context::Context::Background());
  const RemoteRepo::NeededSet needed = repo->neededPackages();
  EXPECT_EQ(needed.size(), 51u);
  // Fatal if the key is missing, because at() on the next line would throw.
  ASSERT_EQ(needed.count(std::string(kPath) + "/Packages/a.rpm"), 1u);
  EXPECT_EQ(needed.at(std::string(kPath) + "/Packages/a.rpm")->HashKey(),
            testrepo::Sha256Hex("second"));
  repo->dest().journal().Rollback();
}

// With no local index, "a" is a new file and "b" a replacement for one already on disk. The new
// file may appear at once, as nothing lists it yet; the old "b" and the index change only at the
// commit, so the tree stays usable until then.
TEST_F(TransferTest, NewFilesAppearAtOnceAndReplacementsWaitForTheCommit) {
  testrepo::WriteYumRepo(Upstream().string(), {{"a", "1.0", "alpha"}, {"b", "1.0", "beta"}});
  fs::create_directories(Local() / "Packages");
  // Put there without any repodata, so only its presence on disk makes the download of "b" a
  // replacement.
  std::ofstream(Local() / "Packages/b-1.0-1.noarch.rpm") << "stale";
  auto repo = Remote();
  const context::Context ctx;
  repo->primeMetadata(ctx);

  repo->fetchPackageFile(ctx, *Find(*repo, "Packages/a-1.0-1.noarch.rpm"), *Bar());
  EXPECT_EQ(testsupport::ReadFile(Local() / "Packages/a-1.0-1.noarch.rpm"), "alpha");
  struct stat st {};
  ASSERT_EQ(::stat((Local() / "Packages/a-1.0-1.noarch.rpm").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);

  repo->fetchPackageFile(ctx, *Find(*repo, "Packages/b-1.0-1.noarch.rpm"), *Bar());
  EXPECT_EQ(testsupport::ReadFile(Local() / "Packages/b-1.0-1.noarch.rpm"), "stale");
  // The index waits for the commit even though "a" is already in place; published earlier, it
  // would list the new "b" while the old bytes were still there.
  EXPECT_FALSE(fs::exists(Local() / "repodata/repomd.xml"));
  repo->dest().journal().Commit();
  EXPECT_EQ(testsupport::ReadFile(Local() / "Packages/b-1.0-1.noarch.rpm"), "beta");
  EXPECT_TRUE(fs::exists(Local() / "repodata/repomd.xml"));
  // Comparing the whole set also shows that no temporary file stayed beside the packages.
  EXPECT_EQ(FilesUnder(Local() / "Packages"),
            (std::set<std::string>{"a-1.0-1.noarch.rpm", "b-1.0-1.noarch.rpm"}));
}

// Two ways to fail: "bad" is served but its index entry has a digest its content does not have,
// and "gone" is listed but no longer on the server. Priming succeeds for both, so the error comes
// from the package download itself.
TEST_F(TransferTest, FailedDownloadsLeaveNoFileBehind) {
  testrepo::WriteYumRepo(
      Upstream().string(),
      {{"bad", "1.0", "content", "noarch", "", std::string(64, 'f')}, {"gone", "1.0", "content"}});
  auto repo = Remote();
  const context::Context ctx;
  repo->primeMetadata(ctx);
  EXPECT_THROW(repo->fetchPackageFile(ctx, *Find(*repo, "Packages/bad-1.0-1.noarch.rpm"), *Bar()),
               verify::DigestMismatchError);
  // FilesUnder is empty for a missing directory too, so this holds whether or not Packages was
  // created.
  EXPECT_EQ(FilesUnder(Local() / "Packages"), std::set<std::string>{});

  // A 404 from the server.
  fs::remove(Upstream() / "Packages/gone-1.0-1.noarch.rpm");
  EXPECT_THROW(repo->fetchPackageFile(ctx, *Find(*repo, "Packages/gone-1.0-1.noarch.rpm"), *Bar()),
               Error);
  EXPECT_EQ(FilesUnder(Local() / "Packages"), std::set<std::string>{});
}

// Covers a name nobody has, a tie, the newest version, a package already present, and one that
// only the local copy still has. "tie" has the same version for two architectures, so no single
// newest entry exists.
TEST_F(TransferTest, MirrorPackageByName) {
  testrepo::WriteYumRepo(Upstream().string(), {{"t", "1.0", "one"},
                                               {"t", "2.0", "two"},
                                               {"tie", "1.0", "64", "x86_64"},
                                               {"tie", "1.0", "32", "i686"}});
  const context::Context ctx;
  {
    auto repo = Remote();
    EXPECT_FALSE(repo->MirrorPackage(ctx, "nothing"));
    // Priming fetched the index into the journal; a miss leaves nothing behind.
    EXPECT_EQ(repo->dest().journal().Pending(), 0u);
    EXPECT_EQ(FilesUnder(Local()), std::set<std::string>{});
    EXPECT_THROW(
        {
          try {
            // The inner handler checks the message and throws on, so that EXPECT_THROW still sees
            // the exception and checks its type.
            repo->MirrorPackage(ctx, "tie");
          } catch (const Error& e) {
            EXPECT_STREQ(e.what(), "found more than one latest version");
            throw;
          }
        },
        Error);
    EXPECT_EQ(FilesUnder(Local()), std::set<std::string>{});

    // The same object searches again after a miss and fetches the newest version.
    EXPECT_TRUE(repo->MirrorPackage(ctx, "t"));
    EXPECT_EQ(testsupport::ReadFile(Local() / "Packages/t-2.0-1.noarch.rpm"), "two");
    // Only the newest of the two versions of "t" is fetched.
    EXPECT_FALSE(fs::exists(Local() / "Packages/t-1.0-1.noarch.rpm"));
    EXPECT_TRUE(fs::exists(Local() / "repodata/repomd.xml"));
  }
  // Already present: found without a download, nothing pending.
  server_.WaitForAccessLog("t-2.0-1.noarch.rpm", 1);
  const std::size_t requests = server_.AccessLog().size();
  auto again = Remote();
  EXPECT_TRUE(again->MirrorPackage(ctx, "t"));
  EXPECT_EQ(again->dest().journal().Pending(), 0u);
  // Looks only at the lines added since the count. Requests for the index are allowed, requests
  // for packages are not.
  for (std::size_t i = requests; i < server_.AccessLog().size(); ++i) {
    EXPECT_EQ(server_.AccessLog()[i].find("/Packages/"), std::string::npos);
  }
  // A name only the local copy still has counts as present.
  testrepo::WriteYumRepo(Upstream().string(), {{"t", "2.0", "two"}});
  auto gone = Remote();
  fs::remove_all(Local() / "repodata");
  // The package files are written along with the index, so "old" is both listed and on disk, as a
  // present package must be.
  testrepo::WriteYumRepo(Local().string(), {{"t", "2.0", "two"}, {"old", "1.0", "o"}});
  EXPECT_TRUE(gone->MirrorPackage(ctx, "old"));
  EXPECT_EQ(gone->dest().journal().Pending(), 0u);
}

// The engine draws on the bars its caller hands in, never on the terminal by
// itself: a run without one shows its progress wherever the caller wants.
TEST_F(TransferTest, MirrorDrawsOnTheBarsItsCallerHandsIn) {
  testrepo::WriteYumRepo(Upstream().string(), {{"a", "1.0", "alpha"}, {"b", "1.0", "beta"}});
  io::StringWriter drawn;
  int bars = 0;
  // Copies the settings of a temporary repository object, which lives until the end of the
  // statement, to reuse the server address and certificates.
  auto cfg = std::make_shared<Config>(Remote()->cfg());
  cfg->WithoutProgress = false;
  // Captures by reference, which is sound because Mirror() returns before these locals go away.
  // The counter shows how many bars the engine asked for.
  cfg->ProgressMaker = [&] {
    ++bars;
    std::unique_ptr<progress::Progress> bar = progress::console::New();
    bar->SetOutput(&drawn);
    return bar;
  };
  NewRemoteRepo(cfg, kPath, "yum")->Mirror(context::Context::Background());
  EXPECT_EQ(FilesUnder(Local() / "Packages"),
            (std::set<std::string>{"a-1.0-1.noarch.rpm", "b-1.0-1.noarch.rpm"}));
  // The local copy's bar and the transfer's; the transfer ends complete.
  EXPECT_EQ(bars, 2);
  EXPECT_NE(drawn.str().find("100.00%"), std::string::npos) << drawn.str();
}

// The status lines of a run without a terminal count the run's files, not the
// items its workers hold: 7 packages fetched by 2 workers are 7 files.
TEST_F(TransferTest, StatusLinesCountTheFilesOfTheRunNotItsWorkers) {
  std::vector<Pkg> packages;
  for (int i = 0; i < 7; ++i) {
    // Sizes run from 1000 to 1600 bytes, 9100 in all, and each package has its own letter and so
    // its own digest.
    packages.push_back(
        {"p" + std::to_string(i), "1.0", std::string(1000 + 100 * i, static_cast<char>('a' + i))});
  }
  testrepo::WriteYumRepo(Upstream().string(), packages);
  progress::console::LogLines lines(
      "files", [](const std::string&) {}, std::chrono::hours(1));
  auto cfg = std::make_shared<Config>(Remote()->cfg());
  // WithoutProgress stays on here, unlike in the test above, and the counts are still expected to
  // arrive through the maker.
  cfg->ProgressMaker = lines.Maker();
  NewRemoteRepo(cfg, kPath, "yum")->Mirror(context::Context::Background());
  std::int64_t bytes = 0;
  for (const Pkg& p : packages) bytes += static_cast<std::int64_t>(p.content.size());
  // Done and total must agree in both files and bytes, so every package is counted exactly once.
  EXPECT_EQ(lines.Sum(),
            (progress::console::Tally{
                .items_done = 7, .items_total = 7, .bytes_done = bytes, .bytes_total = bytes}));
}

// A first mirror whose primary file fails its digest rolls back to nothing:
// the repository's directories that the run made go with its files, while
// the mirror's directories above the repository stay.
TEST_F(TransferTest, FailedFirstMirrorLeavesNoEmptyRepositoryDirectory) {
  testrepo::WriteYumRepo(Upstream().string(), {{"a", "1.0", "alpha"}});
  for (const auto& entry : fs::directory_iterator(Upstream() / "repodata")) {
    if (entry.path().string().ends_with("-primary.xml.gz")) {
      // Junk of the same length, so that the digest is what fails and not the size. The size has
      // to be read first, because opening the stream truncates the file.
      const std::string same_size(fs::file_size(entry.path()), 'x');
      std::ofstream(entry.path(), std::ios::binary) << same_size;
    }
  }
  // Only "r" exists beforehand. The run has to make "r/x" itself, and that directory stays too
  // because it lies above the repository.
  fs::create_directories(local_ / "r");
  EXPECT_THROW(Remote()->Mirror(context::Context::Background()), verify::DigestMismatchError);
  EXPECT_TRUE(fs::is_directory(local_ / "r/x"));
  EXPECT_FALSE(fs::exists(Local()));
}

// Twelve good packages and one whose index digest is wrong. The error must not stop the others,
// and the missing repodata shows that an incomplete set is not published.
TEST_F(TransferTest, MirrorCommitsVerifiedNewFilesButNotTheIndexWhenOnePackageFails) {
  std::vector<Pkg> upstream;
  for (int i = 0; i < 12; ++i) {
    upstream.emplace_back("p" + std::to_string(i), "1.0", std::string(5000 + i, 'a' + i % 26));
  }
  upstream.emplace_back("bad", "1.0", "bytes", "noarch", "", std::string(64, '0'));
  testrepo::WriteYumRepo(Upstream().string(), upstream);
  auto repo = Remote();
  EXPECT_THROW(repo->Mirror(context::Context::Background()), verify::DigestMismatchError);
  std::set<std::string> expected;
  for (int i = 0; i < 12; ++i)
    expected.insert("Packages/p" + std::to_string(i) + "-1.0-1.noarch.rpm");
  // Every other package was attempted and is in place; nothing else was left.
  EXPECT_EQ(FilesUnder(Local()), expected);
  EXPECT_EQ(repo->dest().journal().Pending(), 0u);
  for (int i = 0; i < 12; ++i) {
    EXPECT_EQ(
        testsupport::ReadFile(Local() / ("Packages/p" + std::to_string(i) + "-1.0-1.noarch.rpm")),
        std::string(5000 + i, 'a' + i % 26));
  }

  // Once upstream is repaired, the next run fetches only what is missing.
  upstream.back() = Pkg{"bad", "1.0", "bytes"};
  testrepo::WriteYumRepo(Upstream().string(), upstream);
  auto again = Remote();
  again->Mirror(context::Context::Background());
  expected.insert("Packages/bad-1.0-1.noarch.rpm");
  // Compared without repodata, which exists now that the run succeeded and whose primary file name
  // depends on a digest.
  EXPECT_EQ(WithoutRepodata(FilesUnder(Local())), expected);
}

// A port of 127.0.0.1 that takes connections (the kernel's backlog completes
// them) and never answers: nginx passes the stalled packages' requests there.
class SilentPort {
 public:
  // The address starts zeroed, so the bind asks for port 0 and the kernel picks a free one;
  // getsockname then reads it back. The calls are chained with || because each needs the one
  // before it to have succeeded.
  SilentPort() : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
        ::listen(fd_, 64) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      throw std::runtime_error("no silent port");
    }
    // The port comes back in network byte order.
    port_ = ntohs(addr.sin_port);
  }
  ~SilentPort() { ::close(fd_); }
  // A copy would close the same descriptor a second time.
  SilentPort(const SilentPort&) = delete;
  SilentPort& operator=(const SilentPort&) = delete;
  int port() const { return port_; }

 private:
  int fd_;
  int port_ = 0;
};

// Many packages in flight per worker, among them some whose transfer stalls:
// the others arrive whole and go into place, the stalled ones leave nothing,
// and the index is not committed.
class InFlightTest : public TransferTest {
 protected:
  static constexpr int kGood = 30;

  // Sends everything below Packages/stall/ to the silent port, while other paths are served from
  // disk. The 600-second read timeout keeps nginx from answering with an error of its own before
  // the client's stall timeout or the cancellation takes effect.
  InFlightTest()
      : stalling_("location ^~ /" + std::string(kPath) +
                  "/Packages/stall/ { proxy_pass http://127.0.0.1:" +
                  std::to_string(silent_.port()) + "; proxy_read_timeout 600s; }") {}

  // The good packages come first in the index and the two stalled ones last. This goes to the
  // document root of stalling_, not to the one Upstream() names.
  void WriteOrder() {
    std::vector<Pkg> upstream;
    upstream.reserve(kGood + 2);
    for (int i = 0; i < kGood; ++i) upstream.push_back(Good(i));
    for (const char* name : {"s1", "s2"}) {
      Pkg stalled{name, "1.0", "never sent", "noarch",
                  std::string("Packages/stall/") + name + ".rpm"};
      // No file is needed because nginx does not serve this path from disk; the content only
      // supplies a size and a digest for the index.
      stalled.write_file = false;
      upstream.push_back(stalled);
    }
    testrepo::WriteYumRepo((fs::path(stalling_.docroot()) / kPath).string(), upstream);
  }

  // Gives the same package for the same number each time, so the check afterwards can rebuild what
  // a file should hold. Letters repeat after 26, but the lengths, 3000 to 9119 bytes, all differ
  // and so do the digests.
  static Pkg Good(int i) {
    return {"p" + std::to_string(i), "1.0",
            std::string(3000 + 211 * i, static_cast<char>('a' + i % 26))};
  }

  // Differs from Remote() in its server and in setting InFlight and the stall timeout, which each
  // test chooses for itself.
  std::shared_ptr<Config> Cfg(int stall_timeout) {
    auto cfg = std::make_shared<Config>();
    cfg->Baseurl = stalling_.url();
    cfg->CaCertPath = stalling_.certs().ca;
    cfg->ClientCertPath = stalling_.certs().client_pem;
    cfg->Output = local_.string();
    cfg->Workers = 2;
    cfg->InFlight = 8;
    cfg->StallTimeout = stall_timeout;
    cfg->WithoutProgress = true;
    return cfg;
  }

  // What the failed run left: every package that is there is whole, no
  // temporary file, no stalled package, no index.
  std::size_t CheckLeftovers() {
    EXPECT_FALSE(fs::exists(Local() / "repodata"));
    EXPECT_FALSE(fs::exists(Local() / "Packages/stall/s1.rpm"));
    EXPECT_FALSE(fs::exists(Local() / "Packages/stall/s2.rpm"));
    std::size_t whole = 0;
    for (const std::string& file : FilesUnder(Local())) {
      bool known = false;
      for (int i = 0; i < kGood; ++i) {
        const Pkg p = Good(i);
        if (file != testrepo::LocationOf(p)) continue;
        known = true;
        EXPECT_EQ(testsupport::ReadFile(Local() / file), p.content) << file;
        ++whole;
      }
      // A file that matches none of the good packages' locations, such as a temporary one, ends up
      // here.
      EXPECT_TRUE(known) << "left behind: " << file;
    }
    return whole;
  }

  // Must stay declared before stalling_: members are built in this order, and the server's
  // configuration needs the port.
  SilentPort silent_;
  testsupport::MtlsServer stalling_;
};

TEST_F(InFlightTest, StalledTransfersFailAloneAndTheOthersGoIntoPlace) {
  WriteOrder();
  // The short stall timeout ends the two silent transfers. Their TransportError surfaces from
  // Mirror(), yet all 30 good packages must be in place.
  auto repo = NewRemoteRepo(Cfg(1), kPath, "yum");
  EXPECT_THROW(repo->Mirror(context::Context::Background()), http::TransportError);
  EXPECT_EQ(repo->dest().journal().Pending(), 0u);
  // Every package that did not stall was fetched, checked and kept.
  EXPECT_EQ(CheckLeftovers(), static_cast<std::size_t>(kGood));
}

TEST_F(InFlightTest, CancellationAmongManyInFlightCommitsNothingPartial) {
  WriteOrder();
  // Here the stalled transfers must still be waiting when cancel() comes, so that the run ends by
  // cancellation and not by a stall error.
  auto repo = NewRemoteRepo(Cfg(0), kPath, "yum");
  auto [ctx, cancel] = context::Context::Background().WithCancel();
  // Mirror() blocks, so it runs on its own thread with its own copy of the context while this
  // thread watches the server log.
  auto run = std::async(std::launch::async, [&, c = ctx] { repo->Mirror(c); });
  // The good packages are answered; the stalled ones wait in flight.
  stalling_.WaitForAccessLog("/Packages/p", kGood);
  cancel();
  // get() joins the run and rethrows what Mirror() threw on the other thread.
  EXPECT_THROW(run.get(), CancelledError);
  EXPECT_EQ(repo->dest().journal().Pending(), 0u);
  // The count is ignored on purpose: an answered package may not yet be in place when the
  // cancellation arrives. Whatever is there must still be whole.
  CheckLeftovers();
}

}  // namespace
}  // namespace depotsync::mirror
