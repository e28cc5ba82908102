// The XML answers of the store: a ListObjectsV2 page, the start of a multipart
// upload, and an error body.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace depotsync::publish {

struct ObjectInfo {
  std::string key;
  std::int64_t size = 0;
  std::int64_t modified = 0;  // seconds since the epoch (LastModified)
  std::string etag;
};

struct ListPage {
  std::vector<ObjectInfo> objects;
  bool truncated = false;
  std::string next_token;  // NextContinuationToken
};

// One page of ListMultipartUploads: the unfinished uploads.
struct UploadInfo {
  std::string key;
  std::string upload_id;
  std::int64_t initiated = 0;  // seconds since the epoch
};

struct UploadsPage {
  std::vector<UploadInfo> uploads;
  bool truncated = false;
  std::string next_key_marker;
  std::string next_upload_id_marker;
};

struct ErrorBody {
  std::string code;
  std::string message;
};

// Throws Error "malformed answer of the store: ..." on XML that does not parse.
ListPage ParseListPage(std::string_view xml);
UploadsPage ParseUploadsPage(std::string_view xml);
// Empty fields when the body is not an S3 error document.
ErrorBody ParseErrorBody(std::string_view xml);

// "2026-12-18T04:00:00.000Z" in seconds since the epoch; -1 when malformed.
std::int64_t ParseTimestamp(std::string_view text);

}  // namespace depotsync::publish
