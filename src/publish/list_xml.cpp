/*
 * Reads the store's XML answers with expat and turns them into listing pages, upload pages or
 * error bodies. Parse drives a Collector through callbacks: a start tag pushes a name, character
 * data gathers in one buffer, and an end tag files that text under the path of open elements. One
 * Collector serves all three document kinds, and each public function takes the part it wants. The
 * two listing parsers then reject answers that a caller could not continue from, while
 * ParseErrorBody returns empty fields instead of throwing.
 */
#include "publish/list_xml.h"

#include <expat.h>

#include <charconv>
#include <ctime>
#include <memory>

#include "errors/error.h"

namespace depotsync::publish {
namespace {

// Collects the text of leaf elements with the names of their parents:
// "ListBucketResult/Contents/Key" and the like (namespaces are not processed,
// so names are the bare local names S3 writes).
struct Collector {
  std::vector<std::string> stack;
  std::string text;
  ListPage page;
  UploadsPage uploads;
  ErrorBody error;

  void Start(const char* name) {
    stack.emplace_back(name);
    // Drops what the parent gathered so far, such as the line breaks between elements, so that a
    // leaf sees its own text alone.
    text.clear();
    const std::string path = Path();
    // The entry is added at the start tag, so the leaves that close inside it can fill in back(),
    // in whatever order they come.
    if (path == "ListBucketResult/Contents") page.objects.emplace_back();
    if (path == "ListMultipartUploadsResult/Upload") uploads.uploads.emplace_back();
  }
  void End() {
    const std::string path = Path();
    if (path == "ListBucketResult/IsTruncated") {
      page.truncated = text == "true";
    } else if (path == "ListBucketResult/NextContinuationToken") {
      page.next_token = text;
    } else if (path.starts_with("ListBucketResult/Contents/") && !page.objects.empty()) {
      ObjectInfo& o = page.objects.back();
      const std::string& leaf = stack.back();
      if (leaf == "Key") {
        o.key = text;
      } else if (leaf == "Size") {
        // Text that does not begin with a number leaves the size at its initial 0, since
        // from_chars writes only on success.
        std::from_chars(text.data(), text.data() + text.size(), o.size);
      } else if (leaf == "LastModified") {
        o.modified = ParseTimestamp(text);
      } else if (leaf == "ETag") {
        o.etag = text;
      }
    } else if (path.starts_with("ListMultipartUploadsResult/Upload/") && !uploads.uploads.empty()) {
      UploadInfo& u = uploads.uploads.back();
      const std::string& leaf = stack.back();
      if (leaf == "Key") u.key = text;
      if (leaf == "UploadId") u.upload_id = text;
      if (leaf == "Initiated") u.initiated = ParseTimestamp(text);
    } else if (path == "ListMultipartUploadsResult/IsTruncated") {
      uploads.truncated = text == "true";
    } else if (path == "ListMultipartUploadsResult/NextKeyMarker") {
      uploads.next_key_marker = text;
    } else if (path == "ListMultipartUploadsResult/NextUploadIdMarker") {
      uploads.next_upload_id_marker = text;
    } else if (path == "Error/Code") {
      error.code = text;
    } else if (path == "Error/Message") {
      error.message = text;
    }
    // Popped last, because both Path() and the leaf name above need the closing element still on
    // the stack.
    stack.pop_back();
    text.clear();
  }
  std::string Path() const {
    std::string p;
    for (const auto& s : stack) {
      if (!p.empty()) p += '/';
      p += s;
    }
    return p;
  }
};

bool Parse(std::string_view xml, Collector& c) {
  // The unique_ptr frees the parser on each way out of the function.
  std::unique_ptr<XML_ParserStruct, decltype(&XML_ParserFree)> parser(XML_ParserCreate(nullptr),
                                                                      XML_ParserFree);
  XML_SetUserData(parser.get(), &c);
  XML_SetElementHandler(
      parser.get(),
      [](void* data, const XML_Char* name, const XML_Char**) {
        static_cast<Collector*>(data)->Start(name);
      },
      [](void* data, const XML_Char*) { static_cast<Collector*>(data)->End(); });
  // Expat may deliver the text of one element in several pieces, so it is appended here and used
  // only at the end tag.
  XML_SetCharacterDataHandler(parser.get(), [](void* data, const XML_Char* s, int len) {
    static_cast<Collector*>(data)->text.append(s, static_cast<std::size_t>(len));
  });
  // The final 1 marks this as the whole document, so XML that breaks off early is an error and not
  // a wait for more input.
  return XML_Parse(parser.get(), xml.data(), static_cast<int>(xml.size()), 1) == XML_STATUS_OK;
}

}  // namespace

ListPage ParseListPage(std::string_view xml) {
  Collector c;
  if (!Parse(xml, c)) throw Error("malformed answer of the store: a listing that is not XML");
  for (const auto& o : c.page.objects) {
    if (o.key.empty()) throw Error("malformed answer of the store: an object without a key");
  }
  // Without a token the next request would have nowhere to go on from, and taking the page as the
  // last would silently lose objects.
  if (c.page.truncated && c.page.next_token.empty()) {
    throw Error("malformed answer of the store: a truncated listing without a continuation");
  }
  return std::move(c.page);
}

UploadsPage ParseUploadsPage(std::string_view xml) {
  Collector c;
  if (!Parse(xml, c))
    throw Error("malformed answer of the store: an upload listing that is not XML");
  if (c.uploads.truncated && c.uploads.next_key_marker.empty()) {
    throw Error("malformed answer of the store: a truncated upload listing without a marker");
  }
  return std::move(c.uploads);
}

ErrorBody ParseErrorBody(std::string_view xml) {
  Collector c;
  if (!Parse(xml, c)) return {};
  return c.error;
}

std::int64_t ParseTimestamp(std::string_view t) {
  // YYYY-MM-DDTHH:MM:SS, then optional fraction and "Z".
  if (t.size() < 19 || t[4] != '-' || t[7] != '-' || t[10] != 'T' || t[13] != ':' || t[16] != ':') {
    return -1;
  }
  // Gives -1 unless all `len` characters are digits of the number: "1x" stops after one character
  // and is refused.
  const auto num = [&](std::size_t pos, std::size_t len) {
    int v = 0;
    auto [p, ec] = std::from_chars(t.data() + pos, t.data() + pos + len, v);
    return ec == std::errc() && p == t.data() + pos + len ? v : -1;
  };
  std::tm tm{};
  // struct tm counts years from 1900 and months from 0, so 2026-12 becomes 126 and 11. A field
  // that num refused stays negative after the subtraction and is caught below, as are years before
  // 1900 and month 00.
  tm.tm_year = num(0, 4) - 1900;
  tm.tm_mon = num(5, 2) - 1;
  tm.tm_mday = num(8, 2);
  tm.tm_hour = num(11, 2);
  tm.tm_min = num(14, 2);
  tm.tm_sec = num(17, 2);
  if (tm.tm_year < 0 || tm.tm_mon < 0 || tm.tm_mday < 0 || tm.tm_hour < 0 || tm.tm_min < 0 ||
      tm.tm_sec < 0) {
    return -1;
  }
  // timegm takes the fields as UTC; mktime would shift the result by the machine's time zone.
  return static_cast<std::int64_t>(timegm(&tm));
}

}  // namespace depotsync::publish
