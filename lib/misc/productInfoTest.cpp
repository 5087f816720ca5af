#include "lib/misc/productInfo.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include "lib/misc/threadId.h"

namespace {

TEST(ProductInfo, BuiltInIdentity) {
   EXPECT_STREQ(ProductInfo_GetName(), PRODUCT_INFO_DEFAULT_NAME);
   EXPECT_STREQ(ProductInfo_GetVersion(), PRODUCT_INFO_DEFAULT_VERSION);
   EXPECT_STREQ(ProductInfo_GetCompilationOption(), "Release");
   EXPECT_EQ(ProductInfo_GetProduct(), 0u);
   EXPECT_FALSE(ProductInfo_IsProduct(~0u));
}

// Setting the identity is once per process, so it runs in a child.
TEST(ProductInfo, FirstSetWins) {
   GTEST_FLAG_SET(death_test_style, "threadsafe");
   EXPECT_EXIT(
      {
         ProductInfo_Set(0x6, "first", "1.2.3", 42, nullptr, nullptr, nullptr, nullptr);
         ProductInfo_Set(0x1, "second", "9.9.9", 7, nullptr, nullptr, nullptr, nullptr);
         bool ok = strcmp(ProductInfo_GetName(), "first") == 0 && strcmp(ProductInfo_GetVersion(), "1.2.3") == 0 &&
                   ProductInfo_GetBuildNumber() == 42 && ProductInfo_GetProduct() == 0x6 &&
                   ProductInfo_IsProduct(0x2) && !ProductInfo_IsProduct(0x1) &&
                   strcmp(ProductInfo_GetBuildNumberString(), "build-42") == 0;
         exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
   EXPECT_EXIT(
      {
         ProductInfo_Set(0, "n", "v", 0, nullptr, nullptr, nullptr, nullptr);
         exit(strcmp(ProductInfo_GetBuildNumberString(), "build-00000") == 0 ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(ThreadIdentity, KernelIdAndDefaultName) {
   pid_t tid = Thread_GetKernelId();
   EXPECT_EQ(tid, getpid());  // tests run on the main thread
   EXPECT_EQ(std::string(Thread_CurName()), "host-" + std::to_string(tid));
   EXPECT_FALSE(Thread_CounterRaised());

   pid_t child = fork();
   if (child == 0) {
      // The parent's cached id must not leak into the child.
      pid_t mine = Thread_GetKernelId();
      _exit(mine == getpid() ? 0 : 1);
   }
   int status = 0;
   ASSERT_EQ(waitpid(child, &status, 0), child);
   EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

}  // namespace
