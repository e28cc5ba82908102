// Publishing the mirror's repositories to an S3-compatible store. The local
// mirror stays the one verified source; the store becomes a copy that clients
// can read at every moment:
//
//  1. the target prefix is listed once (ListObjectsV2, paged);
//  2. package files that are missing or differ go up first, then the metadata
//     files, then the top-level index files one by one, so a client never finds
//     an index naming a file the store lacks; a run that fails half way leaves
//     the old indexes in place, naming the old files, which are all still there;
//  3. a file differs when its size does, or when the SHA-256 kept in the
//     object's metadata (x-amz-meta-sha256, read with HEAD) is not the local
//     file's; every body carries Content-MD5 and its signed SHA-256, which the
//     store checks before it keeps the object;
//  4. only after the index switch are objects that the new indexes no longer
//     name deleted, and only once they have been unnamed for `keep_removed`, so
//     a client that read the old index can still fetch what it names. The time
//     an object was first found unnamed is kept in the store itself
//     (kRemovedRecord below the prefix), so the grace period survives between runs.
// Unfinished multipart uploads below the prefix older than `keep_removed` are
// aborted at the start (ListMultipartUploads), and a multipart upload that
// fails is aborted. The handlers are in cmd/publish_handlers.cpp; the store's
// keys come from AWS_ACCESS_KEY_ID/AWS_SECRET_ACCESS_KEY or the configuration
// file only, never from a command-line option.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "context/context.h"
#include "publish/plan.h"
#include "publish/s3_client.h"

namespace depotsync::publish {

// The object below the prefix that records when objects stopped being named.
inline constexpr std::string_view kRemovedRecord = ".depotsync-removed.json";

struct PublishOptions {
  std::chrono::seconds keep_removed{3600};
  int workers = 1;
};

struct PublishReport {
  std::int64_t uploaded = 0;
  std::int64_t unchanged = 0;
  std::int64_t deleted = 0;
  std::int64_t kept_removed = 0;  // unnamed objects still inside their grace period
};

PublishReport Publish(const context::Context& ctx, S3Client& client,
                      const std::vector<RepoPlan>& plans, const PublishOptions& options);

// "1h", "30m", "90s", "2h30m", "0": a duration in seconds. Throws Error
// "invalid duration <text>: expected e.g. 1h, 30m, 90s or 0".
std::chrono::seconds ParseDuration(std::string_view text);

// The local SHA-256 of a planned file: the index's when it states one, else read.
std::string LocalSHA256(const PlannedFile& f);

// The objects of `listed` below the plans' repositories whose keys are not in
// `named`, repository by repository in key order.
std::vector<std::string> UnnamedKeys(const Target& target,
                                     const std::map<std::string, ObjectInfo>& listed,
                                     const std::vector<RepoPlan>& plans,
                                     const std::set<std::string>& named);

}  // namespace depotsync::publish
