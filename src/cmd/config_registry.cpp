/*
 * Resolves a configuration key to a typed value. Each getter goes through Lookup, which walks the
 * sources in order and returns the raw value, and then converts it with a local visitor, so
 * precedence and conversion stay apart. Keys meet in lower case: BindFlag, both file parsers and
 * Lookup fold them the same way. ReadConfigFile replaces all file values at once, while bindings
 * accumulate until Reset.
 */
#include "cmd/config_registry.h"

#include <yaml-cpp/yaml.h>

#include <charconv>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "cmd/command.h"
#include "errors/error.h"
#include "strutil/strutil.h"

namespace depotsync::cmd {

namespace {

using strutil::Lower;
using strutil::Upper;

// "conf/App.YAML" gives "yaml". A name without an extension gives "", and the test is needed
// because substr(1) throws on an empty string.
std::string Extension(const std::string& path) {
  std::string ext = std::filesystem::path(path).extension().string();
  return ext.empty() ? "" : Lower(ext.substr(1));
}

// An empty document is an empty configuration, not an error. Null values and nested mappings leave
// their key absent, so a read falls through to the next source. Scalars stay text until a getter
// converts them, and of keys differing only in case the last one wins.
std::map<std::string, FlagValue> ParseYaml(const std::string& text) {
  YAML::Node root = YAML::Load(text);
  std::map<std::string, FlagValue> out;
  if (root.IsNull()) return out;
  if (!root.IsMap()) throw Error("configuration file is not a mapping");
  for (const auto& entry : root) {
    std::string key = Lower(entry.first.as<std::string>());
    const YAML::Node& value = entry.second;
    if (value.IsScalar()) {
      out[key] = value.as<std::string>();
    } else if (value.IsSequence()) {
      std::vector<std::string> items;
      for (const auto& item : value) {
        if (item.IsScalar()) items.push_back(item.as<std::string>());
      }
      out[key] = std::move(items);
    }
  }
  return out;
}

// Strings are taken raw because dump() would wrap them in quotes; the number 8 becomes "8".
std::string JsonScalar(const nlohmann::json& v) {
  return v.is_string() ? v.get<std::string>() : v.dump();
}

// Unlike the YAML parser, this one fails on empty text, which is not valid JSON. Booleans keep
// their type and numbers become text; nulls and nested objects leave the key absent.
std::map<std::string, FlagValue> ParseJson(const std::string& text) {
  nlohmann::json root = nlohmann::json::parse(text);
  if (!root.is_object()) throw Error("configuration file is not an object");
  std::map<std::string, FlagValue> out;
  for (const auto& [key, value] : root.items()) {
    if (value.is_array()) {
      std::vector<std::string> items;
      for (const auto& item : value) {
        // null counts as primitive in this library and would otherwise enter the list as the text
        // "null".
        if (item.is_primitive() && !item.is_null()) items.push_back(JsonScalar(item));
      }
      out[Lower(key)] = std::move(items);
    } else if (value.is_boolean()) {
      out[Lower(key)] = value.get<bool>();
    } else if (value.is_primitive() && !value.is_null()) {
      out[Lower(key)] = JsonScalar(value);
    }
  }
  return out;
}

bool ParseBoolText(const std::string& text) {
  std::string t = Lower(text);
  return t == "1" || t == "t" || t == "true";
}

// The whole text must be a number: "+8" gives 8, while "8k", "" and an out-of-range value give 0.
// from_chars accepts a minus but no plus, so a leading plus is skipped by hand.
int64_t ParseIntText(const std::string& text) {
  int64_t n = 0;
  const char* begin = text.data() + (text.starts_with('+') ? 1 : 0);
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(begin, end, n);
  return ec == std::errc() && ptr == end ? n : 0;
}

std::vector<std::string> Fields(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string word; in >> word;) out.push_back(word);
  return out;
}

}  // namespace

// emplace keeps the first option bound to a key. A later option for the same key is still marked
// with it, which is how RunningFlag recognises it on its own command.
void Registry::BindFlag(const std::string& key, FlagPtr flag) {
  std::string k = Lower(key);
  flag->set_bound_key(k);
  bindings_.emplace(k, std::move(flag));
}

std::string Registry::EnvName(const std::string& key) const {
  std::string name = Upper(key);
  return env_prefix_.empty() ? name : Upper(env_prefix_) + "_" + name;
}

// file_values_ is assigned only after a parser has returned, and file_used_ last, so a failure
// leaves both as they were.
void Registry::ReadConfigFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw Error("cannot open configuration file " + path);
  std::stringstream buffer;
  buffer << in.rdbuf();
  std::string ext = Extension(path);
  try {
    if (ext == "yaml" || ext == "yml") {
      file_values_ = ParseYaml(buffer.str());
    } else if (ext == "json") {
      file_values_ = ParseJson(buffer.str());
    } else {
      throw Error("unsupported configuration type " + ext);
    }
  } catch (const Error&) {
    // These errors already carry their final wording; exceptions of the parsing libraries get the
    // prefix below.
    throw;
  } catch (const std::exception& e) {
    throw Error(std::string("cannot parse configuration file: ") + e.what());
  }
  file_used_ = path;
}

