// One reusable libcurl transfer handle of a Downloader: an easy handle set up
// once with the TLS and HTTP settings, driven by its own multi handle so that a
// cancelled context can wake the wait at once. The multi handle's connection
// cache keeps connections alive between transfers.
#pragma once

#include <curl/curl.h>

#include <exception>
#include <stop_token>
#include <string>

#include "downloader/config.h"
#include "io/io.h"

namespace depotsync::downloader {

struct TransferOutcome {
  CURLcode code = CURLE_OK;
  long status = 0;            // status code of the last response
  std::string status_text;    // e.g. "404 Not Found"
  bool cancelled = false;     // the stop token ended the transfer
  bool refused_body = false;  // a non-200 body was refused unread
  std::exception_ptr write_error;
  std::string error_text;  // libcurl's detailed error message
};

class Transfer {
 public:
  // `cfg` must outlive the Transfer: the certificate blobs are not copied.
  Transfer(const Config& cfg, const SystemRoots& roots);
  ~Transfer();
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;

  TransferOutcome Run(const std::stop_token& token, const std::string& url, io::Writer& w);

 private:
  void Configure(const Config& cfg, const SystemRoots& roots);
  void Drive(const std::stop_token& token, TransferOutcome& out);

  CURL* easy_ = nullptr;
  CURLM* multi_ = nullptr;
  char error_buffer_[CURL_ERROR_SIZE] = {};
};

}  // namespace depotsync::downloader
