/*
 * Checks how a flag name becomes an environment variable name under the prefix set first, and how
 * that variable being unset, empty or filled decides the flag.
 */
#include "fflags/fflags.h"

#include <gtest/gtest.h>
#include <stdlib.h>

namespace depotsync::fflags {
namespace {

TEST(FeatureFlagsTest, NamesFollowThePrefixAndValuesTheEnvironment) {
  SetPrefix("zav_depotsync");
  EXPECT_EQ(GetVarName("enable_docker"), "ZAV_DEPOTSYNC_ENABLE_DOCKER");
  unsetenv("ZAV_DEPOTSYNC_ENABLE_DOCKER");
  EXPECT_EQ(Get("enable_docker"), "");
  EXPECT_FALSE(Enabled("enable_docker"));
  setenv("ZAV_DEPOTSYNC_ENABLE_DOCKER", "", 1);
  EXPECT_FALSE(Enabled("enable_docker"));
  setenv("ZAV_DEPOTSYNC_ENABLE_DOCKER", "0", 1);  // any non-empty value switches it on
  EXPECT_EQ(Get("enable_docker"), "0");
  // Letter case in the flag name makes no difference.
  EXPECT_TRUE(Enabled("Enable_Docker"));
  unsetenv("ZAV_DEPOTSYNC_ENABLE_DOCKER");
}

}  // namespace
}  // namespace depotsync::fflags
