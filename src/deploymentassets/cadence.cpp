/*
 * Turns a YAML stream into a Cadence. The text is read in full under a size limit, parsed by
 * yaml-cpp, and then copied field by field into plain structs. Absent and null keys keep their
 * defaults, while a value of the wrong kind is an error. Failures of yaml-cpp are rethrown as
 * Error, so callers need not know its exception types.
 */
#include <fmt/core.h>
#include <yaml-cpp/depthguard.h>
#include <yaml-cpp/yaml.h>

#include <array>

#include "deploymentassets/deploymentassets.h"

namespace depotsync::deploymentassets {
namespace {

// A cadence description is a few hundred bytes.
constexpr std::size_t kMaxDescriptionSize = 1 << 20;

std::string ReadLimited(io::Reader& reader) {
  std::string text;
  std::array<char, 8192> buf;
  for (;;) {
    const std::size_t n = reader.Read(buf.data(), buf.size());
    if (n == 0) return text;
    // Tested before appending, so the text never grows past the limit; exactly 1048576 bytes still
    // pass.
    if (text.size() + n > kMaxDescriptionSize) {
      throw Error(
          fmt::format("yaml: cadence description is larger than {} bytes", kMaxDescriptionSize));
    }
    text.append(buf.data(), n);
  }
}

const char* KindName(const YAML::Node& node) {
  switch (node.Type()) {
    case YAML::NodeType::Sequence:
      return "sequence";
    case YAML::NodeType::Map:
      return "mapping";
    case YAML::NodeType::Scalar:
      return "scalar";
    default:
      return "node";
  }
}

// A missing key or a null value leaves the field as it is.
YAML::Node Member(const YAML::Node& map, const char* key, YAML::NodeType::value want) {
  // The map is const, so looking up a missing key yields an undefined node and does not insert
  // one.
  YAML::Node value = map[key];
  if (!value.IsDefined() || value.IsNull()) return YAML::Node(YAML::NodeType::Undefined);
  if (value.Type() != want) {
    throw Error(fmt::format("yaml: line {}: cannot decode {} into \"{}\"", value.Mark().line + 1,
                            KindName(value), key));
  }
  return value;
}

void DecodeString(const YAML::Node& map, const char* key, std::string& out) {
  const YAML::Node v = Member(map, key, YAML::NodeType::Scalar);
  if (v.IsDefined()) out = v.Scalar();
}

void DecodeSpec(const YAML::Node& map, CadenceSpec& spec) {
  DecodeString(map, "displayName", spec.DisplayName);
  DecodeString(map, "name", spec.Name);
  DecodeString(map, "release", spec.Release);
  DecodeString(map, "version", spec.Version);
}

Cadence Decode(const YAML::Node& doc) {
  Cadence c;
  // An empty document is no error; it yields a Cadence whose fields are all empty.
  if (!doc.IsDefined() || doc.IsNull()) return c;
  if (!doc.IsMap())
    throw Error(fmt::format("yaml: cannot decode {} into a cadence description", KindName(doc)));
  DecodeString(doc, "apiVersion", c.APIVersion);
  DecodeString(doc, "kind", c.Kind);
  if (const YAML::Node m = Member(doc, "metadata", YAML::NodeType::Map); m.IsDefined()) {
    DecodeString(m, "creationTimestamp", c.Metadata.CreationTimestamp);
    DecodeString(m, "name", c.Metadata.Name);
  }
  if (const YAML::Node s = Member(doc, "spec", YAML::NodeType::Map); s.IsDefined())
    DecodeSpec(s, c.Spec);
  return c;
}

}  // namespace

Cadence ParseCadenceData(io::Reader& reader) {
  const std::string text = ReadLimited(reader);
  YAML::Node doc;
  // DeepRecursion derives from YAML::Exception, so its handler must stay first or it would never
  // run.
  try {
    // Load parses the first document only.
    doc = YAML::Load(text);
  } catch (const YAML::DeepRecursion& e) {
    // yaml-cpp words this "bad file".
    throw Error(
        fmt::format("yaml: line {}: cadence description is nested too deeply", e.mark.line + 1));
  } catch (const YAML::Exception& e) {
    throw Error(e.what());
  }
  // Only yaml-cpp exceptions are converted here; the Error thrown for a wrong kind of value passes
  // through with its own text.
  try {
    return Decode(doc);
  } catch (const YAML::Exception& e) {
    throw Error(e.what());
  }
}

}  // namespace depotsync::deploymentassets
