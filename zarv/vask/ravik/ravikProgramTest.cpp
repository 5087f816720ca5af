// The built program, run as the service manager runs it: options, early initialisation over its
// fixed paths (inside a test host of the multi-host harness, whose fixed paths are private), and
// the signals.

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "lib/file/tempDirTestSupport.h"
#include "lib/ssl/sslTestCertificates.h"
#include "testing/harness/testCluster.h"

namespace {

using namespace std::chrono_literals;
using testing::HasSubstr;
using testing::Not;
using Testing::Harness::TestCluster;
using Testing::Harness::TestHost;

const std::string kProgram = RAVIK_TEST_PROGRAM;
// The address sanitizer's allocator refuses allocator tuning.
#if defined(__SANITIZE_ADDRESS__)
const char kMalloptResult[] = "0";
#else
const char kMalloptResult[] = "1";
#endif

std::string ThresholdLine(const char *kilobytes) {
   return std::string("[Zarvd_EarlyInit] Setting malloc mmap threshold to ") + kilobytes + " KB (ret=" + kMalloptResult + ")";
}

const std::string kBanner = std::string(RAVIK_TEST_PRODUCT_NAME) + " 7.0.0 build-" RAVIK_TEST_BUILD_NUMBER "\n";

struct Outcome {
   int status = -1;  // exit code, 128 + signal, or -1 when it was still running at the deadline
   std::string output;
};

std::vector<char *> CArgs(std::vector<std::string> &args) {
   std::vector<char *> c;
   for (std::string &a : args) {
      c.push_back(a.data());
   }
   c.push_back(nullptr);
   return c;
}

// Every file below a directory, concatenated (the program's log files).
std::string ReadTree(const std::string &directory) {
   std::string text;
   DIR *dir = opendir(directory.c_str());
   if (dir == nullptr) {
      return text;
   }
   while (dirent *entry = readdir(dir)) {
      std::string name = entry->d_name;
      if (name == "." || name == "..") {
         continue;
      }
      std::string path = directory + "/" + name;
      struct stat st;
      if (stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
         text += ReadTree(path);
      } else {
         text += ReadFileText(path);
      }
   }
   closedir(dir);
   return text;
}

bool Exists(const std::string &path) {
   struct stat st;
   return stat(path.c_str(), &st) == 0;
}

class ProgramTest : public testing::Test {
protected:
   static void SetUpTestSuite() {
      if (Testing::Harness::SkipReason().empty()) {
         cluster_ = new TestCluster(1);
      }
   }
   static void TearDownTestSuite() {
      delete cluster_;
      cluster_ = nullptr;
   }

   void SetUp() override {
      if (cluster_ == nullptr) {
         GTEST_SKIP() << Testing::Harness::SkipReason();
      }
      // Every test starts from empty fixed paths.
      for (const char *fixed : {"/etc/opt/velmor/ravik", "/etc/velmor", "/var/log/velmor", "/var/run/velmor"}) {
         std::string outside = Host().PrivatePath(fixed);
         ASSERT_EQ(system(("rm -rf '" + outside + "'/* '" + outside + "'/.[!.]*").c_str()), 0);
      }
   }

   static const TestHost &Host() { return cluster_->Host(1); }
   static std::string Fixed(const std::string &path) {
      size_t slash = path.rfind('/');
      return Host().PrivatePath(path.substr(0, slash)) + path.substr(slash);
   }

   // Starts the program in the host with its output in a file of ours.
   Testing::Harness::HostProcess Start(std::vector<std::string> args, const std::vector<std::string> &env = {}) {
      std::string output = out_ / "output";
      out_.Write("output", "");  // nothing of an earlier run may be taken for this one's
      args.insert(args.begin(), kProgram);
      return Host().Spawn([args, env, output]() mutable {
         int fd = open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
         if (fd < 0 || dup2(fd, 1) < 0 || dup2(fd, 2) < 0) {
            return 98;
         }
         for (const std::string &e : env) {
            putenv(strdup(e.c_str()));
         }
         execv(args[0].c_str(), CArgs(args).data());
         return 97;
      });
   }

