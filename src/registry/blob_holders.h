// Which repositories of a registry host are known to hold a blob, learned
// while pushing: a blob found by HEAD, uploaded or mounted. Another
// repository's copy lets the next push mount the blob instead of sending it
// again. One per client, shared by all its workers.
#pragma once

#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include "context/context.h"

namespace depotsync::registry {

class BlobHolders {
  using Key = std::pair<std::string, std::string>;  // host, digest

 public:
  // The claim of one push to send a blob to a host; while it lives, other
  // pushes of the blob to that host wait in Find. Ends with its owner's scope.
  class Upload {
   public:
    Upload() = default;
    ~Upload();
    Upload(Upload&& other) noexcept;
    Upload& operator=(Upload&& other) noexcept;
    Upload(const Upload&) = delete;
    Upload& operator=(const Upload&) = delete;

   private:
    friend class BlobHolders;
    Upload(BlobHolders* owner, Key key) : owner_(owner), key_(std::move(key)) {}
    void release();
    BlobHolders* owner_ = nullptr;
    Key key_;
  };

  struct Found {
    std::optional<std::string> from;  // a repository to mount the blob from
    Upload upload;                    // claimed when no repository holds the blob yet
  };

  // `repository` of `host` holds the blob `digest`.
  void Add(const std::string& host, const std::string& digest, const std::string& repository);
  // A repository of `host` other than `repository` known to hold the blob;
  // when none is, the caller's claim to send it. While another push is sending
  // the blob to the host, waits for its end first (a cancelled `ctx` throws
  // CancelledError), so that a blob several repositories need travels once.
  Found Find(const context::Context& ctx, const std::string& host, const std::string& digest,
             const std::string& repository);

 private:
  std::mutex mu_;
  std::condition_variable_any done_;
  std::map<Key, std::set<std::string>> holders_;
  std::set<Key> sending_;
};

}  // namespace depotsync::registry
