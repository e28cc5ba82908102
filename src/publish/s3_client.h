// The few S3 requests a publish needs, each signed with AWS Signature Version 4
// by libcurl itself (CURLOPT_AWS_SIGV4): a paged ListObjectsV2, HEAD, GET of a
// small object, PUT with the body's checksums, multipart uploads, DELETE.
// Transient failures are tried again (http/retry.h); the store's TLS is checked
// against the system roots and the extra CA file of the settings.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "context/context.h"
#include "errors/error.h"
#include "http/failure.h"
#include "publish/digests.h"
#include "publish/list_xml.h"
#include "publish/target.h"

namespace depotsync::publish {

// An answer of the store other than success. Text: "<METHOD> s3://bucket/key:
// <status> (<Code>: <Message>)"; a refused signature or key says so plainly.
class S3Error : public Error, public http::RequestFailure {
 public:
  S3Error(const std::string& text, const http::RequestFailure& failure, long status,
          std::string code)
      : Error(text), http::RequestFailure(failure), status_(status), code_(std::move(code)) {}
  long status() const { return status_; }
  const std::string& code() const { return code_; }

 private:
  long status_;
  std::string code_;
};

struct HeadInfo {
  std::int64_t size = 0;
  std::string sha256;  // the x-amz-meta-sha256 the program stored; empty when none
};

// Files above this size go as multipart uploads, in parts of kPartSize.
inline constexpr std::int64_t kMultipartThreshold = 64LL << 20;
inline constexpr std::int64_t kPartSize = 16LL << 20;
// Parts of one file in flight at once (besides the other files' uploads).
inline constexpr std::size_t kPartsInFlight = 4;

class S3Client {
 public:
  S3Client(S3Settings settings, Target target);
  ~S3Client();
  S3Client(const S3Client&) = delete;
  S3Client& operator=(const S3Client&) = delete;

  const Target& target() const { return target_; }

  // Every object whose key starts with `prefix`, page by page.
  std::vector<ObjectInfo> List(const context::Context& ctx, const std::string& prefix);
  // Nothing when the object does not exist.
  std::optional<HeadInfo> Head(const context::Context& ctx, const std::string& key);
  // The body of a small object; nothing when it does not exist.
  std::optional<std::string> Get(const context::Context& ctx, const std::string& key);
  // Uploads the file at `path` (whose digests are `d`) as `key`, with its
  // SHA-256 in the object's metadata; multipart above kMultipartThreshold.
  void Put(const context::Context& ctx, const std::string& key, const std::string& path,
           const FileDigests& d, const std::string& content_type = "");
  void PutText(const context::Context& ctx, const std::string& key, const std::string& body);
  void Delete(const context::Context& ctx, const std::string& key);
  // The unfinished multipart uploads below `prefix`, and giving one up.
  std::vector<UploadInfo> ListUploads(const context::Context& ctx, const std::string& prefix);
  void AbortUpload(const context::Context& ctx, const UploadInfo& upload);

  // Requests sent so far, by kind (for the run's report and the tests).
  std::int64_t list_pages() const { return list_pages_.load(); }
  std::int64_t uploads() const { return uploads_.load(); }

  struct Impl;

 private:
  void putMultipart(const context::Context& ctx, const std::string& key, const std::string& path,
                    const FileDigests& d, const std::string& content_type);

  S3Settings settings_;
  Target target_;
  std::unique_ptr<Impl> impl_;
  std::atomic<std::int64_t> list_pages_{0};
  std::atomic<std::int64_t> uploads_{0};
};

}  // namespace depotsync::publish
