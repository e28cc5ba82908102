/*
 * Tests files that are written under a temporary name beside their target and renamed into place
 * at commit. The fixture gives each of its tests a fresh directory, and the checks compare what
 * the file object reports with what is left on disk. Some failures are real ones, provoked with a
 * plain file, an over-long name or an occupied directory; failing flushes and renames come from a
 * FaultyDisk handed over in the open options. One test forks a writer and kills it halfway.
 */
#include "transaction/atomic/file.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <stdexcept>
#include <string>
#include <vector>

#include "errors/error.h"
#include "support/faulty_disk.h"
#include "support/temp_dir.h"

namespace depotsync::transaction::atomic {
namespace {

namespace fs = std::filesystem;

// A file that cannot be opened reads as an empty string, so existence has to be checked separately
// with fs::exists.
std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

void WriteFile(const fs::path& path, const std::string& text) {
  // The unnamed stream is closed at the end of the statement, so the text is in the file when the
  // helper returns. An existing file is truncated.
  std::ofstream(path, std::ios::binary) << text;
}

// Entries of `dir` other than `except`.
std::vector<std::string> Entries(const fs::path& dir, const std::string& except = "") {
  std::vector<std::string> names;
  // The iteration order is unspecified; the callers expect at most one entry, so they need no
  // sorting.
  for (const auto& entry : fs::directory_iterator(dir)) {
    std::string name = entry.path().filename().string();
    if (name != except) names.push_back(name);
  }
  return names;
}

class AtomicFileTest : public ::testing::Test {
 protected:
  std::string Path(const std::string& rel) const { return temp_.Path(rel); }

