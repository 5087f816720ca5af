#include "tamsk/lib/brask/system/panic.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "lib/file/tempDirTestSupport.h"
#include "tamsk/lib/brask/main/logCaptureTestSupport.h"
#include "tamsk/lib/brask/main/logOutput.h"
#include "tamsk/lib/brask/main/logger.h"

namespace Brask::System {
namespace {

class PipeWriter : public Writer, public ObjectImpl {
public:
   explicit PipeWriter(int fd) : _fd(fd) {}
   void Write(const char *data, int32_t length) override {
      ssize_t ignored = write(_fd, data, static_cast<size_t>(length));
      (void)ignored;
   }
   void Close() override {}

private:
   int _fd;
};

class ScratchDir {
public:
   ScratchDir() {
      char pattern[] = "/tmp/panicTestXXXXXX";
      _path = mkdtemp(pattern);
   }
   ~ScratchDir() { std::system(("rm -rf '" + _path + "'").c_str()); }
   std::string File(const char *name) const { return _path + "/" + name; }

private:
   std::string _path;
};

// Reads until every writer has closed the pipe, within a generous deadline.
std::string ReadToEnd(int fd, std::chrono::seconds deadline) {
   std::string text;
   auto until = std::chrono::steady_clock::now() + deadline;
   while (std::chrono::steady_clock::now() < until) {
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, 1000) <= 0) {
         continue;
      }
      char buffer[4096];
      ssize_t n = read(fd, buffer, sizeof buffer);
      if (n <= 0) {
         break;
      }
      text.append(buffer, static_cast<size_t>(n));
   }
   return text;
}

TEST(PanicTest, ChildLogsWhileTheProcessAborts) {
   // Orphaned grandchildren come back to this process, so the panic child can be reaped here.
   ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
   int fds[2];
   ASSERT_EQ(pipe(fds), 0);
   pid_t pid = fork();
   if (pid == 0) {
      close(fds[0]);
      int out = fds[1];
      SetPanicLogsInProcess(false);
      Ref<Writer> sink(new PipeWriter(out));
      Service::GetDefaultLogger()->GetOutput()->AddWriter("pipe",
                                                          Service::CreatePlainLogWriter(sink, Service::kLogTrivia));
      PanicAbort("disk on fire");
   }
   close(fds[1]);
   int status = 0;
   ASSERT_EQ(waitpid(pid, &status, 0), pid);
   EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGABRT) << status;

   std::string logged = ReadToEnd(fds[0], std::chrono::seconds(60));
   close(fds[0]);
   EXPECT_NE(logged.find(" panic -["), std::string::npos) << logged;
   EXPECT_NE(logged.find("sub=Default] \n--> \n--> Panic: disk on fire\n--> Backtrace:\n--> [backtrace begin] "),
             std::string::npos)
      << logged;
   EXPECT_NE(logged.find("[backtrace end]"), std::string::npos);

   pid_t child = waitpid(-1, &status, 0);
   prctl(PR_SET_CHILD_SUBREAPER, 0);
   ASSERT_GT(child, 0);
   EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 255) << status;
}

TEST(PanicTest, PanicInProcessLogsBeforeAborting) {
   EXPECT_EXIT({ PanicAbort("in process"); }, ::testing::KilledBySignal(SIGABRT),
               "Panic: in process\n--> Backtrace:\n--> \\[backtrace begin\\]");
}

struct MarksDestruction {
   ~MarksDestruction() { std::fputs("destroyed", stdout); }
};

void HookFunction() { std::fputs("[function]", stdout); }

TEST(QuickExitTest, FlushesStandardStreamsAndSkipsDestructors) {
   ScratchDir dir;
   std::string out = dir.File("out");
   EXPECT_EXIT(
      {
         if (std::freopen(out.c_str(), "w", stdout) == nullptr) {
            _exit(9);
         }
         std::setvbuf(stdout, nullptr, _IOFBF, 1 << 16);
         static MarksDestruction marker;
         SetPreExitHooks(&HookFunction, [] { std::fputs("[callable]", stdout); });
         std::fputs("buffered", stdout);
         QuickExit(3);
      },
      ::testing::ExitedWithCode(3), "");
   EXPECT_EQ(ReadFileText(out), "buffered[function][callable]");
}

