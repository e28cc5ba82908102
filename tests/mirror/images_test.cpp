// Where the mirroring run sends an image, and the size it counts for it.
#include "mirror/images/images.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <memory>
#include <string>

#include "mirror/config.h"
#include "registry/image.h"

namespace depotsync::mirror {
namespace {

using registry::location::Location;

// Checks the destination computed for a source image and the byte size counted for an image. Each
// destination case parses a source reference, combines it with the configured registry and flatten
// switch through DestinationLocation, and compares both the text and the separate host and
// namespace. Flattening drops the source namespace but keeps any path given with the destination.
TEST(DestinationLocationTest, HostPathNamespaceNameAndTag) {
  struct Case {
    std::string destination;
    bool flatten;
    std::string source;
    std::string want;
  };
  const Case cases[] = {
      {"reg:5000/mirror", false, "src/ns1/img:1.0.0-1.1", "reg:5000/mirror/ns1/img:1.0.0-1.1"},
      {"reg:5000/mirror", true, "src/ns1/img:1.0.0-1.1", "reg:5000/mirror/img:1.0.0-1.1"},
      {"reg:5000", true, "src/ns1/img:1.0.0-1.1", "reg:5000/img:1.0.0-1.1"},
      {"reg:5000", false, "src/ns1/ns2/img:1", "reg:5000/ns1/ns2/img:1"},
      {"reg:5000/mirror", false, "src/ns1/ns2/img:1", "reg:5000/mirror/ns1/ns2/img:1"},
      {"reg:5000/mirror", false, "src/img:1", "reg:5000/mirror/img:1"},
      // Cleaned slash paths: empty and "." segments drop out, ".." takes one back.
      {"reg:5000//a/./b/", false, "src/ns1/img:1", "reg:5000/a/b/ns1/img:1"},
      {"reg:5000/a/../b", true, "src/ns1/img:1", "reg:5000/b/img:1"},
      {"reg:5000/", false, "src/img:1", "reg:5000/img:1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.destination + (c.flatten ? " flattened " : " ") + c.source);
    Config cfg;
    cfg.DestinationRegistry = c.destination;
    cfg.FlattenDirectoryStructure = c.flatten;
    const Location got = DestinationLocation(cfg, registry::location::ParseLocation(c.source));
    EXPECT_EQ(got.String(), c.want);
    // The host is the part before the first slash. For "reg:5000" find returns npos, and substr
    // then takes the whole string.
    EXPECT_EQ(got.Host, c.destination.substr(0, c.destination.find('/')));
    EXPECT_EQ(got.Namespace.find("//"), std::string::npos) << got.Namespace;
  }
}

// The digest is the same for every layer, so in the size cases below only the sizes differ and {3,
// 3} really is one layer listed twice.
oci::Layer layer(std::int64_t size) { return {"sha256:" + std::string(64, 'a'), "", size}; }

TEST(ImageTest, SizeIsLayersPlusConfigHeldAtTheLimit) {
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  struct Case {
    std::vector<std::int64_t> layers;
    std::int64_t config;
    std::int64_t want;
  };
  // Plain sums such as 3 + 5 + 7 = 15, until the last case: kMax + 1 + 1 does not fit in 64 signed
  // bits, so the result must stay at kMax instead of wrapping negative.
  const Case cases[] = {
      {{}, 7, 7},
      {{3, 5}, 7, 15},
      {{3, 3}, 0, 6},  // a layer listed twice counts twice
      {{kMax, 1}, 1, kMax},
  };
  for (const Case& c : cases) {
    registry::Image image;
    image.Manifest.Config = layer(c.config);
    for (std::int64_t size : c.layers) image.Manifest.Layers.push_back(layer(size));
    EXPECT_EQ(image.Size(), c.want);
    EXPECT_FALSE(image.HasPush());
  }
  registry::Image pushed;
  // Setting a target location is enough to make HasPush true; the images above leave it unset.
  pushed.TargetLoc = Location{"reg", "", "img", "1"};
  EXPECT_TRUE(pushed.HasPush());
}

}  // namespace
}  // namespace depotsync::mirror
