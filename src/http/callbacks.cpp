#include "http/callbacks.h"

#include <exception>
#include <string_view>
#include <utility>

#include "http/headers.h"
#include "http/redirect.h"
#include "logsetup/log.h"
#include "strutil/strutil.h"

namespace depotsync::http::detail {

namespace {

// A header line's value or a status line's rest without the line end and the
// blanks around it.
std::string_view Trim(std::string_view text) {
  return strutil::Trim(strutil::TrimRight(text, " \t\r\n"));
}

// The usual reason phrase of a status. An h2 status line ("HTTP/2 404") has
// none; errors then read as they do over HTTP/1.1 ("404 Not Found").
std::string_view ReasonPhrase(std::string_view code) {
  static constexpr std::pair<std::string_view, std::string_view> kPhrases[] = {
      {"200", "OK"},
      {"201", "Created"},
      {"202", "Accepted"},
      {"204", "No Content"},
      {"206", "Partial Content"},
      {"301", "Moved Permanently"},
      {"302", "Found"},
      {"303", "See Other"},
      {"304", "Not Modified"},
      {"307", "Temporary Redirect"},
      {"308", "Permanent Redirect"},
      {"400", "Bad Request"},
      {"401", "Unauthorized"},
      {"403", "Forbidden"},
      {"404", "Not Found"},
      {"405", "Method Not Allowed"},
      {"408", "Request Timeout"},
      {"409", "Conflict"},
      {"410", "Gone"},
      {"413", "Payload Too Large"},
      {"416", "Range Not Satisfiable"},
      {"429", "Too Many Requests"},
      {"500", "Internal Server Error"},
      {"501", "Not Implemented"},
      {"502", "Bad Gateway"},
      {"503", "Service Unavailable"},
      {"504", "Gateway Timeout"},
  };
  for (const auto& [status, phrase] : kPhrases) {
    if (status == code) return phrase;
  }
  return "";
}

}  // namespace

size_t OnHeader(char* data, size_t size, size_t count, void* user) {
  auto* state = static_cast<CallState*>(user);
  std::string_view line(data, size * count);
  if (line.starts_with("HTTP/")) {
    // "HTTP/1.1 404 Not Found": the status text is what follows the protocol.
    std::size_t space = line.find(' ');
    std::string_view rest = space == std::string_view::npos ? "" : line.substr(space + 1);
    state->out->status_text.assign(Trim(rest));
    if (std::string_view phrase = ReasonPhrase(state->out->status_text); !phrase.empty()) {
      state->out->status_text.append(" ").append(phrase);
    }
    state->out->headers.clear();
    state->has_location = false;
    return size * count;
  }
  if (IsHeader(line, "location")) state->has_location = true;
  std::size_t colon = line.find(':');
  if (colon != std::string_view::npos && colon > 0) {
    state->out->headers.emplace_back(std::string(line.substr(0, colon)),
                                     std::string(Trim(line.substr(colon + 1))));
  }
  return size * count;
}

size_t OnBody(char* data, size_t size, size_t count, void* user) {
  auto* state = static_cast<CallState*>(user);
  const std::size_t n = size * count;
  long status = 0;
  curl_easy_getinfo(state->easy, CURLINFO_RESPONSE_CODE, &status);
  if (status != 200) {
    // A redirect's own body is read to its end and dropped, so that the
    // connection stays open for the next hop.
    if (http::IsFollowedRedirect(status) && state->has_location) return n;
    if (state->error_body_read + n > state->error_body_limit) {
      state->out->refused_body = true;
      return CURL_WRITEFUNC_ERROR;
    }
    state->error_body_read += n;
    if (state->keep_error_body) state->out->error_body.append(data, n);
    return n;
  }
  try {
    state->writer->Write(data, n);
  } catch (...) {
    state->out->error = std::current_exception();
    return CURL_WRITEFUNC_ERROR;
  }
  return n;
}

size_t OnRead(char* data, size_t size, size_t count, void* user) {
  auto* state = static_cast<CallState*>(user);
  try {
    return state->body->Read(data, size * count);
  } catch (...) {
    state->out->error = std::current_exception();
    return CURL_READFUNC_ABORT;
  }
}

int OnSeek(void* user, curl_off_t offset, int origin) {
  auto* state = static_cast<CallState*>(user);
  io::Whence whence = origin == SEEK_SET   ? io::Whence::kStart
                      : origin == SEEK_CUR ? io::Whence::kCurrent
                                           : io::Whence::kEnd;
  try {
    state->body->Seek(offset, whence);
    return CURL_SEEKFUNC_OK;
  } catch (...) {
    // libcurl then fails the transfer itself; the reason is kept for the caller.
    state->out->error = std::current_exception();
    return CURL_SEEKFUNC_FAIL;
  }
}

int OnDebug(CURL*, curl_infotype type, char* data, size_t size, void* user) {
  auto* state = static_cast<CallState*>(user);
  std::string_view text(data, size);
  try {
    if (type == CURLINFO_HEADER_OUT) {
      DS_LOG_DEBUG(*state->logger, "request:\n{}", RedactCredentials(text));
    } else if (type == CURLINFO_HEADER_IN) {
      state->response_dump.append(text);
      if (text == "\r\n" || text == "\n") {
        DS_LOG_DEBUG(*state->logger, "response:\n{}", RedactCredentials(state->response_dump));
        state->response_dump.clear();
      }
    }
  } catch (...) {
    // A failed log record must not break the transfer.
  }
  return 0;
}

}  // namespace depotsync::http::detail
