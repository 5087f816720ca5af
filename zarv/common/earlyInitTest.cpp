#include "zarv/common/earlyInit.h"

#include <gtest/gtest.h>

#include "lib/file/tempDirTestSupport.h"
#include "tamsk/lib/brask/main/exception.h"
#include "zarv/common/zarvTestSupport.h"

namespace {

using Brask::Ref;
using ZarvTesting::ScopedSetting;

TEST(EarlyInitHooksTest, ConfigurationFilePath) {
   struct Case {
      const char *directory, *file, *path;
   } cases[] = {
      {"/x", "f", "/x/f"}, {"/x/", "f", "/x/f"}, {"", "f", "f"},  // an empty directory stays empty
   };
   for (const Case &c : cases) {
      Vask::SetConfigDirectory(c.directory);
      EXPECT_EQ(Vask::GetConfigFilePath(c.file), c.path) << c.directory;
   }
}

TEST(EarlyInitHooksTest, PartialInitialisationTakesThePathsAndTheSimulatorMark) {
   TempDir dir;
   Vask::EarlyInitPaths paths;
   paths.configDirectory = dir / "etc";
   paths.simulatorMarker = dir / "missing";
   paths.systemConfigDirectory = dir / "sys/";
   paths.installDirectory = dir / "opt/";
   ASSERT_TRUE(Vask::EarlyInit(false, paths));
   EXPECT_EQ(Vask::GetConfigFilePath("ravik.cfg"), dir / "etc/ravik.cfg");
   EXPECT_EQ(Vask::GetSystemConfigPath("ssl"), dir / "sys/ssl");
   EXPECT_EQ(Vask::GetInstallDirectory(), dir / "opt/");

   paths.simulatorMarker = dir.Write("marker", "");
   ASSERT_TRUE(Vask::EarlyInit(false, paths));
   EXPECT_TRUE(Vask::IsSimulator());
   Vask::ClearSimulatorForTest();

   ASSERT_TRUE(Vask::EarlyInit(false, Vask::EarlyInitPaths()));
   EXPECT_EQ(Vask::GetSystemConfigPath("ssl"), "/etc/velmor/ssl");
   EXPECT_EQ(Vask::GetInstallDirectory(), "/opt/velmor/ravik/ravik/");
}

class EarlyInitAppTest : public ZarvTesting::AppTest {};

TEST_F(EarlyInitAppTest, LogDirectoryFollowsTheSetting) {
   EXPECT_EQ(Vask::GetLogDirectory(), "/var/log/velmor/ravik");
   {
      ScopedSetting directory("log.directory", "/tmp/agent-logs");
      EXPECT_EQ(Vask::GetLogDirectory(), "/tmp/agent-logs");
   }
   ScopedSetting empty("log.directory", "");
   EXPECT_EQ(Vask::GetLogDirectory(), "/var/log/velmor/ravik");
}

TEST_F(EarlyInitAppTest, DefaultPrincipalAndAdminGroup) {
   struct Case {
      const char *principal, *isGroup;  // settings, null for none
      std::string name;
      bool group;
   } cases[] = {
      {nullptr, nullptr, "root", false},
      {"operators", "true", "operators", true},
   };
   for (const Case &c : cases) {
      std::unique_ptr<ScopedSetting> principal, isGroup;
      if (c.principal) {
         principal = std::make_unique<ScopedSetting>("auth.defaultPrincipal", c.principal);
         isGroup = std::make_unique<ScopedSetting>("auth.defaultPrincipalIsGroup", c.isGroup);
      }
      Ref<Brask::Authorize::UserDirectory> directory;
      ASSERT_TRUE(Vask::GetDefaultPrincipal(directory));
      ASSERT_TRUE(directory);
      std::string name;
      bool group = !c.group;
      directory->GetDefaultPrincipal(&name, &group);
      EXPECT_EQ(name, c.name);
      EXPECT_EQ(group, c.group);
   }

   Ref<Brask::Authorize::UserDirectory> directory;
   Vask::GetDefaultPrincipal(directory);
   Ref<Brask::Authorize::UserInfo> admin;
   Vask::GetAdminGroupInfo(directory.GetPtr(), &admin);
   ASSERT_TRUE(admin);
   EXPECT_EQ(admin->GetName(), "root");
}

}  // namespace
