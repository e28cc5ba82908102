/*
 * Compares one listing of the store with the files the plans name. The listing becomes a map, the
 * planned files one flat work list, and workers judge each item by presence, then size, then
 * stored SHA-256, stopping at the first mismatch. Unnamed keys are gathered once the workers are
 * done.
 */
#include "publish/verify_target.h"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <set>

#include "mirror/dispatch.h"
#include "publish/publish.h"

namespace depotsync::publish {

TargetVerifyResult VerifyTarget(const context::Context& ctx, S3Client& client,
                                const std::vector<RepoPlan>& plans, int workers) {
  const Target& target = client.target();
  std::map<std::string, ObjectInfo> listed;
  // The added slash keeps prefix "a" from also listing "ab/x".
  for (auto& o : client.List(ctx, target.prefix.empty() ? "" : target.prefix + "/")) {
    listed.emplace(o.key, std::move(o));
  }
  struct Item {
    std::string key;
    // Points into plans, which must stay unchanged while the workers run.
    const PlannedFile* file;
  };
  std::vector<Item> items;
  std::set<std::string> named;
  for (const RepoPlan& plan : plans) {
    for (const PlannedFile& f : plan.files) {
      items.push_back({target.Key(plan.repo_path + "/" + f.relative), &f});
      named.insert(items.back().key);
    }
  }
  TargetVerifyResult result;
  std::mutex mu;
  mirror::DispatchWork(ctx, workers, items.size(), [&](std::size_t i) {
    const Item& item = items[i];
    std::string reason;
    auto it = listed.find(item.key);
    if (it == listed.end()) {
      reason = "missing";
    } else if (it->second.size != item.file->size) {
      reason = fmt::format("size {}, expected {}", it->second.size, item.file->size);
    } else {
      // An object listed earlier can be gone by now, which also counts as missing.
      const std::optional<HeadInfo> head = client.Head(ctx, item.key);
      if (!head) {
        reason = "missing";
      } else if (head->sha256.empty()) {
        reason = "no SHA-256 stored";
      } else if (head->sha256 != LocalSHA256(*item.file)) {
        reason = "SHA-256 differs";
      }
    }
    if (reason.empty()) return;
    // Workers only read listed and items; the lock guards the list they all append to.
    std::lock_guard lock(mu);
    result.failed.push_back({item.key, reason});
  });
  // A cancelled run throws here instead of returning a partial result.
  ctx.ThrowIfCancelled();
  result.extra = UnnamedKeys(target, listed, plans, named);
  // Workers append in the order they finish, so sorting keeps the report's order stable.
  std::sort(result.failed.begin(), result.failed.end(),
            [](const TargetProblem& a, const TargetProblem& b) { return a.key < b.key; });
  std::sort(result.extra.begin(), result.extra.end());
  return result;
}

}  // namespace depotsync::publish
