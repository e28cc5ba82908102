// Finding an image's signatures where registries keep them, on every pull (a
// signature added since the last run is seen): the referrers API, its pages
// followed; where a registry has no such API (it answers 404, 400, 406 or with
// something other than an index), the referrers tag "sha256-<hex>"; and always
// the signing tool's tag "sha256-<hex>.sig". The referrers found are written
// to the image's referrers file, which the push reads to carry them on.
#include "registry/referrers.h"

#include <fmt/core.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <set>

#include "bounds/bounds.h"
#include "errors/error.h"
#include "fsutils/fsutils.h"
#include "http/url.h"
#include "jsoncodec/bounded.h"
#include "jsoncodec/jsoncodec.h"
#include "progress/tally.h"
#include "registry/cache_files.h"
#include "registry/log.h"
#include "registry/request.h"
#include "registry/signature/signature.h"
#include "repository/safe_path.h"
#include "strutil/strutil.h"
#include "transaction/atomic/file.h"

namespace depotsync::registry {

namespace {

// A registry that pages its referrers answers a few per page; more pages than
// this is a registry leading the pull in circles.
constexpr int kMaxReferrerPages = 100;

const Headers kIndexAccept = {{"Accept", kOCIIndexType}};
const Headers kSignatureAccept = {{"Accept",
                                   "application/vnd.oci.image.manifest.v1+json, "
                                   "application/vnd.docker.distribution.manifest.v2+json"}};

// A referrers index from `text`; it must state its schema version.
location::IndexManifest parseIndex(const std::string& text, const std::string& url) {
  io::StringReader in(text);
  location::IndexManifest index;
  try {
    index = location::ParseIndexManifest(in, url);
  } catch (const bounds::LimitError&) {
    // Bounds errors go on with their own type; the other errors are wrapped below so that the
    // message names the URL the index came from.
    throw;
  } catch (const bounds::SizeError&) {
    throw;
  } catch (const Error& e) {
    throw Error(fmt::format("invalid referrers index from {}: {}", url, e.what()));
  }
  if (index.SchemaVersion == 0) {
    throw Error(fmt::format("invalid referrers index from {}: no schemaVersion", url));
  }
  // The digests later become tags in URLs and file names, so they are checked before anyone uses
  // the index; one bad digest fails the whole index.
  for (const location::Descriptor& d : index.Manifests) location::CheckDigest(d.Digest);
  return index;
}

// Merges by digest and keeps the order of first sight: [A, B] and then [B, C] give [A, B, C]. The
// search runs over the growing list, so repeats within one page are dropped too, and the first
// descriptor of a digest wins.
void addNew(std::vector<location::Descriptor>& to, const std::vector<location::Descriptor>& from) {
  for (const location::Descriptor& d : from) {
    const bool known = std::any_of(to.begin(), to.end(), [&](const location::Descriptor& have) {
      return have.Digest == d.Digest;
    });
    if (!known) to.push_back(d);
  }
}

void writeReferrersFile(const std::string& path, const std::vector<location::Descriptor>& found) {
  transaction::atomic::WriteFile(path, ReferrersIndexText(found), 0644);
}

void removeStale(const std::string& path) {
  // A missing file is the wanted state already, so ENOENT counts as success.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    throw PathError("remove", path, LastSystemError());
  }
}

}  // namespace

void SignatureCheck::Add(const SignatureCheck& other) {
  verified += other.verified;
  // Repeated formats are kept here; reportSignatures reduces them to one warning each.
  unsupported.insert(unsupported.end(), other.unsupported.begin(), other.unsupported.end());
}

// A tag may not contain a colon, so the hash {"sha256", "ab"} becomes "sha256-ab".
std::string ReferrersTag(const std::pair<std::string, std::string>& hash) {
  return hash.first + "-" + hash.second;
}

std::string SignatureTag(const std::pair<std::string, std::string>& hash) {
  return ReferrersTag(hash) + ".sig";
}

bool UnsupportedSignatureFormat(std::string_view artifact_type) {
  // The bundle type is matched by its prefix, so whatever version or suffix follows is covered;
  // the notary type has to match exactly.
  return artifact_type.starts_with("application/vnd.dev.sigstore.bundle") ||
         artifact_type == "application/vnd.cncf.notary.signature";
}

bool IsIndexContentType(std::string_view content_type) {
  // Parameters are cut off first, so an index type followed by "; charset=utf-8" still matches.
  // Without a semicolon find gives npos and substr keeps the whole value.
  return strutil::EqualFold(strutil::Trim(content_type.substr(0, content_type.find(';'))),
                            kOCIIndexType);
}

