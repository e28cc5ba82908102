#include "repomd/xml_stream.h"

#include <expat.h>

#include <cstring>
#include <exception>
#include <memory>

#include "errors/error.h"
#include "repomd/gunzip.h"

namespace depotsync::repomd {

namespace {

// Separates the namespace URI from the local name in expat's names; it cannot
// occur in either.
constexpr char kNamespaceSeparator = '\x01';
constexpr int kChunk = 64 * 1024;

std::string_view localName(const char* name) {
  const char* sep = std::strrchr(name, kNamespaceSeparator);
  return sep ? std::string_view(sep + 1) : std::string_view(name);
}

// Owns the expat parser and forwards its callbacks to a Handler. Exceptions
// must not cross expat's C frames: a callback that throws stores the exception
// and stops the parser, and Feed rethrows it.
class Driver {
 public:
  explicit Driver(Handler& handler)
      : handler_(handler), parser_(XML_ParserCreateNS(nullptr, kNamespaceSeparator)) {
    if (parser_ == nullptr) throw std::bad_alloc();
    XML_SetUserData(parser_, this);
    XML_SetElementHandler(parser_, &Driver::onStart, &Driver::onEnd);
    XML_SetCharacterDataHandler(parser_, &Driver::onText);
    XML_SetEntityDeclHandler(parser_, &Driver::onEntityDecl);
  }
  ~Driver() { XML_ParserFree(parser_); }
  Driver(const Driver&) = delete;
  Driver& operator=(const Driver&) = delete;

  // A buffer of `n` bytes to fill before calling Parse with the filled count.
  char* Buffer(int n) {
    void* buf = XML_GetBuffer(parser_, n);
    if (buf == nullptr) fail();
    return static_cast<char*>(buf);
  }
  void Parse(int n, bool last) {
    if (XML_ParseBuffer(parser_, n, last ? XML_TRUE : XML_FALSE) != XML_STATUS_OK) fail();
  }
  // Parses a chunk held elsewhere (expat keeps a copy only of an unfinished token).
  void ParseChunk(std::string_view chunk, bool last) {
    if (XML_Parse(parser_, chunk.data(), static_cast<int>(chunk.size()),
                  last ? XML_TRUE : XML_FALSE) != XML_STATUS_OK) {
      fail();
    }
  }

 private:
  [[noreturn]] void fail() {
    if (error_) std::rethrow_exception(error_);
    throw Error("XML syntax error on line " + std::to_string(XML_GetCurrentLineNumber(parser_)) +
                ": " + XML_ErrorString(XML_GetErrorCode(parser_)));
  }

  template <typename F>
  static void guard(void* data, F&& f) {
    auto* self = static_cast<Driver*>(data);
    if (self->error_) return;
    try {
      f(*self);
    } catch (...) {
      self->error_ = std::current_exception();
      XML_StopParser(self->parser_, XML_FALSE);
    }
  }
  static void onStart(void* data, const char* name, const char** attrs) {
    guard(data,
          [&](Driver& d) { d.handler_.Start(++d.depth_, localName(name), Attributes(attrs)); });
  }
  static void onEnd(void* data, const char* name) {
    guard(data, [&](Driver& d) { d.handler_.End(d.depth_--, localName(name)); });
  }
  static void onText(void* data, const char* text, int len) {
    guard(data, [&](Driver& d) { d.handler_.Text(d.depth_, std::string_view(text, len)); });
  }
  // Entity declarations are refused: the metadata documents have no use for
  // them, and expanding them is the classic way to make a small file huge.
  static void onEntityDecl(void* data, const char*, int, const char*, int, const char*, const char*,
                           const char*, const char*) {
    guard(data,
          [](Driver&) { throw Error("XML syntax error: entity declarations are not allowed"); });
  }

  Handler& handler_;
  XML_Parser parser_;
  int depth_ = 0;
  std::exception_ptr error_;
};

}  // namespace

Attributes::Attributes(const char** raw) {
  const char** a = raw;
  for (; a != nullptr && *a != nullptr && count_ < kInline; a += 2, ++count_) {
    names_[count_] = localName(a[0]);
    values_[count_] = a[1];
  }
  if (a != nullptr && *a != nullptr) rest_ = a;
}

const char* Attributes::find(std::string_view name) const {
  for (int i = 0; i < count_; ++i) {
    if (names_[i] == name) return values_[i];
  }
  for (const char** a = rest_; a != nullptr && *a != nullptr; a += 2) {
    if (localName(a[0]) == name) return a[1];
  }
  return nullptr;
}

std::string_view Attributes::Get(std::string_view name) const {
  const char* value = find(name);
  return value != nullptr ? std::string_view(value) : std::string_view();
}

void ParseXML(io::Reader& in, Handler& handler) {
  Driver driver(handler);
  for (;;) {
    char* buf = driver.Buffer(kChunk);
    std::size_t n = in.Read(buf, kChunk);
    driver.Parse(static_cast<int>(n), n == 0);
    if (n == 0) return;
  }
}

void ParseGzipXML(io::Reader& in, Handler& handler) {
  Driver driver(handler);
  GzipReader gunzip(in);
  ReadAhead chunks(gunzip);
  for (;;) {
    std::string_view chunk = chunks.Next();
    driver.ParseChunk(chunk, chunk.empty());
    if (chunk.empty()) return;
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
    if (c < '0' || c > '9' || value > (limit - static_cast<unsigned>(c - '0')) / 10) {
      ok = false;
      break;
    }
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (!ok) {
    throw Error("invalid integer \"" + std::string(text) + "\" in \"" + std::string(field) + "\"");
  }
  return negative ? static_cast<std::int64_t>(0 - value) : static_cast<std::int64_t>(value);
}

}  // namespace depotsync::repomd
