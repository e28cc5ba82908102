/*
 * Matches header names and rewrites header blocks in plain scans over the text, with
 * RedactCredentials asking IsHeader about each line it cuts off at a '\n'.
 */
#include "http/headers.h"

#include "strutil/strutil.h"

namespace depotsync::http {

// The size test comes first so that the colon's index is in range. "Cookie: a" matches "cookie";
// "Cookies: a" does not, since an 's' stands where the colon must be.
bool IsHeader(std::string_view line, std::string_view name) {
  return line.size() > name.size() && line[name.size()] == ':' &&
         strutil::EqualFold(line.substr(0, name.size()), name);
}

std::string HeaderValue(const HeaderList& headers, std::string_view name) {
  for (const auto& [key, value] : headers) {
    if (strutil::EqualFold(key, name)) return value;
  }
  return "";
}

std::string RedactCredentials(std::string_view block) {
  std::string result;
  std::size_t start = 0;
  while (start < block.size()) {
    std::size_t end = block.find('\n', start);
    // A last line without '\n' runs to the end of the block.
    end = end == std::string_view::npos ? block.size() : end + 1;
    std::string_view line = block.substr(start, end - start);
    if (IsHeader(line, "authorization") || IsHeader(line, "proxy-authorization") ||
        IsHeader(line, "cookie") || IsHeader(line, "x-amz-security-token")) {
      result.append(line.substr(0, line.find(':') + 1))
          .append(" ")
          .append(kRedacted)
          .append("\r\n");
    } else {
      result.append(line);
    }
    start = end;
  }
  while (!result.empty() && (result.back() == '\r' || result.back() == '\n')) result.pop_back();
  return result;
}

}  // namespace depotsync::http
