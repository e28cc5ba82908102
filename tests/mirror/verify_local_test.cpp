// Verification of a local copy against its own index, and the removal of old
// package files, on hand-made yum repositories.
#include "mirror/verify_local.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "errors/error.h"
#include "mirror/local_repo.h"
#include "progress/console/bar.h"
#include "progress/console/log_lines.h"
#include "repository/docker/docker.h"
#include "support/captured_log.h"
#include "transfer_repo.h"

namespace depotsync::mirror {
namespace {

namespace fs = std::filesystem;
using testrepo::Pkg;

// Writes yum and image-list repositories below a temporary directory of its own, then checks what
// Verify reports and what CleanupOldPackages deletes. The repository is written first and damaged
// afterwards, so that its index still describes the intact content. A LocalRepo is then opened on
// the same directory and handed to the function under test. Tests that loop over cases share root_
// and empty it themselves before each case. A bad file shows up as false in the results,
// cancellation as outcome.error, and a missing index as an exception.
class VerifyLocalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test's name keep test processes running side by side out of each
    // other's files.
    root_ = fs::temp_directory_path() /
            ("verify_local_" + std::to_string(::getpid()) + "_" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Clears what an aborted run with the same process id may have left. The directory is not
    // created here; the repository writers do that.
    fs::remove_all(root_);
  }
  void TearDown() override { fs::remove_all(root_); }

  // Opens the yum repository at Dir() without needing it to exist: the test for a missing index
  // gets its error later, from Verify. An empty `bars` leaves the configuration without a progress
  // maker.
  std::unique_ptr<LocalRepo> Repo(bool latest = false, int workers = 3,
                                  std::function<std::unique_ptr<progress::Progress>()> bars = {}) {
    auto cfg = std::make_shared<Config>();
    cfg->Latest = latest;
    cfg->Workers = workers;
    cfg->ProgressMaker = std::move(bars);
    auto repo = NewLocalRepo(cfg, root_.string(), "r/x/a-1.0-amd64_acme_linux_8-yum", "yum");
    // Keeps the drawn bar out of the test output. The bar is given a pointer to a fixture member,
    // which outlives the repositories that a test body holds.
    repo->bar().SetOutput(&discard_);
    return repo;
  }
  // Must name the same directory as the relative path given to NewLocalRepo, or the tests would
  // damage files other than those verified.
  fs::path Dir() const { return root_ / "r/x/a-1.0-amd64_acme_linux_8-yum"; }
  static constexpr const char* kImageRepo = "r/x/img-1.0-amd64_acme_linux_8-docker";
  fs::path ImageDir() const { return root_ / kImageRepo; }

