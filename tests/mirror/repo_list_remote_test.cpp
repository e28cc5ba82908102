// The order's repository list and cadence listings against nginx with
// client-certificate verification: orders of version "2" and "3", the files
// saved below the mirror directory, the filters, and the refusal of service
// paths that would leave the mirror directory.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "downloader/downloader.h"
#include "mirror/cadences.h"
#include "mirror/entitlements_ops.h"
#include "mirror/listing_errors.h"
#include "mirror/repo_list.h"
#include "order_server.h"
#include "repository/safe_path.h"
#include "support/mtls_server.h"

namespace depotsync::mirror {
namespace {

namespace fs = std::filesystem;
using Strings = std::vector<std::string>;
using testsupport::ReadFile;

// In text order these run kYum, kApt, kArm, kNew, kTool, and the expected lists below follow that
// order.
constexpr char kYum[] = "r/shipped-x/base-1.0-amd64_acme_linux_8-yum";
constexpr char kApt[] = "r/x/base-1.0-amd64_acme_linux_8-apt";
constexpr char kArm[] = "r/x/base-1.0-arm64_acme_linux_9-yum";
constexpr char kTool[] = "r/x/tool-2.0-amd64_acme_linux_8-yum";
constexpr char kNew[] = "r/x/new-3.0-amd64_acme_linux_8-apt";

// Each List call fetches the order again with the current settings. Changes to cfg() therefore
// carry over from one call to the next within a test, and a file served anew takes effect at the
// next call.
class RepoListRemoteTest : public OrderServerTest {
 protected:
  std::string Saved(const std::string& rel) { return ReadFile(cfg().Output + "/" + rel); }
  bool SavedExists(const std::string& rel) { return fs::exists(cfg().Output + "/" + rel); }
  // The URIs this test requested, without its prefix.
  Strings Requested() {
    Strings out;
    for (const std::string& line : server_->AccessLog()) {
      // The URI is the fifth field separated by blanks. Matching the prefix with its slash keeps a
      // prefix such as /t1 from also taking /t10/x, and cutting only the prefix leaves the leading
      // slash, so /t1/x becomes /x.
      std::istringstream in(line);
      std::string connection, count, status, method, uri;
      in >> connection >> count >> status >> method >> uri;
      if (uri.rfind(prefix_ + "/", 0) == 0) out.push_back(uri.substr(prefix_.size()));
    }
    return out;
  }

  // A version "3" order: fast-2020 (unsupported), stable-2024.03, stable-2024.09
  // and ext-1, each cadence with two releases whose units name repositories.
  void ServeOrvane4Order() {
    Serve("/entitlements.json",
          R"({"version":"3","masterCadence":"/cadences/mc.json",
              "registry":{"location":"reg.example/zav","username":"u","password":"p&w"}})");
    Serve("/cadences/mc.json", mc_json_);
    // Publishes three files per cadence: the cadence file and the unit files of its releases
    // 2024.1 and 2024.2. Since 2024.2 is the greater, r2.json is used unless a release is named,
    // so old_ref shows up only when 2024.1 is asked for.
    auto cadence = [&](const std::string& name, const std::string& version,
                       const std::string& old_ref, const std::string& new_ref) {
      const std::string base = "/cadences/" + name + "-" + version;
      Serve(base + ".json", R"({"name":")" + name + R"(","version":")" + version +
                                R"(","releases":[{"duList":")" + base +
                                R"(/r1.json","release":"2024.1"},{"duList":")" + base +
                                R"(/r2.json","release":"2024.2"}]})");
      Serve(base + "/r1.json",
            R"({"deployableUnits":[{"unitRef":")" + old_ref + R"(","unitPath":"p/old"}]})");
      // The uneven spacing, the key order and the 10.0 would not survive re-encoding, so comparing
      // a saved copy with this text shows whether it was rewritten. kApt is in the newer release
      // of all four cadences, which gives the list duplicates to drop.
      Serve(base + "/r2.json", R"({ "name": "lod", "deployableUnits": [ {"unitRef": ")" + new_ref +
                                   R"(", "unitPath": "p/new", "unitType": "repo", "size": 10.0},
                 {"unitRef": ")" + kApt +
                                   R"(", "unitPath": "p/apt"} ] })");
    };
    cadence("fast", "2020", kArm, kNew);
    cadence("stable", "2024.03", kArm, kYum);
    cadence("stable", "2024.09", kArm, kTool);
    cadence("ext", "1", kArm, kArm);
  }

  Strings List(const std::string& limit = "") {
    Strings out;
    for (const auto& rp : GetRepositoryList(context::Context(), m_, limit)) out.push_back(rp.Path);
    return out;
  }

  // Kept as a member so that a test can serve an altered copy. fast is PREVIEW and thus
  // unsupported, while ext is supported here.
  std::string mc_json_ = R"({"name":"mc","cadences":[
      {"name":"stable","version":"2024.09","releases":"/cadences/stable-2024.09.json","supportLevel":"SUPPORTED"},
      {"name":"fast","version":"2020","releases":"/cadences/fast-2020.json","supportLevel":"PREVIEW"},
      {"name":"stable","version":"2024.03","releases":"/cadences/stable-2024.03.json","supportLevel":"SUPPORTED"},
      {"name":"ext","version":"1","releases":"/cadences/ext-1.json","supportLevel":"SUPPORTED"}]})";
};

