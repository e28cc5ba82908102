#include "publish/target.h"

namespace depotsync::publish {
namespace {

// The result points into the caller's text: "/a/b//" gives "a/b", and slashes alone give an empty
// view.
std::string_view TrimSlashes(std::string_view s) {
  while (!s.empty() && s.front() == '/') s.remove_prefix(1);
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return s;
}

}  // namespace

std::string S3Escape(std::string_view text, bool keep_slash) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (const char ch : text) {
    // Where char is signed, byte 0xC3 would be negative and index outside kHex; as unsigned it
    // gives "%C3".
    const auto c = static_cast<unsigned char>(ch);
    const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                            (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.' || c == '~';
    if (unreserved || (keep_slash && c == '/')) {
      out += ch;
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

std::string Target::Key(std::string_view relative) const {
  relative = TrimSlashes(relative);
  // Joining with an empty prefix would start the key with a slash, which names a different object.
  if (prefix.empty()) return std::string(relative);
  return prefix + "/" + std::string(relative);
}

std::string Target::Name(std::string_view key) const {
  return "s3://" + bucket + "/" + std::string(key);
}

Target ParseTarget(std::string_view text) {
  constexpr std::string_view kScheme = "s3://";
  const auto invalid = [&] {
    return Error("invalid publish target " + std::string(text) + ": expected s3://BUCKET/PREFIX");
  };
  if (!text.starts_with(kScheme)) throw invalid();
  std::string_view rest = text.substr(kScheme.size());
  const std::size_t slash = rest.find('/');
  Target t;
  // Without a slash, npos makes substr take the whole rest as the bucket.
  t.bucket = std::string(rest.substr(0, slash));
  if (slash != std::string_view::npos) t.prefix = std::string(TrimSlashes(rest.substr(slash)));
  // Bucket names: lower-case letters, digits, dots and hyphens.
  if (t.bucket.size() < 3 || t.bucket.size() > 63) throw invalid();
  for (char c : t.bucket) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '-')) {
      throw invalid();
    }
  }
  for (std::string_view seg : {std::string_view(t.prefix)}) {
    if (seg.find("//") != std::string_view::npos) throw invalid();
  }
  return t;
}

void CheckSettings(const S3Settings& s) {
  const bool https = s.endpoint.starts_with("https://");
  if (!https && !s.endpoint.starts_with("http://")) {
    throw Error("invalid store endpoint " + s.endpoint +
                ": expected https://HOST[:PORT] (or http:// given explicitly)");
  }
  const std::string_view rest = std::string_view(s.endpoint).substr(https ? 8 : 7);
  // Even a single trailing slash is refused, since ObjectURL adds its own.
  if (rest.empty() || rest.find_first_of("/@?#") != std::string_view::npos) {
    throw Error("invalid store endpoint " + s.endpoint + ": expected https://HOST[:PORT]");
  }
  if (s.access_key.empty() || s.secret_key.empty()) {
    throw Error(
        "no credentials for the store: set AWS_ACCESS_KEY_ID and AWS_SECRET_ACCESS_KEY, or "
        "publish-access-key-id and publish-secret-access-key in the configuration file");
  }
  if (s.region.empty() ||
      s.region.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789-") != std::string::npos) {
    throw Error("invalid store region " + s.region);
  }
}

std::string ObjectURL(const S3Settings& s, const std::string& bucket, std::string_view key) {
  if (s.path_style) return s.endpoint + "/" + bucket + "/" + S3Escape(key, true);
  // For an https endpoint find gives 5 and host is 8, so the bucket and a dot go in just before
  // the host name.
  const std::size_t host = s.endpoint.find("://") + 3;
  return s.endpoint.substr(0, host) + bucket + "." + s.endpoint.substr(host) + "/" +
         S3Escape(key, true);
}

}  // namespace depotsync::publish
