// The registry client: pulls images from a registry into the image cache below
// {Output}/docker/v2, checks their signatures, pushes cached images to another
// registry. One Client per registry and command run, shared by all workers.
//
//   registry::Config cfg{.Username = u, .Password = p, .Output = dir};
//   auto client = registry::New(cfg);
//   client->Pull(ctx, "registry.example:5000/ns/img:1.0");
//   client->Push(ctx, "registry.example:5000/ns/img:1.0", "mirror.local/ns/img:1.0");
//
// Every request goes through req (request.cpp), which answers 401 challenges
// with basic credentials or a bearer token (auth.cpp). Each operation holds
// the lock of its repository for its whole run, so tokens are fetched once per
// repository and access class.
//
// registry: the files of the client, beyond their own comments.
//  - request: credentials, cached or asked for, go only to the origin of the
//    operation's registry, which WithRepository puts into the context beside
//    the repository key: an upload location on a storage host gets the request
//    without them, and a 401 from another origin is the answer.
//  - auth: a host that asked for basic credentials once gets them with the
//    first request of each further repository; a 401 is "failed to re-auth"
//    only when the request carried the credentials cached now, else another
//    transfer of the repository stored them meanwhile and it is repeated with
//    them. A token realm over plain http from an https registry is refused (the
//    basic credentials would travel in clear text).
//  - access: CheckAccess, the API base /v2/ answered with 200 once the
//    credentials are given.
//  - pull: a downloaded manifest or referrers index is parsed from its
//    temporary file and must state a schema version before it is committed, so
//    a page answered with 200 is never cached and the error names the URL.
//  - push: a blob that another repository of the destination host is known to
//    hold (blob_holders) is mounted from it first (`?mount=&from=`), any
//    refusal ending in the ordinary upload, so a run sends a shared blob once.
//    A token registry challenges a mount with both repositories in one
//    space-separated "scope" (the one parameter value the challenge parser lets
//    hold spaces, parseScopes), each asked of the token service as a "scope"
//    key of its own, "push" only on the repository written to; the mount's
//    token is cached apart, per pair of repositories, so the repository's own
//    write token is neither sent with a mount nor replaced by one.
//  - cache_files: removeAfterUpload removes a blob only when no manifest left
//    in the cache names it, counted over the whole cache under one lock of the
//    client, each manifest parsed once per client (again only when its file
//    was replaced); migrateBlob renames regular files only, never following a
//    link.
//  - side_by_side: TransferSlots bounds the blob transfers in flight over the
//    client to Config::Parallel, the run's workers; a slot is taken only after
//    any claim, so that a holder never waits.
//  - image: the Image of a mirroring run and its size; of an index, its
//    Children (the image manifests it leads to, ChildImages) give the size and
//    the blobs.
// Manifests: one is requested with the four kinds in "Accept" (OCI manifest
// and index, Docker schema 2 manifest and manifest list) and uploaded with the
// Content-Type of what it is (Manifest::DocumentMediaType), its bytes
// unchanged. A tag holding an index or list is cached byte for byte under the
// tag, every child (attestation manifests included; nested indexes to
// kMaxIndexDepth) under its digest, checked against it, with its blobs and
// referrers; the push sends each child by digest (skipped when the destination
// answers its HEAD) after its blobs, and the index under the tag last, so the
// destination serves the source's digest. Config::Platforms
// (--image-platform) keeps only a subset of the tag's own index (a nested
// index goes whole); the index pushed then lists only those, under a digest of
// its own, said once per image at Info.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "context/context.h"
#include "io/io.h"
#include "oci/manifest.h"
#include "registry/blob_holders.h"
#include "registry/errors.h"
#include "registry/location/location.h"
#include "registry/refcounter.h"
#include "registry/side_by_side.h"

namespace depotsync::http {
class Retrier;
class TransferPool;
struct TransferSettings;
}  // namespace depotsync::http