TEST_F(RepoListRemoteTest, Version2OrderListsAndSavesItsFiles) {
  // The bytes are not valid JSON and include a line end with a carriage return and a control
  // character, so they survive only if the file is stored without parsing or text conversion.
  const std::string declarations = "{\"groups\": [1,2]}\r\n\x01 not even json";
  // The served file has no version, repeats kApt and lacks a user name.
  Serve("/entitlements.json", R"({"repoList":[{"repoPath":")" + std::string(kApt) +
                                  R"("},{"repoPath":")" + kYum + R"("},{"repoPath":")" + kApt +
                                  R"("}],"registry":{"location":"reg<1>","password":"entpw"},
                                   "unknown":{"x":1}})");
  Serve("/location_group_declarations.json", declarations);
  cfg().SourceRegistryPassword = "from-option";

  EXPECT_EQ(List(), (Strings{kYum, kApt}));
  // Unlike the declarations, this file is saved re-encoded: the missing version becomes 2, the
  // missing user name becomes an empty string, the unknown key is dropped and angle brackets are
  // escaped. The repeated kApt stays, because duplicates are removed from the returned list and
  // not from the saved order.
  EXPECT_EQ(
      Saved("entitlements.json"),
      std::string(R"({"version":"2","repoList":[{"repoPath":")") + kApt + R"("},{"repoPath":")" +
          kYum + R"("},{"repoPath":")" + kApt +
          R"("}],"registry":{"location":"reg\u003c1\u003e","username":"","password":"entpw"}})"
          "\n");
  struct stat st {};
  ASSERT_EQ(::stat((cfg().Output + "/entitlements.json").c_str(), &st), 0);
  // The saved order contains the registry password, so the file must be open to its owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(Saved("location_group_declarations.json"), declarations);
  // Empty registry settings are filled from the order; set ones are kept.
  EXPECT_EQ(cfg().SourceRegistryLocation, "reg<1>");
  EXPECT_EQ(cfg().SourceRegistryPassword, "from-option");
  // Checked before the next List call, whose requests would be added to the same access log.
  EXPECT_EQ(Requested(), (Strings{"/entitlements.json", "/location_group_declarations.json"}));

  EXPECT_EQ(List("yum"), Strings{kYum});
  try {
    List("docker");
    ADD_FAILURE() << "no error";
  } catch (const NoRepositoriesError& e) {
    EXPECT_STREQ(e.what(), "No repositories match current filter, available repo types: apt, yum");
  }
  // The order holds nothing for arm64, and as no type was asked for this time, the error names
  // platforms only.
  cfg().PlatformFilter = repositorypath::NewFilter("arm64-acme-linux-9");
  try {
    List();
    ADD_FAILURE() << "no error";
  } catch (const NoRepositoriesError& e) {
    EXPECT_STREQ(e.what(),
                 "No repositories match current filter, available platforms: amd64-acme-linux-8");
  }
  // The order's own registry block is incomplete: no credentials, whatever the options say.
  EXPECT_THROW(GetDockerCredentials(context::Context(), m_), NoRegistryCredentialsAvailableError);
  // An order of version 2 has no cadence chain, so both cadence listings refuse it with their own
  // error instead of returning an empty result.
  EXPECT_THROW(GetCadenceList(context::Context(), m_), InvalidOrvane4CommandError);
  EXPECT_THROW(GetCadReleases(context::Context(), m_), InvalidOrvane4CommandError);
}

