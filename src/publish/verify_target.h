// Checking the store against the mirror's indexes: every file the indexes name
// is there with the right size and the SHA-256 kept in its metadata; objects
// below the repositories that no index names are reported as extra.
#pragma once

#include <string>
#include <vector>

#include "context/context.h"
#include "publish/plan.h"
#include "publish/s3_client.h"

namespace depotsync::publish {

struct TargetProblem {
  std::string key;
  std::string reason;  // "missing", "size 10, expected 12", "SHA-256 differs", "no SHA-256 stored"
};

struct TargetVerifyResult {
  std::vector<TargetProblem> failed;  // sorted by key
  std::vector<std::string> extra;     // sorted
};

TargetVerifyResult VerifyTarget(const context::Context& ctx, S3Client& client,
                                const std::vector<RepoPlan>& plans, int workers);

}  // namespace depotsync::publish
