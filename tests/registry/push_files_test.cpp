// The file side of pushing: the removal of an image's cache files after its
// upload (with the counter of blobs other images still need) and the move of
// blobs out of the older per-image layout.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "errors/error.h"
#include "registry/cache_files.h"
#include "registry/client.h"
#include "registry/location/location.h"
#include "registry/refcounter.h"
#include "support/temp_dir.h"

namespace depotsync::registry {
namespace {

namespace fs = std::filesystem;

std::string digestOf(char c) { return "sha256:" + std::string(64, c); }

void writeFile(const std::string& path, const std::string& text) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

class CacheFiles : public ::testing::Test {
 protected:
  // Caches an image whose manifest names `layers` and `config`.
  location::Location cacheImage(const std::string& text, const std::vector<char>& layers,
                                char config) {
    location::Location loc = location::ParseLocation(text);
    std::string json = R"({"schemaVersion":2,"layers":[)";
    for (char c : layers) {
      if (json.back() != '[') json += ',';
      json += R"({"digest":")" + digestOf(c) + R"(","size":1})";
      writeFile(blob(c), "layer");
    }
    json += R"(],"config":{"digest":")" + digestOf(config) + R"(","size":1}})";
    writeFile(blob(config), "config");
    writeFile(ImageManifestFile(out(), loc), json);
    return loc;
  }
  std::string out() const { return dir_.path().string(); }
  std::string blob(char c) const { return location::BlobFile(out(), digestOf(c)); }
  bool exists(const std::string& path) const { return fs::exists(fs::symlink_status(path)); }

  testsupport::TempDir dir_{"push_files_test"};
};

TEST_F(CacheFiles, NoopCounterRemovesOnlyTheManifest) {
  location::Location img = cacheImage("reg/ns/a:1", {'1', '2'}, 'c');
  RemoveImageFiles(out(), img, *NewNoopRefCounter());
  EXPECT_FALSE(exists(ImageManifestFile(out(), img)));
  for (char c : {'1', '2', 'c'}) EXPECT_TRUE(exists(blob(c))) << c;
}

// Two images of one run share the layer 'e': the first push leaves it for the
// second, which removes it.
TEST_F(CacheFiles, CountedBlobsGoWithTheirLastImage) {
  location::Location a = cacheImage("reg/ns/a:1", {'1', 'e'}, 'c');
  location::Location b = cacheImage("reg/ns/b:1", {'e', '2'}, 'd');
  auto refs = NewRefCounter();
  for (char c : {'1', 'e', 'c', 'e', '2', 'd'}) refs->Increment(digestOf(c));

  RemoveImageFiles(out(), a, *refs);
  EXPECT_FALSE(exists(ImageManifestFile(out(), a)));
  EXPECT_FALSE(exists(blob('1')));
  EXPECT_FALSE(exists(blob('c')));
  EXPECT_TRUE(exists(blob('e')));
  EXPECT_TRUE(exists(ImageManifestFile(out(), b)));

  RemoveImageFiles(out(), b, *refs);
  for (char c : {'e', '2', 'd'}) EXPECT_FALSE(exists(blob(c))) << c;
  EXPECT_FALSE(exists(ImageManifestFile(out(), b)));
}

// Blobs that manifests outside the run still name stay: another tag of the
// image, an image of another namespace, a signature manifest. A file in a
// manifest directory that is no manifest names nothing.
TEST_F(CacheFiles, BlobsNamedByOtherCachedManifestsStay) {
  location::Location pushed = cacheImage("reg/ns/a:2", {'1', '2', '3', '4'}, 'c');
  cacheImage("reg/ns/a:1", {'1'}, 'd');
  cacheImage("reg/other/b:1", {'2'}, 'e');
  cacheImage("reg/ns/a:sha256_" + std::string(64, 'f'), {'3'}, 'a');
  writeFile(ImageManifestFile(out(), location::ParseLocation("reg/ns/a:cut")), R"({"schema)");
  auto refs = NewRefCounter();  // the run pushes `pushed` only
  for (const std::string& digest : std::vector<std::string>{
           digestOf('1'), digestOf('2'), digestOf('3'), digestOf('4'), digestOf('c')}) {
    refs->Increment(digest);
  }

  RemoveImageFiles(out(), pushed, *refs);
  EXPECT_FALSE(exists(ImageManifestFile(out(), pushed)));
  for (char c : {'1', '2', '3'}) EXPECT_TRUE(exists(blob(c))) << c;
  for (char c : {'4', 'c'}) EXPECT_FALSE(exists(blob(c))) << c;
}

// The manifests read by one removal are kept for the next, and one replaced
// since (a tag pulled again) is read again.
TEST_F(CacheFiles, AManifestReplacedSinceTheLastRemovalIsReadAgain) {
  location::Location a = cacheImage("reg/ns/a:1", {'1', '2'}, 'c');
  location::Location b = cacheImage("reg/ns/b:1", {'1'}, 'd');
  location::Location z = cacheImage("reg/ns/z:1", {'1'}, 'e');
  auto refs = NewRefCounter();
  for (char c : {'1', '2', 'c', '1', 'e'}) refs->Increment(digestOf(c));
  ManifestBlobs read;

  RemoveImageFiles(out(), a, *refs, &read);
  EXPECT_TRUE(exists(blob('1')));
  EXPECT_FALSE(exists(blob('2')));
  // b's tag now names another layer; its manifest arrives by rename, as pulls write it.
  const std::string b_file = ImageManifestFile(out(), b);
  location::Location moved = cacheImage("reg/ns/b:new", {'4'}, 'd');
  fs::rename(ImageManifestFile(out(), moved), b_file);

  RemoveImageFiles(out(), z, *refs, &read);
  EXPECT_FALSE(exists(blob('1'))) << "b's old content still counted";
  EXPECT_TRUE(exists(blob('4')));
}

TEST_F(CacheFiles, MissingFilesAreSkippedAndAMissingManifestFails) {
  location::Location a = cacheImage("reg/a:1", {'1'}, 'c');
  fs::remove(blob('1'));
  RemoveImageFiles(out(), a, *NewRefCounter());
  EXPECT_FALSE(exists(blob('c')));
  EXPECT_THROW(RemoveImageFiles(out(), a, *NewRefCounter()), PathError);
  EXPECT_THROW(ImageManifestFile(out(), location::ParseLocation("reg/a")), Error);
}

class MigrateBlob : public CacheFiles {
 protected:
  std::string oldDir() const { return dir_.Path("docker/v2/ns/img/blobs"); }
  std::string newDir() const { return dir_.Path("docker/v2/blobs"); }
};

TEST_F(MigrateBlob, MovesEveryFileAndRemovesTheOldDirectory) {
  writeFile(oldDir() + "/sha256_aa", "a");
  writeFile(oldDir() + "/sha256_bb", "new");
  writeFile(newDir() + "/sha256_bb", "old");
  migrateBlob(oldDir(), newDir());
  EXPECT_FALSE(exists(oldDir()));
  EXPECT_TRUE(exists(newDir() + "/sha256_aa"));
  std::ifstream replaced(newDir() + "/sha256_bb");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(replaced), {}), "new");
}