TEST(QuickExitTest, AbortRunsTheHooksAndEndsWithSigabrt) {
   EXPECT_EXIT(
      {
         SetPreExitHooks(&HookFunction, [] { std::fputs("[callable]", stderr); });
         std::fflush(stdout);
         std::setvbuf(stdout, nullptr, _IONBF, 0);
         dup2(2, 1);
         Abort();
      },
      ::testing::KilledBySignal(SIGABRT), "\\[function\\]\\[callable\\]");
}

// Where a crashing process stands when it aborts decides where the kernel puts its core file.
TEST(CoreDumpDirectoryTest, ACrashMovesIntoTheDumpDirectoryOrWritesNoCore) {
   ScratchDir dumps;
   mkdir(dumps.File("dumps").c_str(), 0755);
   struct Case {
      std::string directory;
      bool entered;  // else the core-file limit drops to 0
   } cases[] = {
      {dumps.File("dumps"), true},
      {dumps.File("missing"), false},
      {"", false},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.directory);
      int report[2];
      ASSERT_EQ(pipe(report), 0);
      pid_t pid = fork();
      ASSERT_GE(pid, 0);
      if (pid == 0) {
         SetCrashInfo("probe", c.directory);
         struct rlimit unlimited = {RLIM_INFINITY, RLIM_INFINITY};
         if (chdir("/") != 0 || setrlimit(RLIMIT_CORE, &unlimited) != 0) {
            _exit(2);
         }
         EnterCoreDumpDirectory();
         char where[4096] = {};
         struct rlimit limit = {};
         getrlimit(RLIMIT_CORE, &limit);
         std::string text =
            std::string(getcwd(where, sizeof where) ? where : "?") + "|" + (limit.rlim_cur == 0 ? "0" : "unlimited");
         ssize_t ignored = write(report[1], text.data(), text.size());
         (void)ignored;
         _exit(0);
      }
      close(report[1]);
      std::string said = ReadToEnd(report[0], std::chrono::seconds(30));
      close(report[0]);
      int status = 0;
      ASSERT_EQ(waitpid(pid, &status, 0), pid);
      EXPECT_EQ(said, c.entered ? c.directory + "|unlimited" : "/|0");
   }
}

class CoreDumpTest : public ::testing::Test {
protected:
   void TearDown() override { SetCoreDumpTool("/usr/bin/gcore"); }
};

TEST_F(CoreDumpTest, CommandLineNamesTheCoreFileAfterTheProgram) {
   SetCrashInfo("ravik", "/var/log/velmor/ravik");
   EXPECT_EQ(GetCoreDumpCommand(1234),
             (std::vector<std::string>{"/usr/bin/gcore", "-o", "/var/log/velmor/ravik/core.ravik", "1234"}));

   std::string longName(40, 'n');
   std::string longDirectory(5000, 'd');
   SetCrashInfo(longName, longDirectory);
   EXPECT_EQ(GetCrashProgramName(), std::string(31, 'n'));
   EXPECT_EQ(GetCrashDumpDirectory(), std::string(4096, 'd'));
   EXPECT_EQ(GetCoreDumpCommand(7)[2], std::string(4096, 'd') + "/core." + std::string(31, 'n'));
}

TEST_F(CoreDumpTest, RunsTheToolOnTheLiveProcess) {
   ScratchDir dir;
   std::string tool = dir.File("tool");
   std::string seen = dir.File("seen");
   {
      std::ofstream script(tool);
      script << "#!/bin/sh\necho \"$0 $*\" > '" << seen << "'\n";
   }
   ASSERT_EQ(chmod(tool.c_str(), 0700), 0);
   SetCoreDumpTool(tool);
   SetCrashInfo("ravik", "/dumps");

   DumpCore();
   EXPECT_EQ(ReadFileText(seen), tool + " -o /dumps/core.ravik " + std::to_string(getpid()) + "\n");
   std::remove(seen.c_str());
   DumpCore();  // the once-at-a-time flag is cleared after each dump
   EXPECT_FALSE(ReadFileText(seen).empty());
}

TEST_F(CoreDumpTest, ToolThatCannotStartIsLoggedAndTheProcessGoesOn) {
   Service::LogCapture capture;
   SetCoreDumpTool("/nonexistent/gcore");
   DumpCore();
   auto logged = capture.Records();
   ASSERT_EQ(logged.size(), 1u);
   EXPECT_EQ(logged[0].level, Service::kLogError);
   EXPECT_EQ(logged[0].text.rfind("Failed to start core dump tool /nonexistent/gcore: ", 0), 0u) << logged[0].text;
}

}  // namespace
}  // namespace Brask::System
