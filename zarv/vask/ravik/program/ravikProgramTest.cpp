// The built program, run as the service manager runs it: options, early initialisation over its
// fixed paths (inside a test host of the multi-host harness, whose fixed paths are private), and
// the signals.

#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <regex>
#include <sstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "lib/file/tempDirTestSupport.h"
#include "lib/ssl/sslTestCertificates.h"
#include "pektl/pektlTypes.h"
#include "tamsk/lib/pektra/typeInfo.h"
#include "testing/harness/testCluster.h"
#include "platform/kelmark/kelmarkc.h"
#include "zarv/common/zarvCommon.h"
#include "zarv/common/zarvPektraTestSupport.h"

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
   return std::string("[Zarvd_EarlyInit] Setting malloc mmap threshold to ") + kilobytes +
          " KB (ret=" + kMalloptResult + ")";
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

// Which of the program's files a read takes: its log, or its state-dump log (its profile log is
// neither).
enum class Files { kLog, kDumpLog };

// Every file below a directory of the kind asked for, concatenated.
std::string ReadTree(const std::string &directory, Files which = Files::kLog) {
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
         text += ReadTree(path, which);
      } else if (name.rfind("ravik-profiler", 0) != 0 &&
                 (name.rfind("ravikDump", 0) == 0) == (which == Files::kDumpLog)) {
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
      for (const char *fixed :
           {"/etc/opt/velmor/ravik", "/etc/velmor", "/var/log/velmor", "/var/run/velmor", "/opt/velmor/ravik"}) {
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
   Testing::Harness::HostProcess Start(std::vector<std::string> args, const std::vector<std::string> &env = {},
                                       const std::string &runDirectory = "") {
      std::string output = out_ / "output";
      out_.Write("output", "");  // nothing of an earlier run may be taken for this one's
      args.insert(args.begin(), kProgram);
      return Spawn(args, output, env, "", "", runDirectory);
   }

   // Runs the program args[0] in the host with its output and errors in the file (its errors in
   // a file of their own when one is named), in the working directory when one is named. A run
   // directory named is bound over /var/run in a mount namespace of the program's own: there the
   // host's /var/run/velmor is not.
   static Testing::Harness::HostProcess Spawn(std::vector<std::string> args, const std::string &output,
                                              const std::vector<std::string> &env = {}, const std::string &errors = "",
                                              const std::string &directory = "", const std::string &runDirectory = "") {
      return Host().Spawn([args, env, output, errors, directory, runDirectory]() mutable {
         int fd = open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
         if (fd < 0 || dup2(fd, 1) < 0 || dup2(fd, 2) < 0) {
            return 98;
         }
         if (!runDirectory.empty() &&
             (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
              mount(runDirectory.c_str(), "/var/run", nullptr, MS_BIND, nullptr) != 0)) {
            return 96;
         }
         if (!errors.empty()) {
            int err = open(errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
            if (err < 0 || dup2(err, 2) < 0) {
               return 98;
            }
         }
         if (!directory.empty() && chdir(directory.c_str()) != 0) {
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

   struct Split {
      int status = -1;
      std::string output, errors;
   };
   // Runs the program in a working directory of its own, with its standard error apart. Its
   // files are its own too: opening the started program's output again would truncate it under a
   // program that is still writing there, and its next line would land in this run's output.
   Split RunApart(std::vector<std::string> args, const std::string &directory, const std::string &runDirectory = "") {
      args.insert(args.begin(), kProgram);
      Testing::Harness::HostProcess process =
         Spawn(args, out_ / "apart-output", {}, out_ / "apart-errors", directory, runDirectory);
      std::optional<int> status = process.Wait(60s);
      return {status ? *status : -1, ReadFileText(out_ / "apart-output"), ReadFileText(out_ / "apart-errors")};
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

   // What the agent does not start without: its TLS identity and its result filter's table.
   static void InstallIdentity() {
      const RavikTest::TestCertificates *certs = RavikTest::GetTestCertificates();
      ASSERT_NE(certs, nullptr);
      std::string ssl = Host().PrivatePath("/etc/velmor") + "/ssl";
      mkdir(ssl.c_str(), 0755);
      ASSERT_EQ(system(("cp '" + certs->rsaServerPem + "' '" + ssl + "/rui.crt' && cp '" + certs->rsaServerKey + "' '" +
                        ssl + "/rui.key'")
                          .c_str()),
                0);
      Brask::Ref<Pektra::DataArray<Pektra::KeyAnyValue>> table(new Pektra::DataArray<Pektra::KeyAnyValue>());
      Brask::Ref<Pektra::KeyAnyValue> entry(new Pektra::KeyAnyValue());
      entry->key = "pektl.query.PropertyCollector.TraversalSpec/type";
      entry->value = Brask::Ref<Pektra::Any>(new Pektra::Primitive<std::string>("Folder"));
      table->Append(entry.GetPtr());
      std::string install = Host().PrivatePath("/opt/velmor/ravik") + "/ravik";
      mkdir(install.c_str(), 0755);
      FILE *f = fopen((install + "/zarvResultFilter.xml").c_str(), "w");
      ASSERT_NE(f, nullptr);
      fputs(ZarvCommon::SerializeObject(table.GetPtr()).c_str(), f);
      fclose(f);
   }

   static TestCluster *cluster_;
   TempDir out_;
};

TestCluster *ProgramTest::cluster_ = nullptr;

TEST_F(ProgramTest, OneShotOptions) {
   // The usage names every option and every exit status of a start.
   Outcome help = Run({"-h"});
   EXPECT_EQ(help.status, 0);
   const std::string &usage = help.output;
   EXPECT_EQ(
      usage.rfind("Usage: " + kProgram + " [FLAGS]\nFlags:\n      -v             Print the version number to stdout\n",
                  0),
      0u)
      << usage;
   for (const char *line :
        {"\n      -u  ", "\n      -p  ", "\n      -h, --help  ", "\n      3  ", "\n      4  ", "\n      5  ",
         "\n      6  ", "\n      7  ", "\n      8  ", "\n      9  ", "\n      255  "}) {
      EXPECT_THAT(usage, HasSubstr(line));
   }
   // A taken port of the agent's own does not end a start: it is tried again.
   EXPECT_THAT(usage,
               HasSubstr("\n      8              A module's start found its port in use; the agent's own ports"));
   EXPECT_THAT(usage, HasSubstr("do not end the\n                     start: the agent tries them again"));
   EXPECT_THAT(usage, testing::Not(HasSubstr("is in use or cannot be bound")));
   struct Case {
      std::vector<std::string> args;
      int status;
      std::string output;  // the whole standard output (and error, where getopt complains)
   } cases[] = {
      {{"-v"}, 0, kBanner},
      {{"-v", "-u"}, 0, kBanner},  // only the first option counts
      {{"--help"}, 0, usage},
      {{"-x"}, 255, kProgram + ": invalid option -- 'x'\n" + usage},
      {{"--verbose"}, 255, kProgram + ": unrecognized option '--verbose'\n" + usage},
      // The service takes no arguments: a stray word would otherwise start it.
      {{"extra"}, 255, kProgram + ": unexpected argument 'extra'\n" + usage},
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

// The store's stand-in library at its fixed path: each run gets a copy of the host's mount
// namespace with a directory of ours bound over /lib64 (the program loader's link and the
// library), so the machine's /lib64 is never touched.
TEST_F(ProgramTest, UpgradeMovesTheFilesIntoTheStoreAndFailsWithoutASetting) {
   if (Exists("/lib64/libkelmarkc.so") || !Exists("/lib64")) {
      GTEST_SKIP() << "this machine has /lib64/libkelmarkc.so or no /lib64";
   }
   TempDir lib64;
   ASSERT_EQ(system(("cp -P /lib64/* '" + lib64.path() + "/' && cp '" RAVIK_TEST_KELMARK "' '" + lib64.path() +
                     "/libkelmarkc.so'")
                       .c_str()),
             0);
   TempDir features;
   mkdir((features / "tolvarFeatures").c_str(), 0755);
   features.Write("tolvarFeatures/techPreview.cfg", "RAVIK_CONFIG_STORE = enabled\n");
   TempDir store;
   const std::vector<std::string> env = {"VELMOR_CFG_DIR=" + features.path(),
                                         std::string(KELMARK_STORE_FILE_VARIABLE) + "=" + (store / "store")};
   auto upgrade = [&] {
      std::string output = out_ / "upgrade-output";
      std::vector<std::string> args = {kProgram, "-u"};
      Testing::Harness::HostProcess process = Host().Spawn([&, args]() mutable {
         int fd = open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
         if (fd < 0 || dup2(fd, 1) < 0 || dup2(fd, 2) < 0) {
            return 98;
         }
         if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
             mount(lib64.path().c_str(), "/lib64", nullptr, MS_BIND, nullptr) != 0) {
            return 96;
         }
         for (const std::string &e : env) {
            putenv(strdup(e.c_str()));
         }
         execv(args[0].c_str(), CArgs(args).data());
         return 97;
      });
      std::optional<int> status = process.Wait(60s);
      return status ? *status : -1;
   };

   std::string hostList = Fixed("/etc/opt/velmor/ravik/hostlist");
   { std::ofstream(hostList) << "<hostList>host-17.example</hostList>"; }
   WriteConfig("<config><ravik><hostTimeout>13</hostTimeout></ravik></config>");
   EXPECT_EQ(upgrade(), 0) << ReadFileText(out_ / "upgrade-output");
   EXPECT_FALSE(Exists(hostList));
   EXPECT_TRUE(Exists(Fixed("/etc/opt/velmor/ravik/old-hostlist")));
   std::string stored = ReadFileText(store / "store");
   EXPECT_THAT(stored, HasSubstr("ravik\thost_timeout\tL\t13\n"));
   EXPECT_THAT(stored, HasSubstr("host_list\tdata\tS\t"));

   WriteConfig("<config><ravik></ravik></config>");
   EXPECT_EQ(upgrade(), 2) << ReadFileText(out_ / "upgrade-output");
}

TEST_F(ProgramTest, AnUnknownOptionShowsTheUsageOnStandardError) {
   TempDir directory;
   Split unknown = RunApart({"-x"}, directory.path());
   EXPECT_EQ(unknown.status, 255);
   EXPECT_EQ(unknown.output, "");
   EXPECT_EQ(unknown.errors, kProgram + ": invalid option -- 'x'\n" + Run({"-h"}).output);
}

// A socket of another program listening on the TCP port in the host; -1 when it cannot be made.
int ListenInHost(const TestHost &host, uint16_t port) {
   int fd = -1;
   host.InNetwork([&] {
      fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in any = {};
      any.sin_family = AF_INET;
      any.sin_port = htons(port);
      any.sin_addr.s_addr = htonl(INADDR_ANY);
      if (fd >= 0 && (bind(fd, reinterpret_cast<sockaddr *>(&any), sizeof any) != 0 || listen(fd, 1) != 0)) {
         close(fd);
         fd = -1;
      }
   });
   return fd;
}

// A cluster port another program holds when an agent that was configured before starts again: the
// start goes on, and the log says on what port it could not listen and why, each layer in one
// line, and nothing that is not so (this host is in the list it read).
TEST_F(ProgramTest, ATakenClusterPortLogsWhatFailedAndNothingElse) {
   WriteConfig("<config></config>");
   InstallIdentity();
   {
      std::ofstream(Fixed("/etc/opt/velmor/ravik/hostlist"))
         << "host-1\n<obj xmlns:xsd=\"http://www.w3.org/2001/XMLSchema\" xmlns:xsi=\"http://www.w3.org/2001/"
            "XMLSchema-instance\" xmlns=\"urn:vask\" versionId=\"1.0\" xsi:type=\"VaskHostList\"><faultDomainId>"
            "cluster-1</faultDomainId><version>3</version><host><hostId>host-1</hostId><hostName>host-1.example"
            "</hostName><sslThumbprint>00:11:22:33:44:55:66:77:88:99:AA:BB:CC:DD:EE:FF:00:11:22:33</sslThumbprint>"
            "<ipAddress>127.0.0.1</ipAddress><calydPort>443</calydPort><version>7.0.0</version><build>1</build>"
            "</host></obj>";
   }
   int squatter = ListenInHost(Host(), 8182);
   ASSERT_GE(squatter, 0);
   Testing::Harness::HostProcess process = Start({});
   // The election's first pass comes after its sockets were set up from the list.
   ASSERT_TRUE(WaitFor("Not running election")) << Everything();
   std::string logs = ReadTree(Host().PrivatePath("/var/log/velmor"));
   EXPECT_THAT(logs, HasSubstr("] Failed binding to server socket :8182 - Address already in use\n"));
   EXPECT_THAT(logs, HasSubstr("] Going to Uninitialized state - unable to listen for connections on port 8182, "
                               "error Address already in use\n"));
   EXPECT_THAT(logs, Not(HasSubstr("--> build-")));
   EXPECT_THAT(logs, Not(HasSubstr("Local host not in new host list")));
   ASSERT_EQ(kill(process.Pid(), SIGTERM), 0);
   std::optional<int> status = process.Wait(30s);
   close(squatter);
   ASSERT_TRUE(status.has_value());
   EXPECT_EQ(*status, 0);
}

// Whether something listens on the TCP port of the loop-back address in the host.
bool ListensInHost(const TestHost &host, uint16_t port) {
   bool connected = false;
   host.InNetwork([&] {
      int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in at = {};
      at.sin_family = AF_INET;
      at.sin_port = htons(port);
      at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      connected = fd >= 0 && connect(fd, reinterpret_cast<sockaddr *>(&at), sizeof at) == 0;
      if (fd >= 0) {
         close(fd);
      }
   });
   return connected;
}

// Another program that holds both of the agent's ports while it starts keeps them from it only
// while it holds them: the start goes on, the log says at error which ports and who holds them,
// and the agent listens on both once they are free.
TEST_F(ProgramTest, PortsHeldAtTheStartAreSaidWithTheirHolderAndListenedOnOnceFreed) {
   WriteConfig("<config></config>");
   InstallIdentity();
   int cluster = ListenInHost(Host(), 8182);
   int api = ListenInHost(Host(), 9089);
   ASSERT_GE(cluster, 0);
   ASSERT_GE(api, 0);
   Testing::Harness::HostProcess process = Start({});
   const std::string holder = "held by user root (uid 0), process " + std::to_string(getpid()) + " (";
   ASSERT_TRUE(
      WaitFor("Cannot listen on the SOAP adapter port 9089 (ravik.soapAdapterPort): Address already in "
              "use, " +
              holder))
      << Everything();
   ASSERT_TRUE(WaitFor("] Port 8182 is " + holder)) << Everything();
   close(cluster);
   close(api);
   const auto deadline = std::chrono::steady_clock::now() + 60s;
   while (!(ListensInHost(Host(), 8182) && ListensInHost(Host(), 9089)) &&
          std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(100ms);
   }
   EXPECT_TRUE(ListensInHost(Host(), 8182)) << Everything();
   EXPECT_TRUE(ListensInHost(Host(), 9089)) << Everything();
   EXPECT_THAT(Everything(), Not(HasSubstr("Failed to start modules")));
   ASSERT_EQ(kill(process.Pid(), SIGTERM), 0);
   std::optional<int> status = process.Wait(30s);
   ASSERT_TRUE(status.has_value());
   EXPECT_EQ(*status, 0);
}

// Every setup a new operator can get wrong ends the start with one line on standard error that
// names the file or setting and the reason (the same line in the log once there is one), its own
// exit status, no panic, no core file and no PID file.
TEST_F(ProgramTest, StartupFailuresNameTheFileAndTheReason) {
   const std::string ssl = "/etc/velmor/ssl";
   struct Case {
      const char *name;
      std::function<void()> breakIt;  // run on a complete setup
      int status;
      std::string line;  // the whole line, or its start when it ends in "..."
      bool inLog;
   } cases[] = {
      {"no configuration file", [] { unlink(Fixed("/etc/opt/velmor/ravik/ravik.cfg").c_str()); }, 4,
       "Failed reading /etc/opt/velmor/ravik/ravik.cfg: No such file or directory", false},
      {"unparsable configuration file", [this] { WriteConfig("<config><ravik>"); }, 4,
       "Failed reading /etc/opt/velmor/ravik/ravik.cfg. Line ...", false},
      {"log directory under a file",
       [this] {
          WriteConfig("<config><log><directory>/etc/opt/velmor/ravik/ravik.cfg/logs</directory></log></config>");
       },
       5, "Cannot write the log directory /etc/opt/velmor/ravik/ravik.cfg/logs: Not a directory", false},
      {"PID file that cannot be locked",
       [] { ASSERT_EQ(mkdir(Fixed("/var/run/velmor/velmor-ravik.PID").c_str(), 0755), 0); }, 9,
       "Cannot lock the PID file /var/run/velmor/velmor-ravik.PID: Is a directory", false},
      {"no certificate", [&] { unlink(Fixed(ssl + "/rui.crt").c_str()); }, 6,
       "Cannot read the agent certificate /etc/velmor/ssl/rui.crt: No such file or directory", true},
      {"certificate path that is a directory",
       [&] {
          unlink(Fixed(ssl + "/rui.crt").c_str());
          ASSERT_EQ(mkdir(Fixed(ssl + "/rui.crt").c_str(), 0755), 0);
       },
       6, "Cannot read the agent certificate /etc/velmor/ssl/rui.crt: Is a directory", true},
      {"no key", [&] { unlink(Fixed(ssl + "/rui.key").c_str()); }, 6,
       "Cannot read the agent key /etc/velmor/ssl/rui.key: No such file or directory", true},
      {"certificate that is none",
       [&] {
          FILE *f = fopen(Fixed(ssl + "/rui.crt").c_str(), "w");
          fputs("not a certificate\n", f);
          fclose(f);
       },
       6, "Cannot use the agent certificate /etc/velmor/ssl/rui.crt with the key /etc/velmor/ssl/rui.key: ...", true},
      {"no result filter", [] { unlink(Fixed("/opt/velmor/ravik/ravik/zarvResultFilter.xml").c_str()); }, 7,
       "Cannot read the result filter /opt/velmor/ravik/ravik/zarvResultFilter.xml: No such file or directory", true},
      {"result filter that the reader refuses",
       [] {
          FILE *f = fopen(Fixed("/opt/velmor/ravik/ravik/zarvResultFilter.xml").c_str(), "w");
          fputs("<obj versionId=\"6.0\">5</obj>", f);
          fclose(f);
       },
       7,
       "Cannot use the result filter /opt/velmor/ravik/ravik/zarvResultFilter.xml: namespace \"\" for Version is "
       "expected to start with urn:...",
       true},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.name);
      SetUp();
      WriteConfig("<config></config>");
      InstallIdentity();
      c.breakIt();
      TempDir directory;
      Split run = RunApart({}, directory.path());
      EXPECT_EQ(run.status, c.status) << run.output << run.errors;
      bool prefix = c.line.size() > 3 && c.line.compare(c.line.size() - 3, 3, "...") == 0;
      std::string start = prefix ? c.line.substr(0, c.line.size() - 3) : c.line;
      ASSERT_FALSE(run.errors.empty());
      EXPECT_EQ(std::count(run.errors.begin(), run.errors.end(), '\n'), 1) << run.errors;
      EXPECT_EQ(run.errors.back(), '\n');
      if (prefix) {
         EXPECT_EQ(run.errors.rfind(start, 0), 0u) << run.errors;
      } else {
         EXPECT_EQ(run.errors, c.line + "\n");
      }
      std::string logs = ReadTree(Host().PrivatePath("/var/log/velmor"));
      if (c.inLog) {
         EXPECT_THAT(logs, HasSubstr("] " + run.errors));
         // Once, not again from another layer of the start.
         std::string reason = run.errors.substr(0, run.errors.size() - 1);
         size_t times = 0;
         for (size_t at = logs.find(reason); at != std::string::npos; at = logs.find(reason, at + 1)) {
            ++times;
         }
         EXPECT_EQ(times, 1u) << logs;
      }
      std::string said = run.output + run.errors + logs;
      EXPECT_THAT(said, Not(HasSubstr("Panic")));
      EXPECT_THAT(said, Not(HasSubstr("Backtrace")));
      // No exception's record in what the operator reads: a backtrace line for each frame, the
      // type's mangled name.
      EXPECT_THAT(run.errors + logs, Not(HasSubstr("--> build-")));
      EXPECT_THAT(run.errors + logs, Not(testing::ContainsRegex("N[0-9]+Brask[0-9]")));
      EXPECT_EQ(system(("test -z \"$(ls -A '" + directory.path() + "')\"").c_str()), 0)
         << "a file in the working directory";
      struct stat pid;
      EXPECT_FALSE(stat(Fixed("/var/run/velmor/velmor-ravik.PID").c_str(), &pid) == 0 && S_ISREG(pid.st_mode));
   }
}

// Starts the service with a configuration file, waits until early initialisation is over and ends
// it with SIGTERM (after a SIGUSR2, which must only set the dump flag).
TEST_F(ProgramTest, EarlyInitialisationAndTerminate) {
   struct Case {
      const char *name;
      std::string mmap;  // ravik.mmapThresholdInKB in the file, empty for none
      bool corruptCaFile;
      std::vector<std::string> present, absent;
      std::vector<std::string> args = {};
      bool simulator = false;
   } cases[] = {
      {"threshold 3",
       "3",
       false,
       {"[Zarvd_EarlyInit] Ignoring too low mmap threshold: 3", ThresholdLine("4")},
       {"Verify client-side CA file"}},
      {"threshold 4 and a corrupt CA file",
       "4",
       true,
       {ThresholdLine("4"), "[Zarvd_EarlyInit] Verify client-side CA file.",
        "[Zarvd_EarlyInit] Failed to verify client-side CA file"},
       {"Ignoring too low mmap threshold"}},
      {"defaults in the simulator", "", false, {ThresholdLine("32")}, {}, {}, true},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.name);
      SetUp();
      // The file's log name wins over the preset "ravik".
      WriteConfig(
         "<config><log><name>agentlog</name><level>info</level></log>" +
         (c.mmap.empty() ? std::string() : "<ravik><mmapThresholdInKB>" + c.mmap + "</mmapThresholdInKB></ravik>") +
         "</config>");
      InstallIdentity();
      if (c.simulator) {
         ASSERT_EQ(system(("mkdir -p '" + Host().PrivatePath("/etc/velmor") + "/calyd' && touch '" +
                           Host().PrivatePath("/etc/velmor") + "/calyd/mockupPirranHost.txt'")
                             .c_str()),
                   0);
      }
      std::string ssl = Host().PrivatePath("/etc/velmor") + "/ssl";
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
      // The simulator check runs before the file is read.
      size_t simulator = said.find("[Zarvd_EarlyInit] Running in Pirran simulator");
      EXPECT_EQ(simulator != std::string::npos, c.simulator);
      if (c.simulator) {
         EXPECT_LT(simulator, said.find("Log path: "));
      }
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

// The files below a directory with their inode numbers, as `ls` lists them: a rolled or replaced
// file shows.
std::string Listing(const std::string &directory) {
   std::string text;
   FILE *ls = popen(("ls -1iR '" + directory + "' 2>&1").c_str(), "r");
   char buffer[4096];
   size_t n;
   while (ls != nullptr && (n = fread(buffer, 1, sizeof buffer, ls)) > 0) {
      text.append(buffer, n);
   }
   if (ls != nullptr) {
      pclose(ls);
   }
   return text;
}

std::string LastLine(const std::string &text) {
   size_t start = text.size() < 2 ? std::string::npos : text.rfind('\n', text.size() - 2);
   return text.substr(start == std::string::npos ? 0 : start + 1);
}

// A second agent on the host leaves the first one alone, also when the PID file's directory was
// missing; a stop on SIGTERM or SIGINT says why as the log's last line and takes the PID file away;
// a PID file left by a process that is gone is taken over.
TEST_F(ProgramTest, OneAgentPerHostAndAPidFileThatGoesWithIt) {
   const std::string logDirectory = Host().PrivatePath("/var/log/velmor");
   struct Case {
      const char *name;
      int signal;
      const char *line;
      bool stalePidFile;
      bool noPidDirectory;
   } cases[] = {
      {"SIGTERM", SIGTERM, "Shutting down on SIGTERM", false, false},
      {"SIGINT over a stale PID file", SIGINT, "Shutting down on SIGINT", true, false},
      {"SIGTERM with no PID file directory", SIGTERM, "Shutting down on SIGTERM", false, true},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.name);
      SetUp();
      WriteConfig("<config></config>");
      InstallIdentity();
      TempDir run;  // both agents' /var/run, without a velmor directory
      const std::string runDirectory = c.noPidDirectory ? run.path() : "";
      const std::string pidFile = c.noPidDirectory ? run / "velmor/velmor-ravik.PID"
                                                   : Fixed("/var/run/velmor/velmor-ravik.PID");
      if (c.stalePidFile) {
         out_.Write("stale", "999999");
         ASSERT_EQ(system(("cp '" + (out_ / "stale") + "' '" + pidFile + "'").c_str()), 0);
      }
      Testing::Harness::HostProcess first = Start({}, {}, runDirectory);
      ASSERT_TRUE(WaitFor("Check resources every 60 secs")) << Everything();
      const std::string pid = std::to_string(first.Pid());
      ASSERT_EQ(ReadFileText(pidFile), pid);
      if (c.noPidDirectory) {
         struct stat made;
         ASSERT_EQ(stat((run / "velmor").c_str(), &made), 0);
         EXPECT_TRUE(S_ISDIR(made.st_mode));
         EXPECT_EQ(made.st_mode & 07777, 0755u);
      }
      struct stat before, after;
      ASSERT_EQ(stat(pidFile.c_str(), &before), 0);
      std::string listing = Listing(logDirectory);
      std::string logs = ReadTree(logDirectory);

      TempDir directory;
      Split second = RunApart({}, directory.path(), runDirectory);
      EXPECT_EQ(second.status, 3);
      EXPECT_EQ(second.errors, "ravik is already running (pid " + pid + ")\n");
      EXPECT_EQ(second.output, "");
      ASSERT_EQ(stat(pidFile.c_str(), &after), 0);
      EXPECT_EQ(ReadFileText(pidFile), pid);
      EXPECT_EQ(after.st_ino, before.st_ino);
      EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
      EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
      // The first agent may have logged on meanwhile, but nothing it had is changed or rolled.
      EXPECT_EQ(Listing(logDirectory), listing);
      EXPECT_EQ(ReadTree(logDirectory).substr(0, logs.size()), logs);

      ASSERT_EQ(kill(first.Pid(), c.signal), 0);
      std::optional<int> status = first.Wait(30s);
      ASSERT_TRUE(status.has_value());
      EXPECT_EQ(*status, 0);
      EXPECT_FALSE(Exists(pidFile));
      EXPECT_THAT(LastLine(ReadTree(logDirectory)), testing::EndsWith("] " + std::string(c.line) + "\n"));
   }
}

// Lines of the text that contain the needle.
size_t CountOf(const std::string &text, const std::string &needle) {
   size_t count = 0;
   for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size())) {
      ++count;
   }
   return count;
}

// The program from a minimal configuration: it marks itself with its PID file, starts every module
// (or its stand-in), checks its resources, sets its open-file limit, answers SIGUSR2 with a state
// dump in its log and ends with 0 on SIGTERM, taking its PID file with it.
TEST_F(ProgramTest, ServiceStartsServesAndStops) {
   // The poll interval is short so that the dumps come soon.
   WriteConfig(
      "<config><ravik><maxFds>1500</maxFds><dumpRequestPollInterval>2</dumpRequestPollInterval>"
      "</ravik></config>");
   InstallIdentity();
   // The program starts with an open-file limit below what it may take, as from a shell's
   // defaults, and takes all of it: the setting may raise it, never lower it.
   rlimit own{};
   ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &own), 0);
   rlimit lowered = own;
   lowered.rlim_cur = std::min<rlim_t>(own.rlim_max, 1024);
   ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &lowered), 0);
   Testing::Harness::HostProcess process = Start({});
   ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &own), 0);
   const std::string openFilesWanted = std::to_string(std::max<rlim_t>(own.rlim_max, 1500));
   ASSERT_TRUE(WaitFor("Check resources every 60 secs, soft limit 204800, hard limit 256000.")) << Everything();
   std::string said = Everything();
   EXPECT_THAT(said,
               HasSubstr("[Ravik_Main] Starting " RAVIK_TEST_PRODUCT_NAME " 7.0.0 build-" RAVIK_TEST_BUILD_NUMBER));
   EXPECT_THAT(said, HasSubstr("Listening for connections on port 8182"));
   EXPECT_THAT(said, HasSubstr("[ZarvPektra] SOAP adapter started on port 9089"));
   EXPECT_THAT(said, Not(HasSubstr("is a stand-in")));
   EXPECT_THAT(said, Not(HasSubstr("Failed to start modules")));
   // The inventory is the real one; without a host-management service its start goes on without
   // the connection (the reconnection it schedules is logged at verbose, below this log's level).
   EXPECT_THAT(said, Not(HasSubstr("Module Vask::Inventory::")));
   EXPECT_TRUE(WaitFor("] Failed to discover version: ")) << Everything();

   std::string pidFile = Fixed("/var/run/velmor/velmor-ravik.PID");
   EXPECT_EQ(ReadFileText(pidFile), std::to_string(process.Pid()));
   struct stat st;
   ASSERT_EQ(stat(pidFile.c_str(), &st), 0);
   EXPECT_EQ(st.st_mode & 07777, 0644u);

   // The open-file limit is set right after the memory checker has started and said so.
   ASSERT_TRUE(WaitFor("Set system limit to " + openFilesWanted)) << Everything();
   std::ifstream limits("/proc/" + std::to_string(process.Pid()) + "/limits");
   std::string line, openFiles;
   while (std::getline(limits, line)) {
      if (line.rfind("Max open files", 0) == 0) {
         openFiles = line;
      }
   }
   EXPECT_THAT(openFiles, testing::ContainsRegex("Max open files +" + openFilesWanted + " +" + openFilesWanted + " "))
      << openFiles;

   // The dumps go to the dump log.
   auto logs = [&] { return ReadTree(Host().PrivatePath("/var/log/velmor"), Files::kDumpLog); };
   auto waitForDumps = [&](size_t count) {
      auto deadline = std::chrono::steady_clock::now() + 60s;
      while (CountOf(logs(), "END DUMP") < count && std::chrono::steady_clock::now() < deadline) {
         std::this_thread::sleep_for(10ms);
      }
      return CountOf(logs(), "END DUMP") >= count;
   };
   // A first dump shows when a poll ran; the next one is a whole interval later, so two signals
   // sent right after the dump fall between the same two polls.
   ASSERT_EQ(kill(process.Pid(), SIGUSR2), 0);
   ASSERT_TRUE(waitForDumps(1)) << Everything();
   ASSERT_EQ(kill(process.Pid(), SIGUSR2), 0);
   ASSERT_EQ(kill(process.Pid(), SIGUSR2), 0);
   ASSERT_TRUE(waitForDumps(2)) << Everything();
   // Two more polls pass without a dump of their own.
   std::this_thread::sleep_for(std::chrono::seconds(4));
   said = logs();
   EXPECT_EQ(CountOf(said, "BEGIN DUMP"), 2u) << said;
   EXPECT_EQ(CountOf(said, "END DUMP"), 2u);
   size_t begin = said.rfind("BEGIN DUMP\n"), time = said.rfind("Time="), opId = said.rfind("OpId="),
          reason = said.rfind("Dump Reason=User\n"), end = said.rfind("END DUMP\n");
   EXPECT_LT(begin, time);
   EXPECT_LT(time, opId);
   EXPECT_LT(opId, reason);
   EXPECT_LT(reason, end);
   // The service's own section comes first, right after the reason (the log marks each line
   // after a record's first).
   EXPECT_EQ(said.find("Dump Reason=User\n--> \n--> MODULE=RavikService \n--> Cluster state: ", reason), reason)
      << said;
   // The cluster manager writes its section into the dump.
   size_t module = said.rfind("MODULE=ClusterManager");
   ASSERT_NE(module, std::string::npos) << said;
   EXPECT_LT(reason, module);
   EXPECT_LT(module, end);
   EXPECT_THAT(said.substr(module, end - module), HasSubstr("ravikTcpPort=8182"));
   // So does the inventory, with its own host and no host agent to connect to.
   size_t inventory = said.rfind("MODULE=InventoryManager");
   ASSERT_NE(inventory, std::string::npos) << said;
   EXPECT_LT(reason, inventory);
   EXPECT_LT(inventory, end);
   EXPECT_THAT(said.substr(inventory, end - inventory), HasSubstr("Host agent connection state: NotConnected"));
   EXPECT_THAT(said.substr(inventory, end - inventory), HasSubstr("__localhost__ state="));
   // So does the policy manager.
   size_t policies = said.find("MODULE = Policy Management\n", reason);
   size_t policiesEnd = said.find("END MODULE = Policy Management\n", reason);
   ASSERT_NE(policiesEnd, std::string::npos) << said;
   EXPECT_LT(policies, policiesEnd);
   EXPECT_NE(said.substr(policies, policiesEnd - policies).find("GlobalPolicy = (object)"), std::string::npos);
   EXPECT_LT(policiesEnd, end);

   ASSERT_EQ(kill(process.Pid(), SIGTERM), 0);
   std::optional<int> status = process.Wait(30s);
   ASSERT_TRUE(status.has_value());
   EXPECT_EQ(*status, 0);
   EXPECT_FALSE(Exists(pidFile));

   // Without a "log/level" every logger is at info, whatever module it belongs to.
   std::istringstream lines(ReadTree(Host().PrivatePath("/var/log/velmor")));
   std::string record, below;
   size_t count = 0;
   while (std::getline(lines, record)) {
      std::istringstream words(record);
      std::string time, level;
      words >> time >> level;
      if (level == "verbose" || level == "trivia") {
         below += ++count <= 5 ? record + "\n" : "";
      }
   }
   EXPECT_EQ(count, 0u) << below;
}

