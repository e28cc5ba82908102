/*
 * Checks how cadence, release and deployable-unit files are parsed, ordered, filtered, written and
 * rewritten. Inputs are inline JSON or records built in place, many of them with C, and cadence
 * orders are compared as the name-version strings of NameVer. Only the write test touches the
 * disk, in a directory of its own that it removes at the end. The rewrite tests compare whole
 * output texts, so key order, number format and escapes are part of what they fix.
 */
#include "cadencedata/cadencedata.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "errors/error.h"

namespace depotsync::cadencedata {
namespace {

// The third and fifth fields, the releases path and the visibility, stay empty. The default level
// is the one that GetSupportedCadenceList keeps.
Cadence C(std::string name, std::string version, std::string level = "SUPPORTED") {
  return Cadence{std::move(name), std::move(version), "", std::move(level), ""};
}

std::string NameVer(const Cadence& c) { return c.Name + "-" + c.Version; }

// A null string reads as empty, and a null list element becomes a default record that keeps its
// place, so the list counts 2.
TEST(CadenceFilesTest, KeysMatchExactlyThenWithoutCaseAndUnknownKeysAreIgnored) {
  const MCData mc = ParseMCFile(R"({
    "CADENCEREPO": "repo", "extra": {"deep": [1, 2]}, "Name": "mc", "release": null,
    "cadences": [
      {"name": "stable", "VERSION": "2024.03", "releases": "/c/s.json",
       "supportlevel": "SUPPORTED", "Visibility": "public", "unknown": 5},
      null
    ]})");
  EXPECT_EQ(mc.CadenceRepo, "repo");
  EXPECT_EQ(mc.Name, "mc");
  EXPECT_EQ(mc.Release, "");
  ASSERT_EQ(mc.CadenceList.size(), 2u);
  EXPECT_EQ(mc.CadenceList[0], (Cadence{"stable", "2024.03", "/c/s.json", "SUPPORTED", "public"}));
  EXPECT_EQ(mc.CadenceList[1], Cadence{});

  // Two keys for one field: the exact one wins wherever it stands.
  EXPECT_EQ(ParseMCFile(R"({"name": "a", "NAME": "b"})").Name, "a");
  EXPECT_EQ(ParseMCFile(R"({"NAME": "b", "name": "a"})").Name, "a");

  const CadData cad = ParseCadFile(R"({"name": "fast", "version": "2020",
    "latest": {"duList": "/l.json", "release": "9"},
    "releases": [{"duList": "/a.json", "release": "2024.1"}, {"DUList": "/b.json", "Release": "2"}]})");
  EXPECT_EQ(cad.Name, "fast");
  EXPECT_EQ(cad.Latest.DUList, "/l.json");
  ASSERT_EQ(cad.Releases.size(), 2u);
  EXPECT_EQ(cad.GetReleaseList()[1].DUList, "/b.json");

  const LODData lod = ParseLODFile(R"({"name": "n", "deployableUnits": [
    {"unitName": "u", "unitPath": "p", "unitRef": "r/x/base-1.0-amd64_acme_linux_8-apt",
     "unitTag": "t", "UNITTYPE": "docker_tag"}]})");
  ASSERT_EQ(lod.DU.size(), 1u);
  EXPECT_EQ(lod.DU[0].UnitType, "docker_tag");
  EXPECT_EQ(lod.DU[0].UnitPath, "p");
}

TEST(CadenceFilesTest, MalformedFilesAreErrors) {
  const char* bad[] = {
      "",                                // empty
      "{",                               // truncated
      R"({"name": "a"} x)",              // trailing text
      R"({"name": 5})",                  // wrong kind
      R"({"cadences": {"name": "a"}})",  // object for a list
      R"({"cadences": ["stable"]})",     // string for a record
      R"([1, 2])",                       // not an object
  };
  for (const char* text : bad) {
    EXPECT_THROW(ParseMCFile(text), Error) << text;
  }
  EXPECT_THROW(ParseLODFile(R"({"deployableUnits": [{"unitRef": ["x"]}]})"), Error);
  // Unquoted, 2024.1 is a number and is refused, not turned into text.
  EXPECT_THROW(ParseCadFile(R"({"releases": [{"release": 2024.1}]})"), Error);
  // A hostile nesting depth is refused instead of exhausting the stack.
  EXPECT_THROW(ParseMCFile(std::string(200000, '[') + std::string(200000, ']')), Error);
}

