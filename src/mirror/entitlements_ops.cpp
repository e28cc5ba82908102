/*
 * Fetches small order files from the delivery service into memory with a size cap, and turns the
 * entitlements file into a parsed record, a saved copy and registry defaults in the Config. Single
 * fetches go through fetchOrderFile; fetchOrderFiles runs it on the worker pool and stores each
 * outcome in its own slot, which bodyOf later unpacks. Parsing entitlements changes the Config
 * that the Mirror points to, so code that reads the source-registry fields must run after it.
 */
#include "mirror/entitlements_ops.h"

#include <algorithm>

#include "errors/error.h"
#include "mirror/dispatch.h"
#include "mirror/listing_errors.h"
#include "repository/safe_path.h"

namespace depotsync::mirror {
namespace {

// Collects a response body, refusing more than `limit` bytes.
class LimitedStringWriter : public io::Writer {
 public:
  LimitedStringWriter(std::string_view path, std::size_t limit) : path_(path), limit_(limit) {}
  void Write(const void* buf, std::size_t n) override {
    // The subtraction cannot wrap, because this check keeps text_ at or below limit_. With a limit
    // of 10 and 8 bytes held, 2 more are accepted and 3 are refused before anything is appended.
    if (n > limit_ - text_.size()) {
      throw Error("response for " + std::string(path_) + " exceeds " + std::to_string(limit_) +
                  " bytes");
    }
    text_.append(static_cast<const char*>(buf), n);
  }
  std::string& str() { return text_; }

 private:
  std::string_view path_;
  std::size_t limit_;
  std::string text_;
};

}  // namespace

const downloader::Downloader& runDownloader(const Config& cfg) { return *cfg.RunDownloader(); }

std::string fetchOrderFile(const context::Context& ctx, const downloader::Downloader& d,
                           std::string_view path) {
  return d.Retrying(ctx, path, [&] {
    // Created inside the retried function, so each attempt starts empty and no bytes of a failed
    // attempt end up in the result.
    LimitedStringWriter body(path, kMaxOrderFileSize);
    d.GetContext(ctx, path, body);
    return std::move(body.str());
  });
}

std::vector<OrderFile> fetchOrderFiles(const context::Context& ctx, const downloader::Downloader& d,
                                       const std::vector<std::string>& paths) {
  // Sized before the workers start and not resized after: each index is handed out once, so
  // workers write to separate entries without a lock.
  std::vector<OrderFile> out(paths.size());
  if (paths.empty()) return out;
  const int in_flight = static_cast<int>(std::min<std::size_t>(paths.size(), kOrderFilesInFlight));
  DispatchWork(ctx, in_flight, paths.size(), [&](std::size_t i) {
    try {
      out[i].body = fetchOrderFile(ctx, d, paths[i]);
    } catch (...) {
      // Kept here rather than passed on, so the pool sees no failure and the caller can tell which
      // path failed.
      out[i].error = std::current_exception();
    }
  });
  // The pool leaves the paths an interrupt reached before their turn unattempted.
  ctx.ThrowIfCancelled();
  return out;
}

const std::string& bodyOf(const OrderFile& file) {
  if (file.error) std::rethrow_exception(file.error);
  return file.body;
}

std::string orderFilePath(const Config& cfg, std::string_view service_path) {
  std::string_view rel = service_path;
  while (!rel.empty() && rel.front() == '/') rel.remove_prefix(1);
  try {
    return repository::SafeJoin(cfg.Output, rel);
  } catch (const repository::UnsafePathError&) {
    // Rethrown with the path as the service gave it, leading slashes included.
    throw repository::UnsafePathError(std::string(service_path),
                                      "refused: not a file below the mirror directory");
  }
}

entitlements::Entitlements parseEntitlementsFile(const context::Context& ctx, const Mirror& m) {
  return parseEntitlementsFile(ctx, m, runDownloader(*m.cfg));
}

entitlements::Entitlements parseEntitlementsFile(const context::Context& ctx, const Mirror& m,
                                                 const downloader::Downloader& d) {
  const std::string body = fetchOrderFile(ctx, d, "/entitlements.json");
  io::StringReader reader(body);
  entitlements::Entitlements e = entitlements::ParseEntitlements(reader);
  // Values from options or the deployment-data archive win; only empty ones are filled.
  Config& cfg = *m.cfg;
  if (cfg.SourceRegistryLocation.empty()) cfg.SourceRegistryLocation = e.Registry.Location;
  if (cfg.SourceRegistryUsername.empty()) cfg.SourceRegistryUsername = e.Registry.Username;
  if (cfg.SourceRegistryPassword.empty()) cfg.SourceRegistryPassword = e.Registry.Password;
  e.WriteEntitlementsFile(repository::SafeJoin(cfg.Output, "entitlements.json"));
  return e;
}

entitlements::Registry GetDockerCredentials(const context::Context& ctx, const Mirror& m) {
  entitlements::Entitlements e = parseEntitlementsFile(ctx, m);
  const entitlements::Registry& r = e.Registry;
  // Tests the order's own record, not the Config, so credentials set through options do not count
  // here.
  if (r.Location.empty() || r.Username.empty() || r.Password.empty()) {
    throw NoRegistryCredentialsAvailableError();
  }
  return r;
}

}  // namespace depotsync::mirror