  testsupport::TempDir temp_{"atomic-test-"};
  // Initialised from temp_ and therefore declared after it.
  const fs::path dir_ = temp_.path();
};

TEST_F(AtomicFileTest, OpenCreatesMissingDirectoriesAndAnExclusivePrivateTempFile) {
  auto file = Open(Path("a/b/c.xml"));
  EXPECT_TRUE(fs::is_directory(dir_ / "a/b"));
  EXPECT_EQ(file->FinalName(), Path("a/b/c.xml"));
  fs::path temp = file->Name();
  EXPECT_EQ(temp.parent_path(), dir_ / "a/b");
  std::smatch m;
  std::string base = temp.filename().string();
  ASSERT_TRUE(std::regex_match(base, m, std::regex(R"(c\.xml([0-9]+))"))) << base;
  // The suffix is a decimal number that fits in 32 bits, at most 4294967295.
  EXPECT_LE(std::stoull(m[1].str()), 0xffffffffULL);
  EXPECT_EQ(fs::status(temp).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_FALSE(fs::exists(dir_ / "a/b/c.xml"));
}

TEST_F(AtomicFileTest, OpenWithoutDirectoryUsesTheCurrentDirectory) {
  fs::path previous = fs::current_path();
  // The working directory belongs to the whole process, so it is set back before the checks. The
  // file was opened by a relative name, so the commit has to come before that.
  fs::current_path(dir_);
  auto file = Open("c.xml");
  file->WriteString("x");
  file->Commit();
  fs::current_path(previous);
  EXPECT_TRUE(std::regex_match(file->Name(), std::regex(R"(c\.xml[0-9]+)"))) << file->Name();
  EXPECT_EQ(Entries(dir_), std::vector<std::string>{"c.xml"});
}

TEST_F(AtomicFileTest, OpenFailsWhenTheDirectoryCannotBeCreated) {
  // A plain file in the place of a parent directory makes mkdir fail whatever rights the test runs
  // with.
  WriteFile(dir_ / "plain", "x");
  try {
    Open(Path("plain/c.xml"));
    FAIL() << "expected an error";
  } catch (const PathError& e) {
    EXPECT_EQ(e.op(), "mkdir");
  }
}

// Open reports the directories it made, and removes them again when it fails.
TEST_F(AtomicFileTest, OpenReportsTheDirectoriesItMadeAndRemovesThemWhenItFails) {
  fs::create_directories(dir_ / "a");
  auto file = Open(Path("a/b/c/d.xml"));
  // Outermost directory first, and without "a", which was there before the call.
  EXPECT_EQ(file->MadeDirectories(), (std::vector<std::string>{Path("a/b"), Path("a/b/c")}));
  EXPECT_TRUE(Open(Path("a/b/e.xml"))->MadeDirectories().empty());

  // One byte more than a file name may have, so mkdir fails at the third level, after x and x/y
  // could be made; the check for "x" below shows that both are gone again.
  const std::string too_long(NAME_MAX + 1, 'n');
  try {
    Open(Path("x/y/" + too_long + "/f.xml"));
    FAIL() << "expected an error";
  } catch (const PathError& e) {
    EXPECT_EQ(e.op(), "mkdir");
  }
  EXPECT_FALSE(fs::exists(dir_ / "x"));
}

TEST_F(AtomicFileTest, CommitRenamesIntoPlaceReplacingAnExistingFile) {
  WriteFile(dir_ / "repomd.xml", "old content");
  auto file = Open(Path("repomd.xml"));
  std::string temp = file->Name();
  file->WriteString("new content");
  file->Commit();
  EXPECT_EQ(ReadFile(dir_ / "repomd.xml"), "new content");
  EXPECT_FALSE(fs::exists(temp));
  EXPECT_EQ(Entries(dir_), std::vector<std::string>{"repomd.xml"});
}

TEST_F(AtomicFileTest, CommitOfAFileTheCallerClosedSucceeds) {
  auto file = Open(Path("p.rpm"));
  file->WriteString("data");
  file->Close();
  // Closing is not finishing: the descriptor is gone, but the temporary file still waits for a
  // commit or an abandon.
  EXPECT_FALSE(file->IsOpen());
  file->Commit();
  EXPECT_EQ(ReadFile(dir_ / "p.rpm"), "data");
}

// After a commit or an abandon the file is finished: a commit reports the
// "commit" path error naming the final name, and an abandon changes nothing.
TEST_F(AtomicFileTest, FinishedFilesRefuseCommitAndIgnoreAbandon) {
  struct Case {
    const char* name;
    bool commit_first;
    bool final_exists;
  };
  for (const Case& c : {Case{"commit", true, true}, Case{"abandon", false, false}}) {
    SCOPED_TRACE(c.name);
    std::string final_name = Path(std::string(c.name) + ".bin");
    auto file = Open(final_name);
    file->WriteString("payload");
    if (c.commit_first) {
      file->Commit();
    } else {
      file->Abandon();
    }
    try {
      file->Commit();
      FAIL() << "second commit succeeded";
    } catch (const PathError& e) {
      EXPECT_EQ(e.op(), "commit");
      EXPECT_EQ(e.path(), final_name);
      EXPECT_STREQ(e.what(), ("commit " + final_name + ": file already closed").c_str());
      EXPECT_TRUE(IsClosed(e));
    }
    // After a commit this must not delete the file now in place, and after an abandon it must not
    // fail on the missing temporary file.
    file->Abandon();
    EXPECT_EQ(fs::exists(final_name), c.final_exists);
    if (c.final_exists) {
      EXPECT_EQ(ReadFile(final_name), "payload");
    }
    // Gone in both cases: the commit renamed it away, the abandon removed it.
    EXPECT_FALSE(fs::exists(file->Name()));
  }
}

TEST_F(AtomicFileTest, CommitOrAbandonRemovesTheTempFileAndPassesTheErrorOn) {
  auto failed = Open(Path("bad.rpm"));
  failed->WriteString("partial");
  // An exception_ptr made without a throw stands for the error of a failed download;
  // CommitOrAbandon has to rethrow it with its type and text kept.
  auto error = std::make_exception_ptr(std::runtime_error("download failed"));
  try {
    failed->CommitOrAbandon(error);
    FAIL() << "error swallowed";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "download failed");
  }
  EXPECT_FALSE(fs::exists(failed->Name()));
  EXPECT_FALSE(fs::exists(dir_ / "bad.rpm"));

  auto good = Open(Path("good.rpm"));
  good->WriteString("complete");
  // A null pointer means that no error happened, so this commits.
  good->CommitOrAbandon(nullptr);
  EXPECT_EQ(ReadFile(dir_ / "good.rpm"), "complete");
}

TEST_F(AtomicFileTest, ChpermsIsKeptByTheRename) {
  auto file = Open(Path("perm.rpm"));
  file->Chperms(0644);
  // The mode belongs to the inode, which a rename keeps while it changes the name.
  file->Commit();
  EXPECT_EQ(fs::status(dir_ / "perm.rpm").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                fs::perms::others_read);
}

// The mode asked for at commit is taken only by the rename: until then the
// temporary file keeps the 0600 that marks an unfinished file, whether the
// caller closed it or not.
TEST_F(AtomicFileTest, CommitModeIsTakenAtTheCommit) {
  for (bool closed_first : {false, true}) {
    SCOPED_TRACE(closed_first);
    // The second round opens the same name again, so its commit also replaces the file of the
    // first.
    auto file = Open(Path("late.rpm"));
    file->ChpermsOnCommit(0644);
    file->WriteString("data");
    EXPECT_EQ(fs::status(file->Name()).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
    if (closed_first) file->Close();
    file->Commit();
    EXPECT_EQ(fs::status(dir_ / "late.rpm").permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                  fs::perms::others_read);
  }
}

// A base is what remains when a number that the suffix could be is cut off the end: no leading
// zero and at most 4294967295. The shortest base comes first. For a.rpm4294967296 the whole number
// is one too large, so "a.rpm" is missing and the list starts with "a.rpm4", which leaves
// 294967296. "Release0" gives "Release" because a lone 0 is a valid number, whereas the 05 of
// "Release05" is not.
TEST(TempNameBasesTest, StripsOnlyWhatTheRandomSuffixCanWrite) {
  struct Case {
    const char* name;
    std::vector<std::string_view> bases;
  };
  const Case cases[] = {
      {"repomd.xml123", {"repomd.xml", "repomd.xml1", "repomd.xml12"}},
      {"a.rpm4294967295",
       {"a.rpm", "a.rpm4", "a.rpm42", "a.rpm429", "a.rpm4294", "a.rpm42949", "a.rpm429496",
        "a.rpm4294967", "a.rpm42949672", "a.rpm429496729"}},
      {"a.rpm4294967296",
       {"a.rpm4", "a.rpm42", "a.rpm429", "a.rpm4294", "a.rpm42949", "a.rpm429496", "a.rpm4294967",
        "a.rpm42949672", "a.rpm429496729"}},
      {"Release0", {"Release"}},
      {"Release05", {"Release0"}},  // no leading zero
      {"Packages", {}},
      {"12", {"1"}},  // a base is never empty
      {"a.rpm.tmp", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(TempNameBases(c.name), c.bases);
  }
}

TEST_F(AtomicFileTest, ReadsBackWhatWasWritten) {
  auto file = Open(Path("rw.bin"));
  file->WriteString("hello world");
  // One byte at offset 6, just after the six bytes of "hello ", turns the w into W.
  file->WriteAt("W", 1, 6);
  // The writes left the position behind the text, so the read needs it back at the start.
  EXPECT_EQ(file->Seek(0, io::Whence::kStart), 0);
  char buf[32] = {};
  // 32 bytes are asked for, but the file ends after 11.
  EXPECT_EQ(file->Read(buf, sizeof buf), 11u);
  EXPECT_EQ(std::string(buf, 11), "hello World");
  EXPECT_EQ(file->ReadAt(buf, 5, 6), 5u);
  EXPECT_EQ(std::string(buf, 5), "World");
  file->Truncate(5);
  EXPECT_EQ(file->Stat().st_size, 5);
}

TEST_F(AtomicFileTest, OperationsOnAClosedFileReportAlreadyClosed) {
  auto file = Open(Path("closed.bin"));
  file->Close();
  char buf[4];
  // Each operation must throw on its own; a second Close is an error as well and not a silent
  // no-op.
  std::vector<std::function<void()>> ops = {
      [&] { file->Write("x", 1); },
      [&] { file->Read(buf, 4); },
      [&] { file->Seek(0, io::Whence::kStart); },
      [&] { file->Close(); },
      [&] { file->Chperms(0644); },
      [&] { file->Sync(); },
  };
  for (auto& op : ops) {
    try {
      op();
      ADD_FAILURE() << "operation on a closed file succeeded";
    } catch (const PathError& e) {
      EXPECT_TRUE(IsClosed(e)) << e.what();
      // Inside the handler the current exception is the same PathError, so this covers the
      // overload that takes an exception_ptr.
      EXPECT_TRUE(IsClosed(std::current_exception()));
    }
  }
  // Other exceptions, and path errors with another code, must not pass for a closed file; a plain
  // system_error with the ErrClosed code must.
  EXPECT_FALSE(IsClosed(std::make_exception_ptr(std::runtime_error("x"))));
  EXPECT_FALSE(IsClosed(PathError("open", "x", std::make_error_code(std::errc::io_error))));
  EXPECT_TRUE(IsClosed(std::system_error(ErrClosed())));
}

TEST_F(AtomicFileTest, FailedRenameLeavesTheFileUnfinishedAndAbandonable) {
  // A file cannot be renamed onto a directory, so this commit fails on the real disk, without a
  // FaultyDisk.
  fs::create_directories(dir_ / "target/occupied");
  auto file = Open(Path("target"));
  file->WriteString("x");
  try {
    file->Commit();
    FAIL() << "rename onto a non-empty directory succeeded";
  } catch (const PathError& e) {
    EXPECT_FALSE(IsClosed(e));
    EXPECT_EQ(e.op(), "rename");
  }
  // Still unfinished, so the abandon below is not ignored and can remove the temporary file.
  EXPECT_FALSE(file->Finished());
  EXPECT_TRUE(fs::exists(file->Name()));
  file->Abandon();
  EXPECT_TRUE(file->Finished());
  EXPECT_FALSE(fs::exists(file->Name()));
}

using testsupport::FaultyDisk;

// A flush or rename that fails leaves the final name as it was: the commit
// throws the call's PathError and leaves the file unfinished until it is
// abandoned; WriteFile passes the error on and leaves nothing behind.
TEST_F(AtomicFileTest, AFailingFlushOrRenameLeavesTheFinalNameAsItWas) {
  const struct {
    FaultyDisk::Call call;
    int error;
    const char* op;
  } cases[] = {
      {FaultyDisk::Call::kSyncData, EIO, "sync"},
      {FaultyDisk::Call::kSyncData, ENOSPC, "sync"},
      {FaultyDisk::Call::kRename, EXDEV, "rename"},
      {FaultyDisk::Call::kRename, EROFS, "rename"},
  };
  const std::string final_name = Path("repomd.xml");
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << FaultyDisk::Name(c.call) << ": " << std::strerror(c.error));
    const std::error_code code(c.error, std::generic_category());
    // Written anew in each round, so every case starts from the same old content.
    WriteFile(final_name, "old");
    // With the default counts every call of this kind fails, for the commit and for WriteFile
    // further down. It is declared before `file`, so it outlives the object that was given its
    // address.
    FaultyDisk disk(c.call, c.error);
    auto file = Open(final_name, {.disk = &disk});
    file->ChpermsOnCommit(0644);
    file->WriteString("new");
    try {
      file->Commit();
      FAIL() << "the commit succeeded";
    } catch (const PathError& e) {
      EXPECT_EQ(e.op(), c.op);
      // A failed flush names just the temporary file; a failed rename names both files, separated
      // by a space.
      EXPECT_EQ(e.path(),
                c.op == std::string("sync") ? file->Name() : file->Name() + " " + final_name);
      EXPECT_EQ(e.code(), code);
    }
    EXPECT_FALSE(file->Finished());
    EXPECT_EQ(ReadFile(final_name), "old");
    file->Abandon();
    EXPECT_EQ(Entries(dir_), std::vector<std::string>{"repomd.xml"});

    try {
      // Qualified because the plain name would find the two-argument helper at the top first.
      atomic::WriteFile(final_name, "new", 0644, {.disk = &disk});
      FAIL() << "WriteFile succeeded";
    } catch (const PathError& e) {
      EXPECT_EQ(e.op(), c.op);
      EXPECT_EQ(e.code(), code);
    }
    EXPECT_EQ(ReadFile(final_name), "old");
    EXPECT_EQ(Entries(dir_), std::vector<std::string>{"repomd.xml"});
  }
}

// After a failed flush the kernel may report the next one of the descriptor as
// a success although the data never reached the device: a second commit must
// not take that for an answer and put the file in place.
TEST_F(AtomicFileTest, AFileWhoseFlushFailedIsNeverCommitted) {
  for (bool explicit_sync : {false, true}) {
    SCOPED_TRACE(explicit_sync ? "Sync" : "Commit");
    // With succeed 0 and fail 1, call 0 fails and call 1 would reach the real disk and could
    // succeed, which is the misleading answer the test is about.
    FaultyDisk disk(FaultyDisk::Call::kSyncData, EIO, 0, 1);  // only the first flush fails
    auto file = Open(Path("p.rpm"), {.disk = &disk});
    file->WriteString("data");
    if (explicit_sync) {
      EXPECT_THROW(file->Sync(), PathError);
    }
    // After an explicit Sync both commits come too late for the flush; otherwise the first commit
    // runs into the failing flush itself and the second one has to repeat its error.
    for (int attempt = 0; attempt < 2; ++attempt) {
      try {
        file->Commit();
        FAIL() << "commit " << attempt << " succeeded";
      } catch (const PathError& e) {
        EXPECT_EQ(e.op(), "sync");
        EXPECT_EQ(e.code(), std::error_code(EIO, std::generic_category()));
      }
    }
    // One flush in all shows that the later commits reported the remembered error instead of
    // flushing again, and no rename was tried.
    EXPECT_EQ(disk.Calls(FaultyDisk::Call::kSyncData), 1);
    EXPECT_EQ(disk.Calls(FaultyDisk::Call::kRename), 0);
    EXPECT_FALSE(fs::exists(dir_ / "p.rpm"));
    file->Abandon();
    EXPECT_TRUE(Entries(dir_).empty());
  }
}

TEST_F(AtomicFileTest, DestroyingAnUnfinishedFileRemovesItsTempFile) {
  std::string temp;
  {
    auto file = Open(Path("dropped.bin"));
    file->WriteString("x");
    // The name is copied, as the object is gone when it is checked.
    temp = file->Name();
  }
  EXPECT_FALSE(fs::exists(temp));
  EXPECT_TRUE(Entries(dir_).empty());
}

// A process killed in the middle of writing leaves only its temporary file; the
// final name never appears with partial content.
TEST_F(AtomicFileTest, KilledWriterLeavesNoFinalFile) {
  for (bool pre_existing : {false, true}) {
    SCOPED_TRACE(pre_existing ? "replacing a file" : "new file");
    fs::path sub = dir_ / (pre_existing ? "replace" : "new");
    fs::create_directories(sub);
    if (pre_existing) WriteFile(sub / "pkg.rpm", "previous version");
    // The child sends one byte through the pipe once its first chunk is written, so the parent
    // kills it neither before there is a temporary file nor after a commit.
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(ready[0]);
      auto file = Open((sub / "pkg.rpm").string());
      std::string chunk(64 * 1024, 'z');
      file->WriteString(chunk);
      (void)!::write(ready[1], "1", 1);
      // Writes until the signal comes, so the child never leaves this block and never runs the
      // rest of the test.
      for (;;) file->WriteString(chunk);
    }
    ::close(ready[1]);
    char byte;
    // The parent has closed its own write end, so a child that dies early makes this read return 0
    // and the test fails instead of hanging.
    ASSERT_EQ(::read(ready[0], &byte, 1), 1);
    ::close(ready[0]);
    // SIGKILL cannot be caught, so no destructor gets to remove the temporary file.
    ASSERT_EQ(::kill(child, SIGKILL), 0);
    int status = 0;
    // Reaps the child, so that it writes no more while the directory is examined.
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);