   Outcome Run(std::vector<std::string> args, const std::vector<std::string> &env = {}) {
      Testing::Harness::HostProcess process = Start(std::move(args), env);
      Outcome outcome;
      std::optional<int> status = process.Wait(60s);
      outcome.status = status ? *status : -1;
      outcome.output = Output();
      return outcome;
   }

   std::string Output() const { return ReadFileText(out_ / "output"); }
   // What the program wrote to its output and its log files so far.
   std::string Everything() const { return Output() + ReadTree(Host().PrivatePath("/var/log/velmor")); }

   // Waits (generously) until the program has said text.
   bool WaitFor(const std::string &text) const {
      auto deadline = std::chrono::steady_clock::now() + 60s;
      while (std::chrono::steady_clock::now() < deadline) {
         if (Everything().find(text) != std::string::npos) {
            return true;
         }
         std::this_thread::sleep_for(20ms);
      }
      return false;
   }

   void WriteConfig(const std::string &body) const {
      std::string file = Fixed("/etc/opt/velmor/ravik/ravik.cfg");
      FILE *f = fopen(file.c_str(), "w");
      ASSERT_NE(f, nullptr);
      fputs(body.c_str(), f);
      fclose(f);
   }

   static TestCluster *cluster_;
   TempDir out_;
};

TestCluster *ProgramTest::cluster_ = nullptr;

TEST_F(ProgramTest, OneShotOptions) {
   const std::string usage = "Usage: " + kProgram + " [FLAGS]\nFlags:\n      -v             Print the version number to stdout\n";
   struct Case {
      std::vector<std::string> args;
      int status;
      std::string output;  // the whole standard output (and error, where getopt complains)
   } cases[] = {
      {{"-v"}, 0, kBanner},
      {{"-v", "-u"}, 0, kBanner},  // only the first option counts
      {{"-x"}, 255, kProgram + ": invalid option -- 'x'\n" + usage},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.args[0] + (c.args.size() > 1 ? " " + c.args[1] : ""));
      Outcome outcome = Run(c.args);
      EXPECT_EQ(outcome.status, c.status);
      EXPECT_EQ(outcome.output, c.output);
      EXPECT_FALSE(Exists(Host().PrivatePath("/var/log/velmor") + "/ravik"));
   }
}

TEST_F(ProgramTest, ProbeNeedsBothImageManagementSwitches) {
   struct Case {
      const char *file;  // the tech-preview file, or null for none
      int status;
   } cases[] = {
      {nullptr, 255},
      {"IMAGE_MANAGEMENT = enabled\nIMAGE_MANAGEMENT_RAVIK = enabled\n", 0},
      {"IMAGE_MANAGEMENT = enabled\nIMAGE_MANAGEMENT_RAVIK = disabled\n", 255},
      {"IMAGE_MANAGEMENT_RAVIK = enabled\n", 255},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.file ? c.file : "no file");
      TempDir config;
      mkdir((config / "tolvarFeatures").c_str(), 0755);
      if (c.file) {
         config.Write("tolvarFeatures/techPreview.cfg", c.file);
      }
      EXPECT_EQ(Run({"-p"}, {"VELMOR_CFG_DIR=" + config.path()}).status, c.status);
   }
}

TEST_F(ProgramTest, UpgradeNeedsTheConfigurationStoreLibrary) {
   if (Exists("/lib64/libkelmarkc.so")) {
      GTEST_SKIP() << "this machine has /lib64/libkelmarkc.so";
   }
   TempDir config;
   mkdir((config / "tolvarFeatures").c_str(), 0755);
   config.Write("tolvarFeatures/techPreview.cfg", "RAVIK_CONFIG_STORE = enabled\n");
   EXPECT_EQ(Run({"-u"}).status, 1);
   EXPECT_EQ(Run({"-u"}, {"VELMOR_CFG_DIR=" + config.path()}).status, 1);
}

