#include "tamsk/lib/brask/system/posix/sysCommandPosix.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "tamsk/lib/brask/asio/bindingInfo.h"
#include "tamsk/lib/brask/asio/streamTestSupport.h"
#include "tamsk/lib/brask/main/logCaptureTestSupport.h"
#include "tamsk/lib/brask/system/posix/reaperMgr.h"
#include "tamsk/lib/brask/system/systemFactory.h"
#include "tamsk/lib/brask/system/workPoolTestSupport.h"

namespace Brask {
namespace System {
namespace {

// One pool and one reaper for the whole test program, as in the agent; never torn down, because the
// reaper's loop holds a worker for the life of the process.
void EnsureReaper() {
   static const bool ready = [] {
      ::signal(SIGPIPE, SIG_IGN);
      auto *pool = new Testing::TestPool(8);
      Ref<WorkQueue> queue = pool->CreateQueue("braskDefaultLongTaskQueue", false, 16);
      SetProcessLongTaskQueue(queue);
      bool started = ReaperMgr::Init();
      // Once an item runs beside the reaper's loop, the pool has started (and logged) the workers a
      // test needs; otherwise a short test could end the process while a new worker still logs.
      std::mutex mutex;
      std::condition_variable ran;
      bool probed = false;
      queue->Enqueue([&] {
         std::lock_guard<std::mutex> lock(mutex);
         probed = true;
         ran.notify_all();
      });
      std::unique_lock<std::mutex> lock(mutex);
      return started && ran.wait_for(lock, std::chrono::seconds(30), [&] { return probed; });
   }();
   ASSERT_TRUE(ready);
}

Ref<SysCommand> Shell(const std::string &script) {
   Ref<SysCommand> command;
   GetSystemFactory()->CreateSysCommand(&command);
   command->SetCommand("/bin/sh");
   command->SetArguments({"-c", script});
   return command;
}

// Collects completions from pool threads.
class Completions {
public:
   SysCommand::Completion Callback() {
      return [this](SysCommand *command, Exception *failure) {
         int32_t code = -1;
         bool haveCode = failure == nullptr && command->GetExitCode(&code);
         std::lock_guard<std::mutex> lock(_mutex);
         _calls.push_back({failure != nullptr ? failure->Clone() : nullptr, haveCode ? code : -1});
         _changed.notify_all();
      };
   }
   bool WaitForCount(size_t n) {
      std::unique_lock<std::mutex> lock(_mutex);
      return _changed.wait_for(lock, std::chrono::seconds(30), [&] { return _calls.size() >= n; });
   }
   size_t Count() {
      std::lock_guard<std::mutex> lock(_mutex);
      return _calls.size();
   }
   struct Call {
      Exception *failure;
      int32_t exitCode;
   };
   Call At(size_t i) {
      std::lock_guard<std::mutex> lock(_mutex);
      return _calls.at(i);
   }
   ~Completions() {
      for (Call &call : _calls) {
         delete call.failure;
      }
   }

private:
   std::mutex _mutex;
   std::condition_variable _changed;
   std::vector<Call> _calls;
};

class SysCommandPosixTest : public ::testing::Test {
protected:
   void SetUp() override { EnsureReaper(); }
};

TEST_F(SysCommandPosixTest, ExitCodes) {
   struct Case {
      const char *script;
      int32_t expected;
   } cases[] = {
      {"exit 3", 3},
      {"exit 0", 0},
      {"kill -TERM $$", 1},  // ended by a signal
      {"exec ./no-such-program-here", 127},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.script);
      Ref<SysCommand> command = Shell(c.script);
      ASSERT_TRUE(command->Invoke(false)) << command->GetLastError();
      ASSERT_TRUE(command->WaitForExit(-1));
      int32_t code = -2;
      ASSERT_TRUE(command->GetExitCode(&code));
      EXPECT_EQ(c.expected, code);
      EXPECT_TRUE(command->HasExited());
   }
}

TEST_F(SysCommandPosixTest, ProgramMissingInWorkingDirectoryExits127) {
   // The parent checks the path from its own directory; the child looks in the one it was given.
   char here[4096];
   ASSERT_NE(nullptr, getcwd(here, sizeof here));
   std::string name = "sysCommandLocalProgram." + std::to_string(::getpid());
   std::string local = std::string(here) + "/" + name;
   ASSERT_EQ(0, ::symlink("/bin/true", local.c_str()));
   Service::LogCapture capture;
   Ref<SysCommand> command;
   GetSystemFactory()->CreateSysCommand(&command);
   command->SetCommand(name);
   command->SetWorkingDirectory("/");
   bool started = command->Invoke(false);
   ::unlink(local.c_str());
   ASSERT_TRUE(started) << command->GetLastError();
   // The child's failure reaches the parent's log, not the command's own standard error.
   EXPECT_EQ("", command->Read(SysCommand::kStreamStderr, 4096, true));
   ASSERT_TRUE(command->WaitForExit(-1));
   int32_t code = 0;
   ASSERT_TRUE(command->GetExitCode(&code));
   EXPECT_EQ(127, code);
   EXPECT_TRUE(
      capture.Has(Service::kLogError, "Child set-up of '" + name + "' failed at execve: " + SystemErrorText(ENOENT)));
}

TEST_F(SysCommandPosixTest, ChildSetUp) {
   // A descriptor the parent leaves open across exec must still not reach the child.
   int leaked = ::open("/dev/null", O_RDONLY);
   ASSERT_GE(leaked, 3);
   std::string fd = std::to_string(leaked);
   Ref<SysCommand> command =
      Shell("test -e /proc/self/fd/" + fd + " && echo inherited; /bin/pwd; grep SigIgn /proc/self/status; env");
   command->SetEnvironment({"ONLY=1"});
   command->SetWorkingDirectory("/tmp");
   ASSERT_TRUE(command->Invoke(false)) << command->GetLastError();
   std::string output = command->Read(SysCommand::kStreamStdout, 4096, true);
   ::close(leaked);
   ASSERT_TRUE(command->WaitForExit(-1));

   EXPECT_EQ(std::string::npos, output.find("inherited")) << output;
   EXPECT_NE(std::string::npos, output.find("/tmp\n")) << output;
   EXPECT_NE(std::string::npos, output.find("ONLY=1")) << output;
   // The parent ignores SIGPIPE; the child starts with it at its default disposition.
   size_t mask = output.find("SigIgn:");
   ASSERT_NE(std::string::npos, mask) << output;
   unsigned long ignored = std::stoul(output.substr(mask + 7), nullptr, 16);
   EXPECT_EQ(0u, ignored & (1ul << (SIGPIPE - 1))) << output;
}

TEST_F(SysCommandPosixTest, WorkingDirectoryDotKeepsCallersDirectory) {
   char here[4096];
   ASSERT_NE(nullptr, getcwd(here, sizeof here));
   Ref<SysCommand> command = Shell("/bin/pwd");
   ASSERT_TRUE(command->Invoke(false));
   EXPECT_EQ(std::string(here) + "\n", command->ReadLine(SysCommand::kStreamStdout));
   EXPECT_TRUE(command->WaitForExit(-1));
}

TEST_F(SysCommandPosixTest, CommandLengthLimit) {
   Ref<SysCommand> command;
   GetSystemFactory()->CreateSysCommand(&command);
   EXPECT_NO_THROW(command->SetCommand(std::string(4095, 'a')));
   EXPECT_THROW(command->SetCommand(std::string(4096, 'a')), InvalidArgumentException);
   EXPECT_EQ("command must be less than 4096 characters", command->GetLastError());
   EXPECT_EQ(std::string(4095, 'a'), command->GetCommand());
}

TEST_F(SysCommandPosixTest, SetCommandLineSplitsWords) {
   Ref<SysCommand> command;
   GetSystemFactory()->CreateSysCommand(&command);
   command->SetCommandLine("prog a b");
   EXPECT_EQ("prog", command->GetCommand());
   EXPECT_EQ((std::vector<std::string>{"a", "b"}), command->GetArguments());

   command->SetCommandLine("");
   EXPECT_EQ("", command->GetCommand());
   EXPECT_TRUE(command->GetArguments().empty());
   EXPECT_FALSE(command->Invoke(false));
   EXPECT_EQ("Command must exist/be executable : ", command->GetLastError());
}

TEST_F(SysCommandPosixTest, StartRefusalsKeepTheCommandUsable) {
   Service::LogCapture capture;
   Ref<SysCommand> command;
   GetSystemFactory()->CreateSysCommand(&command);
   int32_t code = 0;
   EXPECT_FALSE(command->GetExitCode(&code));
   EXPECT_EQ("Call Invoke() first", command->GetLastError());
   EXPECT_FALSE(command->Kill());
   EXPECT_EQ("Kill() can't be called unless Invoke returned true", command->GetLastError());
   EXPECT_FALSE(command->Write("x"));
   EXPECT_EQ("Write() can't be called unless Invoke() returned true", command->GetLastError());

   command->SetCommand("/no/such/program");
   EXPECT_FALSE(command->Invoke(false));
   EXPECT_EQ("Command must exist/be executable : /no/such/program", command->GetLastError());
   EXPECT_TRUE(capture.Has(Service::kLogError,
                           "Invocation of process: '/no/such/program' failed: Command must exist/be executable : "
                           "/no/such/program"));

   command->SetCommand("/bin/true");
   command->SetWorkingDirectory("/no/such/directory");
   EXPECT_FALSE(command->Invoke(false));
   EXPECT_EQ("Unable to find working directory : /no/such/directory", command->GetLastError());

   // None of these moved the command into its error state.
   command->SetWorkingDirectory(".");
   ASSERT_TRUE(command->Invoke(false)) << command->GetLastError();
   EXPECT_EQ("n/a", command->GetLastError());
   EXPECT_TRUE(command->WaitForExit(-1));
   ASSERT_TRUE(command->GetExitCode(&code));
   EXPECT_EQ(0, code);
}

TEST_F(SysCommandPosixTest, RunningCommandRefusesSecondStartAndTimesOutWaits) {
   Ref<SysCommand> command = Shell("exec /bin/sleep 10");
   ASSERT_TRUE(command->Invoke(false));
   EXPECT_FALSE(command->Invoke(false));
   EXPECT_EQ("Sequence Error  - Invoke() in process or WaitForExit() not called yet", command->GetLastError());
   int32_t code = 0;
   EXPECT_FALSE(command->GetExitCode(&code));
   EXPECT_EQ("Child process currently executing, call WaitForExit() instead", command->GetLastError());

   EXPECT_FALSE(command->WaitForExit(100000));
   EXPECT_EQ("Timeout occured after 0 seconds", command->GetLastError());
   EXPECT_FALSE(command->HasExited());

   EXPECT_TRUE(command->Kill());
   ASSERT_TRUE(command->GetExitCode(&code));
   EXPECT_EQ(1, code);
   EXPECT_FALSE(command->Kill());
}

TEST_F(SysCommandPosixTest, PipesCarryInputAndOutput) {
   Ref<SysCommand> command = Shell("/bin/cat; echo done >&2");
   ASSERT_TRUE(command->Invoke(false));
   ASSERT_TRUE(command->Write("hello\nworld"));
   command->CloseStream(SysCommand::kStreamStdin);
   EXPECT_EQ("hello\n", command->ReadLine(SysCommand::kStreamStdout));
   EXPECT_EQ("world", command->ReadLine(SysCommand::kStreamStdout));  // no newline before end of file
   EXPECT_TRUE(command->IsEof(SysCommand::kStreamStdout));
   EXPECT_EQ("", command->Read(SysCommand::kStreamStdout, 16, true));
   EXPECT_EQ("done\n", command->Read(SysCommand::kStreamStderr, 64, true));
   EXPECT_TRUE(command->IsEof(SysCommand::kStreamStderr));
   // The combined output exists only for merged runs, but its end-of-file flag is standard output's.
   EXPECT_THROW(command->Read(SysCommand::kStreamCombined, 16, true), InvalidArgumentException);
   EXPECT_THROW(command->ReadLine(SysCommand::kStreamCombined), InvalidArgumentException);
   EXPECT_TRUE(command->IsEof(SysCommand::kStreamCombined));
   EXPECT_TRUE(command->WaitForExit(-1));
}

TEST_F(SysCommandPosixTest, MergedStandardErrorArrivesOnTheOutputStream) {
   Ref<SysCommand> command = Shell("echo out; echo err >&2; printf 'a\\0b'");
   ASSERT_TRUE(command->Invoke(true));
   // Fill reads to end of file; the embedded zero byte cuts the text.
   EXPECT_EQ("out\nerr\na", command->Read(SysCommand::kStreamCombined, 4096, true));
   EXPECT_TRUE(command->IsEof(SysCommand::kStreamStderr));
   EXPECT_TRUE(command->WaitForExit(-1));
}

TEST_F(SysCommandPosixTest, StreamArgumentErrors) {
   Ref<SysCommand> command = Shell("exit 0");
   EXPECT_EQ("", command->Read(0, 16, false));
   EXPECT_EQ("invalid argument stream", command->GetLastError());
   EXPECT_EQ("", command->Read(1, 0, false));
   EXPECT_EQ("invalid argument bufsize", command->GetLastError());
   EXPECT_EQ("", command->ReadLine(4));
   EXPECT_EQ("Invalid argument", command->GetLastError());
   EXPECT_THROW(command->CloseStream(4), InvalidArgumentException);
   EXPECT_EQ("invalid argument stream", command->GetLastError());
   EXPECT_THROW(command->IsEof(0), InvalidArgumentException);
   EXPECT_THROW(command->GetOutputStream(0, nullptr), InvalidArgumentException);
   EXPECT_THROW(command->GetInputStream(nullptr), InvalidStateException);
}

TEST_F(SysCommandPosixTest, WriteAfterChildClosedItsInputFails) {
   Ref<SysCommand> command = Shell("exec 0<&-; echo ready; exec /bin/sleep 10");
   ASSERT_TRUE(command->Invoke(false));
   ASSERT_EQ("ready\n", command->ReadLine(SysCommand::kStreamStdout));
   EXPECT_FALSE(command->Write("lost"));
   EXPECT_EQ("Write failed reason" + SystemErrorText(EPIPE), command->GetLastError());
   EXPECT_TRUE(command->Kill());
}

TEST_F(SysCommandPosixTest, AsyncInvokeCompletesOnceWithTheExit) {
   Completions done;
   Ref<SysCommand> command = Shell("exit 3");
   ASSERT_TRUE(command->AsyncInvoke(false, 30000000, done.Callback()));
   ASSERT_TRUE(done.WaitForCount(1));
   EXPECT_EQ(nullptr, done.At(0).failure);
   EXPECT_EQ(3, done.At(0).exitCode);
   // A second run of the same command works as the first.
   ASSERT_TRUE(command->AsyncInvoke(false, -1, done.Callback()));
   ASSERT_TRUE(done.WaitForCount(2));
   EXPECT_EQ(3, done.At(1).exitCode);
}

TEST_F(SysCommandPosixTest, AsyncInvokeTimeoutFiresOnce) {
   Completions done;
   Ref<SysCommand> command = Shell("exec /bin/sleep 10");
   ASSERT_TRUE(command->AsyncInvoke(false, 1000000, done.Callback()));
   ASSERT_TRUE(done.WaitForCount(1));
   ASSERT_NE(nullptr, done.At(0).failure);
   EXPECT_NE(nullptr, dynamic_cast<TimeoutException *>(done.At(0).failure));
   EXPECT_STREQ("Operation timed out", done.At(0).failure->what());
   EXPECT_EQ("AsyncInvoke timed out", command->GetLastError());

   // The child still runs: a start is refused until Kill collects its exit, which calls nobody.
   Completions refused;
   EXPECT_FALSE(command->AsyncInvoke(false, -1, refused.Callback()));
   ASSERT_TRUE(refused.WaitForCount(1));
   EXPECT_NE(nullptr, dynamic_cast<InProgressException *>(refused.At(0).failure));
   EXPECT_TRUE(command->Kill());
   EXPECT_EQ(1u, done.Count());
}

TEST_F(SysCommandPosixTest, AsyncInvokeStartFailureReachesTheCompletion) {
   Completions done;
   Ref<SysCommand> command;
   GetSystemFactory()->CreateSysCommand(&command);
   command->SetCommand("/no/such/program");
   EXPECT_FALSE(command->AsyncInvoke(false, -1, done.Callback()));
   ASSERT_TRUE(done.WaitForCount(1));
   EXPECT_NE(nullptr, dynamic_cast<FileIOException *>(done.At(0).failure));
}

// ---- the streams over the pipes ----

int CountOpenFds() {
   int count = 0;
   if (DIR *dir = ::opendir("/proc/self/fd")) {
      while (dirent *entry = ::readdir(dir)) {
         count += entry->d_name[0] != '.';
      }
      ::closedir(dir);
   }
   return count - 1;  // the directory's own descriptor
}

template <class Pred>
bool Eventually(Pred pred) {
   auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
   while (!pred()) {
      if (std::chrono::steady_clock::now() > deadline) {
         return false;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
   }
   return true;
}

// The stream environment stands in for the pool thread a command is started on in the agent.
class SysCommandStreamTest : public SysCommandPosixTest {
protected:
   SysCommandStreamTest() : recorder(env) {}

   // The reaper lets go of a collected command on its own thread; the last reference must be the
   // test's so the command (and its streams) end before the environment does.
   static void Destroy(Ref<SysCommand> &command) {
      ASSERT_TRUE(Eventually([&] { return command->GetRefCount() == 1; }));
      command.Reset();
   }

   Testing::StreamTestEnvironment env;
   Testing::OutcomeRecorder recorder;
};

TEST_F(SysCommandStreamTest, AsyncReadOfTheChildsOutputEndsCleanlyAtEndOfFile) {
   Ref<SysCommand> command = Shell("echo hello");
   ASSERT_TRUE(command->Invoke(false)) << command->GetLastError();
   Ref<Stream> out;
   command->GetOutputStream(SysCommand::kStreamStdout, &out);
   ASSERT_TRUE(out);

   char buf[64] = {};
   Testing::Outcome line;
   out->AsyncRead(buf, sizeof buf, recorder.Read(line));
   ASSERT_TRUE(recorder.WaitDone(line));
   EXPECT_EQ("", recorder.Snapshot(line).error);
   EXPECT_EQ("hello\n", std::string(buf, static_cast<size_t>(recorder.Snapshot(line).count)));

   Testing::Outcome end;
   out->AsyncRead(buf, sizeof buf, recorder.Read(end));
   ASSERT_TRUE(recorder.WaitDone(end));
   EXPECT_EQ("", recorder.Snapshot(end).error);
   EXPECT_EQ(0, recorder.Snapshot(end).count);
   EXPECT_TRUE(command->WaitForExit(-1));
   out.Reset();
   Destroy(command);
}

TEST_F(SysCommandStreamTest, InputStreamFeedsTheChildAndClosingItEndsTheStream) {
   Service::LogCapture capture;
   Ref<SysCommand> command = Shell("read line; echo got $line; read rest || echo closed");
   ASSERT_TRUE(command->Invoke(false)) << command->GetLastError();
   Ref<Stream> in, out, err;
   command->GetInputStream(&in);
   command->GetOutputStream(SysCommand::kStreamStdout, &out);
   command->GetOutputStream(SysCommand::kStreamStderr, &err);
   ASSERT_TRUE(in && out && err);
   EXPECT_NE(out.GetPtr(), err.GetPtr());
   EXPECT_EQ(std::string::npos, command->ToString().find("_inStream(0000000000000000)"));

   Testing::Outcome written;
   in->AsyncWrite("abc\n", 4, recorder.Write(written));
   ASSERT_TRUE(recorder.WaitDone(written));
   EXPECT_EQ("", recorder.Snapshot(written).error);
   EXPECT_EQ("got abc\n", command->ReadLine(SysCommand::kStreamStdout));

   // The child sees end of file on its input only if the stream really closed the descriptor.
   command->CloseStream(SysCommand::kStreamStdin);
   EXPECT_EQ("closed\n", command->ReadLine(SysCommand::kStreamStdout));
   EXPECT_NE(std::string::npos, command->ToString().find("_in(-1), ")) << command->ToString();
   EXPECT_NE(std::string::npos, command->ToString().find("_inStream(0000000000000000)"));
   Ref<Stream> again;
   try {
      command->GetInputStream(&again);
      ADD_FAILURE() << "no exception";
   } catch (const InvalidStateException &e) {
      EXPECT_STREQ("Stream is not initialized", e.what());
   }
   EXPECT_TRUE(capture.Has(Service::kLogError, "Stream (0) is not initialized. Async/Invoke() must be called first."));
   EXPECT_THROW(in->Write("x", 1), TimeoutException);  // the caller's reference now acts closed
   EXPECT_TRUE(command->WaitForExit(-1));
   in.Reset();
   out.Reset();
   err.Reset();
   Destroy(command);
}

TEST_F(SysCommandStreamTest, RawPipeIoAfterItsStreamWasClosedReachesNoOtherFile) {
   Ref<SysCommand> command = Shell("exec /bin/sleep 10");
   ASSERT_TRUE(command->Invoke(false)) << command->GetLastError();
   Ref<Stream> out;
   Ref<Stream> in;
   command->GetOutputStream(SysCommand::kStreamStdout, &out);
   command->GetInputStream(&in);
   ASSERT_TRUE(out && in);
   out->Close();
   in->Close();
   // The lowest free numbers are the two the streams gave up.
   int reused[2];
   ASSERT_EQ(0, ::pipe(reused));
   ASSERT_EQ(5, ::write(reused[1], "other", 5));

   EXPECT_EQ("", command->Read(SysCommand::kStreamStdout, 16, false));
   EXPECT_NE(std::string::npos, command->GetLastError().find("errno:9")) << command->GetLastError();
   EXPECT_FALSE(command->Write("x"));
   char left[8] = {};
   EXPECT_EQ(5, ::read(reused[0], left, sizeof left));
   EXPECT_STREQ("other", left);
   ::close(reused[0]);
   ::close(reused[1]);
   EXPECT_TRUE(command->Kill());
   out.Reset();
   in.Reset();
   Destroy(command);
}

TEST_F(SysCommandStreamTest, MergedRunSharesOneOutputStreamAndClosesItOnce) {
   Ref<SysCommand> command = Shell("exec /bin/sleep 10");
   ASSERT_TRUE(command->Invoke(true)) << command->GetLastError();
   Ref<Stream> in, outputs[3];
   command->GetInputStream(&in);
   for (int32_t type = SysCommand::kStreamStdout; type <= SysCommand::kStreamCombined; ++type) {
      command->GetOutputStream(type, &outputs[type - 1]);
   }
   ASSERT_TRUE(outputs[0]);
   EXPECT_EQ(outputs[0].GetPtr(), outputs[1].GetPtr());
   EXPECT_EQ(outputs[0].GetPtr(), outputs[2].GetPtr());
   EXPECT_NE(in.GetPtr(), outputs[0].GetPtr());
   Ref<BindingInfo> local, peer;
   ASSERT_TRUE(outputs[0]->GetBindingInfo(typeid(AnonPipeBindingInfo), &local, &peer));
   int shared = dynamic_cast<AnonPipeBindingInfo *>(local.GetPtr())->GetDescriptor();

   // Closing standard error closes the shared end for every output type.
   command->CloseStream(SysCommand::kStreamStderr);
   for (int32_t type = SysCommand::kStreamStdout; type <= SysCommand::kStreamCombined; ++type) {
      Ref<Stream> stream;
      EXPECT_THROW(command->GetOutputStream(type, &stream), InvalidStateException) << type;
   }
   // The freed number goes to another descriptor; a second close of the shared end at destruction
   // would take that one away.
   int devNull = ::open("/dev/null", O_RDONLY);
   int bystander = ::fcntl(devNull, F_DUPFD, shared);
   ::close(devNull);
   ASSERT_EQ(shared, bystander);
   EXPECT_TRUE(command->Kill());
   in.Reset();
   for (Ref<Stream> &stream : outputs) {
      stream.Reset();
   }
   Destroy(command);
   EXPECT_NE(-1, ::fcntl(bystander, F_GETFD));
   ::close(bystander);
}

TEST_F(SysCommandStreamTest, RawReadAfterStreamUseReportsNothingReady) {
   // The stream switched the end to non-blocking mode; a raw read must then not wait for the child.
   Ref<SysCommand> command = Shell("echo a; exec /bin/sleep 10");
   ASSERT_TRUE(command->Invoke(false)) << command->GetLastError();
   Ref<Stream> out;
   command->GetOutputStream(SysCommand::kStreamStdout, &out);
   char buf[8];
   ASSERT_EQ(2, out->Read(buf, sizeof buf));
   EXPECT_EQ("", command->Read(SysCommand::kStreamStdout, 16, true));
   EXPECT_EQ("Nothing ready to read", command->GetLastError());
   EXPECT_FALSE(command->IsEof(SysCommand::kStreamStdout));
   EXPECT_TRUE(command->Kill());
   out.Reset();
   Destroy(command);
}

TEST_F(SysCommandStreamTest, NoDescriptorLeaksOverRuns) {
   struct Case {
      const char *name;
      bool merge;
      bool closeStreams;  // else the next start and the destruction close them
      bool offPool;
   } cases[] = {
      {"separate, closed by hand", false, true, false},
      {"separate, closed at destruction", false, false, false},
      {"merged, closed by hand", true, true, false},
      {"merged, closed at destruction", true, false, false},
      {"off the pool", false, false, true},
   };
   // The first stream creates the reactor's own descriptors.
   Ref<SysCommand> warmUp = Shell("exit 0");
   ASSERT_TRUE(warmUp->Invoke(false));
   ASSERT_TRUE(warmUp->WaitForExit(-1));
   Destroy(warmUp);
   int before = CountOpenFds();

   for (const Case &c : cases) {
      SCOPED_TRACE(c.name);
      if (c.offPool) {
         SetStreamEnvironment(nullptr);
      }
      Ref<SysCommand> command = Shell("echo out; echo err >&2");
      for (int run = 0; run < 2; ++run) {
         ASSERT_TRUE(command->Invoke(c.merge)) << command->GetLastError();
         Ref<Stream> out;
         if (c.offPool) {
            EXPECT_THROW(command->GetOutputStream(SysCommand::kStreamStdout, &out), InvalidStateException);
            EXPECT_EQ("out\n", command->ReadLine(SysCommand::kStreamStdout));
         } else {
            command->GetOutputStream(SysCommand::kStreamStdout, &out);
            char buf[32];
            EXPECT_GT(out->Read(buf, sizeof buf), 0);
         }
         ASSERT_TRUE(command->WaitForExit(-1));
         if (c.closeStreams) {
            for (int32_t type = SysCommand::kStreamStdin; type <= SysCommand::kStreamStderr; ++type) {
               command->CloseStream(type);
            }
         }
      }
      Destroy(command);
      SetStreamEnvironment(&env);
      EXPECT_EQ(before, CountOpenFds());
   }
}

// ---- the reaper ----

std::mutex g_sentMutex;
std::vector<std::pair<int32_t, int>> g_sent;

int RecordingSender(int32_t pid, int signal) {
   {
      std::lock_guard<std::mutex> lock(g_sentMutex);
      g_sent.emplace_back(pid, signal);
   }
   return ::killpg(pid, signal);
}

std::vector<int> SignalsSentTo(int32_t pid) {
   std::lock_guard<std::mutex> lock(g_sentMutex);
   std::vector<int> signals;
   for (auto &[to, signal] : g_sent) {
      if (to == pid) {
         signals.push_back(signal);
      }
   }
   return signals;
}

class RecordSignals {
public:
   RecordSignals() { SetSignalSenderForTest(RecordingSender); }
   ~RecordSignals() { SetSignalSenderForTest(nullptr); }
};

class FakeChild : public ReapedChild, public ObjectImpl {
public:
   explicit FakeChild(int32_t pid) : _pid(pid) {}
   int32_t GetPid() override { return _pid; }
   bool OnChildExit(int32_t status) override {
      std::lock_guard<std::mutex> lock(_mutex);
      _statuses.push_back(status);
      _changed.notify_all();
      return true;
   }
   bool WaitForStatus(int32_t *status) {
      std::unique_lock<std::mutex> lock(_mutex);
      if (!_changed.wait_for(lock, std::chrono::seconds(30), [&] { return !_statuses.empty(); })) {
         return false;
      }
      *status = _statuses.front();
      return true;
   }

private:
   int32_t _pid;
   std::mutex _mutex;
   std::condition_variable _changed;
   std::vector<int32_t> _statuses;
};

class ReaperMgrTest : public SysCommandPosixTest {};

TEST_F(ReaperMgrTest, StoppedChildGetsTermContKill) {
   RecordSignals record;
   Ref<SysCommand> command = Shell("kill -STOP $$; exit 0");
   ASSERT_TRUE(command->Invoke(false));
   int32_t pid = dynamic_cast<SysCommandPosix *>(command.GetPtr())->GetPid();
   ASSERT_TRUE(command->WaitForExit(-1));
   int32_t code = 0;
   ASSERT_TRUE(command->GetExitCode(&code));
   EXPECT_EQ(1, code);  // collected as killed
   std::vector<int> signals = SignalsSentTo(pid);
   ASSERT_GE(signals.size(), 3u);
   EXPECT_EQ((std::vector<int>{SIGTERM, SIGCONT, SIGKILL}), std::vector<int>(signals.begin(), signals.begin() + 3));
}

TEST_F(ReaperMgrTest, LostStatusIsAFailureNotASuccess) {
   Service::LogCapture capture;
   // Our own process is nobody's child here, so waitpid answers ECHILD.
   Ref<FakeChild> stranger = MakeRef<FakeChild>(static_cast<int32_t>(::getpid()));
   ReaperMgr::Register(stranger.GetPtr());
   int32_t status = 0;
   ASSERT_TRUE(stranger->WaitForStatus(&status));
   EXPECT_EQ(ReaperMgr::kLostWaitStatus, status);
   EXPECT_TRUE(capture.Has(Service::kLogError, "UpdateCmdObject: waitpid(pid = " + std::to_string(::getpid()) +
                                                  ") failed 10 " + SystemErrorText(ECHILD)));
}

TEST_F(ReaperMgrTest, TakenOverEntryEndsTheEarlierRunAsFailed) {
   Service::LogCapture capture;
   Ref<SysCommand> command = Shell("exec /bin/sleep 10");
   ASSERT_TRUE(command->Invoke(false));
   int32_t pid = dynamic_cast<SysCommandPosix *>(command.GetPtr())->GetPid();
   int32_t active = ReaperMgr::GetActiveCount();

   Ref<FakeChild> newcomer = MakeRef<FakeChild>(pid);
   ReaperMgr::Register(newcomer.GetPtr());
   EXPECT_TRUE(capture.Has(Service::kLogError, "Reaper had to discard pid " + std::to_string(pid) +
                                                  ", process exit code may be wrong/missing"));
   EXPECT_EQ(active, ReaperMgr::GetActiveCount());
   ASSERT_TRUE(command->WaitForExit(-1));
   int32_t code = 0;
   ASSERT_TRUE(command->GetExitCode(&code));
   EXPECT_NE(0, code);

   // The command lost its claim: it may not kill, and the real exit goes to the newcomer.
   RecordSignals record;
   EXPECT_FALSE(ReaperMgr::Kill(dynamic_cast<SysCommandPosix *>(command.GetPtr())));
   EXPECT_TRUE(SignalsSentTo(pid).empty());
   ASSERT_EQ(0, ::killpg(pid, SIGKILL));
   int32_t status = 0;
   ASSERT_TRUE(newcomer->WaitForStatus(&status));
   EXPECT_TRUE(WIFSIGNALED(status));
}

TEST_F(ReaperMgrTest, TextsOfARunningReaper) {
   EXPECT_FALSE(ReaperMgr::IsShutDown());
   EXPECT_EQ("ReaperMgr: no such error", ReaperMgr::GetLastError());
   std::string text = ReaperMgr::ToString();
   EXPECT_EQ(0u, text.find("CLASS: ReaperMgr {_runReaper(true), waits(")) << text;
   EXPECT_NE(std::string::npos, text.find(", writeFailures(0), badValues(0), readFailures(0)}")) << text;
}

TEST(KillProcessGroupTest, VanishedGroupIsNotAnError) {
   Service::LogCapture capture;
   pid_t child = ::fork();
   if (child == 0) {
      _exit(0);
   }
   ASSERT_GT(child, 0);
   ASSERT_EQ(child, ::waitpid(child, nullptr, 0));
   EXPECT_FALSE(ReaperMgr::KillProcessGroup(child));
   EXPECT_FALSE(capture.HasPrefix(Service::kLogError, "killpg("));
}

}  // namespace
}  // namespace System
}  // namespace Brask
