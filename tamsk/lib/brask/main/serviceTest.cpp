#include "tamsk/lib/brask/main/service.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "lib/file/tempDirTestSupport.h"
#include "tamsk/lib/brask/main/channelManager.h"
#include "tamsk/lib/brask/main/exception.h"
#include "tamsk/lib/brask/asio/tcpNativeOptions.h"
#include "tamsk/lib/brask/main/logOutput.h"
#include "tamsk/lib/brask/system/sysCommand.h"
#include "tamsk/lib/brask/system/systemFactory.h"

namespace Brask::Service {
namespace {

std::vector<std::string> gEvents;

class OrderPlugin : public Plugin, public ObjectImpl {
public:
   explicit OrderPlugin(std::string name) : _name(std::move(name)) {}
   std::string GetName() override { return _name; }
   void Init() override { gEvents.push_back("init " + _name); }
   void Start() override { gEvents.push_back("start " + _name); }
   bool Shutdown(int64_t) override {
      gEvents.push_back("shutdown " + _name);
      return true;
   }

private:
   std::string _name;
};

}  // namespace
}  // namespace Brask::Service

extern "C" {
void APluginEntry(int32_t, int32_t, Brask::Ref<Brask::Service::Plugin> *out) {
   *out = Brask::MakeRef<Brask::Service::OrderPlugin>("a");
}
void BPluginEntry(int32_t, int32_t, Brask::Ref<Brask::Service::Plugin> *out) {
   *out = Brask::MakeRef<Brask::Service::OrderPlugin>("b");
}
void CPluginEntry(int32_t, int32_t, Brask::Ref<Brask::Service::Plugin> *out) {
   *out = Brask::MakeRef<Brask::Service::OrderPlugin>("c");
}
}