// The agent with the host-management double in its host: the inventory's start connects to it
// and the inventory takes the connection up; the agent still ends with 0 on SIGTERM.
TEST_F(ProgramTest, TheInventoryConnectsToTheHostService) {
   const RavikTest::TestCertificates *certs = RavikTest::GetTestCertificates();
   ASSERT_NE(certs, nullptr);
   WriteConfig("<config><log><level>verbose</level></log></config>");
   InstallIdentity();
   std::string serviceLog = out_ / "service";
   std::vector<std::string> serviceArgs = {RAVIK_TEST_HOST_SERVICE_DOUBLE,
                                           "--cert",
                                           certs->rsaServerPem,
                                           "--key",
                                           certs->rsaServerKey,
                                           "--port",
                                           "443",
                                           "--direct-port",
                                           "0",
                                           "--ticket-dir",
                                           out_.path()};
   Testing::Harness::HostProcess service = Spawn(serviceArgs, serviceLog);
   auto deadline = std::chrono::steady_clock::now() + 60s;
   while (ReadFileText(serviceLog).find("direct endpoint") == std::string::npos &&
          std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(20ms);
   }
   ASSERT_THAT(ReadFileText(serviceLog), HasSubstr("listening on 127.0.0.1:443 (tls)"));

   Testing::Harness::HostProcess process = Start({});
   ASSERT_TRUE(WaitFor("Connected to Calyd")) << Everything() << ReadFileText(serviceLog);
   ASSERT_TRUE(WaitFor("Check resources every 60 secs")) << Everything();
   std::string said = Everything();
   EXPECT_THAT(said, Not(HasSubstr("Failed to start modules")));
   EXPECT_THAT(said, Not(HasSubstr("Failed to discover version")));
   EXPECT_THAT(ReadFileText(serviceLog), HasSubstr("AcquireLocalTicket"));
   // The cluster manager reads the host's product through the inventory once connected.
   ASSERT_TRUE(WaitFor("Host Version ")) << Everything();
   EXPECT_THAT(Everything(), Not(HasSubstr("Product is NULL")));

   ASSERT_EQ(kill(process.Pid(), SIGTERM), 0);
   std::optional<int> status = process.Wait(30s);
   ASSERT_TRUE(status.has_value());
   EXPECT_EQ(*status, 0);
   ASSERT_EQ(kill(service.Pid(), SIGTERM), 0);
   EXPECT_TRUE(service.Wait(30s).has_value());
}