// Returns the target of the first link marked as next, as it stands in the header; it may be
// relative, so the caller resolves it. With `</a>; rel="last", </b>; rel="next"` the first round
// reads /a, finds no match in its parameters and moves on to the second '<', and the second round
// returns /b. A header that is empty or lacks a bracket gives no link.
std::optional<std::string> NextLink(std::string_view header) {
  // Link values are "<target>; param=value; ...", separated by commas.
  while (!header.empty()) {
    const std::size_t open = header.find('<');
    if (open == std::string_view::npos) return std::nullopt;
    const std::size_t close = header.find('>', open);
    if (close == std::string_view::npos) return std::nullopt;
    const std::string_view target = header.substr(open + 1, close - open - 1);
    header.remove_prefix(close + 1);
    // The parameters run up to the next '<' and not to a comma, which may also stand inside a
    // target. For the last link end is npos, and the rest of the header is taken.
    const std::size_t end = header.find('<');
    const std::string params = strutil::Lower(header.substr(0, end));
    if (params.find("rel=\"next\"") != std::string::npos ||
        params.find("rel=next") != std::string::npos) {
      return std::string(target);
    }
    if (end == std::string_view::npos) return std::nullopt;
    header.remove_prefix(end);
  }
  return std::nullopt;
}

// An empty list still gives a "manifests" array: pushSignatures starts from that text when the
// destination has no usable index yet, and appends to the array.
std::string ReferrersIndexText(const std::vector<location::Descriptor>& descriptors) {
  jsoncodec::OrderedJson doc = jsoncodec::OrderedJson::object();
  doc["schemaVersion"] = 2;
  doc["mediaType"] = kOCIIndexType;
  jsoncodec::OrderedJson list = jsoncodec::OrderedJson::array();
  for (const location::Descriptor& d : descriptors) {
    jsoncodec::OrderedJson item = jsoncodec::OrderedJson::object();
    item["mediaType"] = d.MediaType;
    item["digest"] = d.Digest;
    item["size"] = d.Size;
    if (!d.ArtifactType.empty()) item["artifactType"] = d.ArtifactType;
    list.push_back(std::move(item));
  }
  doc["manifests"] = std::move(list);
  return jsoncodec::Encode(doc);
}

// Returns nothing for a 404, so callers can treat a missing document as an ordinary case; other
// answers than 200 throw. content_type is set only when a document is returned.
std::optional<std::string> Client::getDocument(const context::Context& ctx, const std::string& url,
                                               const Headers& accept, std::string* content_type) {
  std::optional<jsoncodec::BoundedWriter> body;
  Response resp = detail::RetryingAnswers(*retrier_, ctx, url, [&] {
    // Each attempt gets a new writer, otherwise a retry would append its answer to what the failed
    // attempt had already written.
    body.emplace(oci::kMaxManifestBytes, "manifest");
    return req(ctx, "GET", url, nullptr, accept, &*body);
  });
  if (resp.StatusCode == 404) return std::nullopt;
  if (resp.StatusCode != 200) {
    throw HTTPError("GET", static_cast<int>(resp.StatusCode), resp.Status, url,
                    resp.Get("Retry-After"));
  }
  if (content_type) *content_type = resp.Get("Content-Type");
  return std::move(body->str());
}

std::vector<location::Descriptor> Client::listReferrers(const context::Context& ctx,
                                                        const location::Location& loc,
                                                        const std::string& digest,
                                                        bool tag_fallback) {
  std::vector<location::Descriptor> found;
  std::string url = loc.referrersURL(digest);
  for (int page = 0;; ++page) {
    // Tested before the request: pages 0 to 99 are fetched, and a link to one more page throws
    // instead of returning a partial list.
    if (page == kMaxReferrerPages) {
      throw Error(fmt::format("referrers of {} run over more than {} pages", loc.String(),
                              kMaxReferrerPages));
    }
    std::optional<jsoncodec::BoundedWriter> body;
    Response resp = detail::RetryingAnswers(*retrier_, ctx, url, [&] {
      body.emplace(oci::kMaxManifestBytes, "referrers index");
      return req(ctx, "GET", url, nullptr, kIndexAccept, &*body);
    });
    const bool index = resp.StatusCode == 200 && IsIndexContentType(resp.Get("Content-Type"));
    if (index) {
      // An answer that calls itself an index but does not parse is an error and does not lead to
      // the tag fallback.
      addNew(found, parseIndex(body->str(), url).Manifests);
      const std::optional<std::string> next = NextLink(resp.Get("Link"));
      if (!next) return found;
      // The link may be relative, so it is resolved against the page that carried it, not against
      // the first URL.
      url = http::ResolveURL(url, *next);
      continue;
    }
    // A registry without the referrers API: the referrers are kept under the
    // tag of the digest, if anywhere.
    const long s = resp.StatusCode;
    // Only the first page can show that the API is absent. The same status on a later page throws,
    // since falling back then would hide that the list is incomplete.
    if (page == 0 && (s == 404 || s == 400 || s == 406 || s == 200)) break;
    throw HTTPError("GET", static_cast<int>(s), resp.Status, url, resp.Get("Retry-After"));
  }
  DS_LOG_DEBUG(RegistryLogger(), "no referrers API at {} for {}", loc.Host, loc.String());
  // The loop is left by break on the first page only, so found is still empty here.
  if (!tag_fallback) return found;
  // Splits "sha256:ab" into {"sha256", "ab"}, the form ReferrersTag takes.
  const std::pair<std::string, std::string> hash{digest.substr(0, digest.find(':')),
                                                 digest.substr(digest.find(':') + 1)};
  location::Location tagged = loc;
  tagged.Tag = ReferrersTag(hash);
  const std::string tag_url = tagged.manifestURL();
  // A missing tag is no error: the manifest then simply has no referrers.
  if (std::optional<std::string> text = getDocument(ctx, tag_url, kIndexAccept)) {
    addNew(found, parseIndex(*text, tag_url).Manifests);
  }
  return found;
}

