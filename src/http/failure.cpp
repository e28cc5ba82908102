/*
 * Decides whether a failed request may pass on a later try, and how long the server asked to wait
 * first. An HTTP status is judged by its number alone, a transport failure by its curl code and,
 * for two of the codes, by the error text as well. Both exception classes settle this while they
 * are constructed, by filling their RequestFailure base: TransportError straight from
 * TransientTransport, StatusError by way of StatusFailure, which also parses the Retry-After
 * value. Nothing is kept between calls; the one outside input is the system clock, read in
 * StatusFailure.
 */
#include "http/failure.h"

#include <curl/curl.h>
#include <fmt/core.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <ctime>

#include "strutil/strutil.h"

namespace depotsync::http {

namespace {

// Ignores case in `text` only: `part` is compared as it stands, so it must be given in lower case.
bool Contains(std::string_view text, std::string_view part) {
  return std::search(text.begin(), text.end(), part.begin(), part.end(),
                     [](char a, char b) { return strutil::LowerChar(a) == b; }) != text.end();
}

// A whole unsigned decimal number of `text`.
std::optional<long long> Number(std::string_view text) {
  long long value = 0;
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, value);
  // from_chars stops at the first character that does not fit, so "12x" leaves `ptr` short of
  // `end`; a number too large for long long sets `ec`. It also accepts a minus sign, hence the
  // test for negative values.
  if (text.empty() || ec != std::errc() || ptr != end || value < 0) return std::nullopt;
  return value;
}

// The seconds since the epoch of an IMF-fixdate, "Sun, 06 Nov 1994 08:49:37 GMT".
std::optional<std::time_t> ParseHttpDate(std::string_view text) {
  static constexpr std::array<std::string_view, 12> kMonths = {
      "Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  // "Sun, " "06" " " "Nov" " " "1994" " " "08:49:37" " GMT"
  if (text.size() != 29 || text.substr(3, 2) != ", " || text.substr(25) != " GMT" ||
      text[7] != ' ' || text[11] != ' ' || text[16] != ' ' || text[19] != ':' || text[22] != ':') {
    return std::nullopt;
  }
  // The fixed offsets from here on rely on the length check above. The weekday name is not looked
  // at, and the month must match in case.
  const auto month = std::find(kMonths.begin(), kMonths.end(), text.substr(8, 3));
  const auto day = Number(text.substr(5, 2));
  const auto year = Number(text.substr(12, 4));
  const auto hour = Number(text.substr(17, 2));
  const auto minute = Number(text.substr(20, 2));
  const auto second = Number(text.substr(23, 2));
  if (month == kMonths.end() || !day || !year || !hour || !minute || !second || *day < 1 ||
      *day > 31 || *hour > 23 || *minute > 59 || *second > 60) {
    return std::nullopt;
  }
  std::tm tm{};
  // std::tm counts years from 1900 and months from 0: Nov 1994 becomes 94 and 10.
  tm.tm_year = static_cast<int>(*year) - 1900;
  tm.tm_mon = static_cast<int>(month - kMonths.begin());
  tm.tm_mday = static_cast<int>(*day);
  tm.tm_hour = static_cast<int>(*hour);
  tm.tm_min = static_cast<int>(*minute);
  tm.tm_sec = static_cast<int>(*second);
  // Reads the fields as UTC whatever the local time zone, and carries a leap second over: 23:59:60
  // becomes 00:00:00 of the next day.
  return ::timegm(&tm);
}

// "Get", "Put": how a transport failure names the method.
std::string MethodWord(std::string_view method) {
  // front() and substr(1) need at least one character.
  if (method.empty()) return {};
  return method.front() + strutil::Lower(method.substr(1));
}

}  // namespace

bool TransientStatus(long status) {
  switch (status) {
    case 408:
    case 429:
    case 500:
    case 502:
    case 503:
    case 504:
      return true;
    default:
      return false;
  }
}

bool TransientTransport(int curl_code, std::string_view error_text) {
  switch (curl_code) {
    case CURLE_COULDNT_CONNECT:
    case CURLE_PARTIAL_FILE:
    case CURLE_OPERATION_TIMEDOUT:
    case CURLE_GOT_NOTHING:
    case CURLE_SEND_ERROR:
      return true;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_RECV_ERROR:
      // The server's alert about our certificate ends the handshake or, with
      // TLS 1.3, the first read; a dropped connection does too, and may pass.
      return !(Contains(error_text, "alert") &&
               (Contains(error_text, "certificate") || Contains(error_text, "unknown ca")));
    default:
      return false;
  }
}

std::optional<Millis> ParseRetryAfter(std::string_view value,
                                      std::chrono::system_clock::time_point now) {
  value = strutil::Trim(value, " ");
  std::chrono::seconds wait{};
  if (const auto seconds = Number(value)) {
    // Anything past the cap is the cap; no need to represent it.
    wait = std::chrono::seconds(std::min<long long>(*seconds, 24LL * 3600));
  } else if (const auto date = ParseHttpDate(value)) {
    // Whole seconds rounded up: a wait cut short of the stated time would be
    // refused again.
    wait = std::chrono::ceil<std::chrono::seconds>(std::chrono::system_clock::from_time_t(*date) -
                                                   now);
    // A date already past means no wait, not a negative one.
    wait = std::max(wait, std::chrono::seconds(0));
  } else {
    return std::nullopt;
  }
  return std::min<Millis>(wait, kMaxRetryAfter);
}

RequestFailure StatusFailure(long status, std::string status_text, std::string_view retry_after) {
  std::optional<Millis> wait;
  // For other statuses the header is ignored and the wait stays unset.
  if ((status == 429 || status == 503) && !retry_after.empty()) {
    wait = ParseRetryAfter(retry_after, std::chrono::system_clock::now());
  }
  return {TransientStatus(status), wait, std::move(status_text)};
}

// The bases are initialised before the members, so `url` is still whole when the message is
// formatted and is moved only afterwards.
TransportError::TransportError(std::string_view method, int curl_code, std::string url,
                               const std::string& reason)
    : Error(fmt::format("{} \"{}\": {}", MethodWord(method), url, reason)),
      RequestFailure(TransientTransport(curl_code, reason), std::nullopt, reason),
      curl_code_(curl_code),
      url_(std::move(url)) {}

StatusError::StatusError(const std::string& text, int status_code, const std::string& status,
                         const std::string& url, std::string_view retry_after)
    : Error(text),
      RequestFailure(StatusFailure(status_code, status, retry_after)),
      StatusCode(status_code),
      Status(status),
      URL(url) {}

}  // namespace depotsync::http
