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

namespace depotsync::registry {

class BlobHolders {
 public:
  // `repository` of `host` holds the blob `digest`.
  void Add(const std::string& host, const std::string& digest, const std::string& repository);
  // A repository of `host` other than `repository` that holds the blob, if one is known.
  std::optional<std::string> Other(const std::string& host, const std::string& digest,
                                   const std::string& repository) const;

 private:
  mutable std::mutex mu_;
  std::map<std::pair<std::string, std::string>, std::set<std::string>> holders_;
};

}  // namespace depotsync::registry