std::optional<std::string> Registry::FindConfigFile(const std::string& dir,
                                                    const std::string& name) {
  for (const char* ext : {".yaml", ".yml", ".json"}) {
    std::string candidate = dir;
    candidate.append("/").append(name).append(ext);
    std::error_code ec;
    // With the error_code overload, a directory that cannot be examined counts as "not found"
    // instead of throwing.
    if (std::filesystem::is_regular_file(candidate, ec)) return candidate;
  }
  return std::nullopt;
}

// Expects a key already in lower case. An option of the running command that answers to the key
// but was not bound to it is ignored.
FlagPtr Registry::RunningFlag(const std::string& key) const {
  if (!running_) return nullptr;
  FlagPtr flag = running_->LookupFlag(key);
  return flag && flag->bound_key() == key ? flag : nullptr;
}

std::optional<Registry::Raw> Registry::Lookup(const std::string& key_in,
                                              ConfigSource* source) const {
  std::string key = Lower(key_in);
  // The test is changed(), not the content, so an option given explicitly as false or empty still
  // wins over the other sources.
  if (FlagPtr flag = RunningFlag(key); flag && flag->changed()) {
    *source = ConfigSource::kFlag;
    return Raw{flag->value()};
  }
  if (automatic_env_) {
    const char* env = std::getenv(EnvName(key).c_str());
    if (env && *env) {
      *source = ConfigSource::kEnv;
      return Raw{std::string(env)};
    }
  }
  // Presence alone decides here: an empty string or empty list in the file still hides the
  // option's default.
  if (auto it = file_values_.find(key); it != file_values_.end()) {
    *source = ConfigSource::kFile;
    return Raw{it->second};
  }
  // The running command's own option comes first, since commands may bind the same key with
  // different defaults and bindings_ holds only the first of them.
  FlagPtr flag = RunningFlag(key);
  if (!flag) {
    auto it = bindings_.find(key);
    if (it != bindings_.end()) flag = it->second;
  }
  if (flag) {
    *source = ConfigSource::kDefault;
    return Raw{flag->default_value()};
  }
  *source = ConfigSource::kNone;
  return std::nullopt;
}

ConfigSource Registry::SourceOf(const std::string& key) const {
  ConfigSource source = ConfigSource::kNone;
  Lookup(key, &source);
  return source;
}

// An unset key and an empty value both give ""; SourceOf tells them apart. A list is joined with
// single spaces, so {"a", "b"} gives "a b".
std::string Registry::GetString(const std::string& key) const {
  ConfigSource source;
  auto raw = Lookup(key, &source);
  if (!raw) return "";
  struct Visitor {
    std::string operator()(const std::string& s) const { return s; }
    std::string operator()(bool b) const { return b ? "true" : "false"; }
    std::string operator()(int64_t n) const { return std::to_string(n); }
    std::string operator()(const std::vector<std::string>& v) const {
      std::string out;
      for (const auto& item : v) out += (out.empty() ? "" : " ") + item;
      return out;
    }
  };
  return std::visit(Visitor{}, raw->value);
}

bool Registry::GetBool(const std::string& key) const {
  ConfigSource source;
  auto raw = Lookup(key, &source);
  if (!raw) return false;
  struct Visitor {
    bool operator()(const std::string& s) const { return ParseBoolText(s); }
    bool operator()(bool b) const { return b; }
    bool operator()(int64_t n) const { return n != 0; }
    bool operator()(const std::vector<std::string>&) const { return false; }
  };
  return std::visit(Visitor{}, raw->value);
}

// Unset keys, lists and text that is not a number all read as 0, and true reads as 1.
int64_t Registry::GetInt(const std::string& key) const {
  ConfigSource source;
  auto raw = Lookup(key, &source);
  if (!raw) return 0;
  struct Visitor {
    int64_t operator()(const std::string& s) const { return ParseIntText(s); }
    int64_t operator()(bool b) const { return b ? 1 : 0; }
    int64_t operator()(int64_t n) const { return n; }
    int64_t operator()(const std::vector<std::string>&) const { return 0; }
  };
  return std::visit(Visitor{}, raw->value);
}

// Text is split at whitespace, so an environment value "a b" gives two items, whereas items of a
// real list stay whole even when they contain spaces.
std::vector<std::string> Registry::GetStringSlice(const std::string& key) const {
  ConfigSource source;
  auto raw = Lookup(key, &source);
  if (!raw) return {};
  struct Visitor {
    std::vector<std::string> operator()(const std::string& s) const { return Fields(s); }
    std::vector<std::string> operator()(bool b) const { return {b ? "true" : "false"}; }
    std::vector<std::string> operator()(int64_t n) const { return {std::to_string(n)}; }
    std::vector<std::string> operator()(const std::vector<std::string>& v) const { return v; }
  };
  return std::visit(Visitor{}, raw->value);
}

void Registry::Reset() { *this = Registry(); }

// The static is built on the first call, so code running during static initialisation can use it
// too.
Registry& Config() {
  static Registry registry;
  return registry;
}

}  // namespace depotsync::cmd
