/*
 * Uploads the planned repository files to the store and removes objects that have dropped out of
 * the indexes. Publish lists the target once, sorts the planned files into three phases and runs
 * publishOne on their items, one phase after the other. The listing, taken before any upload,
 * serves twice: it spares requests for missing or resized objects, and its keys that no plan names
 * become the candidates for deletion. A JSON record in the store carries the time each candidate
 * was first found unnamed from one run to the next.
 */
#include "publish/publish.h"

#include <atomic>
#include <charconv>
#include <ctime>
#include <map>
#include <nlohmann/json.hpp>
#include <set>

#include "logsetup/log.h"
#include "mirror/dispatch.h"

namespace depotsync::publish {
namespace {

const logsetup::Logger logger("depotsync.publish");

struct Item {
  std::string key;
  // Points into the caller's plans, which must stay unchanged until the last phase has finished.
  const PlannedFile* file;
};

// Uploads `item` unless the store holds the same bytes; true when it uploaded.
bool publishOne(const context::Context& ctx, S3Client& client,
                const std::map<std::string, ObjectInfo>& listed, const Item& item) {
  const PlannedFile& f = *item.file;
  auto it = listed.find(item.key);
  if (it != listed.end() && it->second.size == f.size) {
    // A HEAD is spent only when the listed size matches, since a missing or resized object has to
    // go up anyway. LocalSHA256 stands last in the condition, so a file without an index hash is
    // read only once the store has a hash to compare with.
    const std::optional<HeadInfo> head = client.Head(ctx, item.key);
    if (head && head->size == f.size && !head->sha256.empty() && head->sha256 == LocalSHA256(f)) {
      return false;
    }
  }
  const FileDigests d = ReadDigests(f.local_path);
  // The plan recorded the size earlier; a different size now means that the file is no longer the
  // one that was planned.
  if (d.size != f.size) {
    throw Error("the mirror changed while it was published: " + f.local_path);
  }
  // Checked before Put, so bytes that contradict the index are not sent. Without an index hash,
  // only the size has been compared.
  if (!f.index_sha256.empty() && d.sha256_hex != f.index_sha256) {
    throw Error("the mirror's file does not match its index, not published (run verify): " +
                f.local_path);
  }
  client.Put(ctx, item.key, f.local_path, d);
  return true;
}

// Uploads of a run that was killed before it could abort them keep their parts
// in the store (and on its bill): those that have waited longer than
// `keep_removed` are given up. A younger one may be another publisher's.
void abortStaleUploads(const context::Context& ctx, S3Client& client, const std::string& root,
                       std::chrono::seconds keep_removed) {
  const std::int64_t now = static_cast<std::int64_t>(std::time(nullptr));
  for (const UploadInfo& u : client.ListUploads(ctx, root)) {
    // With 3600 seconds, an upload started 3599 seconds ago stays and one started 3600 seconds ago
    // is given up.
    if (now - u.initiated < keep_removed.count()) continue;
    DS_LOG_INFO(logger, "aborting the unfinished upload of {}", client.target().Name(u.key));
    client.AbortUpload(ctx, u);
  }
}

}  // namespace

std::string LocalSHA256(const PlannedFile& f) {
  return f.index_sha256.empty() ? FileSHA256(f.local_path) : f.index_sha256;
}

std::vector<std::string> UnnamedKeys(const Target& target,
                                     const std::map<std::string, ObjectInfo>& listed,
                                     const std::vector<RepoPlan>& plans,
                                     const std::set<std::string>& named) {
  std::vector<std::string> keys;
  for (const RepoPlan& plan : plans) {
    // The closing slash keeps a repository named deb from claiming the keys of deb-old.
    const std::string repo_prefix = target.Key(plan.repo_path) + "/";
    // The map is sorted, so keys sharing the prefix are neighbours and the scan can stop at the
    // first one without it.
    for (auto it = listed.lower_bound(repo_prefix);
         it != listed.end() && it->first.starts_with(repo_prefix); ++it) {
      if (!named.contains(it->first)) keys.push_back(it->first);
    }
  }
  return keys;
}

std::chrono::seconds ParseDuration(std::string_view text) {
  const auto invalid = [&] {
    return Error("invalid duration " + std::string(text) + ": expected e.g. 1h, 30m, 90s or 0");
  };
  if (text == "0") return std::chrono::seconds(0);
  if (text.empty()) throw invalid();
  std::int64_t total = 0;
  std::string_view rest = text;
  while (!rest.empty()) {
    std::int64_t n = 0;
    auto [p, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), n);
    // A number needs a unit after it, so 90 fails where 90s passes. from_chars itself rejects a
    // leading blank or plus sign, but takes a minus, hence the check of n.
    if (ec != std::errc() || p == rest.data() + rest.size() || n < 0) throw invalid();
    const char unit = *p;
    const std::int64_t scale = unit == 'h'   ? 3600
                               : unit == 'm' ? 60
                               : unit == 's' ? 1
                               : unit == 'd' ? 86400
                                             : 0;
    // The cap on n keeps its product with the largest scale, 86400, within 64 bits.
    if (scale == 0 || n > (std::int64_t{1} << 40)) throw invalid();
    // Parts add up in whatever order they come: 2h30m gives 7200 + 1800 = 9000.
    total += n * scale;
    rest.remove_prefix(static_cast<std::size_t>(p - rest.data()) + 1);
  }
  return std::chrono::seconds(total);
}

