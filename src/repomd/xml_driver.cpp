#include "repomd/xml_driver.h"

#include <expat.h>

#include <cstring>
#include <new>
#include <string>

#include "errors/error.h"

namespace depotsync::repomd {

namespace {

// Separates the namespace URI from the local name in expat's names; it cannot
// occur in either.
constexpr char kNamespaceSeparator = '\x01';

// Runs a callback body; an exception is stored and stops the parser, and the
// parse call rethrows it.
template <typename F>
void guard(XML_Parser parser, std::exception_ptr& error, F&& f) {
  if (error) return;
  try {
    f();
  } catch (...) {
    error = std::current_exception();
    XML_StopParser(parser, XML_FALSE);
  }
}

}  // namespace

std::string_view LocalName(const char* name) {
  const char* sep = std::strrchr(name, kNamespaceSeparator);
  return sep ? std::string_view(sep + 1) : std::string_view(name);
}

XMLDriver::XMLDriver(Handler& handler, std::int64_t line_offset)
    : handler_(handler),
      parser_(XML_ParserCreateNS(nullptr, kNamespaceSeparator)),
      line_offset_(line_offset) {
  if (parser_ == nullptr) throw std::bad_alloc();
  XML_SetUserData(parser_, this);
  XML_SetElementHandler(parser_, &XMLDriver::onStart, &XMLDriver::onEnd);
  XML_SetCharacterDataHandler(parser_, &XMLDriver::onText);
  XML_SetEntityDeclHandler(parser_, &XMLDriver::onEntityDecl);
}

XMLDriver::~XMLDriver() { XML_ParserFree(parser_); }

char* XMLDriver::Buffer(int n) {
  void* buf = XML_GetBuffer(parser_, n);
  if (buf == nullptr) fail();
  return static_cast<char*>(buf);
}

void XMLDriver::Parse(int n, bool last) {
  check(XML_ParseBuffer(parser_, n, last ? XML_TRUE : XML_FALSE));
}

bool XMLDriver::ParseChunk(std::string_view chunk, bool last) {
  return check(XML_Parse(parser_, chunk.data(), static_cast<int>(chunk.size()),
                         last ? XML_TRUE : XML_FALSE));
}

std::int64_t XMLDriver::Line() const {
  return static_cast<std::int64_t>(XML_GetCurrentLineNumber(parser_));
}

bool XMLDriver::check(int status) {
  if (status == XML_STATUS_OK) return true;
  if (!error_ && stop_at_root_ && RootSeen() && XML_GetErrorCode(parser_) == XML_ERROR_ABORTED) {
    return false;
  }
  fail();
}

void XMLDriver::fail() {
  if (error_) std::rethrow_exception(error_);
  std::int64_t line = static_cast<std::int64_t>(XML_GetCurrentLineNumber(parser_)) + line_offset_;
  throw Error("XML syntax error on line " + std::to_string(line) + ": " +
              XML_ErrorString(XML_GetErrorCode(parser_)));
}

void XMLDriver::onStart(void* data, const char* name, const char** attrs) {
  auto* d = static_cast<XMLDriver*>(data);
  guard(d->parser_, d->error_, [&] {
    int depth = ++d->depth_;
    d->handler_.Start(depth, LocalName(name), Attributes(attrs));
    if (depth == 1 && d->stop_at_root_) {
      d->root_start_ = XML_GetCurrentByteIndex(d->parser_);
      d->root_end_ = d->root_start_ + XML_GetCurrentByteCount(d->parser_);
      XML_StopParser(d->parser_, XML_FALSE);
    }
  });
}

void XMLDriver::onEnd(void* data, const char* name) {
  auto* d = static_cast<XMLDriver*>(data);
  guard(d->parser_, d->error_, [&] { d->handler_.End(d->depth_--, LocalName(name)); });
}

void XMLDriver::onText(void* data, const char* text, int len) {
  auto* d = static_cast<XMLDriver*>(data);
  guard(d->parser_, d->error_, [&] {
    d->handler_.Text(d->depth_, std::string_view(text, static_cast<std::size_t>(len)));
  });
}

// Entity declarations are refused: the metadata documents have no use for
// them, and expanding them is the classic way to make a small file huge.
void XMLDriver::onEntityDecl(void* data, const char*, int, const char*, int, const char*,
                             const char*, const char*, const char*) {
  auto* d = static_cast<XMLDriver*>(data);
  guard(d->parser_, d->error_,
        [] { throw Error("XML syntax error: entity declarations are not allowed"); });
}

}  // namespace depotsync::repomd