  fs::path root_;
  io::DiscardWriter discard_;
};

struct VerifyCase {
  std::string name;
  std::vector<Pkg> packages;
  // When true, only the newest version of each package is to be verified.
  bool latest;
  // Applied to the repository directory after the index was written.
  std::function<void(const fs::path&)> damage;
  // Paths are relative to the repository directory, and the comparison is exact, so an extra or
  // missing file fails the case too.
  VerifyResult expected;
};

TEST_F(VerifyLocalTest, EachListedFileIsTestedOnceAgainstItsDigest) {
  // The entries that share a path also share the content "alpha", so one file satisfies both
  // digests and must appear once. In the latest case version 1.0 is cut to zero bytes, and its
  // absence from the results shows that it was not tested. The last case leaves the file intact
  // and puts a well-formed but wrong digest, 64 times 'a', into the index.
  const std::vector<VerifyCase> cases = {
      {"all match",
       {{"a", "1.0", "alpha"}, {"b", "1.0", "beta"}},
       false,
       nullptr,
       {{"Packages/a-1.0-1.noarch.rpm", true}, {"Packages/b-1.0-1.noarch.rpm", true}}},
      {"truncated file",
       {{"a", "1.0", "alpha"}, {"b", "1.0", "beta"}},
       false,
       [](const fs::path& d) { fs::resize_file(d / "Packages/b-1.0-1.noarch.rpm", 2); },
       {{"Packages/a-1.0-1.noarch.rpm", true}, {"Packages/b-1.0-1.noarch.rpm", false}}},
      {"missing file",
       {{"a", "1.0", "alpha"}, {"b", "1.0", "beta"}},
       false,
       [](const fs::path& d) { fs::remove(d / "Packages/a-1.0-1.noarch.rpm"); },
       {{"Packages/a-1.0-1.noarch.rpm", false}, {"Packages/b-1.0-1.noarch.rpm", true}}},
      {"same path listed twice",
       {{"a", "1.0", "alpha", "noarch", "Packages/shared.rpm"},
        {"b", "1.0", "alpha", "noarch", "Packages/shared.rpm"}},
       false,
       nullptr,
       {{"Packages/shared.rpm", true}}},
      {"latest skips a corrupt older version",
       {{"t", "1.0", "old"}, {"t", "2.0", "new"}},
       true,
       [](const fs::path& d) { fs::resize_file(d / "Packages/t-1.0-1.noarch.rpm", 0); },
       {{"Packages/t-2.0-1.noarch.rpm", true}}},
      {"index digest that is not the file's",
       {{"a", "1.0", "alpha", "noarch", "", std::string(64, 'a')}},
       false,
       nullptr,
       {{"Packages/a-1.0-1.noarch.rpm", false}}},
  };
  for (const VerifyCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Without this, packages of the previous case would stay on disk next to the new ones.
    fs::remove_all(root_);
    testrepo::WriteYumRepo(Dir().string(), c.packages);
    // A null `damage` converts to false, which leaves the repository intact.
    if (c.damage) c.damage(Dir());
    auto repo = Repo(c.latest);
    VerifyOutcome outcome = Verify(*repo, context::Context::Background());
    // A truncated or missing file is a result, not an error of the run, so this holds for every
    // case.
    EXPECT_EQ(outcome.error, nullptr);
    EXPECT_EQ(outcome.results, c.expected);
  }
}

// The bar of a verification is drawn unless the run shows no progress; the
// files are verified either way.
TEST_F(VerifyLocalTest, TheBarIsDrawnUnlessWithoutProgress) {
  testrepo::WriteYumRepo(Dir().string(), {{"a", "1.0", "alpha"}});
  for (bool without : {false, true}) {
    SCOPED_TRACE(without ? "without progress" : "with progress");
    // Configured by hand because Repo() sends the bar's output to the discarding writer and has no
    // parameter for WithoutProgress.
    auto cfg = std::make_shared<Config>();
    cfg->WithoutProgress = without;
    auto repo = NewLocalRepo(cfg, root_.string(), "r/x/a-1.0-amd64_acme_linux_8-yum", "yum");
    io::StringWriter drawn;
    repo->bar().SetOutput(&drawn);
    VerifyOutcome outcome = Verify(*repo, context::Context::Background());
    EXPECT_EQ(outcome.results, (VerifyResult{{"Packages/a-1.0-1.noarch.rpm", true}}));
    // Passes when something was drawn with progress on, and when nothing was drawn with it off.
    EXPECT_EQ(drawn.str().empty(), without) << drawn.str();
  }
}

TEST_F(VerifyLocalTest, ImageListRepositoryVerifiesEachBlobOnce) {
  // Two versions of one image share their base layer.
  const std::string image = "img";
  const std::vector<testrepo::ImageVersion> versions = {
      {"1.0.0-1.0", "config one", {"base layer", "layer one"}},
      {"1.0.1-1.0", "config two", {"base layer", "layer two"}},
  };
  // Turns a blob's content into the path under which the results list it, so the cases can be
  // written in terms of content.
  auto blob = [&](const std::string& content) { return testrepo::BlobPath(image, content); };
  struct ImageCase {
    std::string name;
    bool latest;
    std::string corrupt;  // content of the blob to damage, or none
    VerifyResult expected;
  };
  // The two versions refer to six blobs, but "base layer" occurs in both, so five results are
  // expected. With latest only version 1.0.1-1.0 counts: its config and two layers are verified,
  // and the damaged "layer one" is never reported.
  const std::vector<ImageCase> cases = {
      {"all match",
       false,
       "",
       {{blob("config one"), true},
        {blob("base layer"), true},
        {blob("layer one"), true},
        {blob("config two"), true},
        {blob("layer two"), true}}},
      {"a damaged shared layer",
       false,
       "base layer",
       {{blob("config one"), true},
        {blob("base layer"), false},
        {blob("layer one"), true},
        {blob("config two"), true},
        {blob("layer two"), true}}},
      {"latest skips a damaged blob of the older version",
       true,
       "layer one",
       {{blob("config two"), true}, {blob("base layer"), true}, {blob("layer two"), true}}},
  };
  for (const ImageCase& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(root_);
    testrepo::WriteImageListRepo(ImageDir().string(), image, versions);
    // Opening the stream truncates the blob, so "damaged" replaces its whole content while the
    // name keeps the old digest.
    if (!c.corrupt.empty()) std::ofstream(ImageDir() / blob(c.corrupt)) << "damaged";
    auto cfg = std::make_shared<Config>();
    cfg->Latest = c.latest;
    // Constructed directly because Repo() is tied to the yum path and type.
    LocalRepo repo(cfg, root_.string(), kImageRepo, repository::docker::NewMetadata(),
                   progress::console::New());
    repo.bar().SetOutput(&discard_);
    VerifyOutcome outcome = Verify(repo, context::Context::Background());
    EXPECT_EQ(outcome.error, nullptr);
    EXPECT_EQ(outcome.results, c.expected);
  }
}

// Small files are verified in batches: each must still be tested, reported and
// counted on the bar exactly as on its own, whichever batch it falls in.
TEST_F(VerifyLocalTest, ManySmallFilesAreEachReportedOnceAndCounted) {
  std::vector<Pkg> packages;
  std::int64_t listed = 0;
  for (int i = 0; i < 700; ++i) {
    // The number makes each content, and so each digest, different; a result credited to the wrong
    // file of a batch would not go unnoticed by its digest.
    packages.emplace_back("p" + std::to_string(i), "1.0", "content " + std::to_string(i * 7));
    listed += static_cast<std::int64_t>(packages.back().content.size());
  }
  // A file of more than a batch's bytes between the small ones.
  packages.insert(packages.begin() + 300, Pkg{"big", "1.0", std::string((1 << 20) + 5, 'b')});
  listed += (1 << 20) + 5;
  testrepo::WriteYumRepo(Dir().string(), packages);
  const std::string damaged = "Packages/p257-1.0-1.noarch.rpm";
  const std::string missing = "Packages/p613-1.0-1.noarch.rpm";
  // Same length, other bytes: p257 holds "content 1799", which becomes twelve times 'x'. Only the
  // digest can reveal it, and the byte counts below stay as listed.
  std::string same_length(fs::file_size(Dir() / damaged), 'x');
  std::ofstream(Dir() / damaged) << same_length;
  // Has to be read before the file is removed. For p613 with "content 4291" it is 12 bytes.
  const auto missing_size = static_cast<std::int64_t>(fs::file_size(Dir() / missing));
  fs::remove(Dir() / missing);

  // The status lines of a run without a terminal count the same files and bytes.
  progress::console::LogLines lines(
      "files", [](const std::string&) {}, std::chrono::hours(1));
  auto repo = Repo(false, 2, lines.Maker());
  VerifyOutcome outcome;
  const std::string log =
      testsupport::CapturedLog([&] { outcome = Verify(*repo, context::Context::Background()); });

  EXPECT_EQ(outcome.error, nullptr);
  // Together with the loop below this proves full coverage: 701 distinct entries, with exactly the
  // two chosen paths false.
  ASSERT_EQ(outcome.results.size(), packages.size());
  for (const auto& [path, ok] : outcome.results) {
    EXPECT_EQ(ok, path != damaged && path != missing) << path;
  }
  auto count = [&](const std::string& text) {
    std::size_t n = 0;
    for (auto at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
    return n;
  };
  EXPECT_EQ(count("Failed to verify "), 2u);
  // The damaged file is named by its path in the repository. The missing one, below, is named that
  // way too, and its open error adds the full path on disk.
  EXPECT_EQ(count("Failed to verify " + damaged + ": digest mismatch: expected "), 1u);
  EXPECT_EQ(count("Failed to verify " + missing + ": open " + (Dir() / missing).string() + ": "),
            1u);
  // The cast to a reference throws if the repository's bar is of another type, so the test cannot
  // pass without checking the counts.
  const auto& bar = dynamic_cast<const progress::console::Bar&>(repo->bar());
  EXPECT_EQ(bar.Total(), listed);
  // The damaged file is read to its end and counts in full. The missing one yields no bytes, so
  // the bar stops 12 short of its total.
  EXPECT_EQ(bar.Current(), listed - missing_size);
  // Every file once, the failed ones included; not the two workers' items.
  const auto files = static_cast<std::int64_t>(packages.size());
  EXPECT_EQ(lines.Sum(), (progress::console::Tally{.items_done = files,
                                                   .items_total = files,
                                                   .bytes_done = listed - missing_size,
                                                   .bytes_total = listed}));
}

TEST_F(VerifyLocalTest, InterruptStopsTheReadsAndReportsCancellation) {
  // One file of 1 MiB and one of four bytes, so the cancellation has to be noticed for a tiny file
  // as well as a large one.
  testrepo::WriteYumRepo(Dir().string(),
                         {{"a", "1.0", std::string(1 << 20, 'a')}, {"b", "1.0", "beta"}});
  auto [ctx, cancel] = context::Context::Background().WithCancel();
  // Cancelled before Verify starts, which makes the outcome independent of timing.
  cancel();
  // Sequential workers do not consult the context, so each file's read must
  // stop on its own at the cancellation check of the stream.
  auto repo = Repo(false, -1);
  VerifyOutcome outcome = Verify(*repo, ctx);
  // Must stop the test when null, because rethrowing a null exception pointer is undefined.
  ASSERT_NE(outcome.error, nullptr);
  EXPECT_THROW(std::rethrow_exception(outcome.error), CancelledError);
  // Both files are intact on disk; false here means that their reads were cut short, so the
  // results are to be read together with the error.
  EXPECT_EQ(outcome.results, (VerifyResult{{"Packages/a-1.0-1.noarch.rpm", false},
                                           {"Packages/b-1.0-1.noarch.rpm", false}}));

  // A pool of workers takes no item once the context has ended.
  auto pooled = Repo(false, 2);
  VerifyOutcome partial = Verify(*pooled, ctx);
  ASSERT_NE(partial.error, nullptr);
  // Unlike the sequential run, which lists unfinished files as false, the pool leaves out files it
  // never started.
  EXPECT_TRUE(partial.results.empty());
}

TEST_F(VerifyLocalTest, MissingIndexIsAnError) {
  // Nothing was written below root_, so opening the repository succeeds and each call fails when
  // it needs the index. The failure is thrown, not returned in the outcome.
  auto repo = Repo();
  EXPECT_THROW(Verify(*repo, context::Context::Background()), PathError);
  EXPECT_THROW(CleanupOldPackages(*repo), PathError);
}

TEST_F(VerifyLocalTest, CleanupRemovesOnlyOlderVersionsTheIndexLists) {
  // Version 2.0 of "t" exists for two architectures, and both files are newest and must stay.
  // "lib" has a single version, which counts as its newest however low the number.
  testrepo::WriteYumRepo(Dir().string(), {{"t", "1.0", "one"},
                                          {"t", "2.0", "two 64", "x86_64"},
                                          {"t", "2.0", "two 32", "i686"},
                                          {"lib", "0.1", "lib"}});
  // Cleanup works from the index, so a file the index does not mention is kept even if its name
  // looks old.
  std::ofstream(Dir() / "Packages/unlisted-0.1.rpm") << "not in the index";
  auto repo = Repo();
  CleanupOldPackages(*repo);
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(Dir() / "Packages")) {
    left.push_back(e.path().filename().string());
  }
  // Directory iteration has no defined order, so the names are sorted before the comparison.
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"lib-0.1-1.noarch.rpm", "t-2.0-1.i686.rpm",
                                            "t-2.0-1.x86_64.rpm", "unlisted-0.1.rpm"}));
  // The older file is gone already: nothing to do, no error.
  EXPECT_NO_THROW(CleanupOldPackages(*Repo()));
  EXPECT_TRUE(fs::exists(Dir() / "repodata/repomd.xml"));
}

