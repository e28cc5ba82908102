/*
 * Takes JSON text through the whole life of an entitlements record: decoded, encoded again, turned
 * into a repository list and written to disk. Input goes through the Parse helper, and encoded
 * results are compared as whole strings, so key order and escaping count as much as values. The
 * last test touches the file system and works in a directory of its own.
 */
#include "entitlements/entitlements.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "errors/error.h"

namespace depotsync::entitlements {
namespace {

// The reader ends with this call, and so does the string made from a literal argument, so the
// returned record must not refer to either.
Entitlements Parse(const std::string& text) {
  io::StringReader r(text);
  return ParseEntitlements(r);
}

TEST(EntitlementsTest, EncodingFollowsRecordOrderOmitemptyAndEscapes) {
  struct Case {
    const char* name;
    const char* in;
    const char* want;
  } cases[] = {
      {"no version and no registry", R"({})",
       R"({"version":"2","registry":{"location":"","username":"","password":""}})"},
      {"unknown keys dropped, keys in record order",
       R"({"orderables":[{"su":"S","oc":"O","x":1}],"registry":{"password":"p","location":"l",
          "username":"u"},"repoList":[{"repoPath":"a/b"}],"future":true,"repoRestrictionCode":"rc",
          "deploymentTypes":["t1"],"masterCadence":"/mc.json","version":"3"})",
       R"({"version":"3","masterCadence":"/mc.json","deploymentTypes":["t1"],)"
       R"("repoRestrictionCode":"rc","repoList":[{"repoPath":"a/b"}],)"
       R"("registry":{"location":"l","username":"u","password":"p"},)"
       R"("orderables":[{"oc":"O","su":"S"}]})"},
      {"empty lists left out",
       R"({"version":"2","repoList":[],"deploymentTypes":[],"orderables":null})",
       R"({"version":"2","registry":{"location":"","username":"","password":""}})"},
      {"keys without regard to case",
       R"({"VERSION":"3","RepoList":[{"REPOPATH":"x"}],"Registry":{"Location":"r"}})",
       R"({"version":"3","repoList":[{"repoPath":"x"}],"registry":{"location":"r","username":"","password":""}})"},
      {"markup escaped", R"({"registry":{"password":"a<b>&c\u003c"}})",
       R"({"version":"2","registry":{"location":"","username":"","password":"a\u003cb\u003e\u0026c\u003c"}})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Parse(c.in).Encode(), c.want) << c.name;
  }
}

// Decoding stops after the first complete value, so words behind it do no harm. A value of the
// wrong type is refused rather than converted: the number 3 does not become the version "3".
TEST(EntitlementsTest, DecodingErrorsAndTheFirstValueOnly) {
  EXPECT_EQ(Parse(R"({"version":"3"} trailing words)").Version, "3");
  for (const char* bad : {"", "{", R"({"version":3})", R"({"repoList":{"repoPath":"x"}})",
                          R"({"registry":"host"})", R"({"deploymentTypes":[1]})"}) {
    EXPECT_THROW(Parse(bad), Error) << bad;
  }
}

// The type comes from the end of the path, so "r/x/b-1-amd64_a_l_8-apt" gives "apt". Neither
// sorting nor removal of duplicates takes place: b stays ahead of a, and the repeated path keeps
// its own entry.
TEST(EntitlementsTest, RepositoryListInFileOrderWithDuplicates) {
  const auto list = Parse(R"({"repoList":[{"repoPath":"r/x/b-1-amd64_a_l_8-apt"},
      {"repoPath":"r/x/a-1-amd64_a_l_8-yum"},{"repoPath":"r/x/b-1-amd64_a_l_8-apt"}]})")
                        .GetRepositoryList();
  // Stops the test on a wrong size, since the lines below index the list.
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0].Type, "apt");
  EXPECT_EQ(list[1].Type, "yum");
  EXPECT_EQ(list[2].Path, list[0].Path);
}

TEST(EntitlementsTest, WrittenFileIsOneLineForItsOwnerOnly) {
  // The process id keeps test processes running at the same time out of each other's directory.
  const auto dir = std::filesystem::temp_directory_path() / ("ent-" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  const std::string file = (dir / "mirror" / "entitlements.json").string();
  // A previous copy readable by others is replaced by an owner-only one.
  std::filesystem::create_directories(dir / "mirror");
  { std::ofstream(file) << "old content that is longer than the new one ............"; }
  ::chmod(file.c_str(), 0644);
  Entitlements e = Parse(R"({"registry":{"location":"reg","username":"u","password":"secret"}})");
  e.WriteEntitlementsFile(file);
  std::ifstream in(file);
  std::stringstream got;
  got << in.rdbuf();
  EXPECT_EQ(got.str(), e.Encode() + "\n");
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // The mask drops the file type bits. The copy made above had 0644, so its mode must not carry
  // over to the new content.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace depotsync::entitlements
