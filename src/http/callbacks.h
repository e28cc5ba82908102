// The libcurl callbacks of a Transfer and the state of the call they serve
// (internal to http/).
#pragma once

#include <curl/curl.h>

#include <cstddef>
#include <string>

#include "http/transfer.h"
#include "io/io.h"

namespace depotsync::logsetup {
class Logger;
}  // namespace depotsync::logsetup

namespace depotsync::http::detail {

struct CallState {
  CURL* easy = nullptr;
  io::Writer* writer = nullptr;
  io::ReadSeeker* body = nullptr;  // the request body, read by OnRead
  TransferOutcome* out = nullptr;
  const logsetup::Logger* logger = nullptr;  // of the debug dumps
  std::size_t error_body_limit = 0;
  bool keep_error_body = false;
  std::size_t error_body_read = 0;
  std::string response_dump;
  bool has_location = false;  // the current response names a redirect target
};

// Status text and header lines of each response; a new response starts afresh.
size_t OnHeader(char* data, size_t size, size_t count, void* user);
// A 200 body to the writer; other bodies read and dropped (or kept) within the
// request's limit.
size_t OnBody(char* data, size_t size, size_t count, void* user);
// The request body.
size_t OnRead(char* data, size_t size, size_t count, void* user);
int OnSeek(void* user, curl_off_t offset, int origin);
// Request and response heads at Debug, credentials redacted.
int OnDebug(CURL*, curl_infotype type, char* data, size_t size, void* user);

}  // namespace depotsync::http::detail
