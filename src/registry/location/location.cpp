/*
 * Turns image references into Location values, and those into registry URLs and cache paths.
 * ParseLocation splits the text and refuses dot segments at once; imageDir checks namespace and
 * name again, because a Location can also be filled in field by field. URLs go through urlOf,
 * per-image directories through imageDir, and absolute cache paths through CachePath. Blob files
 * are named only after CheckDigest has passed. The last functions read a referrers index within
 * the bounds set for manifests.
 */
#include "registry/location/location.h"

#include <fmt/core.h>

#include "bounds/bounds.h"
#include "errors/escape.h"
#include "http/url.h"
#include "io/io.h"
#include "jsoncodec/bounded.h"
#include "jsoncodec/jsoncodec.h"
#include "oci/manifest.h"
#include "repository/safe_path.h"
#include "strutil/strutil.h"

namespace depotsync::registry::location {

// A throw copies this object, so handlers must catch it by type and cannot compare addresses.
const LocationParseError ErrLocationParse;

namespace {

// The parts joined with "/" and cleaned; empty parts drop out, and nothing at
// all gives "".
std::string joinClean(std::initializer_list<std::string_view> parts) {
  std::string joined;
  for (std::string_view part : parts) {
    if (part.empty()) continue;
    if (!joined.empty()) joined += '/';
    joined += part;
  }
  if (joined.empty()) return joined;
  return repository::Clean(joined);
}

// A namespace or name segment, or a tag, that would name "." or ".." (or hold a
// NUL byte) once it is part of a cache path.
void refuseDotSegments(std::string_view text, std::string_view reason) {
  // A NUL byte would end the path early once it reaches a C file call. Empty segments pass here.
  for (std::string_view segment : strutil::Split(text, "/")) {
    if (segment == "." || segment == ".." || segment.find('\0') != std::string_view::npos) {
      throw repository::UnsafePathError(std::string(text), reason);
    }
  }
}

// {ns segments}/{name} below the cache root, refused when it could leave it or
// name another image's directory.
std::string imageDir(const Location& loc) {
  // Tested apart from the dot segments, since a leading slash only yields an empty segment, which
  // that check lets through.
  if (loc.Namespace.starts_with('/')) {
    throw repository::UnsafePathError(loc.Namespace, "absolute namespace");
  }
  refuseDotSegments(loc.Namespace, "dot segment in namespace");
  // With a slash allowed in the name, namespace "a" with name "b/c" would share a directory with
  // namespace "a/b" and name "c".
  if (loc.Name.empty() || loc.Name.find('/') != std::string::npos) {
    throw repository::UnsafePathError(loc.Name, "image name is not one path segment");
  }
  refuseDotSegments(loc.Name, "dot segment in image name");
  return repository::SafeRelativePath(joinClean({loc.Namespace, loc.Name}));
}

// Namespace "a/b", name "c" and tail {"blobs", "x"} give the path /v2/a/b/c/blobs/x. Empty parts
// are skipped, and the path is cleaned before it is escaped, so a caller needing a trailing slash
// or a query adds it to the result.
std::string urlOf(const Location& loc, std::initializer_list<std::string_view> tail) {
  std::string path = "/v2";
  for (std::string_view part : {std::string_view(loc.Namespace), std::string_view(loc.Name)}) {
    if (!part.empty()) (path += '/') += part;
  }
  for (std::string_view part : tail) {
    if (!part.empty()) (path += '/') += part;
  }
  return "https://" + loc.Host + http::EscapePath(repository::Clean(path));
}

bool isLowerHex(std::string_view text) {
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

void decodeDescriptor(const jsoncodec::OrderedJson& value, Descriptor& d) {
  jsoncodec::DecodeObject(
      value, "manifests",
      {jsoncodec::Into("mediaType", d.MediaType), jsoncodec::Into("digest", d.Digest),
       jsoncodec::Into("size", d.Size), jsoncodec::Into("artifactType", d.ArtifactType)});
}

}  // namespace

std::string Location::String() const {
  std::string out = joinClean({Host, Namespace, Name});
  if (!Tag.empty()) (out += ':') += Tag;
  return out;
}

std::string Location::repositoryName() const { return joinClean({Namespace, Name}); }

std::string Location::manifestURL() const {
  return urlOf(*this, {"manifests", Tag.empty() ? std::string_view("latest") : Tag});
}

std::string Location::blobURL(std::string_view digest) const {
  return urlOf(*this, {"blobs", digest});
}

std::string Location::uploadURL(std::string_view upload_id, std::string_view digest) const {
  std::string url = urlOf(*this, {"blobs", "uploads", upload_id});
  // Added after urlOf, which would drop it. With an empty `upload_id` too, this gives the address
  // ending in /blobs/uploads/ that starts an upload.
  if (digest.empty()) return url + "/";
  return url + "?digest=" + http::EscapeQuery(digest);
}

std::string Location::referrersURL(std::string_view digest) const {
  return urlOf(*this, {"referrers", digest});
}

std::string Location::manifestPath() const { return imageDir(*this) + "/manifests/2"; }
std::string Location::oldBlobPath() const { return imageDir(*this) + "/blobs"; }
std::string Location::referrerPath() const { return imageDir(*this) + "/referrers"; }

// Unlike String, this keeps empty parts: host "h", no namespace and name "n" give "h::n".
std::string Location::cacheKey() const { return Host + ":" + Namespace + ":" + Name; }

// "h:5000/a//b/c:1" gives host "h:5000", namespace "a/b", name "c" and tag "1". Only the last part
// is searched for a tag, so the port's colon does no harm.
Location ParseLocation(std::string_view text) {
  std::vector<std::string_view> parts = strutil::Split(text, "/");
  if (parts.size() < 2) throw ErrLocationParse;
  Location loc;
  std::string_view last = parts.back();
  if (last.find(':') != std::string_view::npos) {
    std::vector<std::string_view> name_tag = strutil::Split(last, ":");
    if (name_tag.size() != 2) throw ErrLocationParse;
    loc.Name = name_tag[0];
    loc.Tag = name_tag[1];
  } else {
    loc.Name = last;
  }
  loc.Host = parts.front();
  std::string ns;
  // The first part is the host and the last the name; with two parts the loop does not run and the
  // namespace stays empty.
  for (std::size_t i = 1; i + 1 < parts.size(); ++i) {
    if (parts[i].empty()) continue;
    if (!ns.empty()) ns += '/';
    ns += parts[i];
  }
  loc.Namespace = std::move(ns);
  refuseDotSegments(loc.Namespace, "dot segment in namespace");
  refuseDotSegments(loc.Name, "dot segment in image name");
  refuseDotSegments(loc.Tag, "tag cannot name a file");
  return loc;
}

std::string FileName(std::string_view digest_or_tag) {
  std::string out(digest_or_tag);
  if (std::size_t colon = out.find(':'); colon != std::string::npos) out[colon] = '_';
  return out;
}

// The order of the checks decides the message: "md5:zz" is reported for its hexadecimal value, not
// for its hash type.
ParsedDigest parseDigest(std::string_view digest) {
  std::vector<std::string_view> parts = strutil::Split(digest, ":");
  if (parts.size() != 2) throw Error(fmt::format("failed to parse digest: {}", digest));
  ParsedDigest parsed;
  if (!verify::HexDecode(parts[1], parsed.bytes)) {
    throw Error(fmt::format("failed to load digest: invalid hexadecimal value \"{}\"", parts[1]));
  }
  if (parts[0] != "sha256") throw Error(fmt::format("unsupported hash type {}", parts[0]));
  parsed.kind = verify::DigestAlgorithm::kSHA256;
  return parsed;
}

void CheckDigest(std::string_view digest) {
  // Called for its exceptions alone. Once it returns there is exactly one colon, so the find below
  // cannot fail.
  parseDigest(digest);
  std::string_view value = digest.substr(digest.find(':') + 1);
  // File names keep the digest's spelling, so upper and lower case of one digest would become two
  // cache files.
  if (value.empty() || !isLowerHex(value)) {
    throw Error(fmt::format("digest {} is not lower-case hexadecimal", digest));
  }
}

std::string CacheRoot(std::string_view output) { return repository::SafeJoin(output, kCacheDir); }

// The second join checks `relative` against the cache root itself, so staying inside `output` is
// not enough.
std::string CachePath(std::string_view output, std::string_view relative) {
  return repository::SafeJoin(CacheRoot(output), relative);
}

std::string BlobFile(std::string_view output, std::string_view digest) {
  CheckDigest(digest);
  return CachePath(output, Location::blobPath() + "/" + FileName(digest));
}

IndexManifest ParseIndexManifestFile(const std::string& path) {
  // Opened outside the try block, so an open error does not get the parsing prefix.
  io::FileReader file(path);
  try {
    return ParseIndexManifest(file, path);
  } catch (const bounds::LimitError&) {
    // Keeps the type, so callers can tell an exceeded bound from a malformed index.
    throw;
  } catch (const Error& e) {
    throw Error(fmt::format("error parsing referrers index {}: {}", QuoteText(path), e.what()));
  }
}

IndexManifest ParseIndexManifest(io::Reader& in, const std::string& source) {
  std::string text = jsoncodec::ReadBounded(in, oci::kMaxManifestBytes, source);
  // The byte limit is applied while reading and the value count before decoding, so an oversized
  // document never reaches the parser below.
  jsoncodec::CheckJSONValues(text, oci::kMaxManifestValues, source);
  IndexManifest index;
  try {
    jsoncodec::DecodeObject(
        jsoncodec::ParseFirst(text), "referrers index",
        {jsoncodec::Into("schemaVersion", index.SchemaVersion),
         jsoncodec::Into("mediaType", index.MediaType),
         jsoncodec::IntoList<Descriptor>("manifests", index.Manifests, decodeDescriptor)});
  } catch (const bounds::LimitError& e) {
    // The two checks above were given `source`, but decoding was not, so the name is added here.
    throw e.InFile(source);
  }
  // SchemaVersion starts at 0, and the check after a download refuses an index that still has 0.
  return index;
}

}  // namespace depotsync::registry::location