TEST_F(MigrateBlob, NothingHappensWithoutAnOldDirectory) {
  migrateBlob(oldDir(), newDir());
  EXPECT_FALSE(exists(newDir()));
}

// A link in the old directory could bring a file from anywhere into the blobs;
// it is refused and nothing is followed.
TEST_F(MigrateBlob, RefusesSymbolicLinksAndDirectories) {
  const std::string outside = dir_.Path("outside");
  writeFile(outside, "secret");
  fs::create_directories(oldDir());
  fs::create_symlink(outside, oldDir() + "/sha256_ln");
  EXPECT_THROW(migrateBlob(oldDir(), newDir()), PathError);
  EXPECT_FALSE(exists(newDir() + "/sha256_ln"));
  EXPECT_TRUE(fs::is_symlink(oldDir() + "/sha256_ln"));
  fs::remove(oldDir() + "/sha256_ln");

  fs::create_directories(oldDir() + "/sub");
  EXPECT_THROW(migrateBlob(oldDir(), newDir()), PathError);

  // The old directory itself as a link is not followed either.
  fs::remove_all(oldDir());
  fs::create_directories(dir_.Path("elsewhere"));
  writeFile(dir_.Path("elsewhere/sha256_cc"), "c");
  fs::create_symlink(dir_.Path("elsewhere"), oldDir());
  EXPECT_THROW(migrateBlob(oldDir(), newDir()), PathError);
  EXPECT_TRUE(exists(dir_.Path("elsewhere/sha256_cc")));
}

}  // namespace
}  // namespace depotsync::registry