TEST_F(VerifyLocalTest, CleanupKeepsAFileThatANewestVersionAlsoUses) {
  // An older entry listed at the newest one's location (the index is written in
  // list order, so the file on disk holds the newest content).
  const std::vector<std::pair<std::string, std::string>> spellings = {
      {"Packages/t.rpm", "Packages/t.rpm"},
      {"Packages/./t.rpm", "Packages/t.rpm"},
  };
  for (const auto& [older, newest] : spellings) {
    SCOPED_TRACE(older);
    fs::remove_all(root_);
    // "two" is written after "one" to the same file and replaces it. Version 0.9 has a file of its
    // own, and its removal shows that the cleanup did run.
    testrepo::WriteYumRepo(Dir().string(), {{"t", "1.0", "one", "noarch", older},
                                            {"t", "2.0", "two", "noarch", newest},
                                            {"t", "0.9", "zero"}});
    CleanupOldPackages(*Repo());
    EXPECT_EQ(testrepo::FilesUnder(Dir() / "Packages"), (std::set<std::string>{"t.rpm"}));
    std::ifstream in(Dir() / "Packages/t.rpm");
    std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Checks the content as well as the name, since the surviving file must be the newest
    // version's.
    EXPECT_EQ(content, "two");
  }
}

}  // namespace
}  // namespace depotsync::mirror
