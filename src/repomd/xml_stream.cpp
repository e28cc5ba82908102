/*
 * Feeds a reader's bytes to an XMLDriver chunk by chunk, and gives handlers two helpers for what
 * arrives: attribute lookup by local name and integer parsing. Attributes holds views into expat's
 * strings, so it and the values it returns are good only during the Start call.
 */
#include "repomd/xml_stream.h"

#include "bounds/bounds.h"
#include "errors/error.h"
#include "repomd/xml_driver.h"

namespace depotsync::repomd {

namespace {

constexpr int kChunk = 64 * 1024;

}  // namespace

Attributes::Attributes(const char** raw) {
  const char** a = raw;
  for (; a != nullptr && *a != nullptr && count_ < kInline; a += 2, ++count_) {
    names_[count_] = LocalName(a[0]);
    values_[count_] = a[1];
  }
  // With 14 attributes, 12 are cached and rest_ points at the 13th pair.
  if (a != nullptr && *a != nullptr) rest_ = a;
}

const char* Attributes::find(std::string_view name) const {
  for (int i = 0; i < count_; ++i) {
    if (names_[i] == name) return values_[i];
  }
  for (const char** a = rest_; a != nullptr && *a != nullptr; a += 2) {
    if (LocalName(a[0]) == name) return a[1];
  }
  return nullptr;
}

std::string_view Attributes::Get(std::string_view name) const {
  const char* value = find(name);
  return value != nullptr ? std::string_view(value) : std::string_view();
}

void ParseXML(io::Reader& in, Handler& handler, std::size_t max_bytes) {
  XMLDriver driver(handler);
  std::size_t total = 0;
  for (;;) {
    char* buf = driver.Buffer(kChunk);
    std::size_t n = in.Read(buf, kChunk);
    total += n;
    if (total > max_bytes) throw bounds::LimitError("XML document", max_bytes);
    // An empty read marks the end, and this last call is where an unfinished document fails.
    driver.Parse(static_cast<int>(n), n == 0);
    if (n == 0) return;
  }
}

std::int64_t ParseInt(std::string_view text, std::string_view field) {
  auto space = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
  };
  while (!text.empty() && space(text.front())) text.remove_prefix(1);
  while (!text.empty() && space(text.back())) text.remove_suffix(1);
  if (text.empty()) return 0;
  std::string_view digits = text;
  bool negative = false;
  if (digits.front() == '+' || digits.front() == '-') {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  bool ok = !digits.empty();
  std::uint64_t value = 0;
  const std::uint64_t limit = negative ? 9223372036854775808ULL : 9223372036854775807ULL;
  for (char c : digits) {
    // The bound is tested before multiplying: at 922337203685477580 a next digit 7 is accepted,
    // while 8 passes only for a negative number.
    if (c < '0' || c > '9' || value > (limit - static_cast<unsigned>(c - '0')) / 10) {
      ok = false;
      break;
    }
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (!ok) {
    throw Error("invalid integer \"" + std::string(text) + "\" in \"" + std::string(field) + "\"");
  }
  // Negating as unsigned keeps the lowest value, whose magnitude has no positive int64_t, from
  // overflowing.
  return negative ? static_cast<std::int64_t>(0 - value) : static_cast<std::int64_t>(value);
}

}  // namespace depotsync::repomd
