// The blob holders of a push: which repository a blob can be mounted from, and
// the claim that makes the pushes of one blob to one host wait for its sender.
#include "registry/blob_holders.h"

#include <gtest/gtest.h>

#include <future>
#include <optional>
#include <string>
#include <vector>

#include "errors/error.h"

namespace depotsync::registry {
namespace {

const context::Context kBackground = context::Context::Background();

std::optional<std::string> From(BlobHolders& holders, const std::string& host,
                                const std::string& repository) {
  return holders.Find(kBackground, host, "sha256:aa", repository).from;
}

TEST(BlobHolders, AnotherRepositoryOfTheSameHostHoldsTheBlob) {
  BlobHolders holders;
  holders.Add("reg:5000", "sha256:aa", "ns/a");
  struct Case {
    std::string host;
    std::string repository;
    std::optional<std::string> from;
  };
  const std::vector<Case> cases = {
      {"reg:5000", "ns/b", "ns/a"},
      {"reg:5000", "ns/a", std::nullopt},  // the only holder is the repository itself
      {"other:5000", "ns/b", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(From(holders, c.host, c.repository), c.from) << c.host << " " << c.repository;
  }
  EXPECT_EQ(holders.Find(kBackground, "reg:5000", "sha256:bb", "ns/b").from, std::nullopt)
      << "another blob";
}

// A second push of the blob waits for the sender, then learns what its send
// gave: the repository to mount from, or (the send failed) a claim of its own.
TEST(BlobHolders, APushWaitsForTheSenderOfItsBlob) {
  for (const bool sent : {true, false}) {
    BlobHolders holders;
    std::optional<BlobHolders::Found> sender =
        holders.Find(kBackground, "reg", "sha256:aa", "ns/a");
    ASSERT_FALSE(sender->from);
    std::future<std::optional<std::string>> waiter = std::async(std::launch::async, [&] {
      BlobHolders::Found found = holders.Find(kBackground, "reg", "sha256:aa", "ns/b");
      return found.from;
    });
    if (sent) holders.Add("reg", "sha256:aa", "ns/a");
    sender.reset();
    EXPECT_EQ(waiter.get(), sent ? std::optional<std::string>("ns/a") : std::nullopt) << sent;
    EXPECT_FALSE(From(holders, "reg", "ns/a")) << "the waiter's claim ended with it: " << sent;
  }
}

TEST(BlobHolders, ACancelledWaitThrows) {
  BlobHolders holders;
  BlobHolders::Found sender = holders.Find(kBackground, "reg", "sha256:aa", "ns/a");
  const context::Context::WithCancelResult cancellable = kBackground.WithCancel();
  std::future<void> waiter = std::async(
      std::launch::async, [&] { holders.Find(cancellable.ctx, "reg", "sha256:aa", "ns/b"); });
  cancellable.cancel();
  EXPECT_THROW(waiter.get(), CancelledError);
}

}  // namespace
}  // namespace depotsync::registry