// Has three quiet results: an empty check when there is no verifier, no signed digest or no
// signature artifact, an unsupported format, or one verified signature. A signature that does not
// hold is none of these; verifySignature throws and the error goes to the caller.
SignatureCheck Client::checkSignature(const context::Context& ctx, const location::Location& loc,
                                      const oci::Manifest& m,
                                      const std::pair<std::string, std::string>& image_digest,
                                      const std::string& manifest_file,
                                      const std::string& blob_dir) {
  SignatureCheck check;
  if (!verifier_ || image_digest.first.empty()) return check;
  if (UnsupportedSignatureFormat(m.ArtifactType)) {
    check.unsupported.push_back(m.ArtifactType);
    return check;
  }
  if (m.ArtifactType != kSignatureArtifact) return check;
  if (m.Layers.empty()) {
    throw Error(fmt::format("signature manifest {} has no layers", manifest_file));
  }
  // The signed payload is the first layer's blob, so that blob has to be in blob_dir before this
  // runs; the test above keeps front() off an empty list.
  const std::string payload =
      repository::SafeJoin(blob_dir, location::FileName(m.Layers.front().Digest));
  signature::verifySignature(ctx, *verifier_, image_digest, manifest_file, payload);
  DS_LOG_DEBUG(RegistryLogger(), "verified signature for {}", loc.String());
  check.verified = 1;
  return check;
}

// Depth 0 is the image itself, and each referrer goes to pullOne one level deeper, with this
// manifest's hash as the digest it should have signed. The results of the whole level are summed
// into one check.
SignatureCheck Client::pullReferrers(const context::Context& ctx, const location::Location& loc,
                                     const oci::Manifest& m, const std::string& manifest_dir,
                                     const std::string& blob_dir, int depth) {
  const std::string referrer_dir = location::CachePath(cfg_.Output, loc.referrerPath());
  DS_LOG_DEBUG(RegistryLogger(), "creating referrer path {}", referrer_dir);
  fsutils::MakeDirs(referrer_dir);
  const std::string referrer_file = ManifestFileIn(referrer_dir, m.Digest);
  DS_LOG_DEBUG(RegistryLogger(), "downloading referrer {}", referrer_file);
  // Signatures of signatures are looked for through the API only.
  const std::vector<location::Descriptor> found =
      listReferrers(ctx, loc, m.Digest, /*tag_fallback=*/depth == 0);
  // A manifest without referrers has no referrers file; one left by an
  // earlier run names referrers the registry no longer lists.
  if (found.empty()) {
    removeStale(referrer_file);
  } else {
    writeReferrersFile(referrer_file, found);
  }
  // Being at the limit is fine as long as nothing refers to the manifest; only a further level to
  // follow is an error.
  if (!found.empty() && depth >= kMaxReferrerDepth) {
    throw Error(fmt::format("referrers of {} nested deeper than {} levels", loc.String(),
                            kMaxReferrerDepth));
  }
  SignatureCheck check;
  for (const location::Descriptor& d : found) {
    const location::Location referrer{loc.Host, loc.Namespace, loc.Name, d.Digest};
    SignatureCheck own = pullOne(ctx, referrer, m.Hash(), manifest_dir, blob_dir, depth + 1);
    // The index may name a format that the pulled manifest gave no sign of. The descriptor's type
    // is used only when the pull reported nothing, so a format is not listed twice for one
    // referrer.
    if (own.verified == 0 && own.unsupported.empty() && verifier_ &&
        UnsupportedSignatureFormat(d.ArtifactType)) {
      own.unsupported.push_back(d.ArtifactType);
    }
    check.Add(own);
  }
  // The signing tool's tag is looked up for the image alone, not for its referrers.
  if (depth == 0) check.Add(pullSignatureTag(ctx, loc, m.Hash(), manifest_dir, blob_dir));
  return check;
}

