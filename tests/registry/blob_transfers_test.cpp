// The blobs of one image side by side: the bound on transfers in flight, the
// runner of an image's blob steps with its first error, the image's progress
// items shared by the steps, and the digest check of a blob while it is pushed.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <numeric>
#include <string>
#include <vector>

#include "errors/error.h"
#include "io/io.h"
#include "progress/console/bar.h"
#include "progress/progress.h"
#include "registry/blob_check.h"
#include "registry/side_by_side.h"

namespace depotsync::registry {
namespace {

TEST(SideBySide, StepsCountIntoTheImageItemsWithinTheSlots) {
  progress::console::Bar bar;
  std::shared_ptr<progress::Writer> image_writer = bar.Writer(nullptr);
  std::shared_ptr<progress::Reader> image_reader = bar.Reader(nullptr);
  const context::Context ctx = progress::NewContextWriter(
      progress::NewContextReader(context::Context::Background(), image_reader), image_writer);
  constexpr std::size_t kSteps = 20;
  TransferSlots slots(2);
  std::mutex mu;
  std::vector<int> runs(kSteps, 0);
  std::atomic<int> in_flight{0}, most{0};

  ForEachSideBySide(ctx, 4, kSteps, [&](const context::Context& step_ctx, std::size_t i) {
    TransferSlots::Slot slot = slots.Acquire(step_ctx);
    const int now = ++in_flight;
    int seen = most.load();
    while (now > seen && !most.compare_exchange_weak(seen, now)) {
    }
    {
      std::lock_guard lock(mu);
      ++runs[i];
    }
    std::shared_ptr<progress::Writer> w = progress::WriterFromContext(step_ctx);
    std::shared_ptr<progress::Reader> r = progress::ReaderFromContext(step_ctx);
    ASSERT_NE(w, image_writer);  // a step never binds the image's own item
    ASSERT_NE(r, image_reader);
    const std::string bytes(i + 1, 'x');
    io::StringWriter file;
    w->WithWriter(&file);
    if (i == 3) {  // a failed attempt, taken back, then the whole blob again
      w->Write(bytes.data(), 2);
      w->Rewind();
      w->WithWriter(&file);
    }
    w->Write(bytes.data(), bytes.size());
    w->WithWriter(nullptr);
    io::StringReader source(bytes);
    r->WithReader(&source);
    r->Seek(0, io::Whence::kStart);  // an upload rewound before it is sent
    EXPECT_EQ(io::ReadAll(*r), bytes);
    r->WithReader(nullptr);
    --in_flight;
  });

  EXPECT_EQ(runs, std::vector<int>(kSteps, 1));
  EXPECT_LE(most.load(), 2);
  const std::int64_t sum = kSteps * (kSteps + 1) / 2;
  EXPECT_EQ(bar.Current(), 2 * sum) << "each blob counted once written and once read";
}

TEST(SideBySide, TheFirstErrorEndsTheStepsAfterThoseUnderWay) {
  for (int threads : {1, 4}) {
    SCOPED_TRACE(threads);
    std::atomic<int> started{0}, finished{0};
    try {
      ForEachSideBySide(context::Context::Background(), threads, 50,
                        [&](const context::Context&, std::size_t i) {
                          ++started;
                          if (i == 5) {
                            ++finished;
                            throw Error("step 5 failed");
                          }
                          ++finished;
                        });
      FAIL() << "no error";
    } catch (const Error& e) {
      EXPECT_STREQ(e.what(), "step 5 failed");
    }
    EXPECT_EQ(started.load(), finished.load()) << "a step still running after the throw";
    if (threads == 1) {
      EXPECT_EQ(started.load(), 6) << "in order, stopping at the failure";
    }
  }

  auto [cancelled, cancel] = context::Context::Background().WithCancel();
  cancel();
  TransferSlots slots(1);
  EXPECT_THROW(slots.Acquire(cancelled), CancelledError);
}

// sha256 of "hello world".
constexpr const char* kDigest =
    "sha256:b94d27b9934d3e08a52e52d7da7dabfac484efe37a5380ee9088f7ace2efcde9";

TEST(BlobDigestCheck, ReportsAWholeReadWhoseContentDiffers) {
  struct Case {
    std::string name;
    std::string content;
    std::size_t read;  // bytes read before asking (npos: to the end)
    bool mismatched;
  };
  constexpr std::size_t kAll = std::string::npos;
  const std::vector<Case> cases = {
      {"intact", "hello world", kAll, false},
      {"a byte changed", "hello_world", kAll, true},
      {"a byte more", "hello world!", kAll, true},
      {"read in part", "hello_world", 4, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    io::StringReader file(c.content);
    BlobDigestCheck check(file, kDigest, 11);
    std::string buf(c.content.size(), '\0');
    std::size_t got = 0;
    const std::size_t want = std::min(c.read, c.content.size());
    while (got < want) got += check.Read(buf.data() + got, want - got);
    EXPECT_EQ(check.Mismatched(), c.mismatched);
  }

  // A file shorter than its manifest says fails its read at its end, and its
  // content does not match.
  io::StringReader short_file("hello");
  BlobDigestCheck shorter(short_file, kDigest, 11);
  char buf[16];
  EXPECT_EQ(shorter.Read(buf, sizeof buf), 5u);
  EXPECT_THROW(shorter.Read(buf, sizeof buf), Error);
  EXPECT_TRUE(shorter.Mismatched());

  // A seek to the start begins again: the second, whole attempt is judged.
  io::StringReader again("hello world");
  BlobDigestCheck check(again, kDigest, 11);
  EXPECT_EQ(check.Read(buf, 3), 3u);
  check.Seek(0, io::Whence::kStart);
  EXPECT_EQ(io::ReadAll(check), "hello world");
  EXPECT_FALSE(check.Mismatched());
}

}  // namespace
}  // namespace depotsync::registry