PublishReport Publish(const context::Context& ctx, S3Client& client,
                      const std::vector<RepoPlan>& plans, const PublishOptions& options) {
  const Target& target = client.target();
  const std::string root = target.prefix.empty() ? "" : target.prefix + "/";
  std::map<std::string, ObjectInfo> listed;
  for (auto& o : client.List(ctx, root)) listed.emplace(o.key, std::move(o));
  abortStaleUploads(ctx, client, root, options.keep_removed);

  std::vector<Item> phases[3];
  std::set<std::string> named;
  for (const RepoPlan& plan : plans) {
    for (const PlannedFile& f : plan.files) {
      Item item{target.Key(plan.repo_path + "/" + f.relative), &f};
      named.insert(item.key);
      phases[static_cast<int>(f.phase)].push_back(std::move(item));
    }
  }

  PublishReport report;
  std::atomic<std::int64_t> uploaded{0};
  std::atomic<std::int64_t> unchanged{0};
  for (int phase = 0; phase < 3; ++phase) {
    const std::vector<Item>& items = phases[phase];
    const auto one = [&](std::size_t i) {
      (publishOne(ctx, client, listed, items[i]) ? uploaded : unchanged)++;
    };
    // The top-level files go one at a time, in their order: a signature never
    // lands before the file it signs.
    mirror::DispatchWork(ctx, phase == 2 ? -1 : options.workers, items.size(), one);
    // A cancelled run must stop here: going on would upload indexes although files of the earlier
    // phase may not have arrived.
    ctx.ThrowIfCancelled();
  }
  report.uploaded = uploaded.load();
  report.unchanged = unchanged.load();

  // Deletions, after the index switch, within the published repositories only.
  const std::string record_key = target.Key(kRemovedRecord);
  nlohmann::json record = nlohmann::json::object();
  if (auto text = client.Get(ctx, record_key)) {
    record = nlohmann::json::parse(*text, nullptr, false);
    // Text that is not a JSON object counts as an empty record, since parse is told not to throw;
    // the grace periods then start afresh.
    if (!record.is_object()) record = nlohmann::json::object();
  }
  const std::int64_t now = static_cast<std::int64_t>(std::time(nullptr));
  nlohmann::json next = nlohmann::json::object();
  for (const std::string& key : UnnamedKeys(target, listed, plans, named)) {
    std::int64_t since = now;
    if (auto r = record.find(key); r != record.end() && r->is_number_integer()) {
      // A recorded time in the future is pulled back to now, so the age below cannot be negative.
      since = std::min(now, r->get<std::int64_t>());
    }
    // An object first found unnamed in this run has age 0, so it goes at once only when
    // keep_removed is 0.
    if (now - since >= options.keep_removed.count()) {
      client.Delete(ctx, key);
      ++report.deleted;
    } else {
      // Only objects still waiting are carried over. A key that is named again loses its entry,
      // and dropping out later starts a new period.
      next[key] = since;
      ++report.kept_removed;
    }
  }
  // Entries of repositories this run did not publish stay as they were.
  for (auto it = record.begin(); it != record.end(); ++it) {
    bool ours = false;
    for (const RepoPlan& plan : plans) {
      if (it.key().starts_with(target.Key(plan.repo_path) + "/")) ours = true;
    }
    if (!ours) next[it.key()] = it.value();
  }
  // An unchanged record costs no write, and an empty one is removed instead of stored.
  if (next != record) {
    if (next.empty()) {
      client.Delete(ctx, record_key);
    } else {
      client.PutText(ctx, record_key, next.dump());
    }
  }
  DS_LOG_INFO(
      logger,
      "published {} to {}: {} files uploaded, {} unchanged, {} removed objects deleted, "
      "{} kept for readers of the old index",
      plans.size() == 1 ? plans[0].repo_path : std::to_string(plans.size()) + " repositories",
      target.Name(target.prefix), report.uploaded, report.unchanged, report.deleted,
      report.kept_removed);
  return report;
}

}  // namespace depotsync::publish