// The lowest fast wins, else the highest stable, else the last by name and then version. Versions
// compare by their numeric parts: 2024.10 is above 2024.9, though as text it sorts below. "Fast"
// counts as just another name, so stable-2 wins over it.
TEST(CadenceOrderTest, LatestFollowsTheFastAndStableRules) {
  struct Case {
    const char* name;
    CadSlice list;
    const char* want;
  } cases[] = {
      {"fast wins over stable",
       {C("stable", "2024.03"), C("fast", "2020"), C("stable", "2024.09")},
       "fast-2020"},
      {"highest stable", {C("stable", "2024.09"), C("stable", "2024.03")}, "stable-2024.09"},
      {"last of other names", {C("ext", "2024.09"), C("ext", "2024.03")}, "ext-2024.09"},
      {"lowest fast", {C("fast", "2021"), C("fast", "2020"), C("stable", "2030")}, "fast-2020"},
      {"stable beats later names", {C("zeta", "9"), C("stable", "1"), C("alpha", "5")}, "stable-1"},
      {"no fast nor stable: last by name", {C("beta", "1"), C("alpha", "9")}, "beta-1"},
      {"version order, not text",
       {C("stable", "2024.9"), C("stable", "2024.10")},
       "stable-2024.10"},
      {"names are case-sensitive", {C("Fast", "1"), C("stable", "2")}, "stable-2"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(NameVer(c.list.Latest()), c.want) << c.name;
  }
}

// In rpm order 9 and 09 are equal numbers, so the trailing letter puts 2024.09a after 2024.9, and
// 10 puts 2024.10 last. Releases compare character by character, highest first: 9, then 2, then 1,
// where 2024.10 precedes its own prefix 2024.1.
TEST(CadenceOrderTest, CadencesSortByNameThenRpmVersionAndReleasesDescendingAsText) {
  CadSlice cadences{C("stable", "2024.10"), C("fast", "2021"), C("stable", "2024.9"),
                    C("fast", "2020"), C("stable", "2024.09a")};
  cadences.Sort();
  std::vector<std::string> got;
  for (const auto& c : cadences) got.push_back(NameVer(c));
  EXPECT_EQ(got, (std::vector<std::string>{"fast-2020", "fast-2021", "stable-2024.9",
                                           "stable-2024.09a", "stable-2024.10"}));

  RelSlice releases{{"/a", "2024.10"}, {"/b", "2024.9"}, {"/c", "2024.1"}, {"/d", "2024.2"}};
  releases.Sort();
  std::vector<std::string> order;
  for (const auto& r : releases) order.push_back(r.Release);
  EXPECT_EQ(order, (std::vector<std::string>{"2024.9", "2024.2", "2024.10", "2024.1"}));
}

// The level must be exactly SUPPORTED: a lower-case or empty one drops the cadence, and the rest
// keep their list order.
TEST(CadenceRecordsTest, SupportMatchersAndRepositoryList) {
  MCData mc;
  mc.CadenceList = {C("stable", "1"), C("fast", "2", "supported"), C("ext", "3", ""), C("x", "4")};
  std::vector<std::string> names;
  for (const auto& c : mc.GetSupportedCadenceList()) names.push_back(NameVer(c));
  EXPECT_EQ(names, (std::vector<std::string>{"stable-1", "x-4"}));

  // No filter, or one made from an empty text, lets the record through. Otherwise the whole text
  // must agree: a-1 does not match a-1.0, and 7 does not match 07, although a version comparison
  // would call the latter equal.
  const std::optional<Filter> none;
  EXPECT_TRUE(MatchCadenceNameVersion(none, C("a", "1")));
  EXPECT_TRUE(MatchCadenceNameVersion(NewFilter("a-1"), C("a", "1")));
  EXPECT_FALSE(MatchCadenceNameVersion(NewFilter("a-1"), C("a", "1.0")));
  EXPECT_TRUE(MatchCadenceRelease(NewFilter(""), {"/x", "7"}));
  EXPECT_FALSE(MatchCadenceRelease(NewFilter("7"), {"/x", "07"}));

  LODData lod;
  lod.DU = {{"", "", "r/x/base-1.0-amd64_acme_linux_8-apt", "", ""},
            {"", "", "r/x/base-1.0-amd64_acme_linux_8-apt", "", ""},
            {"", "", "a/b/tool-2-amd64_v_os_9-yum", "", ""}};
  // Type is what follows the last dash of the unitRef, and PlatformID is the part before that dash
  // with underscores turned into dashes: amd64_v_os_9 gives amd64-v-os-9.
  const auto repos = lod.GetRepositoryList();
  ASSERT_EQ(repos.size(), 3u);  // duplicates kept, file order
  EXPECT_EQ(repos[0].Type, "apt");
  EXPECT_EQ(repos[1].Path, repos[0].Path);
  EXPECT_EQ(repos[2].PlatformID, "amd64-v-os-9");
}

TEST(CadenceFilesTest, WriteCadenceFileKeepsTheBytesAndMode) {
  // The process id keeps parallel runs apart, and the directory is cleared first so that neither
  // the modes nor the file count come from an earlier run.
  const auto dir = std::filesystem::temp_directory_path() / ("cadw-" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  // The odd spacing, the tab and the control byte would not survive a parse and reprint, so
  // equality shows that the text is written as given.
  const std::string bytes = "{ \"name\" :\t\"x\" }\n\x01";
  const std::string file = (dir / "cadences" / "mc.json").string();
  const mode_t old_mask = ::umask(0);  // the modes must not depend on a permissive mask
  WriteCadenceFile(bytes, file);
  WriteCadenceFile(bytes, file);  // replaces
  ::umask(old_mask);
  std::ifstream in(file, std::ios::binary);
  std::stringstream got;
  got << in.rdbuf();
  EXPECT_EQ(got.str(), bytes);
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // st_mode also holds the file type, which the mask removes.
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  for (const auto& d : {dir, dir / "cadences"}) {
    ASSERT_EQ(::stat(d.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0755u) << d;
  }
  // A file where a directory is needed fails with the path named.
  EXPECT_THROW(WriteCadenceFile(bytes, file + "/below.json"), PathError);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir / "cadences"),
                          std::filesystem::directory_iterator()),
            1);  // no temporary left
  std::filesystem::remove_all(dir);
}