TEST_F(ProgramTest, UnparsableConfigurationEndsStartUp) {
   WriteConfig("<config><ravik>");
   // The simulator check runs before the file is read.
   ASSERT_EQ(system(("mkdir -p '" + Host().PrivatePath("/etc/velmor") + "/calyd' && touch '" +
                     Host().PrivatePath("/etc/velmor") + "/calyd/mockupPirranHost.txt'").c_str()),
             0);
   Outcome outcome = Run({});
   EXPECT_EQ(outcome.status, 255);
   size_t simulator = outcome.output.find("[Zarvd_EarlyInit] Running in Pirran simulator");
   size_t reading = outcome.output.find("Failed reading");
   size_t failed = outcome.output.find("[Zarvd_EarlyInit] Failed to init brask");
   EXPECT_NE(simulator, std::string::npos) << outcome.output;
   EXPECT_NE(reading, std::string::npos) << outcome.output;
   EXPECT_NE(failed, std::string::npos) << outcome.output;
   EXPECT_LT(simulator, reading);
   EXPECT_LT(reading, failed);
   EXPECT_FALSE(Exists(Fixed("/var/run/velmor/velmor-ravik.PID")));
}

// Starts the service with a configuration file, waits until early initialisation is over and ends
// it with SIGTERM (after a SIGUSR2, which must only set the dump flag).
TEST_F(ProgramTest, EarlyInitialisationAndTerminate) {
   struct Case {
      const char *name;
      std::string mmap;   // ravik.mmapThresholdInKB in the file, empty for none
      bool corruptCaFile;
      std::vector<std::string> present, absent;
      std::vector<std::string> args = {};
   } cases[] = {
      {"threshold 3", "3", false,
       {"[Zarvd_EarlyInit] Ignoring too low mmap threshold: 3",
        ThresholdLine("4")},
       {"Verify client-side CA file"}},
      {"threshold 4 and a corrupt CA file", "4", true,
       {ThresholdLine("4"),
        "[Zarvd_EarlyInit] Verify client-side CA file.",
        "[Zarvd_EarlyInit] Failed to verify client-side CA file"},
       {"Ignoring too low mmap threshold"}},
      // A bare word is no option: the service starts.
      {"defaults", "", false, {ThresholdLine("32")}, {}, {"start"}},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.name);
      SetUp();
      // The file's log name wins over the preset "ravik".
      WriteConfig("<config><log><name>agentlog</name><level>info</level></log>" +
                  (c.mmap.empty() ? std::string() : "<ravik><mmapThresholdInKB>" + c.mmap + "</mmapThresholdInKB></ravik>") +
                  "</config>");
      // The agent's TLS identity, without which it does not run.
      const RavikTest::TestCertificates *certs = RavikTest::GetTestCertificates();
      ASSERT_NE(certs, nullptr);
      std::string ssl = Host().PrivatePath("/etc/velmor") + "/ssl";
      mkdir(ssl.c_str(), 0755);
      ASSERT_EQ(system(("cp '" + certs->rsaServerPem + "' '" + ssl + "/rui.crt' && cp '" + certs->rsaServerKey +
                        "' '" + ssl + "/rui.key'").c_str()),
                0);
      if (c.corruptCaFile) {
         FILE *f = fopen((ssl + "/castore.pem").c_str(), "w");
         fputs("-----BEGIN CERTIFICATE-----\nbm90IGEgY2VydGlmaWNhdGU=\n-----END CERTIFICATE-----\n", f);
         fclose(f);
      }
      Testing::Harness::HostProcess process = Start(c.args);
      ASSERT_TRUE(WaitFor("Creating SSL Contexts")) << Everything();
      std::string said = Everything();
      for (const std::string &text : c.present) {
         EXPECT_THAT(said, HasSubstr(text));
      }
      for (const std::string &text : c.absent) {
         EXPECT_THAT(said, Not(HasSubstr(text)));
      }
      EXPECT_THAT(said, HasSubstr("[Zarvd_EarlyInit] configFilePath = /etc/opt/velmor/ravik/ravik.cfg"));
      std::string logs = ReadTree(Host().PrivatePath("/var/log/velmor"));
      EXPECT_THAT(logs, HasSubstr(" agentlog["));
      EXPECT_TRUE(Exists(Host().PrivatePath("/var/log/velmor") + "/ravik")) << said;

      ASSERT_EQ(kill(process.Pid(), SIGUSR2), 0);
      ASSERT_EQ(kill(process.Pid(), SIGTERM), 0);
      std::optional<int> status = process.Wait(60s);
      ASSERT_TRUE(status.has_value());
      EXPECT_EQ(*status, 0);
   }
}

