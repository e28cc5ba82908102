// The redirect rule of every HTTP client of depotsync (the downloader and the
// registry client): a redirect is followed only to http or https, never from
// https down to plain http, and at most kMaxRedirects times in a row. A client
// that follows redirects itself asks CheckRedirect before each hop, so the
// refused URL is never contacted and no certificate or credential reaches it.
#pragma once

#include <string>
#include <string_view>

#include "errors/error.h"

namespace depotsync::http {

// Redirects followed in a row before a request fails.
inline constexpr int kMaxRedirects = 10;

// True for the statuses whose Location is followed: 301, 302, 303, 307, 308.
// Any other 3xx (304 Not Modified, 300 Multiple Choices) is an answer.
bool IsFollowedRedirect(long status);

// A redirect that is not followed. Text:
// "refusing redirect from <from> to <to>: <reason>".
class RedirectError : public Error {
 public:
  RedirectError(std::string from, std::string to, std::string_view reason);
  const std::string& from() const { return from_; }
  const std::string& to() const { return to_; }

 private:
  std::string from_;
  std::string to_;
};

// Throws RedirectError unless a request for `from` may follow a redirect to
// `to` (both absolute URLs): the target's scheme must be http or https, and a
// request made over https may only go on over https.
void CheckRedirect(std::string_view from, std::string_view to);

}  // namespace depotsync::http