TEST(RewriteTest, UnitPathIsEmptiedAndKeysSorted) {
  const std::string in =
      R"({"name":"n","deployableUnits":[{"unitRef":"r","unitPath":"a/b","z":1.0,"b":[3,1e21,1e-7]},)"
      R"({"unitRef":"<&>"}],"a":{"y":true,"x":null},"big":123456789012345678901})";
  EXPECT_EQ(RewriteLODDUUnitPath(in),
            R"({"a":{"x":null,"y":true},"big":123456789012345680000,"deployableUnits":[)"
            R"({"b":[3,1e+21,1e-7],"unitPath":"","unitRef":"r","z":1},)"
            R"({"unitPath":"","unitRef":"\u003c\u0026\u003e"}],"name":"n"})");
  // With no units there is nothing to set, and that is no error.
  EXPECT_EQ(rewriteLODDUField(R"({"deployableUnits":[]})", "unitTag", "v"),
            R"({"deployableUnits":[]})");
}

// The list must be present and be a list; null does not stand in for an empty one. A single
// element that is no object fails the whole text, even after a valid unit, and so does anything
// that follows the closing brace.
TEST(RewriteTest, UnexpectedShapesAreErrors) {
  const char* bad[] = {
      R"([])",
      R"({"name":"n"})",
      R"({"deployableUnits":{"unitPath":"x"}})",
      R"({"deployableUnits":[{"unitPath":"x"},"y"]})",
      R"({"deployableUnits":null})",
      R"({"deployableUnits":[]} trailing)",
  };
  for (const char* text : bad) {
    EXPECT_THROW(RewriteLODDUUnitPath(text), Error) << text;
  }
}

}  // namespace
}  // namespace depotsync::cadencedata
