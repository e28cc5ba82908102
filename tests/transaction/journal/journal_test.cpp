#include "transaction/journal/journal.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "errors/error.h"
#include "support/faulty_disk.h"
#include "support/temp_dir.h"

namespace depotsync::transaction::journal {
namespace {

namespace fs = std::filesystem;

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

void WriteFile(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// Every regular file below `dir`, relative to it.
std::vector<std::string> Tree(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    if (entry.is_regular_file()) names.push_back(fs::relative(entry.path(), dir).string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

std::string ReadAllFrom(atomic::File& file) {
  std::string out;
  char buf[4096];
  for (std::size_t n; (n = file.Read(buf, sizeof buf)) > 0;) out.append(buf, n);
  return out;
}

class JournalTest : public ::testing::Test {
 protected:
  std::string Path(const std::string& rel) const { return temp_.Path(rel); }

  testsupport::TempDir temp_{"journal-test-"};
  const fs::path dir_ = temp_.path();
  Journal journal_;
};

TEST_F(JournalTest, CommitMovesEveryPendingFileIntoPlace) {
  WriteFile(dir_ / "repodata/repomd.xml", "old index");
  for (const char* name : {"repodata/repomd.xml", "repodata/primary.xml.gz", "Packages"}) {
    journal_.Create(Path(name))->WriteString(std::string("new ") + name);
  }
  EXPECT_EQ(journal_.Pending(), 3u);
  journal_.Commit();
  EXPECT_EQ(journal_.Pending(), 0u);
  EXPECT_EQ(Tree(dir_), (std::vector<std::string>{"Packages", "repodata/primary.xml.gz",
                                                  "repodata/repomd.xml"}));
  EXPECT_EQ(ReadFile(dir_ / "repodata/repomd.xml"), "new repodata/repomd.xml");
}

ino_t Inode(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_ino;
}

// A second name of a file switches with the commit: a link of the pending
// content when the file itself is pending, else of the file in place.
TEST_F(JournalTest, LinkGivesTheCommittedContentASecondName) {
  WriteFile(Path("idx/in-place"), "kept");
  auto pending = journal_.Create(Path("idx/new"));
  pending->WriteString("fetched");
  ASSERT_NE(journal_.Link(Path("idx/new"), Path("idx/by-hash/A/1")), nullptr);
  ASSERT_NE(journal_.Link(Path("idx/in-place"), Path("idx/by-hash/A/2")), nullptr);
  EXPECT_FALSE(fs::exists(Path("idx/by-hash/A/1"))) << "nothing in place before the commit";
  journal_.Commit();
  EXPECT_EQ(ReadFile(Path("idx/by-hash/A/1")), "fetched");
  EXPECT_EQ(Inode(Path("idx/by-hash/A/1")), Inode(Path("idx/new")));
  EXPECT_EQ(Inode(Path("idx/by-hash/A/2")), Inode(Path("idx/in-place")));
  // Already that very file: nothing pending. A stale copy is linked again.
  EXPECT_EQ(journal_.Link(Path("idx/new"), Path("idx/by-hash/A/1")), nullptr);
  WriteFile(Path("idx/by-hash/A/3"), "stale");
  ASSERT_NE(journal_.Link(Path("idx/new"), Path("idx/by-hash/A/3")), nullptr);
  journal_.Commit();
  EXPECT_EQ(Inode(Path("idx/by-hash/A/3")), Inode(Path("idx/new")));
  EXPECT_EQ(journal_.Pending(), 0u);
}

TEST_F(JournalTest, LinkRollsBackAndRefusesWhatIsNoFile) {
  WriteFile(Path("idx/file"), "x");
  auto pending = journal_.Create(Path("idx/new"));
  journal_.Link(Path("idx/new"), Path("idx/by-hash/A/1"));
  journal_.Rollback();
  EXPECT_EQ(Tree(dir_), (std::vector<std::string>{"idx/file"}));
  EXPECT_FALSE(fs::exists(Path("idx/by-hash"))) << "its directories go with it";

  fs::create_symlink(Path("idx/file"), Path("idx/link"));
  for (const char* source : {"idx/link", "idx/absent", "idx"}) {
    EXPECT_THROW(journal_.Link(Path(source), Path("idx/alias")), PathError) << source;
  }
  EXPECT_EQ(journal_.Pending(), 0u);
}

TEST_F(JournalTest, CreatingTheSameNameTwiceKeepsOnlyTheSecondFile) {
  auto first = journal_.Create(Path("repomd.xml"));
  first->WriteString("first");
  auto second = journal_.Create(Path("repomd.xml"));
  second->WriteString("second");
  EXPECT_FALSE(fs::exists(first->Name()));
  journal_.Commit();
  EXPECT_EQ(ReadFile(dir_ / "repomd.xml"), "second");
  EXPECT_EQ(Tree(dir_), std::vector<std::string>{"repomd.xml"});
}

TEST_F(JournalTest, OpenTempReturnsThePendingContentFromTheStart) {
  journal_.Create(Path("repodata/primary.xml"))->WriteString("<metadata/>");
  auto reader = journal_.OpenTemp(Path("repodata/primary.xml"));
  EXPECT_EQ(ReadAllFrom(*reader), "<metadata/>");
  // A second open rewinds again; closing the reader does not stop the commit.
  EXPECT_EQ(ReadAllFrom(*journal_.OpenTemp(Path("repodata/primary.xml"))), "<metadata/>");
  reader->Close();
  journal_.Commit();
  EXPECT_EQ(ReadFile(dir_ / "repodata/primary.xml"), "<metadata/>");
}

TEST_F(JournalTest, OpenTempOfAFileNotPendingTestsAsDoesNotExist) {
  journal_.Create(Path("closed.xml"))->Close();
  for (const std::string& name : {Path("unknown.xml"), Path("closed.xml")}) {
    SCOPED_TRACE(name);
    try {
      journal_.OpenTemp(name);
      FAIL() << "expected an error";
    } catch (const PathError& e) {
      EXPECT_TRUE(e.NotExist());
      EXPECT_EQ(e.op(), "open-temp");
      EXPECT_STREQ(e.what(), ("open-temp " + name + ": file does not exist").c_str());
    }
  }
}

TEST_F(JournalTest, AFileCommittedOnItsOwnIsNotTouchedAgain) {
  auto package = journal_.Create(Path("Packages/a.rpm"));
  package->WriteString("package");
  package->Commit();
  auto abandoned = journal_.Create(Path("Packages/b.rpm"));
  abandoned->Abandon();
  journal_.Create(Path("repomd.xml"))->WriteString("index");
  journal_.Commit();
  EXPECT_EQ(Tree(dir_), (std::vector<std::string>{"Packages/a.rpm", "repomd.xml"}));
  EXPECT_EQ(ReadFile(dir_ / "Packages/a.rpm"), "package");
}

TEST_F(JournalTest, RollbackAfterCommitFindsNothingAndTheJournalIsReusable) {
  journal_.Create(Path("one"))->WriteString("1");
  journal_.Commit();
  journal_.Rollback();
  EXPECT_EQ(ReadFile(dir_ / "one"), "1");
  journal_.Create(Path("two"))->WriteString("2");
  journal_.Commit();
  EXPECT_EQ(Tree(dir_), (std::vector<std::string>{"one", "two"}));
}

// A run that fails after three of its five files leaves every final file as it was.
TEST_F(JournalTest, RollbackAfterThreeOfFiveFilesLeavesTheFinalFilesAsTheyWere) {
  const std::vector<std::string> names = {"a.xml", "b.xml", "c/d.xml", "c/e.xml", "f.xml"};
  for (const auto& name : names) WriteFile(dir_ / name, "old " + name);
  for (bool via_transaction : {false, true}) {
    SCOPED_TRACE(via_transaction ? "Transaction left by an error" : "Rollback");
    std::vector<std::string> temps;
    for (const auto& name : names) temps.push_back(journal_.Create(Path(name))->Name());
    for (int i = 0; i < 3; ++i) journal_.OpenTemp(Path(names[i]))->WriteString("new");
    if (via_transaction) {
      auto step = [&] {
        Transaction run(journal_);
        throw std::runtime_error("download failed");
      };
      EXPECT_THROW(step(), std::runtime_error);
    } else {
      journal_.Rollback();
    }
    for (const auto& temp : temps) EXPECT_FALSE(fs::exists(temp)) << temp;
    for (const auto& name : names) EXPECT_EQ(ReadFile(dir_ / name), "old " + name);
    EXPECT_EQ(Tree(dir_).size(), names.size());
  }
}

// Renames run in name order; a failing rename keeps the ones before it and
// removes the temporary files of the rest.
TEST_F(JournalTest, FailedRenameKeepsEarlierFilesAndRollsBackTheRest) {
  fs::create_directories(dir_ / "b/occupied");
  journal_.Create(Path("a"))->WriteString("a");
  journal_.Create(Path("b"))->WriteString("b");
  auto c = journal_.Create(Path("c"));
  c->WriteString("c");
  EXPECT_THROW(journal_.Commit(), PathError);
  EXPECT_EQ(journal_.Pending(), 0u);
  EXPECT_EQ(ReadFile(dir_ / "a"), "a");
  EXPECT_TRUE(fs::is_directory(dir_ / "b"));
  EXPECT_FALSE(fs::exists(dir_ / "c"));
  EXPECT_FALSE(fs::exists(c->Name()));
  EXPECT_EQ(Tree(dir_), std::vector<std::string>{"a"});
}

using testsupport::FaultyDisk;

struct CommitFault {
  const char* name;
  FaultyDisk::Call call;
  int error;
  int succeed;                        // calls of that kind that go through first
  const char* op;                     // of the PathError
  const char* path;                   // the file or directory the error names
  std::vector<std::string> in_place;  // the files that hold their new content afterwards
};

// A commit whose flush or rename fails throws that call's error and leaves no
// temporary file. The index is renamed only after the files it describes are
// in place and their directories flushed, so any failure before it keeps the
// previous index, and the files renamed before the failure are those the
// previous index does not name (new files) or that were renamed on their own.
// Renames are not undone: a replaced file renamed before the failure keeps its
// new content.
TEST_F(JournalTest, AFailingFlushOrRenameKeepsThePreviousIndex) {
  using Call = FaultyDisk::Call;
  const std::string index = "r/repodata/repomd.xml";
  const std::string primary = "r/repodata/new-primary.xml.gz";
  const std::string package = "r/Packages/a.rpm";
  // Renamed in this order: package, primary (name order), then the index.
  const CommitFault cases[] = {
      {"flush of a file", Call::kSyncData, EIO, 0, "sync", "r/Packages/a.rpm", {}},
      {"first rename", Call::kRename, ENOSPC, 0, "rename", "r/Packages/a.rpm", {}},
      {"second rename", Call::kRename, EROFS, 1, "rename", "new-primary.xml.gz", {package}},
      {"flush of the directories before the index",
       Call::kSyncDirectory,
       EIO,
       0,
       "sync",
       "r/Packages",
       {package, primary}},
      {"rename of the index", Call::kRename, EIO, 2, "rename", "repomd.xml", {package, primary}},
      // The index is in place, but not known to be on the device: reported.
      {"flush after the index",
       Call::kSyncDirectory,
       EIO,
       2,
       "sync",
       "r/repodata",
       {package, primary, index}},
  };
  for (const CommitFault& c : cases) {
    SCOPED_TRACE(testing::Message() << c.name << ": " << std::strerror(c.error));
    fs::remove_all(dir_ / "r");
    WriteFile(dir_ / index, "old");
    WriteFile(dir_ / package, "old");
    FaultyDisk disk(c.call, c.error, c.succeed);
    Journal journal({.disk = &disk}, Path("r"));
    journal.CommitLast({Path(index)});
    for (const std::string& name : {index, primary, package}) {
      journal.Create(Path(name))->WriteString("new");
    }
    try {
      journal.Commit();
      FAIL() << "the commit succeeded";
    } catch (const PathError& e) {
      EXPECT_EQ(e.op(), c.op);
      EXPECT_NE(e.path().find(c.path), std::string::npos) << e.path();
      EXPECT_EQ(e.code(), std::error_code(c.error, std::generic_category()));
    }
    EXPECT_EQ(journal.Pending(), 0u);
    std::vector<std::string> expected = {index, package};
    for (const std::string& name : c.in_place) {
      if (name == primary) expected.push_back(primary);
    }
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(Tree(dir_), expected) << "no temporary file is left";
    for (const std::string& name : {index, package}) {
      const bool is_new = std::find(c.in_place.begin(), c.in_place.end(), name) != c.in_place.end();
      EXPECT_EQ(ReadFile(dir_ / name), is_new ? "new" : "old") << name;
    }
  }
}

// A Transaction rolls back only when its scope ends undecided: Keep hands the
// pending files on, Commit puts them into place.
TEST_F(JournalTest, TransactionRollsBackUnlessKeptOrCommitted) {
  journal_.Create(Path("kept"))->WriteString("x");
  Transaction(journal_).Keep();
  EXPECT_EQ(journal_.Pending(), 1u);
  { Transaction undecided(journal_); }
  EXPECT_EQ(journal_.Pending(), 0u);
  EXPECT_TRUE(Tree(dir_).empty());
  journal_.Create(Path("committed"))->WriteString("y");
  Transaction(journal_).Commit();
  EXPECT_EQ(ReadFile(dir_ / "committed"), "y");
}

TEST_F(JournalTest, CreateFailureLeavesTheJournalUnchanged) {
  WriteFile(dir_ / "plain", "x");
  journal_.Create(Path("ok"))->WriteString("ok");
  EXPECT_THROW(journal_.Create(Path("plain/sub/file")), PathError);
  EXPECT_EQ(journal_.Pending(), 1u);
  journal_.Commit();
  EXPECT_EQ(ReadFile(dir_ / "ok"), "ok");
}

// A process killed before its journal commits leaves the final files as they were.
TEST_F(JournalTest, KilledRunBeforeCommitLeavesFinalFilesUnchanged) {
  const std::vector<std::string> names = {"repomd.xml", "primary.xml", "filelists.xml"};
  for (const auto& name : names) WriteFile(dir_ / name, "old");
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(ready[0]);
    Journal journal;
    std::vector<std::shared_ptr<atomic::File>> files;
    for (const auto& name : names) files.push_back(journal.Create(Path(name)));
    for (auto& file : files) file->WriteString("new");
    (void)!::write(ready[1], "1", 1);
    for (;;) files.back()->WriteString(std::string(4096, 'n'));
  }
  ::close(ready[1]);
  char byte;
  ASSERT_EQ(::read(ready[0], &byte, 1), 1);
  ::close(ready[0]);
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  for (const auto& name : names) EXPECT_EQ(ReadFile(dir_ / name), "old");
  EXPECT_EQ(Tree(dir_).size(), 2 * names.size());
}

// Many workers create, write, read back and commit files of one journal at once;
// the owner commits after they have finished.
TEST_F(JournalTest, ConcurrentWorkersShareOneJournal) {
  constexpr int kWorkers = 8;
  constexpr int kFilesEach = 25;
  std::atomic<int> read_back{0};
  std::vector<std::thread> workers;
  for (int w = 0; w < kWorkers; ++w) {
    workers.emplace_back([&, w] {
      for (int i = 0; i < kFilesEach; ++i) {
        std::string name = Path("w" + std::to_string(w) + "/f" + std::to_string(i));
        std::string content = "worker " + std::to_string(w) + " file " + std::to_string(i);
        auto file = journal_.Create(name);
        file->WriteString(content);
        if (i % 3 == 0) {
          file->Chperms(0644);
          file->Commit();  // a new package file goes into place at once
        } else if (i % 3 == 1) {
          if (ReadAllFrom(*journal_.OpenTemp(name)) == content) ++read_back;
        } else {
          file->Sync();
        }
      }
      journal_.Pending();
    });
  }
  for (auto& t : workers) t.join();
  journal_.Commit();
  EXPECT_EQ(read_back.load(), kWorkers * (kFilesEach / 3));
  auto tree = Tree(dir_);
  ASSERT_EQ(tree.size(), static_cast<std::size_t>(kWorkers * kFilesEach));
  for (int w = 0; w < kWorkers; ++w) {
    for (int i = 0; i < kFilesEach; ++i) {
      auto path = dir_ / ("w" + std::to_string(w)) / ("f" + std::to_string(i));
      EXPECT_EQ(ReadFile(path), "worker " + std::to_string(w) + " file " + std::to_string(i));
    }
  }
}

TEST_F(JournalTest, ConcurrentRunsRollBackWithoutLeftovers) {
  std::vector<std::thread> workers;
  for (int w = 0; w < 4; ++w) {
    workers.emplace_back([&, w] {
      for (int i = 0; i < 20; ++i) {
        journal_.Create(Path("r/" + std::to_string(w) + "-" + std::to_string(i)))->WriteString("x");
      }
    });
  }
  for (auto& t : workers) t.join();
  EXPECT_EQ(journal_.Pending(), 80u);
  journal_.Rollback();
  EXPECT_TRUE(Tree(dir_).empty());
}

// Every directory below `dir`, relative to it.
std::vector<std::string> Dirs(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    if (entry.is_directory()) names.push_back(fs::relative(entry.path(), dir).string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

// A first run whose metadata fails leaves no empty repodata/ behind: a
// rollback removes the directories that its own files created once they are
// empty, and no other directory -- neither one that was there before, nor one
// still holding a file, nor one above the repository directory.
TEST_F(JournalTest, RollbackRemovesOnlyTheEmptyDirectoriesItsFilesCreated) {
  fs::create_directories(dir_ / "repo/existing");
  fs::create_directories(dir_ / "repo/kept");
  WriteFile(dir_ / "repo/kept/old.rpm", "old");
  const std::vector<std::string> before = {"repo", "repo/existing", "repo/kept"};
  for (bool via_transaction : {false, true}) {
    SCOPED_TRACE(via_transaction ? "Transaction left by an error" : "Rollback");
    Journal journal({}, Path("repo/new"));
    journal.Create(Path("repo/new/repodata/repomd.xml"))->WriteString("index");
    journal.Create(Path("repo/new/repodata/primary/primary.xml.gz"))->WriteString("p");
    journal.Create(Path("repo/new/Packages/a/a.rpm"))->Commit();  // a package on its own
    journal.Create(Path("repo/new/Packages/b/b.rpm"))->WriteString("b");
    journal.Create(Path("repo/existing/x.rpm"))->WriteString("x");
    journal.Create(Path("repo/kept/y.rpm"))->WriteString("y");
    journal.Create(Path("repo/above/z.xml"))->WriteString("z");  // outside `within`
    if (via_transaction) {
      auto step = [&] {
        Transaction run(journal);
        throw std::runtime_error("primary digest mismatch");
      };
      EXPECT_THROW(step(), std::runtime_error);
    } else {
      journal.Rollback();
    }
    EXPECT_EQ(Tree(dir_),
              (std::vector<std::string>{"repo/kept/old.rpm", "repo/new/Packages/a/a.rpm"}));
    EXPECT_EQ(Dirs(dir_),
              (std::vector<std::string>{"repo", "repo/above", "repo/existing", "repo/kept",
                                        "repo/new", "repo/new/Packages", "repo/new/Packages/a"}));
    fs::remove_all(dir_ / "repo/new");
    fs::remove_all(dir_ / "repo/above");
    EXPECT_EQ(Dirs(dir_), before);
  }
}

// The directory the repository itself lives in goes too when the journal made
// it; without `within` every empty directory the journal made goes. A commit
// keeps its directories, also from a later rollback.
TEST_F(JournalTest, RollbackRemovesTheRepositoryDirectoryItMadeButNotCommittedOnes) {
  Journal bounded({}, Path("r/x/repo"));
  bounded.Create(Path("r/x/repo/repodata/repomd.xml"))->WriteString("index");
  bounded.Rollback();
  EXPECT_EQ(Dirs(dir_), (std::vector<std::string>{"r", "r/x"}));

  journal_.Create(Path("s/y/repodata/repomd.xml"))->WriteString("index");
  journal_.Rollback();
  EXPECT_EQ(Dirs(dir_), (std::vector<std::string>{"r", "r/x"}));

  journal_.Create(Path("t/repodata/repomd.xml"))->WriteString("index");
  journal_.Commit();
  journal_.Rollback();
  fs::remove(dir_ / "t/repodata/repomd.xml");
  journal_.Create(Path("t/repodata/primary.xml"))->WriteString("p");
  journal_.Rollback();
  EXPECT_EQ(Dirs(dir_), (std::vector<std::string>{"r", "r/x", "t", "t/repodata"}));
}

namespace order {

// The names renamed into the watched directories, in the order of the renames
// (relative to `root`), as inotify reports them.
class RenameWatch {
 public:
  RenameWatch(const fs::path& root, const std::vector<std::string>& dirs) : root_(root) {
    fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd_ < 0) throw std::runtime_error("inotify_init1 failed");
    for (const std::string& dir : dirs) {
      const int wd = ::inotify_add_watch(fd_, (root / dir).c_str(), IN_MOVED_TO | IN_DELETE);
      if (wd < 0) throw std::runtime_error("inotify_add_watch failed");
      dirs_[wd] = dir;
    }
  }
  ~RenameWatch() { ::close(fd_); }

  std::vector<std::string> Renamed() {
    std::vector<std::string> names;
    alignas(inotify_event) char buf[16384];
    for (ssize_t n; (n = ::read(fd_, buf, sizeof buf)) > 0;) {
      for (char* p = buf; p < buf + n;) {
        const auto* event = reinterpret_cast<const inotify_event*>(p);
        // A removal is reported as "-<name>".
        const char* removed = (event->mask & IN_DELETE) != 0 ? "-" : "";
        names.push_back(removed + dirs_.at(event->wd) + "/" + event->name);
        p += sizeof(inotify_event) + event->len;
      }
    }
    return names;
  }

 private:
  fs::path root_;
  int fd_ = -1;
  std::map<int, std::string> dirs_;
};

struct OrderCase {
  const char* name;
  std::vector<std::string> pending;       // in the order they are created
  std::vector<std::string> last;          // CommitLast
  std::vector<std::string> tail;          // the renames expected at the end, in order
  std::vector<std::string> removed = {};  // existing final files removed at the commit
};

void PrintTo(const OrderCase& c, std::ostream* os) { *os << c.name; }

class JournalOrderTest : public JournalTest, public ::testing::WithParamInterface<OrderCase> {};

// The index files sort before the files they describe, so a commit in name
// order would publish them first.
const OrderCase kOrderCases[] = {
    {"apt",
     {"d/Release.gpg", "d/main/Packages", "d/InRelease", "d/Release", "d/main/Packages.gz",
      "p/a_1.0_all.deb"},
     {"d/InRelease", "d/Release", "d/Release.gpg"},
     {"d/InRelease", "d/Release", "d/Release.gpg"}},
    {"apt unsigned",
     {"d/Release", "d/main/Packages", "p/a_1.0_all.deb"},
     {"d/InRelease", "d/Release", "d/Release.gpg"},
     {"d/Release"}},
    {"yum",
     {"d/repomd.xml.asc", "d/repomd.xml", "d/other.xml.gz", "d/primary.xml.gz", "p/a.rpm"},
     {"d/repomd.xml", "d/repomd.xml.asc"},
     {"d/repomd.xml", "d/repomd.xml.asc"}},
    // The upstream stopped signing inline: the old InRelease goes before the new
    // Release appears, and a file outside the index goes with the others.
    {"apt InRelease dropped",
     {"d/Release.gpg", "d/main/Packages", "d/Release"},
     {"d/InRelease", "d/Release", "d/Release.gpg"},
     {"-d/InRelease", "d/Release", "d/Release.gpg"},
     {"d/InRelease", "p/gone.deb"}},
};

TEST_P(JournalOrderTest, IndexFilesAreRenamedAfterEveryOtherFileInTheirOrder) {
  const OrderCase& c = GetParam();
  for (const char* dir : {"d", "d/main", "p"}) fs::create_directories(dir_ / dir);
  std::vector<std::string> last;
  for (const std::string& name : c.last) last.push_back(Path(name));
  journal_.CommitLast(last);
  // Kept for every transaction: the first one commits nothing of interest.
  journal_.Create(Path("p/warmup"))->WriteString("x");
  journal_.Commit();

  for (const std::string& name : c.pending) journal_.Create(Path(name))->WriteString(name);
  for (const std::string& name : c.removed) {
    WriteFile(dir_ / name, "old");
    journal_.RemoveOnCommit(Path(name));
  }
  RenameWatch watch(dir_, {"d", "d/main", "p"});
  journal_.Commit();
  const std::vector<std::string> renamed = watch.Renamed();
  ASSERT_EQ(renamed.size(), c.pending.size() + c.removed.size());
  const std::vector<std::string> tail(renamed.end() - static_cast<std::ptrdiff_t>(c.tail.size()),
                                      renamed.end());
  EXPECT_EQ(tail, c.tail);
  for (const std::string& name : c.pending) EXPECT_EQ(ReadFile(dir_ / name), name);
  for (const std::string& name : c.removed) EXPECT_FALSE(fs::exists(dir_ / name)) << name;
}

TEST_F(JournalTest, ARemovalHappensOnlyAtTheCommit) {
  WriteFile(dir_ / "InRelease", "old");
  WriteFile(dir_ / "Release.gpg", "old");
  journal_.RemoveOnCommit(Path("InRelease"));
  // A file pending under the name is given up; a file created after it wins.
  journal_.Create(Path("Release.gpg"))->WriteString("new");
  journal_.RemoveOnCommit(Path("Release.gpg"));
  journal_.RemoveOnCommit(Path("never-there"));
  journal_.Rollback();
  EXPECT_EQ(Tree(dir_), (std::vector<std::string>{"InRelease", "Release.gpg"}));

  journal_.RemoveOnCommit(Path("InRelease"));
  journal_.RemoveOnCommit(Path("Release.gpg"));
  journal_.RemoveOnCommit(Path("never-there"));
  journal_.Create(Path("Release.gpg"))->WriteString("new");
  journal_.Commit();
  EXPECT_EQ(Tree(dir_), (std::vector<std::string>{"Release.gpg"}));
  EXPECT_EQ(ReadFile(dir_ / "Release.gpg"), "new");
  // The next transaction removes nothing.
  WriteFile(dir_ / "InRelease", "again");
  journal_.Commit();
  EXPECT_TRUE(fs::exists(dir_ / "InRelease"));
}

INSTANTIATE_TEST_SUITE_P(Formats, JournalOrderTest, ::testing::ValuesIn(kOrderCases),
                         [](const auto& info) {
                           std::string name = info.param.name;
                           std::replace(name.begin(), name.end(), ' ', '_');
                           return name;
                         });

}  // namespace order

}  // namespace
}  // namespace depotsync::transaction::journal