// The order is fetched and saved first, the declarations second. A failure at the second step
// therefore leaves entitlements.json in place, and the single entry counted in the mirror
// directory is that file.
TEST_F(RepoListRemoteTest, MissingFilesAreDownloadErrorsAndLeaveNoPartialCopy) {
  try {
    List();
    ADD_FAILURE() << "no error";
  } catch (const downloader::DownloadError& e) {
    EXPECT_EQ(e.StatusCode, 404);
  }
  EXPECT_FALSE(SavedExists("entitlements.json"));
  Serve("/entitlements.json", R"({"version":"2","repoList":[{"repoPath":"a"}]})");
  try {
    List();
    ADD_FAILURE() << "no error";
  } catch (const downloader::DownloadError& e) {
    EXPECT_EQ(e.StatusCode, 404);
    EXPECT_NE(std::string(e.what()).find("/location_group_declarations.json"), std::string::npos);
  }
  EXPECT_TRUE(SavedExists("entitlements.json"));
  EXPECT_FALSE(SavedExists("location_group_declarations.json"));
  // Nothing but the two saved names, no temporary files.
  EXPECT_EQ(std::distance(fs::directory_iterator(cfg().Output), fs::directory_iterator()), 1);

  // Cut-off JSON is an error. An unknown version 4 is instead an order without repositories: its
  // repoList is not used, and the declarations file, which is still not served, raises no 404.
  Serve("/entitlements.json", "{\"version\": \"2\", ");
  EXPECT_THROW(List(), Error);
  Serve("/entitlements.json", R"({"version":"4","repoList":[{"repoPath":"a"}]})");
  try {
    List();
    ADD_FAILURE() << "no error";
  } catch (const NoRepositoriesError& e) {
    EXPECT_STREQ(e.what(), "No repositories match current filter");
  }
}

// The r2 files of the three supported cadences name kArm, kYum and kTool, and each also names
// kApt, so six references become four paths. The eight requests are the order, the master cadence,
// three cadence files and three unit files.
TEST_F(RepoListRemoteTest, Version3OrderFollowsTheCadenceChain) {
  ServeOrvane4Order();
  // Supported cadences, sorted (ext, stable 2024.03, stable 2024.09), each by its greatest release.
  EXPECT_EQ(List(), (Strings{kYum, kApt, kArm, kTool}));
  // The entitlements and the master cadence one after the other, then the
  // cadence files side by side, then their release files side by side.
  const Strings requested = Requested();
  // ASSERT is needed because the ranges below reach five entries into the list and would run past
  // the end of a shorter one.
  ASSERT_EQ(requested.size(), 8u);
  using Set = std::set<std::string>;
  EXPECT_EQ(Strings(requested.begin(), requested.begin() + 2),
            (Strings{"/entitlements.json", "/cadences/mc.json"}));
  // Files fetched side by side may be logged in any sequence, so each group is compared as a set.
  EXPECT_EQ(Set(requested.begin() + 2, requested.begin() + 5),
            (Set{"/cadences/ext-1.json", "/cadences/stable-2024.03.json",
                 "/cadences/stable-2024.09.json"}));
  EXPECT_EQ(Set(requested.begin() + 5, requested.end()),
            (Set{"/cadences/ext-1/r2.json", "/cadences/stable-2024.03/r2.json",
                 "/cadences/stable-2024.09/r2.json"}));
  // Every fetched file is saved as received below the mirror directory.
  for (const char* rel :
       {"cadences/mc.json", "cadences/stable-2024.03.json", "cadences/stable-2024.09/r2.json"}) {
    EXPECT_EQ(Saved(rel), ReadFile(server_->docroot() + prefix_ + "/" + rel)) << rel;
  }
  // The older release was not chosen, so its unit file is never fetched. The declarations file is
  // not saved for an order of version 3 either.
  EXPECT_FALSE(SavedExists("cadences/stable-2024.09/r1.json"));
  EXPECT_FALSE(SavedExists("location_group_declarations.json"));

  cfg().Latest = true;  // no supported fast cadence: the highest stable
  // The highest stable cadence is 2024.09, whose r2 names kTool and kApt.
  EXPECT_EQ(List(), (Strings{kApt, kTool}));
  // Latest is still on here, but a single named cadence leaves it nothing to cut. Both
  // repositories in the r2 file of fast are apt, so the type filter keeps the two.
  cfg().CadenceFilter = cadencedata::NewFilter("fast-2020");  // unsupported, but named
  EXPECT_EQ(List("apt"), (Strings{kApt, kNew}));
  cfg().Latest = false;
  cfg().CadenceFilter = cadencedata::NewFilter("stable-2024.03");
  cfg().ReleaseFilter = cadencedata::NewFilter("2024.1");
  // Release 2024.1 leads to r1.json, which names only kArm; the amd64 platform filter set next
  // therefore leaves nothing.
  EXPECT_EQ(List(), Strings{kArm});
  EXPECT_TRUE(SavedExists("cadences/stable-2024.03/r1.json"));
  cfg().PlatformFilter = repositorypath::NewFilter("amd64-acme-linux-8");
  EXPECT_THROW(List(), NoRepositoriesError);
}

