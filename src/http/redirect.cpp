/*
 * Judges a redirect by the schemes of its two URLs alone: SchemeOf reduces each to lower case, and
 * CheckRedirect throws when the pair is not allowed.
 */
#include "http/redirect.h"

#include "strutil/strutil.h"

namespace depotsync::http {

namespace {

// The scheme of an absolute URL in lower case, or "" when it has none.
std::string SchemeOf(std::string_view url) {
  std::size_t colon = url.find(':');
  if (colon == std::string_view::npos || colon == 0) return "";
  std::string scheme;
  for (char c : url.substr(0, colon)) {
    bool ok = strutil::IsLetter(c) ||
              (!scheme.empty() && (strutil::IsDigit(c) || c == '+' || c == '-' || c == '.'));
    if (!ok) return "";
    scheme += strutil::LowerChar(c);
  }
  return scheme;
}

}  // namespace

bool IsFollowedRedirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// The base class is built first, so the message copies `from` and `to` before the members move
// them away.
RedirectError::RedirectError(std::string from, std::string to, std::string_view reason)
    : Error("refusing redirect from " + from + " to " + to + ": " + std::string(reason)),
      from_(std::move(from)),
      to_(std::move(to)) {}

void CheckRedirect(std::string_view from, std::string_view to) {
  const std::string target = SchemeOf(to);
  // A relative target has no scheme and is refused here, so callers resolve it against `from`
  // first.
  if (target != "https" && target != "http") {
    throw RedirectError(std::string(from), std::string(to), "only http and https are followed");
  }
  if (SchemeOf(from) == "https" && target != "https") {
    throw RedirectError(std::string(from), std::string(to),
                        "a request made over https is never continued over plain http");
  }
}

}  // namespace depotsync::http
