// Where a mirror is published: a bucket and a key prefix of an S3-compatible
// store, and how the store is reached (endpoint, region, addressing, keys).
#pragma once

#include <string>
#include <string_view>

#include "errors/error.h"

namespace depotsync::publish {

// "s3://BUCKET/PREFIX": the prefix without slashes at either end, possibly empty.
struct Target {
  std::string bucket;
  std::string prefix;

  // The object key of `relative` (slash-separated) below the prefix.
  std::string Key(std::string_view relative) const;
  // "s3://bucket/key", how messages name an object.
  std::string Name(std::string_view key) const;
};

// Throws Error "invalid publish target <text>: expected s3://BUCKET/PREFIX".
Target ParseTarget(std::string_view text);

// The store's settings. The secret and the session token are never logged nor
// shown in a message.
struct S3Settings {
  std::string endpoint;  // scheme://host[:port], no path
  std::string region = "us-east-1";
  bool path_style = true;
  std::string access_key;
  std::string secret_key;
  std::string session_token;
  std::string cacert_path;  // trusted besides the system roots; empty for none
  int retries = 4;
  long stall_timeout = 60;
  bool debug = false;
};

// Checks the endpoint (http or https only, a host, no path or credentials) and
// that both keys are set; throws Error naming what is wrong, never a key.
void CheckSettings(const S3Settings& settings);

// Percent-escapes every byte but the unreserved characters (and "/" when
// `keep_slash`), hexadecimal in upper case: the form in which the signature's
// canonical request names paths and query values. A blank is "%20", never "+".
std::string S3Escape(std::string_view text, bool keep_slash);

// The URL of `key` in `bucket` (path-style or virtual-host style), each path
// segment percent-escaped as the signature's canonical form wants it.
std::string ObjectURL(const S3Settings& settings, const std::string& bucket, std::string_view key);

}  // namespace depotsync::publish