// Cadences are filtered before releases, so the second half needs a cadence that exists before the
// unknown release 2023.1 can be reported. The cadence error also offers the unsupported fast-2020,
// since naming it would work.
TEST_F(RepoListRemoteTest, Version3FilterErrors) {
  ServeOrvane4Order();
  cfg().CadenceFilter = cadencedata::NewFilter("stable-2025");
  try {
    List();
    ADD_FAILURE() << "no error";
  } catch (const NoCadencesError& e) {
    EXPECT_STREQ(e.what(),
                 "No cadences match current filter, available cadences: ext-1, fast-2020, "
                 "stable-2024.03, stable-2024.09");
  }
  cfg().CadenceFilter = cadencedata::NewFilter("stable-2024.09");
  cfg().ReleaseFilter = cadencedata::NewFilter("2023.1");
  try {
    List();
    ADD_FAILURE() << "no error";
  } catch (const NoReleasesError& e) {
    EXPECT_EQ(e.Msg, "No releases match current filter");
  }
}

TEST_F(RepoListRemoteTest, FlattenRewritesTheSavedUnitFileOnly) {
  ServeOrvane4Order();
  cfg().FlattenDirectoryStructure = true;
  cfg().CadenceFilter = cadencedata::NewFilter("stable-2024.09");
  EXPECT_EQ(List(), (Strings{kApt, kTool}));
  // Flattening empties each unitPath and writes the file again with sorted keys, no spaces and 10
  // for 10.0; the other fields are kept. The returned list is unaffected because its paths come
  // from unitRef.
  EXPECT_EQ(Saved("cadences/stable-2024.09/r2.json"),
            std::string(R"({"deployableUnits":[{"size":10,"unitPath":"","unitRef":")") + kTool +
                R"(","unitType":"repo"},{"unitPath":"","unitRef":")" + kApt +
                R"("}],"name":"lod"})");
  EXPECT_EQ(Saved("cadences/stable-2024.09.json"),
            ReadFile(server_->docroot() + prefix_ + "/cadences/stable-2024.09.json"));
}

TEST_F(RepoListRemoteTest, CadenceListingsOfAnOrvane4Order) {
  ServeOrvane4Order();
  cfg().CadenceFilter = cadencedata::NewFilter("nothing-1");  // does not apply to the list
  Strings names;
  for (const auto& c : GetCadenceList(context::Context(), m_)) {
    names.push_back(c.Name + "-" + c.Version);
  }
  // The cadences keep the order of the master cadence rather than being sorted, and the
  // unsupported fast-2020 is left out.
  EXPECT_EQ(names, (Strings{"stable-2024.09", "stable-2024.03", "ext-1"}));

  cfg().CadenceFilter.reset();
  const auto releases = GetCadReleases(context::Context(), m_);
  const std::map<std::string, Strings> want = {{"ext-1", {"2024.1", "2024.2"}},
                                               {"stable-2024.03", {"2024.1", "2024.2"}},
                                               {"stable-2024.09", {"2024.1", "2024.2"}}};
  // The release numbers come from the cadence files themselves, so this listing needs no unit
  // file.
  EXPECT_EQ(releases, want);
  EXPECT_FALSE(SavedExists("cadences/ext-1/r2.json"));  // no unit file for the releases listing

  // This order has a location, a user name and a password, so credentials are returned; the
  // version 2 order above lacked the user name and was refused.
  const auto registry = GetDockerCredentials(context::Context(), m_);
  EXPECT_EQ(registry.Location, "reg.example/zav");
  EXPECT_EQ(registry.Password, "p&w");
}