// The signal handling of the program in a smaller one whose threads log without pause: SIGTERM
// must end it with status 0 every time, its log complete up to a whole last line. Exiting inside
// the handler would deadlock whenever the signal lands on a thread holding a log lock.
TEST(TerminateTest, SigtermEndsTheProcessWithItsLogsFlushed) {
#if defined(__SANITIZE_THREAD__)
   // Under this sanitizer's deferred signal delivery the handler of a process-directed SIGTERM
   // now and then never runs (the terminate thread still waits on its pipe), which says nothing
   // about the program.
   GTEST_SKIP() << "signals are delivered by the thread sanitizer's runtime";
#endif
   for (int run = 0; run < 100; ++run) {
      SCOPED_TRACE("run " + std::to_string(run));
      TempDir logs;
      int ready[2];
      ASSERT_EQ(pipe2(ready, O_CLOEXEC), 0);
      pid_t pid = fork();
      ASSERT_GE(pid, 0);
      if (pid == 0) {
         dup2(ready[1], 1);
         int null = open("/dev/null", O_WRONLY);
         dup2(null, 2);
         std::vector<std::string> args = {RAVIK_TEST_TERMINATE_PROBE, logs.path()};
         execv(args[0].c_str(), CArgs(args).data());
         _exit(97);
      }
      close(ready[1]);
      char line[16] = {};
      ssize_t n = read(ready[0], line, sizeof line - 1);
      close(ready[0]);
      ASSERT_EQ(std::string(line, n > 0 ? n : 0), "ready\n") << ReadTree(logs.path());
      ASSERT_EQ(kill(pid, SIGTERM), 0);

      int status = 0;
      auto deadline = std::chrono::steady_clock::now() + 30s;
      pid_t done = 0;
      while ((done = waitpid(pid, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < deadline) {
         std::this_thread::sleep_for(5ms);
      }
      if (done == 0) {
         kill(pid, SIGKILL);
         waitpid(pid, &status, 0);
         FAIL() << "the probe did not end after SIGTERM";
      }
      ASSERT_TRUE(WIFEXITED(status)) << "signal " << WTERMSIG(status);
      EXPECT_EQ(WEXITSTATUS(status), 0);

      // The current file; rolled ones are compressed.
      std::string text = ReadFileText(logs / "probe.log");
      ASSERT_FALSE(text.empty());
      EXPECT_EQ(text.back(), '\n') << text.substr(text.size() > 300 ? text.size() - 300 : 0);
      size_t start = text.rfind('\n', text.size() - 2);
      std::string last = text.substr(start == std::string::npos ? 0 : start + 1);
      // A whole record: its head, its text and the line end (the pool may log last).
      EXPECT_THAT(last, testing::ContainsRegex("^[0-9-]+T[0-9:.]+Z info probe\\[[0-9]+\\] \\[[^]]+\\] .+\n$")) << last;
      EXPECT_THAT(text, HasSubstr(" end\n"));
      if (testing::Test::HasFailure()) {
         break;
      }
   }
}

}  // namespace
