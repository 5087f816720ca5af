#include "lib/misc/crashReport.h"

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <ucontext.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "lib/file/tempDirTestSupport.h"
#include "lib/misc/productInfo.h"

namespace {

// A report over a pipe, with its own copy area.
struct PipeReport {
   PipeReport() {
      EXPECT_EQ(0, pipe(fds));
      report.fd = fds[1];
      report.failed = 0;
      report.copy = &copy;
      copy.used = 0;
   }
   ~PipeReport() {
      close(fds[0]);
      close(fds[1]);
   }
   std::string Drain() {
      close(fds[1]);
      fds[1] = -1;
      std::string all;
      char buffer[8192];
      ssize_t n;
      while ((n = read(fds[0], buffer, sizeof buffer)) > 0) {
         all.append(buffer, static_cast<size_t>(n));
      }
      return all;
   }
   int fds[2];
   CrashReport report;
   CrashReportCopy copy;
};

TEST(CrashReportOutputTest, CopyKeepsTheFirst4096BytesAndTheDescriptorGetsAll) {
   PipeReport p;
   std::string big(5000, 'x');
   CrashReport_Write(&p.report, big.data(), big.size());
   EXPECT_EQ(4096u, p.copy.used);
   EXPECT_EQ(0, p.report.failed);
   EXPECT_EQ(5000u, p.Drain().size());
}

TEST(CrashReportOutputTest, FailedWriteStopsTheDescriptorButNotTheCopy) {
   CrashReportCopy copy = {};
   CrashReport report;
   report.fd = open("/dev/null", O_RDONLY);  // every write fails
   report.failed = 0;
   report.copy = &copy;
   CrashReport_Write(&report, "abc", 3);
   EXPECT_EQ(1, report.failed);
   CrashReport_Write(&report, "def", 3);
   close(report.fd);
   EXPECT_EQ("abcdef", std::string(copy.area, copy.used));
}

TEST(CrashReportOutputTest, PrintfEndsEveryLineWithOneNewline) {
   struct Case {
      std::string text;
      std::string written;
   } cases[] = {
      {"abc", "abc\n"},
      {"abc\n", "abc\n"},
      {"", "\n"},
      {std::string(5000, 'y'), std::string(4094, 'y') + "\n"},  // cut at 4095 bytes with its NUL
   };
   for (const Case &c : cases) {
      PipeReport p;
      CrashReport_Printf(&p.report, "%s", c.text.c_str());
      EXPECT_EQ(c.written, p.Drain());
   }
}

class CrashReportTest : public ::testing::Test {
protected:
   void TearDown() override { CrashReport_SetInfo("", ""); }
   std::string ReportPath(const std::string &dir, pid_t pid) {
      return dir + "/ravik-" + std::to_string(pid) + "-" + std::to_string(ProductInfo_GetBuildNumber()) + ".txt";
   }
   TempDir dir;
};

TEST_F(CrashReportTest, NothingWithoutCrashInfo) {
   CrashReport_SetInfo("ravik", "");
   CrashReport_Write(true, nullptr, nullptr);
   EXPECT_NE(0, access(ReportPath(dir.path(), getpid()).c_str(), F_OK));
}

TEST_F(CrashReportTest, NonSignalReportAndFollowUpAppend) {
   CrashReport_SetInfo("ravik", dir.path().c_str());
   ucontext_t context;
   ASSERT_EQ(0, getcontext(&context));
   CrashReport_Write(true, nullptr, &context);
   CrashReport_Write(false, nullptr, nullptr);
   std::string text = ReadFileText(ReportPath(dir.path(), getpid()));

   std::string head = "Crash Report build=" + std::to_string(ProductInfo_GetBuildNumber()) + "\n";
   EXPECT_EQ(0u, text.find(head + "Non-signal termination"
#if defined(__aarch64__)
                                  "[pc] "
#else
                                  "eip 0x"
#endif
                           ))
      << text;
   EXPECT_NE(std::string::npos, text.find("\nstack ")) << text;
   EXPECT_NE(std::string::npos, text.find("\nBacktrace:\n")) << text;
   EXPECT_NE(std::string::npos, text.find("\nSymBacktrace[0] ")) << text;
   size_t second = text.find(head + "Died while handling preceeding fault:\nNon-signal termination", 1);
   ASSERT_NE(std::string::npos, second) << text;
   EXPECT_EQ(text.size(), text.rfind("Crash Report complete\n") + 22);
   EXPECT_EQ(0, memcmp(CrashReport_GetCopy(true)->area, head.data(), head.size()));
}

TEST_F(CrashReportTest, LinkPlantedAtTheReportNameIsNotFollowed) {
   CrashReport_SetInfo("ravik", dir.path().c_str());
   const std::string victim = dir.path() + "/victim";
   {
      std::ofstream out(victim);
      out << "keep";
   }
   ASSERT_EQ(0, symlink(victim.c_str(), ReportPath(dir.path(), getpid()).c_str()));
   ucontext_t context;
   ASSERT_EQ(0, getcontext(&context));
   CrashReport_Write(true, nullptr, &context);
   EXPECT_EQ("keep", ReadFileText(victim));
}

}  // namespace