TEST_F(RepoListRemoteTest, ServicePathsLeavingTheMirrorAreRefusedBeforeAnyFetch) {
  ServeOrvane4Order();
  // Deep enough that every escape below still lands inside the test directory.
  cfg().Output = work_ + "/a/b/mirror";
  // Seen from the mirror directory, the first path ends at a/x in the test directory and the next
  // two at a/b/x. The last climbs out of cadences to the mirror directory itself, which is no
  // place for a file and is refused as well.
  struct Case {
    const char* name;
    std::string from;
    std::string to;
  } cases[] = {
      {"cadence file", "/cadences/stable-2024.09.json", "../../x"},
      {"cadence file, absolute climb", "/cadences/stable-2024.09.json", "/a/../../x"},
      {"unit file", "/cadences/stable-2024.09/r2.json", "/cadences/../../x"},
      {"mirror directory itself", "/cadences/stable-2024.09/r2.json", "/cadences/.."},
  };
  const std::string original_cad =
      ReadFile(server_->docroot() + prefix_ + "/cadences/stable-2024.09.json");
  for (const auto& c : cases) {
    fs::remove_all(cfg().Output);
    // Both texts start from the originals in each round and both are served again, so the change
    // made for one case does not reach the next.
    std::string mc = mc_json_;
    std::string cad = original_cad;
    // A cadence file is referred to by the master cadence and a unit file by its cadence file, so
    // the path is replaced in the document that holds the reference.
    if (c.from == "/cadences/stable-2024.09.json") {
      mc.replace(mc.find(c.from), c.from.size(), c.to);
    } else {
      cad.replace(cad.find(c.from), c.from.size(), c.to);
    }
    Serve("/cadences/mc.json", mc);
    Serve("/cadences/stable-2024.09.json", cad);
    // With x present on the server, a request that slipped through could succeed and would not be
    // hidden behind a 404.
    Serve("/x", "{}");
    // The access log grows over the whole test, so only entries added after this point belong to
    // the current case.
    const std::size_t before = Requested().size();
    cfg().CadenceFilter = cadencedata::NewFilter("stable-2024.09");
    EXPECT_THROW(List(), repository::UnsafePathError) << c.name;
    for (const auto& entry : fs::recursive_directory_iterator(work_)) {
      EXPECT_NE(entry.path().filename(), "x") << c.name << ": " << entry.path();
    }
    const Strings requested = Requested();
    for (std::size_t i = before; i < requested.size(); ++i) {
      EXPECT_FALSE(requested[i].ends_with("/x")) << c.name << ": " << requested[i];
    }
  }
}

TEST_F(RepoListRemoteTest, OversizedOrderFilesAreRefused) {
  Serve("/entitlements.json", "");
  // Growing the empty file by resizing fills it with zero bytes, one more than the limit allows,
  // without building such a string in memory.
  fs::resize_file(server_->docroot() + prefix_ + "/entitlements.json", kMaxOrderFileSize + 1);
  try {
    List();
    ADD_FAILURE() << "no error";
  } catch (const Error& e) {
    EXPECT_NE(std::string(e.what()).find("exceeds"), std::string::npos) << e.what();
  }
  EXPECT_FALSE(SavedExists("entitlements.json"));
}

TEST_F(RepoListRemoteTest, ReleasesOfCadenceFilesWithTheSameNameReplaceEachOther) {
  ServeOrvane4Order();
  // The file of stable 2024.09 claims to be stable 2024.03; it is read after the real one.
  Serve("/cadences/stable-2024.09.json",
        R"({"name":"stable","version":"2024.03","releases":[{"duList":"/d","release":"9"}]})");
  // The key comes from the name and version inside the cadence file, not from the master cadence.
  // The later file therefore takes the place of stable-2024.03 with its single release 9 instead
  // of adding to 2024.1 and 2024.2, and stable-2024.09 has no entry.
  const std::map<std::string, Strings> want = {{"ext-1", {"2024.1", "2024.2"}},
                                               {"stable-2024.03", {"9"}}};
  EXPECT_EQ(GetCadReleases(context::Context(), m_), want);
}

}  // namespace
}  // namespace depotsync::mirror
