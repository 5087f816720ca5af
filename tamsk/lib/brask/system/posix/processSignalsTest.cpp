#include "tamsk/lib/brask/system/posix/processSignals.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "lib/file/tempDirTestSupport.h"
#include "lib/misc/productInfo.h"
#include "tamsk/lib/brask/system/panic.h"

namespace {

__attribute__((no_sanitize("address", "undefined"), noinline)) void FaultAt0x10() {
   // Through a volatile pointer, so the compiler neither warns about nor drops the bad store.
   volatile int *volatile target = reinterpret_cast<volatile int *>(0x10);
   *target = 1;
}

// The library's %p prints upper-case hexadecimal without "0x", so address 0x10 reads "10".
TEST(ProcessSignalsTest, SegmentationFaultInAChildWritesTheCrashReport) {
   TempDir dir;
   pid_t child = fork();
   ASSERT_GE(child, 0);
   if (child == 0) {
      Brask::System::SetCrashInfo("ravik", dir.path());
      Brask::System::InstallProcessSignalHandlers();
      FaultAt0x10();
      _exit(0);
   }
   int status = 0;
   ASSERT_EQ(child, waitpid(child, &status, 0));
   ASSERT_TRUE(WIFSIGNALED(status));
   EXPECT_EQ(SIGABRT, WTERMSIG(status));

   std::string text = ReadFileText(dir.path() + "/ravik-" + std::to_string(child) + "-" +
                                   std::to_string(ProductInfo_GetBuildNumber()) + ".txt");
   EXPECT_EQ(0u, text.find("Crash Report build=" + std::to_string(ProductInfo_GetBuildNumber()) +
                           "\nSignal 11 received, si_code 1, si_errno 0\n   Bad access at 10\n"))
      << text;
   EXPECT_NE(std::string::npos, text.find("\neax 0x")) << text;
   EXPECT_NE(std::string::npos, text.find("\nr8 0x")) << text;
   EXPECT_NE(std::string::npos, text.find("\nBacktrace:\nBacktrace[0] ")) << text;
   EXPECT_NE(std::string::npos, text.find("in function ")) << text;
   EXPECT_EQ(text.size(), text.rfind("Crash Report complete\n") + 22) << text;
   EXPECT_EQ(std::string::npos, text.find("Died")) << text;
}

}  // namespace