namespace Brask::Service {
namespace {

size_t Count(const std::string &text, const std::string &part) {
   size_t n = 0;
   for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
      ++n;
   }
   return n;
}

// Fails the child with a message on standard error.
void Check(bool ok, const std::string &what) {
   if (!ok) {
      std::fprintf(stderr, "check failed: %s\n", what.c_str());
      std::fflush(stderr);
      _exit(3);
   }
}

void StartApp(const TempDir &dir, const std::string &body) {
   std::string path = dir.Write("config.xml", "<config>" + body + "</config>");
   Ref<Config> presets;
   CreateScratchConfig(presets);
   Ref<Config::View> root;
   presets->GetRootView(root);
   root->SetString("log/name", "agent");
   root->SetString("log/directory", dir / "logs");
   InitApp(presets.GetPtr(), path);
}

TEST(AppDeathTest, InitBringsUpEveryOutputAndReplaysEarlyLinesOnce) {
   EXPECT_EXIT(
      {
         TempDir dir;
         Check(GetApp() == nullptr && !IsAppInitialized(), "no app before CreateApp");
         Log(GetDefaultLogger(), kLogInfo, "early line %1", 4711);
         Ref<Logger> cluster = CreateLogger("AppCluster");
         StartApp(dir,
                  "<log><level>info</level><outputToSyslog>true</outputToSyslog>"
                  "<outputToConsole>true</outputToConsole></log>"
                  "<level id='a'><logName>AppCluster</logName><logLevel>trivia</logLevel></level>"
                  "<workingDir>/nonexistent/dir</workingDir>");
         Check(IsAppInitialized(), "initialised");
         // The per-logger entries are applied after "log/level" reached every logger.
         Check(cluster->level == kLogTrivia, "level entry applied last");
         Ref<LogOutput> output = GetDefaultLogger()->GetOutput();
         Ref<LogWriter> writer;
         for (const char *name : {"file", "console", "syslog"}) {
            Check(output->RemoveWriter(name, &writer), name);
            output->AddWriter(name, writer);
         }
         Check(!output->RemoveWriter("EarlyInit", &writer), "early writer gone");
         Log(GetDefaultLogger(), kLogInfo, "late line");
         std::string log = ReadFileText(dir / "logs/agent.log");
         Check(Count(log, "early line 4711") == 1, "early line once:\n" + log);
         Check(log.find("early line 4711") < log.find("late line"), "early line first");
         Check(log.find("Section for ") != std::string::npos, "header line");
         Check(Count(log, "Failed to set the current working directory: /nonexistent/dir") == 1,
               "one working-directory error");
         Check(GetApp()->GetConfig() != nullptr && GetApp()->GetThreadPool() != nullptr, "config and pool");
         Check(GetApp()->GetSessionPool() != nullptr, "session pool");
         Check(Count(log, "Initialized channel manager") == 1, "channel manager line");
         // The main thread is a pool thread now, so it may write to channels.
         std::atomic<int> heard{0};
         Ref<ChannelReader> reader;
         GetApp()->CreateChannelReader(
            "/app", [&](ChannelReader *, Object *) { heard.fetch_add(1); }, true, reader);
         Ref<ChannelWriter> below;
         GetApp()->CreateChannelWriter("/app/below", below);
         Check(GetApp()->ToString().find("\nChannel Manager:\n") != std::string::npos, "description");
         Check(GetApp()->ToString().find(" name=/app/ ") != std::string::npos, "channel in description");
         below->Write(MakeRef<ObjectImpl>().GetPtr(), false);
         for (int i = 0; i < 30000 && heard.load() == 0; ++i) {
            usleep(1000);
         }
         Check(heard.load() == 1, "tree reader heard the write below it");
         reader->Close();
         below->Close();
         try {
            CreateApp();
            Check(false, "second CreateApp");
         } catch (const AlreadyInitializedException &) {
         }
         std::exit(0);
      },
      ::testing::ExitedWithCode(0), "This application is not using QuickExit\\(\\). The exit code will be set to 0.");
}

// A configuration without a level gets info and says nothing about it; a level that names none
// is told, with the one taken instead.
TEST(AppDeathTest, AnUnsetLevelIsInfoSilentlyAndAnUnknownOneIsTold) {
   struct Case {
      const char *log;
      int warnings;
   };
   for (const Case &c : {Case{"", 0}, Case{"<level></level>", 0}, Case{"<level>loud</level>", 1}}) {
      SCOPED_TRACE(c.log);
      EXPECT_EXIT(
         {
            TempDir dir;
            StartApp(dir, std::string("<log>") + c.log + "<outputToConsole>false</outputToConsole></log>");
            std::string log = ReadFileText(dir / "logs/agent.log");
            Check(GetDefaultLogger()->level == kLogInfo, "info");
            Check(static_cast<int>(Count(log, "Unrecognized log/level '")) == c.warnings, "warnings:\n" + log);
            if (c.warnings != 0) {
               size_t at = log.find("Unrecognized log/level 'loud' using 'info'");
               size_t begin = log.rfind('\n', at);
               std::string line = log.substr(begin == std::string::npos ? 0 : begin + 1, at - begin);
               Check(line.find(" warning ") != std::string::npos, "at warning level: " + line);
            }
            std::exit(0);
         },
         ::testing::ExitedWithCode(0), "");
   }
}

TEST(AppDeathTest, ExitAfterLinesFromSeveralThreadsWarnsAboutTheMissingQuickExit) {
   EXPECT_EXIT(
      {
         TempDir dir;
         StartApp(dir, "<log><outputToConsole>true</outputToConsole></log>");
         std::vector<std::thread> threads;
         for (int i = 0; i < 4; ++i) {
            threads.emplace_back([i] {
               for (int n = 0; n < 50; ++n) {
                  Log(GetDefaultLogger(), kLogInfo, "thread %1 line %2", i, n);
               }
            });
         }
         for (std::thread &t : threads) {
            t.join();
         }
         Log(GetDefaultLogger(), kLogInfo, "main thread line");
         std::exit(0);
      },
      ::testing::ExitedWithCode(0), "This application is not using QuickExit\\(\\). The exit code will be set to 0.");
}

TEST(AppDeathTest, InitReadsKeepAliveDefaultsAndStartsTheReaper) {
   EXPECT_EXIT(
      {
         TempDir dir;
         StartApp(dir,
                  "<log><outputToConsole>false</outputToConsole></log><brask><tcpKeepAlive>"
                  "<clientSocket><isEnabled>true</isEnabled><idleTimeSec>30</idleTimeSec>"
                  "<probeTimeSec>5</probeTimeSec><probeCount>4</probeCount></clientSocket>"
                  "</tcpKeepAlive></brask>");
         const System::TcpKeepAliveSettings &client = System::GetClientKeepAliveSettings();
         Check(client.isEnabled && client.idleTime == 30 * 1000000LL && client.probeTime == 5 * 1000000LL &&
                  client.probeCount == 4,
               "client keep-alive settings");
         Check(!System::GetServerKeepAliveSettings().isEnabled, "server settings untouched");
         // A command can only be started once the reaper runs.
         Ref<System::SysCommand> command;
         System::GetSystemFactory()->CreateSysCommand(&command);
         command->SetCommand("/bin/sh");
         command->SetArguments({"-c", "exit 3"});
         Check(command->Invoke(false), "command started: " + command->GetLastError());
         Check(command->WaitForExit(-1), "command ended");
         int32_t code = -1;
         Check(command->GetExitCode(&code) && code == 3, "exit code 3");
         _exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(AppDeathTest, PluginsStartInDependencyOrderAndShutDownOnExit) {
   EXPECT_EXIT(
      {
         TempDir dir;
         StartApp(dir,
                  "<log><outputToConsole>false</outputToConsole></log><plugins>"
                  "<a><requires>b</requires></a><b><requires> c </requires></b><c/></plugins>");
         std::string events;
         for (const std::string &e : gEvents) {
            events += e + ",";
         }
         Check(events == "init c,init b,init a,start c,start b,start a,", events);
         GetApp()->WaitForShutdown();
         Check(false, "WaitForShutdown returned");
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(AppDeathTest, PluginCycleFailsStartUp) {
   EXPECT_EXIT(
      {
         TempDir dir;
         try {
            StartApp(dir,
                     "<log><outputToConsole>false</outputToConsole></log><plugins>"
                     "<a><requires>b</requires></a><b><requires>a</requires></b></plugins>");
         } catch (const Exception &e) {
            Check(e.GetMessage() == "Cyclic plugin dependency detected.", e.GetMessage());
            Check(gEvents.empty(), "nothing loaded");
            Check(ReadFileText(dir / "logs/agent.log").find("Cyclic dependency detected for plugin: a") !=
                     std::string::npos,
                  "cycle logged");
            _exit(0);
         }
         Check(false, "no cycle reported");
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(AllocationFailureTest, DumpsOwnProcessFilesInChunks) {
   TempDir dir;
   std::string big(10000, 'm');
   std::string path = dir.Write("big", big);
   EXPECT_TRUE(DumpFileToLog(path.c_str()));
   EXPECT_FALSE(DumpFileToLog((dir / "missing").c_str()));
}

TEST(AllocationFailureDeathTest, PanicsWithTheMessage) { EXPECT_DEATH(OnAllocationFailure(), ""); }

}  // namespace
}  // namespace Brask::Service
