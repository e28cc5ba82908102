// Parsing a large document whose root element holds a long run of like
// elements (the packages of a primary file) on several threads.
//
// The (decompressed) text is cut right after an end tag of the repeated element
// into pieces of about `piece_bytes`. Each piece is parsed by its own expat
// parser behind a copy of the document's head (everything up to and including
// the root start tag) and followed by a closing root tag, so it is checked as a
// well-formed document of its own with the document's namespaces. Pieces are
// handed back in document order. A piece that does not parse (the cut fell
// inside a comment or a CDATA section, the element is written with a prefix,
// or the document is simply malformed) is parsed again, together with
// everything after it, in one sequence: the results, the errors and their line
// numbers are those of a plain sequential parse.
#pragma once

#include <cstddef>
#include <memory>
#include <string_view>

#include "io/io.h"
#include "repomd/xml_stream.h"

namespace depotsync::repomd {

// Receives the events inside the root element of one piece. Pieces run on
// worker threads; a handler serves one piece at a time.
class PieceHandler : public Handler {
 public:
  // Drops whatever the handler holds: results and any unfinished element.
  virtual void Clear() = 0;
  // Moves the finished results into the document's result; an unfinished
  // element stays. Called on the parsing call's thread, in document order.
  virtual void Drain() = 0;
};

class PieceParse {
 public:
  virtual ~PieceParse() = default;
  // The root start tag, reported once, before any piece is drained.
  virtual void Root(const Attributes& attrs) = 0;
  // A new handler; called on the parsing call's thread.
  virtual std::unique_ptr<PieceHandler> NewPiece() = 0;
};

// How a document was parsed.
struct PieceStats {
  std::size_t pieces = 0;            // pieces parsed on their own
  std::size_t sequential_bytes = 0;  // bytes parsed in one sequence instead
};

struct PieceOptions {
  int workers = 0;  // parsing threads; 0: one per processor; 1: parse in sequence
  std::size_t piece_bytes = std::size_t{128} * 1024;
  // A piece that finds no end tag within this many bytes, and all after it,
  // is parsed in sequence. Up to two pieces per worker are held at once, so
  // this bounds what the parallel parse buffers; the expat parser of a piece
  // may take four times as much, the one of the sequential parse eight times
  // (at least 32 MiB), so that the sequential parse always has room for what
  // a piece could hold.
  std::size_t max_piece_bytes = std::size_t{4} << 20;
  PieceStats* stats = nullptr;  // filled in when given
};

// Parses the XML document read from `in` (already decompressed). `element` is
// the local name of the repeated element.
void ParseXMLInPieces(io::Reader& in, std::string_view element, PieceParse& parse,
                      const PieceOptions& options = {});

}  // namespace depotsync::repomd
