// The expat parser behind the streaming readers: namespace processing (names
// reach the Handler as local names), entity declarations refused, and handler
// exceptions carried across expat's C frames. Internal to the repomd readers.
#pragma once

#include <cstdint>
#include <exception>
#include <string_view>

#include "repomd/xml_stream.h"

struct XML_ParserStruct;

namespace depotsync::repomd {

class XMLDriver {
 public:
  // Syntax errors name line numbers shifted by `line_offset`: the number of
  // lines of the document that came before the bytes this parser is given.
  explicit XMLDriver(Handler& handler, std::int64_t line_offset = 0);
  ~XMLDriver();
  XMLDriver(const XMLDriver&) = delete;
  XMLDriver& operator=(const XMLDriver&) = delete;

  // A buffer of `n` bytes to fill before calling Parse with the filled count.
  char* Buffer(int n);
  void Parse(int n, bool last);
  // Parses a chunk held elsewhere (expat keeps a copy only of an unfinished
  // token). Returns false when the parse stopped at the root start tag.
  bool ParseChunk(std::string_view chunk, bool last);

  // The line the parse has reached (counted from 1, without the offset).
  std::int64_t Line() const;

  // Stops the parse right after the root element's start tag has been
  // reported; its place in the input is then known.
  void StopAtRoot() { stop_at_root_ = true; }
  bool RootSeen() const { return root_end_ >= 0; }
  std::int64_t RootStart() const { return root_start_; }  // offset of its "<"
  std::int64_t RootEnd() const { return root_end_; }      // offset after its ">"

 private:
  [[noreturn]] void fail();
  bool check(int status);
  static void onStart(void* data, const char* name, const char** attrs);
  static void onEnd(void* data, const char* name);
  static void onText(void* data, const char* text, int len);
  static void onEntityDecl(void* data, const char*, int, const char*, int, const char*, const char*,
                           const char*, const char*);

  Handler& handler_;
  XML_ParserStruct* parser_;
  std::int64_t line_offset_;
  int depth_ = 0;
  bool stop_at_root_ = false;
  std::int64_t root_start_ = -1;
  std::int64_t root_end_ = -1;
  std::exception_ptr error_;
};

// The local part of a name as expat reports it with namespace processing.
std::string_view LocalName(const char* name);

}  // namespace depotsync::repomd
