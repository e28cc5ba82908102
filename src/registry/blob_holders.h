// Which repositories of a registry host are known to hold a blob, learned
// while pushing: a blob found by HEAD, uploaded or mounted. Another
// repository's copy lets the next push mount the blob instead of sending it
// again. One per client, shared by all its workers.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include "context/context.h"
#include "registry/claims.h"

namespace depotsync::registry {

class BlobHolders {
 public:
  // The claim of one push to send a blob to a host; while it lives, other
  // pushes of the blob to that host wait in Find. Ends with its owner's scope.
  using Upload = Claims::Claim;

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
  using Key = std::pair<std::string, std::string>;  // host, digest

  std::mutex mu_;
  std::map<Key, std::set<std::string>> holders_;
  Claims sending_;
};

}  // namespace depotsync::registry