    auto others = Entries(sub, "pkg.rpm");
    ASSERT_EQ(others.size(), 1u);
    EXPECT_TRUE(std::regex_match(others[0], std::regex(R"(pkg\.rpm[0-9]+)"))) << others[0];
    // A lower bound of one chunk, 65536 bytes, since the child may have written more before it
    // died.
    EXPECT_GE(fs::file_size(sub / others[0]), 64u * 1024);
    if (pre_existing) {
      EXPECT_EQ(ReadFile(sub / "pkg.rpm"), "previous version");
    } else {
      EXPECT_FALSE(fs::exists(sub / "pkg.rpm"));
    }
  }
}

TEST_F(AtomicFileTest, FilesForTheSameFinalNameAreIndependent) {
  auto first = Open(Path("same.bin"));
  auto second = Open(Path("same.bin"));
  EXPECT_NE(first->Name(), second->Name());
  first->WriteString("first");
  second->WriteString("second");
  first->Commit();
  second->Commit();
  // The later commit wins, and neither file disturbs the other's temporary file.
  EXPECT_EQ(ReadFile(dir_ / "same.bin"), "second");
  EXPECT_EQ(Entries(dir_), std::vector<std::string>{"same.bin"});
}

TEST_F(AtomicFileTest, WorksWithoutDataSync) {
  auto file = Open(Path("fast.bin"), OpenOptions{.sync_data = false});
  // 9 << 20 is 9437184 bytes, or 9 MiB; the whole size must arrive although data syncing is
  // switched off.
  file->WriteString(std::string(9 << 20, 'q'));
  file->Commit();
  EXPECT_EQ(fs::file_size(dir_ / "fast.bin"), 9u << 20);
}

}  // namespace
}  // namespace depotsync::transaction::atomic