SignatureCheck Client::pullSignatureTag(const context::Context& ctx, const location::Location& loc,
                                        const std::pair<std::string, std::string>& image_digest,
                                        const std::string& manifest_dir,
                                        const std::string& blob_dir) {
  const location::Location sig{loc.Host, loc.Namespace, loc.Name, SignatureTag(image_digest)};
  const std::string file = ManifestFileIn(manifest_dir, sig.Tag);
  DS_LOG_DEBUG(RegistryLogger(), "downloading signature tag {}", file);
  try {
    // The tag gains a layer with every new signature: fetched on every pull.
    fetch(ctx, sig.manifestURL(), file, "", kSignatureAccept, CacheDocument::kManifest);
  } catch (const HTTPError& e) {
    // Only a 404 says that the tag is gone. The cached copy must go with it, because
    // pushSignatures pushes this file whenever it exists; after other errors the copy stays.
    if (e.StatusCode != 404) throw;
    removeStale(file);
    return {};
  }
  const oci::Manifest m = oci::ParseFile(file).Get();
  CheckSchemaVersion(m);
  const std::shared_ptr<progress::Tally> tally = progress::TallyFromContext(ctx);
  for (const std::string& digest : m.Blobs()) {
    location::CheckDigest(digest);
    // An empty result counts as a blob reused from the cache, a value as the bytes fetched.
    const std::optional<std::int64_t> fetched =
        dl(ctx, sig.blobURL(digest), repository::SafeJoin(blob_dir, location::FileName(digest)),
           cfg_.ignoreBlobDigest ? "" : digest);
    if (tally && fetched) tally->Fetched(static_cast<std::uint64_t>(*fetched));
    if (tally && !fetched) tally->Reused(1);
  }
  SignatureCheck check;
  // This comes after the downloads, so the signatures are cached for a later push even when no
  // verifier is set.
  if (!verifier_) return check;
  // Each simple-signing layer is one signature; one that holds with the key is enough.
  std::exception_ptr first_error;
  for (std::size_t i = 0; i < m.Layers.size(); ++i) {
    if (m.Layers[i].MediaType != kSimpleSigningType) continue;
    const std::string payload =
        repository::SafeJoin(blob_dir, location::FileName(m.Layers[i].Digest));
    try {
      // The index i counts all layers, including the skipped ones, so it still points at the right
      // layer of the manifest: with one foreign layer in front, the first signature is checked as
      // layer 1.
      signature::verifySignature(ctx, *verifier_, image_digest, file, payload, i);
      DS_LOG_DEBUG(RegistryLogger(), "verified signature for {}", sig.String());
      check.verified = 1;
      return check;
    } catch (const CancelledError&) {
      // Cancellation must end the pull at once and not pass for a signature that failed.
      throw;
    } catch (const Error&) {
      // Another layer may still hold, so the error is only remembered. If layer 0 was signed with
      // another key and layer 1 with ours, layer 1 returns above and the error is dropped.
      if (!first_error) first_error = std::current_exception();
    }
  }
  // No layer held but at least one was tried: the first failure is thrown, so a wrong signature is
  // not reported as a missing one.
  if (first_error) std::rethrow_exception(first_error);
  // No layer was of the simple-signing type. The first layer's type names the format, or the
  // manifest's own type when there are no layers.
  check.unsupported.push_back(m.Layers.empty() ? m.DocumentMediaType()
                                               : m.Layers.front().MediaType);
  return check;
}

// Unsupported formats are warned about even when another signature was verified. After that, one
// verified signature is enough; with none, RequireSignature decides between an error and a
// warning.
void Client::reportSignatures(const context::Context& ctx, const location::Location& loc,
                              const SignatureCheck& check) {
  if (!verifier_) return;
  // The set turns repeated formats into one warning each: two referrers of the same type give a
  // single line.
  const std::set<std::string> formats(check.unsupported.begin(), check.unsupported.end());
  for (const std::string& format : formats) {
    DS_LOG_WARNING(RegistryLogger(),
                   "signature of {} in the format {} not verified: the format is not supported",
                   loc.String(), format);
  }
  if (check.verified > 0) return;
  const std::string text = fmt::format("no signature found for {}", loc.String());
  if (cfg_.RequireSignature) throw Error(text);
  DS_LOG_WARNING(RegistryLogger(), "{}", text);
  if (const std::shared_ptr<progress::Tally> tally = progress::TallyFromContext(ctx)) {
    // This stores 1 and does not add, so reporting twice for one tally still leaves 1. Relaxed
    // order is enough, as no other data is published through this value.
    tally->unsigned_images.store(1, std::memory_order_relaxed);
  }
}

}  // namespace depotsync::registry
