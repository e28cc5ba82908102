#include "http/headers.h"

#include <algorithm>
#include <cctype>

namespace depotsync::http {

bool IsHeader(std::string_view line, std::string_view name) {
  if (line.size() <= name.size() || line[name.size()] != ':') return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(line[i])) != name[i]) return false;
  }
  return true;
}

std::string HeaderValue(const HeaderList& headers, std::string_view name) {
  auto same = [name](const std::string& other) {
    return other.size() == name.size() &&
           std::equal(other.begin(), other.end(), name.begin(), [](char a, char b) {
             return std::tolower(static_cast<unsigned char>(a)) ==
                    std::tolower(static_cast<unsigned char>(b));
           });
  };
  for (const auto& [key, value] : headers) {
    if (same(key)) return value;
  }
  return "";
}

std::string RedactCredentials(std::string_view block) {
  std::string result;
  std::size_t start = 0;
  while (start < block.size()) {
    std::size_t end = block.find('\n', start);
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
