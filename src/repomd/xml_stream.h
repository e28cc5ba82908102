// Streaming XML reading for the yum metadata documents: expat with namespace
// processing, so element and attribute names are matched by local name, fed in
// chunks straight from the source (a large gzip-compressed document can also
// be parsed in pieces on several threads: xml_pieces.h). No document tree is
// ever built.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "io/io.h"

namespace depotsync::repomd {

// Attributes of a start tag as expat gives them: name, value, name, value, ..., null.
class Attributes {
 public:
  explicit Attributes(const char** raw);
  // The value of the attribute whose local name is `name`, or empty.
  std::string_view Get(std::string_view name) const;
  // Whether an attribute of that local name is present.
  bool Has(std::string_view name) const { return find(name) != nullptr; }

 private:
  const char* find(std::string_view name) const;

  // Local names are worked out once per start tag; a tag with more attributes
  // than fit here is searched in `raw_` for the rest.
  static constexpr int kInline = 12;
  std::string_view names_[kInline];
  const char* values_[kInline];
  int count_ = 0;
  const char** rest_ = nullptr;
};

// Receives the document's events. `depth` is 1 for the root element. A handler
// reports a bad value by throwing depotsync::Error; the parse stops there.
class Handler {
 public:
  virtual ~Handler() = default;
  virtual void Start(int depth, std::string_view local, const Attributes& attrs) = 0;
  virtual void End(int depth, std::string_view local) = 0;
  virtual void Text(int depth, std::string_view text) = 0;
};

// Parses the XML document read from `in`; a document longer than `max_bytes`
// fails with a bounds::LimitError.
void ParseXML(io::Reader& in, Handler& handler, std::size_t max_bytes);

// A signed 64-bit decimal as the documents write integers: surrounding white
// space ignored, empty text is 0, anything else non-numeric is an error.
std::int64_t ParseInt(std::string_view text, std::string_view field);

}  // namespace depotsync::repomd