namespace depotsync::registry::signature {
class Verifier;
}  // namespace depotsync::registry::signature

namespace depotsync::registry {

class AuthCache;
struct AuthToken;
class ManifestBlobs;
struct SignatureCheck;

struct Config {
  std::string Username;
  std::string Password;
  std::string Output;              // the mirror's output path; the cache lies below it
  bool RemoveAfterUpload = false;  // remove cached files after a successful push
  bool Debug = false;              // dump every request and response at Debug (masked)
  bool InsecureSkipVerify = false;
  std::string PublicKey;          // PEM public key for signature checks; empty: none
  bool ignoreBlobDigest = false;  // skips the digest check of blob downloads (tests only)
  // Attempts after the first of a request that failed transiently (http/retry.h).
  int Retries = 0;
  // Seconds without a byte before a download fails as stalled; 0: never.
  int StallTimeout = 0;
  // Blob transfers in flight at once, over all images and workers of the
  // client; the blobs of one image go side by side within it. 1 or less: one
  // at a time.
  int Parallel = 1;
  // The platforms of an image index to mirror; empty: all of them. An index
  // pushed with fewer children than the source's has a digest of its own.
  std::vector<oci::Platform> Platforms;
  // With a public key: an image for which no signature holds fails instead of
  // being pulled with a Warning.
  bool RequireSignature = false;
  // Push the signatures found with each image (its referrers and the signing
  // tool's tag) along with it.
  bool PushSignatures = false;
};

// Header lines in order; names as given.
using Headers = std::vector<std::pair<std::string, std::string>>;

// The head of a registry answer.
struct Response {
  long StatusCode = 0;
  std::string Status;  // the status line's text, e.g. "404 Not Found"
  std::string URL;     // the URL that answered (after redirects)
  Headers Header;
  // The first value of the header `name` (any letter case), or "".
  std::string Get(std::string_view name) const;
};

// The context key of the repository key (Location::cacheKey) of an operation.
inline constexpr const char* kAuthCacheKey = "authcache_key";
context::Context WithRepositoryKey(const context::Context& ctx, std::string key);
// The context key of the origin of an operation's registry ("https://" and the
// location's host): the one origin its credentials go to.
inline constexpr const char* kRegistryOriginKey = "registry_origin";
// The repository key and the registry origin of `loc`; every operation of the
// client works under this context.
context::Context WithRepository(const context::Context& ctx, const location::Location& loc);

// The methods' access classes: HEAD and GET "read"; POST, PUT and PATCH "write";
// anything else "".
std::string_view AccessClass(std::string_view method);

// What a download into the cache is: a blob is checked by its digest alone;
// a manifest or a referrers index must also parse before it is stored, so that
// a page answered with 200 in its place never sticks in the cache.
enum class CacheDocument { kBlob, kManifest, kReferrers };

class Client {
 public:
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Pulls the tagged image at `location` into the cache, with its referrers
  // (signatures, checked when a public key is set). A cached manifest is
  // reused, unless `expected_digest` (the "sha256:<hex>" the tag had when the
  // caller looked) differs from its content: then the tag has moved and its
  // manifest is downloaded again.
  void Pull(const context::Context& ctx, std::string_view location,
            std::string_view expected_digest = {});
  // The manifest the registry serves for the tag now, not stored; its Digest is
  // the registry's "Docker-Content-Digest" (empty when absent).
  oci::Manifest GetManifest(const context::Context& ctx, std::string_view location);
  // The same for a parsed location, whose tag may be a digest (an index's child).
  oci::Manifest GetManifest(const context::Context& ctx, const location::Location& loc);
  // Throws unless the registry at `host` answers its API base (/v2/) with 200
  // once the client's credentials are given: a refused login ends with the
  // error of the authentication ("failed to re-auth", or the token service's
  // refusal), any other answer with an HTTPError.
  void CheckAccess(const context::Context& ctx, std::string_view host);
  // Pushes the cached image named by `source` (its host plays no part) to `destination`.
  void Push(const context::Context& ctx, std::string_view source, std::string_view destination);

