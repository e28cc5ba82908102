#include "repomd/repomd.h"

#include "bounds/bounds.h"
#include "repomd/xml_stream.h"

namespace depotsync::repomd {

namespace {

// Consumes:
//   /*/revision                      -> Revision
//   /*/data@type                     -> Data[].Type
//   /*/data/location@href            -> Location.Path
//   /*/data/{timestamp,size,open-size} (integers; the sizes checked)
//   /*/data/{checksum,open-checksum}@type and text
class RepoMDHandler : public Handler {
 public:
  explicit RepoMDHandler(RepoMD& md) : md_(md) {}

  void Start(int depth, std::string_view local, const Attributes& attrs) override {
    if (depth == 2) {
      if (local == "revision") {
        captureInt(depth, "revision", md_.Revision);
      } else if (local == "data") {
        md_.Data.emplace_back();
        md_.Data.back().Type = attrs.Get("type");
        in_data_ = true;
      }
      return;
    }
    if (depth != 3 || !in_data_) return;
    Data& d = md_.Data.back();
    if (local == "location") {
      d.Location.Path = attrs.Get("href");
    } else if (local == "checksum" || local == "open-checksum") {
      Checksum& c = local == "checksum" ? d.CheckSum : d.OpenCheckSum;
      c.Type = attrs.Get("type");
      c.Value.clear();
      text_ = &c.Value;
      text_depth_ = depth;
    } else if (local == "timestamp") {
      captureInt(depth, "timestamp", d.Timestamp);
    } else if (local == "size") {
      captureInt(depth, "size", d.Size, true);
    } else if (local == "open-size") {
      captureInt(depth, "open-size", d.OpenSize, true);
    }
  }

  void End(int depth, std::string_view) override {
    if (int_field_ != nullptr && depth == text_depth_) {
      *int_field_ = ParseInt(scratch_, int_name_);
      if (int_is_size_) bounds::CheckSize(*int_field_, int_name_);
      int_field_ = nullptr;
    }
    if (depth == text_depth_) text_ = nullptr;
    if (depth == 2) in_data_ = false;
  }

  void Text(int depth, std::string_view text) override {
    if (text_ != nullptr && depth == text_depth_) text_->append(text);
  }

 private:
  // Collects the element's text, read as an integer into `field` at its end.
  // The field stays in place until then: a new "data" entry is only added by a
  // later start tag at depth 2.
  void captureInt(int depth, const char* name, std::int64_t& field, bool is_size = false) {
    scratch_.clear();
    int_is_size_ = is_size;
    text_ = &scratch_;
    text_depth_ = depth;
    int_name_ = name;
    int_field_ = &field;
  }

  RepoMD& md_;
  bool in_data_ = false;
  std::string* text_ = nullptr;
  int text_depth_ = 0;
  const char* int_name_ = nullptr;
  std::int64_t* int_field_ = nullptr;
  bool int_is_size_ = false;
  std::string scratch_;
};

}  // namespace

RepoMD ParseRepoMD(io::Reader& in) {
  RepoMD md;
  RepoMDHandler handler(md);
  ParseXML(in, handler, kMaxRepoMDBytes);
  for (const Data& d : md.Data) md.TypeMap[d.Type] = d;
  return md;
}

}  // namespace depotsync::repomd