// The agent's SOAP port as the management server meets it, from inside the agent's host: login
// and its cookie, the access check, requests that never reach a method, and a state dump.
namespace api {

std::string Envelope(const std::string &body) {
   return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
          "<soapenv:Envelope xmlns:soapenv=\"http://schemas.xmlsoap.org/soap/envelope/\"><soapenv:Body>" +
          body + "</soapenv:Body></soapenv:Envelope>";
}

std::string ServiceCall(const std::string &element, const std::string &arguments = std::string()) {
   return "<" + element + " xmlns=\"urn:vask\"><_this type=\"VaskRavikService\">ravikService</_this>" + arguments +
          "</" + element + ">";
}

std::string LoginCall(const std::string &user, const std::string &password, const std::string &port) {
   return ServiceCall("RavikServiceLogin", "<username>" + user + "</username><password>" + password +
                                              "</password><calydPort>" + port + "</calydPort>");
}

// "name=value" of the session cookie a reply sets, empty without one.
std::string SessionCookie(const std::string &reply) {
   const std::string name = "velmor_soap_session=";
   size_t at = reply.find(name);
   if (at == std::string::npos) {
      return std::string();
   }
   return reply.substr(at, reply.find_first_of(";\r\n", at) - at);
}

}  // namespace api

TEST_F(ProgramTest, TheApiAnswersTheManagementServer) {
   const RavikTest::TestCertificates *certs = RavikTest::GetTestCertificates();
   ASSERT_NE(certs, nullptr);
   // The calls' arguments are logged, so that the hidden password shows.
   WriteConfig(
      "<config><log><level>verbose</level></log><trace><pektra><verbosity>verbose</verbosity></pektra>"
      "</trace></config>");
   InstallIdentity();
   out_.Write("users", "user add ravik-admin secret-1\nuser add operator secret-2 roles=2,5\n");
   std::string serviceLog = out_ / "service";
   Testing::Harness::HostProcess service =
      Spawn({RAVIK_TEST_HOST_SERVICE_DOUBLE, "--cert", certs->rsaServerPem, "--key", certs->rsaServerKey, "--port",
             "443", "--direct-port", "0", "--ticket-dir", out_.path(), "--script", out_ / "users"},
            serviceLog);
   auto deadline = std::chrono::steady_clock::now() + 60s;
   while (ReadFileText(serviceLog).find("direct endpoint") == std::string::npos &&
          std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(20ms);
   }
   Testing::Harness::HostProcess process = Start({});
   ASSERT_TRUE(WaitFor("Connected to Calyd")) << Everything() << ReadFileText(serviceLog);
   ASSERT_TRUE(WaitFor("[ZarvPektra] SOAP adapter started on port 9089")) << Everything();

   // One POST on the agent's port, sent from inside its host.
   const std::string replyFile = out_ / "reply";
   auto post = [&](const std::string &document, const std::string &cookie = std::string()) {
      std::string head =
         "POST /ravik HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: text/xml\r\nSOAPAction: "
         "\"urn:vask/1.0\"\r\nContent-Length: " +
         std::to_string(document.size()) + "\r\n";
      if (!cookie.empty()) {
         head += "Cookie: " + cookie + "\r\n";
      }
      std::string request = head + "\r\n" + document;
      Testing::Harness::HostProcess client = Host().Spawn([request, replyFile] {
         std::ofstream(replyFile) << ZarvTesting::HttpExchange(9089, request);
         return 0;
      });
      client.Wait(60s);
      return ReadFileText(replyFile);
   };
   auto login = [&](const std::string &user, const std::string &password) {
      std::string reply = post(api::Envelope(api::LoginCall(user, password, "443")));
      EXPECT_THAT(reply, HasSubstr("200 OK")) << reply;
      return api::SessionCookie(reply);
   };
   const std::string info = api::Envelope(api::ServiceCall("RetrieveClusterInfo"));

   EXPECT_THAT(post(info), HasSubstr("NotAuthenticated"));
   // A refused login says so in the fault's text: the caller tells it from a host it cannot reach.
   std::string refused = post(api::Envelope(api::LoginCall("ravik-admin", "wrong", "443")));
   EXPECT_THAT(refused, HasSubstr("<faultstring>Failed to perform agent authentication</faultstring>")) << refused;
   EXPECT_THAT(refused, HasSubstr("HostCommunicationFault")) << refused;
   std::string admin = login("ravik-admin", "secret-1");
   ASSERT_FALSE(admin.empty());
   std::string answered = post(info, admin);
   EXPECT_THAT(answered, HasSubstr("200 OK")) << answered;
   EXPECT_THAT(answered, HasSubstr("RetrieveClusterInfoResponse")) << answered;
   // A host account that may call nothing but login and logout is refused and given no session.
   std::string other = post(api::Envelope(api::LoginCall("operator", "secret-2", "443")));
   EXPECT_THAT(other, HasSubstr("NoPermission")) << other;
   EXPECT_THAT(post(info, api::SessionCookie(other)), HasSubstr("NotAuthenticated"));

   std::string deep;
   for (int i = 0; i < 150; ++i) {
      deep = "<a>" + deep + "</a>";
   }
   struct Case {
      const char *name;
      std::string document;
      const char *fault;
   } cases[] = {
      {"malformed XML", api::Envelope(api::ServiceCall("DumpDebugInfo", "<filename>d2</filename")), "faultstring"},
      {"wrong argument type", api::Envelope(api::LoginCall("ravik-admin", "secret-1", "many")), "InvalidRequest"},
      {"too deep", api::Envelope(api::ServiceCall("DumpDebugInfo", "<filename>" + deep + "</filename>")),
       "faultstring"},
   };
   const std::string logs = Host().PrivatePath("/var/log/velmor") + "/ravik";
   for (const Case &c : cases) {
      size_t invocations = CountOf(Everything(), "[ZarvPektra] Invoking");
      std::string reply = post(c.document, admin);
      EXPECT_THAT(reply, HasSubstr("500 ")) << c.name << ": " << reply;
      EXPECT_THAT(reply, HasSubstr(c.fault)) << c.name << ": " << reply;
      EXPECT_EQ(CountOf(Everything(), "[ZarvPektra] Invoking"), invocations) << c.name;
   }
   EXPECT_FALSE(Exists(logs + "/d2"));
   // A property request for a type that does not exist reaches the collector, which refuses it.
   std::string collector =
      post(api::Envelope("<RetrievePropertiesEx xmlns=\"urn:vask\"><_this type=\"PropertyCollector\">propertyCollector"
                         "</_this><specSet><propSet><type>VaskNoSuchThing</type><pathSet>name</pathSet></propSet>"
                         "<objectSet><obj type=\"VaskRavikService\">ravikService</obj></objectSet></specSet><options/>"
                         "</RetrievePropertiesEx>"),
           admin);
   EXPECT_THAT(collector, HasSubstr("InvalidType")) << collector;

   std::string dumped = post(api::Envelope(api::ServiceCall("DumpDebugInfo", "<filename>d1</filename>")), admin);
   EXPECT_THAT(dumped, HasSubstr("200 OK")) << dumped;
   std::string dump = ReadFileText(logs + "/d1");
   EXPECT_THAT(dump, HasSubstr("BEGIN DUMP"));
   EXPECT_THAT(dump, HasSubstr("OpId="));
   EXPECT_THAT(dump, HasSubstr("Dump Reason=User"));
   EXPECT_THAT(dump, HasSubstr("\nMODULE=RavikService \n"));
   EXPECT_THAT(dump, testing::EndsWith("END DUMP\n\n\n"));
   std::string again = post(api::Envelope(api::ServiceCall("DumpDebugInfo", "<filename>d1</filename>")), admin);
   EXPECT_THAT(again, HasSubstr("SystemError")) << again;
   EXPECT_EQ(ReadFileText(logs + "/d1"), dump);

   // The passwords reached no line of the agent; the logged arguments show them hidden.
   std::string said = Everything();
   EXPECT_THAT(said, Not(HasSubstr("secret-1")));
   EXPECT_THAT(said, Not(HasSubstr("secret-2")));
   EXPECT_THAT(said, HasSubstr("(not shown)"));

   ASSERT_EQ(kill(process.Pid(), SIGTERM), 0);
   std::optional<int> status = process.Wait(30s);
   ASSERT_TRUE(status.has_value());
   EXPECT_EQ(*status, 0);
   ASSERT_EQ(kill(service.Pid(), SIGTERM), 0);
   EXPECT_TRUE(service.Wait(30s).has_value());
}

