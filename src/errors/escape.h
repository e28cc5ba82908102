// Text from outside (an index, a server's headers, a path of the order) that
// ends up in a message must never steer the terminal that shows it or forge a
// line of the log. These functions write such text in a form that is safe to
// print while keeping ordinary text, non-ASCII letters included, readable.
//
// Outside text is escaped where it leaves the program, not where it is
// formatted: the console and log-file destinations of logsetup write every
// record through EscapeLogRecord; the "Error: ..." report of cmd::ExecuteTree
// uses EscapeMessage, which keeps line breaks because some of the program's own
// errors span two lines; a value quoted inside an error (UnsafePathError) uses
// QuoteText. The help and usage texts and the progress bar (which draws its own
// escapes straight to the terminal) do not pass through here; listing results
// on standard output go through cmd/results.h.
#pragma once

#include <string>
#include <string_view>

namespace depotsync {

// What EscapeText does with a line break ("\n" or "\r\n").
enum class LineBreaks {
  kEscape,  // written as \x0a (and \x0d): the result is one line
  kKeep,    // written as "\n"
  kIndent,  // written as "\n"; the text after it is indented by two blanks
};

struct EscapeOptions {
  LineBreaks line_breaks = LineBreaks::kEscape;
  bool quotes = false;  // also write " and \ as \" and \\ (unambiguous quoting)
};

// `text` with C0 controls and DEL written as \xNN, C1 controls (U+0080 to
// U+009F in UTF-8) as \u00NN and bytes that are not part of valid UTF-8 as \xNN
// (lower-case hex). Valid UTF-8 otherwise passes unchanged.
std::string EscapeText(std::string_view text, EscapeOptions options = {});

// A message shown as it is, such as the "Error: ..." report, whose own text may
// span lines: line breaks kept, everything else as EscapeText.
std::string EscapeMessage(std::string_view text);

// A record of the console or the log file: as EscapeMessage, but every line
// after the first is indented, so that no text inside the record can pass for
// a record of its own.
std::string EscapeLogRecord(std::string_view text);

// `text` in double quotes with quotes, backslashes and line breaks escaped too:
// one line that can be read back without ambiguity.
std::string QuoteText(std::string_view text);

}  // namespace depotsync
