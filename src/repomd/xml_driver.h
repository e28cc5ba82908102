// The expat parser behind the streaming readers: namespace processing (names
// reach the Handler as local names), entity declarations refused, handler
// exceptions carried across expat's C frames, and a bound on the memory expat
// itself may take. Internal to the repomd readers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <string_view>

#include "repomd/xml_stream.h"

struct XML_ParserStruct;

namespace depotsync::repomd {

// What one expat parser may allocate by default. Expat buffers a whole
// unfinished token (a start tag with its attributes, a comment) and keeps
// every distinct name it meets, so without a bound a single huge tag in a
// small compressed file takes gigabytes.
inline constexpr std::size_t kDefaultParserMemory = std::size_t{32} << 20;

// The allocation account of one parser.
struct ParserBudget {
  std::size_t used = 0;
  std::size_t limit = 0;
  bool exceeded = false;
};

class XMLDriver {
 public:
  // Syntax errors name line numbers shifted by `line_offset`: the number of
  // lines of the document that came before the bytes this parser is given.
  // Expat may allocate up to `memory_limit` bytes; beyond that the parse fails
  // with a bounds::LimitError.
  explicit XMLDriver(Handler& handler, std::int64_t line_offset = 0,
                     std::size_t memory_limit = kDefaultParserMemory);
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
  ParserBudget budget_;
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
