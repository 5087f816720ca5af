/*
 * Runs the preference lookup against real files in a scratch directory. The fixture points HOME
 * and the library directory there, each test writes its files, and only then is the state built,
 * because files are read at that moment and not at lookup.
 */
#include "lib/user/preference.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>

#include "lib/dict/dictionary.h"
#include "lib/file/tempDirTestSupport.h"
#include "lib/misc/utilPath.h"

namespace {

// Frees the copy it receives and turns null into a marker that can be compared.
std::string Get(const char *name, const char *defaultValue = "<default>") {
   char *value = Preference_GetString(defaultValue, name);
   std::string s = value ? value : "<null>";
   free(value);
   return s;
}

// A global configuration file whose library directory and home lie in a scratch directory.
class PreferenceTest : public ::testing::Test {
protected:
   void SetUp() override {
      mkdir((dir / "lib").c_str(), 0700);
      mkdir((dir / "home").c_str(), 0700);
      mkdir((dir / "home/.velmor").c_str(), 0700);
      const char *home = getenv("HOME");
      // Copied into a string, because the pointer from getenv may not survive the setenv that
      // follows.
      oldHome = home ? home : "";
      setenv("HOME", (dir / "home").c_str(), 1);
   }
   void TearDown() override {
      setenv("HOME", oldHome.c_str(), 1);
      // Leave the process with a state that defines nothing, as a host without the files has.
      PreferenceInitFrom((dir / "none").c_str());
   }
   void Init(const std::string &global) {
      // The libdir line leads the test's own global settings, so the library files are sought in
      // the scratch directory.
      PreferenceInitFrom(dir.Write("global", "libdir = " + (dir / "lib") + "\n" + global).c_str());
   }

   TempDir dir;
   std::string oldHome;
};

TEST_F(PreferenceTest, LookupOrderAndDefaults) {
   dir.Write("lib/settings", "both = settings\n");
   dir.Write("lib/config", "both = libconfig\nlibOnly = libconfig\n");
   dir.Write("home/.velmor/preferences", "user = prefs\n");
   dir.Write("home/.velmor/config", "user = userconfig\nuserConfig = yes\nflag = TRUE\n");
   Init("both = global\nglobalOnly = global\n");
   // Defined in the settings, global and library files; the settings file comes first.
   EXPECT_EQ(Get("both"), "settings");
   EXPECT_EQ(Get("globalOnly"), "global");
   EXPECT_EQ(Get("libOnly"), "libconfig");
   EXPECT_EQ(Get("user"), "prefs");
   EXPECT_EQ(Get("userConfig"), "yes");
   EXPECT_EQ(Get("nowhere"), "<default>");
   EXPECT_EQ(Get("elsewhere", nullptr), "<null>");
   // Starts as false, so a true result can only have come from the file.
   bool flag = false;
   EXPECT_TRUE(*(const bool *)Preference_Get(&flag, DICT_BOOL, "flag"));
}

TEST_F(PreferenceTest, DisabledUserFilesAreNotRead) {
   dir.Write("home/.velmor/preferences", "user = prefs\n");
   Init("disableUserPreferences = TRUE\n");
   EXPECT_EQ(Get("user"), "<default>");
}

TEST_F(PreferenceTest, NoFilesAnswersDefaults) {
   PreferenceInitFrom((dir / "missing").c_str());
   EXPECT_EQ(Get("anything"), "<default>");
   // A state already exists, so this returns at once and reads no system files.
   EXPECT_TRUE(Preference_Init());
}

}  // namespace