  // The counter that decides which blobs removeAfterUpload deletes.
  void SetReferenceCounter(std::shared_ptr<ReferenceCounter> counter);
  const Config& config() const { return cfg_; }

  // The one request function: sends `method` `url` with the optional `body`
  // (rewound first; sent whole with its length) and the extra headers, answers
  // a 401 challenge and repeats once. Only a 200 body reaches `ok_body`; other
  // bodies are read and dropped. Transport failures throw; any status returns.
  // Without `ok_body` a transient failure or status is tried again as
  // Config::Retries allows; with it the caller does that, into a fresh
  // destination each time.
  Response req(const context::Context& ctx, std::string_view method, const std::string& url,
               io::ReadSeeker* body, const Headers& extra, io::Writer* ok_body = nullptr);

 private:
  friend std::unique_ptr<Client> New(Config cfg);
  explicit Client(Config cfg);

  // request.cpp: req without retries.
  Response reqOnce(const context::Context& ctx, std::string_view method, const std::string& url,
                   io::ReadSeeker* body, const Headers& extra, io::Writer& ok_body);
  // request.cpp / auth.cpp: whether the answer asks for a repeat. `sent` is
  // the Authorization the request carried ("" for none).
  bool authIfNeeded(const context::Context& ctx, std::string_view method, const Response& resp,
                    std::string_view sent = {});
  AuthToken basicCredentials() const;

  // pull.cpp. `depth` counts the referrer levels above `loc`; a registry
  // whose referrers lead back to a manifest would otherwise recurse forever.
  // `index_depth` counts the image indexes above it. Manifest downloads pass
  // their "Accept" header in `extra`.
  // What it returns: for the image (depth 0) the signatures among its
  // referrers, for a referrer whether it is a signature that held.
  SignatureCheck pullOne(const context::Context& ctx, const location::Location& loc,
                         const std::pair<std::string, std::string>& image_digest,
                         const std::string& manifest_dir, const std::string& blob_dir,
                         int depth = 0, int index_depth = 0);
  // The children of `index` (the tag's own: those of the platform subset) by
  // digest, each with its blobs and referrers.
  void pullChildren(const context::Context& ctx, const location::Location& loc,
                    const oci::Manifest& index, const std::string& manifest_dir,
                    const std::string& blob_dir, int index_depth);
  // The bytes fetched, or nothing when the cache held the file already.
  std::optional<std::int64_t> dl(const context::Context& ctx, const std::string& url,
                                 const std::string& path, std::string_view digest,
                                 const Headers& extra = {},
                                 CacheDocument kind = CacheDocument::kBlob);
  // dl without the look into the cache: a file present is replaced.
  std::int64_t fetch(const context::Context& ctx, const std::string& url, const std::string& path,
                     std::string_view digest, const Headers& extra = {},
                     CacheDocument kind = CacheDocument::kBlob);
  void get(const context::Context& ctx, const std::string& url, io::Writer& w,
           const Headers& extra = {});

  // referrers.cpp: the signatures of a pulled manifest, found through the
  // referrers API or the tags that stand in for it.
  std::vector<location::Descriptor> listReferrers(const context::Context& ctx,
                                                  const location::Location& loc,
                                                  const std::string& digest, bool tag_fallback);
  SignatureCheck pullReferrers(const context::Context& ctx, const location::Location& loc,
                               const oci::Manifest& m, const std::string& manifest_dir,
                               const std::string& blob_dir, int depth);
  SignatureCheck pullSignatureTag(const context::Context& ctx, const location::Location& loc,
                                  const std::pair<std::string, std::string>& image_digest,
                                  const std::string& manifest_dir, const std::string& blob_dir);
  SignatureCheck checkSignature(const context::Context& ctx, const location::Location& loc,
                                const oci::Manifest& m,
                                const std::pair<std::string, std::string>& image_digest,
                                const std::string& manifest_file, const std::string& blob_dir);
  // Warns of (or, with RequireSignature, throws) an image without a signature
  // that held, and of signatures in formats that are not checked.
  void reportSignatures(const context::Context& ctx, const location::Location& loc,
                        const SignatureCheck& check);
  // A document of at most a manifest's size; none for 404, HTTPError otherwise.
  std::optional<std::string> getDocument(const context::Context& ctx, const std::string& url,
                                         const Headers& accept,
                                         std::string* content_type = nullptr);