// The start sequence over probes in place of the modules (the start probe program): the order of
// the calls, which failures end the start and how, and what runs whatever the first group gave.
TEST_F(ProgramTest, StartSequence) {
   const std::vector<std::string> first = {
      "RavikAccessChecker::Init", "ZarvPektra::InitLayer",  "Vask::Notifications::StartNotificationsModule",
      "RavikDebugManager::Init",  "RavikServiceImpl::Init", "LogsvcManager::Init",
      "ZarvResultFilter::Init",   "ZarvdCertificate::Init"};
   const std::vector<std::string> second = {"RavikMoProfiler::Init",
                                            "RavikProfiler::Init",
                                            "RavikProfileManager::Init",
                                            "EventManagerImpl::Create",
                                            "Vask::Inventory::InventoryManager::Init",
                                            "Vask::Cluster::ClusterManager::Create",
                                            "Vask::Placement::PlacementManager::Init",
                                            "Vask::Execution::ExecutionManager::Init",
                                            "Vask::Policies::PolicyManager::Create",
                                            "Vask::Monitor::Init",
                                            "ZarvPektra::ReadPorts"};
   const std::vector<std::string> steps = {"Vask::Inventory::InventoryManagerImpl::Start",
                                           "Vask::Cluster::ClusterManager::Start", "RavikServiceImpl::Register",
                                           "LogsvcManager::Register", "ZarvPektra::StartLayer"};
   auto upTo = [&](const std::string &last) {
      std::vector<std::string> all = first;
      all.insert(all.end(), second.begin(), second.end());
      all.insert(all.end(), steps.begin(), steps.end());
      all.push_back("stopLayer");
      all.resize(std::find(all.begin(), all.end(), last) - all.begin() + 1);
      return all;
   };
   struct Case {
      const char *name;
      std::vector<std::string> actions;
      bool pidFileIsDirectory;
      int status;
      std::vector<std::string> calls;
      bool limitsRaised;
      std::vector<std::string> inOrder;  // lines that must appear, in this order
      std::vector<std::string> absent;
      size_t dumps = 0;
   } cases[] = {
      {"failing access checker",
       {"fail:RavikAccessChecker::Init"},
       false,
       255,
       upTo("RavikAccessChecker::Init"),
       false,
       {},
       {"Failed to start modules", "[ZarvLRO] minThreads"}},
      {"failing module of the second group",
       {"fail:EventManagerImpl::Create"},
       false,
       255,
       upTo("EventManagerImpl::Create"),
       true,
       {"[ZarvLRO] minThreads: 12, maxThreads: 36"},
       {"Failed to start modules"}},
      {"failing inventory start",
       {"fail:Vask::Inventory::InventoryManagerImpl::Start"},
       false,
       255,
       upTo("Vask::Inventory::InventoryManagerImpl::Start"),
       true,
       {"[RavikModulesStart] Failed to connect to host", "Failed to start modules"},
       {}},
      {"failing SOAP layer start",
       {"fail:ZarvPektra::StartLayer"},
       false,
       255,
       upTo("ZarvPektra::StartLayer"),
       true,
       {"Failed to start modules"},
       {"Failed to connect to host"}},
      {"failing cluster start and registrations are ignored",
       {"fail:Vask::Cluster::ClusterManager::Start", "fail:RavikServiceImpl::Register", "fail:LogsvcManager::Register",
        "shutdown:ZarvPektra::StartLayer"},
       false,
       1,
       upTo("ZarvPektra::StartLayer"),
       true,
       {"Check resources every 60 secs", "Initiating shutting down", "Shutting down now"},
       {"Failed to start modules"}},
      {"unwritable PID file",
       {"shutdown:ZarvPektra::StartLayer"},
       true,
       1,
       upTo("ZarvPektra::StartLayer"),
       true,
       {"Failed to write PID file /var/run/velmor/velmor-ravik.PID: ", "[Ravik_Main] Starting", "Shutting down now"},
       {}},
      // The flag set before the service is registered gives one dump at the registration.
      {"SIGUSR2 before the registration",
       {"real:Vask::Notifications::StartNotificationsModule", "real:RavikServiceImpl::Init",
        "signal:RavikMoProfiler::Init", "real:RavikServiceImpl::Register", "shutdown:ZarvPektra::StartLayer"},
       false,
       1,
       upTo("ZarvPektra::StartLayer"),
       true,
       {"probe RavikServiceImpl::Register", "probe LogsvcManager::Register"},
       {},
       1},
      {"throwing module",
       {"throw:Vask::Placement::PlacementManager::Init"},
       false,
       255,
       upTo("Vask::Placement::PlacementManager::Init"),
       true,
       {"[Ravik_main] Unhandled exception: probe Vask::Placement::PlacementManager::Init threw"},
       {"Failed to start modules"}},
      {"module with an unrecoverable error",
       {"rootError:Vask::Monitor::Init"},
       false,
       255,
       upTo("Vask::Monitor::Init"),
       true,
       {"[Ravik_main] Unhandled exception: probe Vask::Monitor::Init failed"},
       {}},
      {"framework exception of a start step",
       {"brask:LogsvcManager::Register"},
       false,
       255,
       upTo("LogsvcManager::Register"),
       true,
       {"[Ravik_main] Unhandled exception: probe LogsvcManager::Register raised"},
       {"Failed to start modules"}},
      // A start-up failure ends the start even from a step whose result is not examined.
      {"port in use at the cluster start",
       {"port:Vask::Cluster::ClusterManager::Start"},
       false,
       8,
       upTo("Vask::Cluster::ClusterManager::Start"),
       true,
       {"Cannot listen on the Vask::Cluster::ClusterManager::Start port 1 (probe.port): Address already in use"},
       {"Failed to start modules", "Unhandled exception"}},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.name);
      SetUp();
      out_.Write("config.xml", "<config><task><timeout>100</timeout><limit><short>7</short></limit></task></config>");
      std::string pidFile = Fixed("/var/run/velmor/velmor-ravik.PID");
      if (c.pidFileIsDirectory) {
         ASSERT_EQ(mkdir(pidFile.c_str(), 0755), 0);
      }
      std::vector<std::string> args = {out_ / "config.xml"};
      args.insert(args.end(), c.actions.begin(), c.actions.end());
      std::vector<std::string> argv = args;
      argv.insert(argv.begin(), RAVIK_TEST_START_PROBE);
      std::string output = out_ / "output";
      Testing::Harness::HostProcess process = Spawn(argv, output);
      std::optional<int> status = process.Wait(60s);
      ASSERT_TRUE(status.has_value());
      EXPECT_EQ(*status, c.status);
      // The log files only: the console repeats them.
      std::string said = ReadTree(Host().PrivatePath("/var/log/velmor"));

      std::vector<std::string> calls;
      std::regex probe("\\] probe (\\S+)\n");
      for (auto it = std::sregex_iterator(said.begin(), said.end(), probe); it != std::sregex_iterator(); ++it) {
         calls.push_back((*it)[1]);
      }
      EXPECT_EQ(calls, c.calls) << said;
      size_t at = 0;
      for (const std::string &text : c.inOrder) {
         size_t found = said.find(text, at);
         EXPECT_NE(found, std::string::npos) << text << "\n" << said;
         at = found == std::string::npos ? at : found;
      }
      for (const std::string &text : c.absent) {
         EXPECT_THAT(said, Not(HasSubstr(text)));
      }
      const std::string dumps = ReadTree(Host().PrivatePath("/var/log/velmor"), Files::kDumpLog);
      EXPECT_EQ(CountOf(dumps, "BEGIN DUMP"), c.dumps) << dumps;
      EXPECT_EQ(CountOf(dumps, "Dump Reason=User\n"), c.dumps) << dumps;
      EXPECT_EQ(CountOf(dumps, "END DUMP\n"), c.dumps) << dumps;
      EXPECT_EQ(CountOf(said, "BEGIN DUMP"), 0u);
      // The long-running operations' settings and task limits are read whatever the first group
      // gave; the pool grows only after it succeeded.
      std::smatch before, after;
      ASSERT_TRUE(std::regex_search(said, before, std::regex("task limits before (\\d+) (\\d+)"))) << said;
      if (c.status == 255 || c.status == 8) {
         EXPECT_THAT(said, HasSubstr("lro settings 100000 7"));
         ASSERT_TRUE(std::regex_search(said, after, std::regex("task limits after (\\d+) (\\d+)"))) << said;
         int raise = c.limitsRaised ? 1 : 0;
         EXPECT_EQ(std::stoi(after[1]), std::stoi(before[1]) + 12 * raise);
         EXPECT_EQ(std::stoi(after[2]), std::stoi(before[2]) + 36 * raise);
      }
      if (!c.pidFileIsDirectory) {
         EXPECT_FALSE(Exists(pidFile));
      }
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
