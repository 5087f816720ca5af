#include "lib/misc/featureState.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>

#include "lib/file/tempDirTestSupport.h"

namespace {

TEST(FeatureStateTest, BuiltInDefaultsAndConfigPath) {
   FeatureSwitches_Init();
   FeatureSwitches_Init();
   EXPECT_TRUE(FEATURE_ENABLED(FEATURE_REMOTE_PLACEMENT));
   EXPECT_FALSE(FEATURE_ENABLED(FEATURE_CONFIG_STORE));

   const char *old = getenv("VELMOR_CFG_DIR");
   std::string saved = old ? old : "";
   setenv("VELMOR_CFG_DIR", "/opt/cfg", 1);
   char *path = FeatureSwitchesConfigPath();
   EXPECT_STREQ(path, "/opt/cfg/tolvarFeatures/techPreview.cfg");
   free(path);
   unsetenv("VELMOR_CFG_DIR");
   path = FeatureSwitchesConfigPath();
   EXPECT_STREQ(path, "/etc/velmor/tolvarFeatures/techPreview.cfg");
   free(path);
   if (old) {
      setenv("VELMOR_CFG_DIR", saved.c_str(), 1);
   }
}

TEST(FeatureStateTest, PreviewFeaturesFollowTheFile) {
   const FeatureEntry table[] = {
      {"A", 1}, {"B", 1}, {"C", 1}, {"D", 1}, {"E", 0},
   };
   const uint8_t *list[] = {
      &gFeatureDisabled, &gFeatureEnabled, &gFeatureEnabled, &gFeatureDisabled, &gFeatureDisabled,
   };
   TempDir dir;
   std::string file = dir.Write("techPreview.cfg", "A = ENABLED\nB = disabled\nC = yes\nE = enabled\n");
   FeatureSwitchesApply(file.c_str(), table, list, 5);
   EXPECT_EQ(list[0], &gFeatureEnabled);
   EXPECT_EQ(list[1], &gFeatureDisabled);
   EXPECT_EQ(list[2], &gFeatureEnabled);  // unreadable value: unchanged
   EXPECT_EQ(list[3], &gFeatureDisabled);  // no entry: unchanged
   EXPECT_EQ(list[4], &gFeatureDisabled);  // not a preview feature

   list[0] = &gFeatureDisabled;
   FeatureSwitchesApply((dir / "missing").c_str(), table, list, 5);
   EXPECT_EQ(list[0], &gFeatureDisabled);
}

}  // namespace