  // push_signatures.cpp: the signatures of the pushed image `src` (cached
  // manifest `m`), sent after it.
  void pushSignatures(const context::Context& ctx, const location::Location& src,
                      const location::Location& dst, const oci::Manifest& m);
  // Pushes one cached manifest (by digest, or under a tag) and its blobs; the
  // answer's "OCI-Subject" header says the registry took a subject in.
  bool pushCachedManifest(const context::Context& ctx, const location::Location& dst,
                          const std::string& manifest_file);

  // push.cpp
  void ul(const context::Context& ctx, const location::Location& dst, const std::string& digest,
          const std::string& path, std::int64_t size);
  bool hasLayer(const context::Context& ctx, const location::Location& loc,
                const std::string& digest);
  // Whether the blob was mounted into `dst` from the repository `from` of its host.
  bool mountLayer(const context::Context& ctx, const location::Location& dst,
                  const std::string& digest, const std::string& from);
  std::string startUpload(const context::Context& ctx, const location::Location& loc);
  void uploadLayer(const context::Context& ctx, const location::Location& loc,
                   const std::string& digest, const std::string& size, io::ReadSeeker* reader);
  // The manifest file's bytes as they are, sent as `media_type` (DocumentMediaType).
  void uploadManifest(const context::Context& ctx, const location::Location& loc,
                      io::ReadSeeker& reader, const std::string& media_type);
  void removeAfterUpload(const location::Location& source);
  // The layers and configuration of the image manifest `m` (cached as `file`).
  void pushBlobs(const context::Context& ctx, const location::Location& dst, const oci::Manifest& m,
                 const std::string& file);
  // The children of the cached index `index` of `src`, each under its digest
  // (an image after its blobs, a nested index after its children); those the
  // destination serves already are skipped. Returns the digests pushed or present.
  std::set<std::string> pushChildren(const context::Context& ctx, const location::Location& src,
                                     const location::Location& dst, const oci::Manifest& index,
                                     int index_depth);
  bool hasManifest(const context::Context& ctx, const location::Location& loc);

  Config cfg_;
  std::unique_ptr<http::TransferSettings> settings_;
  std::unique_ptr<http::TransferPool> pool_;
  std::unique_ptr<AuthCache> auth_;
  std::unique_ptr<http::Retrier> retrier_;
  std::shared_ptr<ReferenceCounter> refs_;
  std::unique_ptr<signature::Verifier> verifier_;  // null without a public key
  BlobHolders holders_;  // the destination repositories known to hold each blob
  Claims downloads_;     // the cache files being downloaded, by path
  TransferSlots slots_;  // the blob transfers in flight
  // One removal after upload at a time: each counts the manifests the others
  // are about to remove.
  std::mutex removals_;
  std::unique_ptr<ManifestBlobs> read_manifests_;  // guarded by removals_
};

// Builds the client: proxy from the environment, the system's trusted roots
// (SSL_CERT_FILE/SSL_CERT_DIR honoured), no client certificate, no transfer
// compression, no overall time-out. Throws the key loader's error for a
// PublicKey that cannot be loaded.
std::unique_ptr<Client> New(Config cfg);

// Moves the blob files of the older per-image layout into the shared blob
// directory, then removes the old directory (a failure of that removal is ignored).
void migrateBlob(const std::string& old_dir, const std::string& blob_dir);

}  // namespace depotsync::registry
