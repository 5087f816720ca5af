#include "tamsk/lib/brask/system/fileImpl.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "lib/file/tempDirTestSupport.h"
#include "tamsk/lib/brask/main/exception.h"
#include "tamsk/lib/brask/system/systemFactory.h"

namespace Brask::System {
namespace {

TEST(FileImplTest, PathsTempSiblingsAndDelete) {
   TempDir dir;
   char cwd[4096];
   ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
   ASSERT_EQ(chdir(dir.path().c_str()), 0);
   Ref<File> relative;
   GetSystemFactory()->CreateFile("data.bin", &relative);
   ASSERT_EQ(chdir(cwd), 0);
   EXPECT_EQ(relative->GetPath(), dir / "data.bin");
   EXPECT_FALSE(relative->Exists());

   Ref<File> temp = relative->CreateTempFile();
   ASSERT_TRUE(temp);
   EXPECT_EQ(temp->GetPath().rfind(dir / "data.bin", 0), 0u) << temp->GetPath();
   EXPECT_NE(temp->GetPath(), relative->GetPath());
   EXPECT_TRUE(temp->Exists());
   EXPECT_EQ(ReadFileText(temp->GetPath()), "");
   EXPECT_TRUE(temp->Delete());
   EXPECT_FALSE(temp->Exists());
   EXPECT_FALSE(temp->Delete());

   Ref<File> directory;
   GetSystemFactory()->CreateFile(dir.path(), &directory);
   EXPECT_THROW(directory->Delete(), InvalidArgumentException);
   Ref<File> nowhere;
   GetSystemFactory()->CreateFile(dir / "missing/x", &nowhere);
   EXPECT_THROW(nowhere->CreateTempFile(), SystemException);
}

}  // namespace
}  // namespace Brask::System
