#include "testing/hostService/hostServiceDouble.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <sstream>
#include <thread>
#include <vector>

#include "lib/ssl/sslLoader.h"
#include "lib/ssl/sslTestCertificates.h"
#include "tamsk/lib/brask/system/clock.h"
#include "tamsk/lib/brask/system/systemFactory.h"
#include "tamsk/lib/brask/public/asioInt/threadPoolFair.h"
#include "tamsk/lib/brask/system/threadPool.h"
#include "tamsk/lib/brask/crypto/cryptoTestSupport.h"
#include "tamsk/lib/brask/http/httpTestSupport.h"
#include "tamsk/lib/brask/main/logCaptureTestSupport.h"
#include "tamsk/lib/brask/ssl/sslInit.h"
#include "tamsk/lib/pektra/soapStubAdapter.h"
#include "tamsk/lib/public/pektra/version.h"
#include "tamsk/lib/pektra/typeInfo.h"
#include "pektlQuery/pektlQueryTypes.h"
#include "tamsk/lib/brask/http/userAgent.h"
#include "tamsk/lib/brask/crypto/certificate.h"
#include "tamsk/lib/brask/ssl/sslContext.h"
#include "tamsk/lib/brask/system/dateTime.h"

namespace Testing {
namespace HostService {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

const char kNs[] = "xmlns=\"urn:tamsk25\"";

const char kScratchPrefix[] = "hostService-";

// A test's scratch directory, removed when it goes out of scope, also after a failed assertion. The
// removal runs in the process: a shell's fork may fail in a loaded, large sanitizer process, and
// its failure went unnoticed. A process killed before its cleanup (a timeout, an interrupted run)
// leaves its directory behind; the next test removes those whose process is gone.
class Scratch {
public:
   explicit Scratch(const std::string &name) {
      const std::filesystem::path root(::testing::TempDir());
      RemoveLeftovers(root);
      _path = (root / (kScratchPrefix + std::to_string(::getpid()) + "-" + name)).string();
      std::error_code ignored;
      std::filesystem::remove_all(_path, ignored);
      std::filesystem::create_directories(_path);
   }
   ~Scratch() {
      std::error_code ignored;
      std::filesystem::remove_all(_path, ignored);
   }
   Scratch(const Scratch &) = delete;
   Scratch &operator=(const Scratch &) = delete;

   operator const std::string &() const { return _path; }

private:
   static void RemoveLeftovers(const std::filesystem::path &root) {
      std::error_code error;
      for (const auto &entry : std::filesystem::directory_iterator(root, error)) {
         const std::string name = entry.path().filename().string();
         if (name.rfind(kScratchPrefix, 0) != 0) {
            continue;
         }
         char *end = nullptr;
         const long pid = std::strtol(name.c_str() + sizeof(kScratchPrefix) - 1, &end, 10);
         if (pid <= 0 || *end != '-' || ::kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH) {
            continue;
         }
         std::error_code ignored;
         std::filesystem::remove_all(entry.path(), ignored);
      }
   }

   std::string _path;
};

std::string Match(const std::string &text, const std::string &pattern) {
   std::smatch m;
   return std::regex_search(text, m, std::regex(pattern)) ? m[1].str() : std::string();
}

size_t Count(const std::string &text, const std::string &what) {
   size_t n = 0;
   for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) {
      ++n;
   }
   return n;
}

// One SOAP client over curl: the cookie jar keeps its session.
class Client {
public:
   Client(int port, const std::string &dir)
       : _port(port), _dir(dir), _jar(dir + "/jar-" + std::to_string(++Counter())) {}

   std::string Call(const std::string &body) {
      std::string file = _dir + "/req-" + std::to_string(++Counter()) + ".xml";
      std::ofstream(file) << "<?xml version=\"1.0\" encoding=\"UTF-8\"?><soapenv:Envelope "
                             "xmlns:soapenv=\"http://schemas.xmlsoap.org/soap/envelope/\" "
                             "xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\"><soapenv:Body>"
                          << body << "</soapenv:Body></soapenv:Envelope>";
      return Brask::Http::Testing::Command("curl -sk --max-time 60 -b " + _jar + " -c " + _jar +
                                           " -H 'SOAPAction: \"urn:tamsk25/7.0\"' -H 'Content-Type: text/xml' "
                                           "--data-binary @" +
                                           file + " https://127.0.0.1:" + std::to_string(_port) + "/sdk/tamskService")
         .Wait();
   }

   std::string AcquireTicket(const std::string &user = "ravik-agent") {
      return Match(Call(std::string("<AcquireLocalTicket ") + kNs +
                        "><_this type=\"SessionManager\">ha-sessionmgr</_this><userName>" + user +
                        "</userName></AcquireLocalTicket>"),
                   "<passwordFilePath>(.*?)</passwordFilePath>");
   }
   std::string Login(const std::string &user, const std::string &password) {
      return Call(std::string("<Login ") + kNs + "><_this type=\"SessionManager\">ha-sessionmgr</_this><userName>" +
                  user + "</userName><password>" + password + "</password></Login>");
   }
   void TicketLogin() {
      std::string path = AcquireTicket();
      ASSERT_FALSE(path.empty());
      ASSERT_THAT(Login("ravik-agent", RavikTest::ReadWholeFile(path)), HasSubstr("<LoginResponse"));
   }
   std::string CreateFilter(const std::string &type, const std::string &path, const std::string &objectSet) {
      return Match(Call(std::string("<CreateFilter ") + kNs +
                        "><_this type=\"PropertyCollector\">ha-property-collector</_this><spec><propSet><type>" + type +
                        "</type><pathSet>" + path + "</pathSet></propSet>" + objectSet +
                        "</spec><partialUpdates>false</partialUpdates></CreateFilter>"),
                   "<returnval type=\"PropertyFilter\">(.*?)</returnval>");
   }
   std::string Wait(const std::string &version, int maxObjects = 0, int maxWait = 30) {
      std::string options = "<maxWaitSeconds>" + std::to_string(maxWait) + "</maxWaitSeconds>";
      if (maxObjects > 0) {
         options += "<maxObjectUpdates>" + std::to_string(maxObjects) + "</maxObjectUpdates>";
      }
      return Call(std::string("<WaitForUpdatesEx ") + kNs +
                  "><_this type=\"PropertyCollector\">ha-property-collector</_this><version>" + version +
                  "</version><options>" + options + "</options></WaitForUpdatesEx>");
   }
   std::string Vm(const std::string &method, const std::string &vm, const std::string &args = "") {
      return Call("<" + method + " " + kNs + "><_this type=\"VirtualMachine\">" + vm + "</_this>" + args + "</" +
                  method + ">");
   }

private:
   static int &Counter() {
      static int counter = 0;
      return counter;
   }
   int _port;
   std::string _dir;
   std::string _jar;
};

// The service runs on a real pool, as in its program: sessions and streams need one. It stops
// before the process's static objects go away.
class PoolEnvironment : public ::testing::Environment {
public:
   void SetUp() override {
      Brask::System::GetSystemFactory()->CreateThreadPool(nullptr, &_pool);
      _pool->EnlistThread();
   }
   void TearDown() override {
      _pool->DelistThread();
      _pool->Shutdown();
      // The pool does not join its workers; they must be gone before static objects are.
      if (auto *fair = dynamic_cast<Brask::System::ThreadPoolFair *>(_pool.GetPtr())) {
         auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
         while (fair->GetRunningWorkers() > 0 && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
         }
      }
      _pool = nullptr;
   }

private:
   Brask::Ref<Brask::System::ThreadPool> _pool;
};
::testing::Environment *const gPool = ::testing::AddGlobalTestEnvironment(new PoolEnvironment());

const char kVmFolderObjects[] =
   "<objectSet><obj type=\"Folder\">ha-folder-vm</obj><skip>true</skip><selectSet xsi:type=\"TraversalSpec\">"
   "<name>f</name><type>Folder</type><path>childEntity</path><skip>false</skip></selectSet></objectSet>";

// Waits (generously, in real time) until pred holds.
template <class Pred>
bool Within30s(Pred pred) {
   for (auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);;) {
      if (pred()) {
         return true;
      }
      if (std::chrono::steady_clock::now() > deadline) {
         return false;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
   }
}

class HostServiceTest : public ::testing::Test {
protected:
   static void SetUpTestSuite() {
      Pektra::InitTypeSystem();
      SSL_Init(nullptr);
      Brask::InitSSL("");
   }

   void SetUp() override {
      certs = RavikTest::GetTestCertificates();
      ASSERT_NE(certs, nullptr);
      scratch.emplace(::testing::UnitTest::GetInstance()->current_test_info()->name());
      dir = *scratch;
      HostServiceOptions options;
      options.certPath = certs->rsaServerPem;
      options.keyPath = certs->rsaServerKey;
      options.port = 0;
      options.ticketDir = dir;
      options.datastores = {{"ds1", dir + "/ds1"}};
      options.powerLog = dir + "/power.log";
      Configure(options);
      service.reset(new HostServiceDouble(options));
      service->Start();
   }
   void TearDown() override {
      // Before its directory goes: the service may still write there while it stops.
      service.reset();
      scratch.reset();
   }

   virtual void Configure(HostServiceOptions &) {}

   std::string Url(const std::string &path) { return "https://127.0.0.1:" + std::to_string(service->Port()) + path; }
   std::string Curl(const std::string &args) {
      return Brask::Http::Testing::Command("curl -sS --max-time 30 " + args).Wait();
   }
   std::vector<std::string> CallLines() {
      std::vector<std::string> lines;
      for (const auto &record : capture.Records()) {
         if (record.logger == "HostServiceDouble" && record.text.rfind("call ", 0) == 0) {
            lines.push_back(record.text);
         }
      }
      return lines;
   }

   Brask::Service::LogCapture capture{{"HostServiceDouble"}};
   const RavikTest::TestCertificates *certs = nullptr;
   std::optional<Scratch> scratch;
   std::string dir;
   std::unique_ptr<HostServiceDouble> service;
};

TEST_F(HostServiceTest, CurlReadsVersionsInstanceIdAndServiceContentAndRefusesAnotherPin) {
   EXPECT_THAT(CallLines(), ::testing::IsEmpty());
   std::string versions = Curl("-k " + Url("/sdk/tamskServiceVersions.xml"));
   EXPECT_THAT(versions, HasSubstr("<name>urn:tamsk25</name><version>7.0</version><priorVersions>"));
   EXPECT_THAT(Curl("-k " + Url("/sdk/service")), HasSubstr("<instanceId>"));
   Client client(service->Port(), dir);
   std::string content =
      client.Call(std::string("<RetrieveServiceContent ") + kNs +
                  "><_this type=\"ServiceInstance\">ServiceInstance</_this></RetrieveServiceContent>");
   EXPECT_THAT(content, HasSubstr("<rootFolder type=\"Folder\">ha-folder-root</rootFolder>"));
   EXPECT_THAT(content, HasSubstr("<sessionManager type=\"SessionManager\">ha-sessionmgr</sessionManager>"));

   std::string own = dir + "/own.pub";
   std::string other = dir + "/other.pub";
   RavikTest::Shell("openssl pkey -in " + certs->rsaServerKey + " -pubout -out " + own);
   RavikTest::Shell("openssl pkey -in " + certs->rsaOtherKey + " -pubout -out " + other);
   EXPECT_THAT(Curl("-k --pinnedpubkey " + own + " " + Url("/sdk/tamskServiceVersions.xml")), HasSubstr("urn:tamsk25"));
   std::string refused =
      Curl("-k --pinnedpubkey " + other + " " + Url("/sdk/tamskServiceVersions.xml") + "; echo rc=$?");
   EXPECT_THAT(refused, Not(HasSubstr("urn:tamsk25")));
   EXPECT_THAT(refused, HasSubstr("rc=90"));
   EXPECT_THAT(CallLines(), ::testing::Contains(::testing::MatchesRegex(
                               "call ServiceInstance.RetrieveServiceContent on ServiceInstance session .* -> ok")));
}

TEST_F(HostServiceTest, LocalTicketIsPrivateAndLogsInOnce) {
   Client client(service->Port(), dir);
   EXPECT_THAT(client.CreateFilter("VirtualMachine", "name", kVmFolderObjects), ::testing::IsEmpty());
   std::string path = client.AcquireTicket();
   ASSERT_FALSE(path.empty());
   struct stat info;
   ASSERT_EQ(::stat(path.c_str(), &info), 0);
   EXPECT_EQ(info.st_mode & 0777, 0600u);
   std::string password = RavikTest::ReadWholeFile(path);
   EXPECT_EQ(password.size(), 32u);
   EXPECT_THAT(client.Login("ravik-agent", password), HasSubstr("<userName>ravik-agent</userName>"));
   EXPECT_NE(::access(path.c_str(), F_OK), 0) << "the ticket is used up";
   EXPECT_THAT(client.Login("ravik-agent", password), HasSubstr("InvalidLogin"));
   // The session stays logged in after the failed second attempt.
   EXPECT_FALSE(client.CreateFilter("VirtualMachine", "name", kVmFolderObjects).empty());
   EXPECT_THAT(CallLines(), ::testing::Contains(::testing::MatchesRegex(
                               "call PropertyCollector.CreateFilter on ha-property-collector session .* -> fault "
                               "tamsk.fault.NoPermission")));
}

TEST_F(HostServiceTest, TicketSizeAndUserTable) {
   for (size_t size : {size_t(600), size_t(0)}) {
      EXPECT_EQ(service->Command("ticket size " + std::to_string(size)), "ok");
      Client client(service->Port(), dir);
      std::string path = client.AcquireTicket();
      EXPECT_EQ(RavikTest::ReadWholeFile(path).size(), size);
      EXPECT_THAT(client.Login("ravik-agent", RavikTest::ReadWholeFile(path)), HasSubstr("<LoginResponse"));
   }
   Client client(service->Port(), dir);
   EXPECT_THAT(client.Login("operator", "secret-1"), HasSubstr("InvalidLogin"));
   EXPECT_EQ(service->Command("user add operator secret-1"), "ok");
   EXPECT_THAT(client.Login("operator", "secret-2"), HasSubstr("InvalidLogin"));
   EXPECT_THAT(client.Login("operator", "secret-1"), HasSubstr("<LoginResponse"));
}

TEST_F(HostServiceTest, VmFolderFilterEntersEachVmThenPowerIsOneModify) {
   ASSERT_EQ(service->Command("vm add vm-42"), "ok 1");
   ASSERT_EQ(service->Command("vm add vm-43"), "ok 2");
   Client client(service->Port(), dir);
   client.TicketLogin();
   ASSERT_FALSE(client.CreateFilter("VirtualMachine", "runtime.powerState", kVmFolderObjects).empty());
   std::string first = client.Wait("");
   EXPECT_EQ(Count(first, "<kind>enter</kind>"), 2u) << first;
   std::string version = Match(first, "<version>(.*?)</version>");
   EXPECT_EQ(service->Command("vm power vm-42 on"), "ok");
   std::string second = client.Wait(version);
   EXPECT_EQ(Count(second, "<kind>modify</kind>"), 1u) << second;
   EXPECT_THAT(second, HasSubstr("<obj type=\"VirtualMachine\">1</obj>"));
   EXPECT_THAT(second, HasSubstr(">poweredOn</val>"));
}

// A crash reaches a watcher of the runtime as one change, off and not cleanly: in two changes the
// power-off would first read as the guest's own shutdown.
TEST_F(HostServiceTest, ACrashIsOneChangeToAnUncleanPowerOff) {
   ASSERT_EQ(service->Command("vm add vm-42 power=on"), "ok 1");
   EXPECT_EQ(service->Command("vm crash vm-99"), "error no such VM: vm-99");
   Client client(service->Port(), dir);
   client.TicketLogin();
   ASSERT_FALSE(client.CreateFilter("VirtualMachine", "runtime", kVmFolderObjects).empty());
   std::string first = client.Wait("");
   EXPECT_THAT(first, Not(HasSubstr("cleanPowerOff"))) << first;
   std::string version = Match(first, "<version>(.*?)</version>");
   EXPECT_EQ(service->Command("vm crash vm-42"), "ok");
   std::string second = client.Wait(version);
   EXPECT_EQ(Count(second, "<kind>modify</kind>"), 1u) << second;
   EXPECT_THAT(second, HasSubstr("<powerState>poweredOff</powerState>")) << second;
   EXPECT_THAT(second, HasSubstr("<cleanPowerOff>false</cleanPowerOff>")) << second;

   EXPECT_THAT(service->Command("vm crash vm-42"), ::testing::StartsWith("error fault ")) << "it is off already";
   EXPECT_EQ(service->Command("vm power vm-42 on"), "ok");
   Brask::Ref<Tamsk::Vm::RuntimeInfo> runtime;
   service->GetInventory().FindVm("vm-42")->GetRuntime(runtime);
   EXPECT_FALSE(runtime->cleanPowerOff.isSet) << "a running VM carries no power-off";
}

TEST_F(HostServiceTest, ManyVmsDrainInPages) {
   for (int i = 0; i < 1000; ++i) {
      service->GetInventory().AddVm("vm-" + std::to_string(i), "ds1", false);
   }
   Client client(service->Port(), dir);
   client.TicketLogin();
   ASSERT_FALSE(client.CreateFilter("VirtualMachine", "name", kVmFolderObjects).empty());
   std::string version;
   size_t entered = 0;
   int pages = 0;
   for (; entered < 1000 && pages < 40; ++pages) {
      std::string page = client.Wait(version, 50);
      size_t n = Count(page, "<kind>enter</kind>");
      ASSERT_LE(n, 50u);
      ASSERT_GT(n, 0u) << pages << " " << page.substr(0, 1500);
      entered += n;
      version = Match(page, "<version>(.*?)</version>");
   }
   EXPECT_EQ(entered, 1000u);
   EXPECT_EQ(pages, 20);
}

TEST_F(HostServiceTest, PowerOnIsATaskAndTwiceIsInvalidPowerState) {
   ASSERT_EQ(service->Command("vm add vm-42"), "ok 1");
   ASSERT_EQ(service->Command("task hold"), "ok");
   Client client(service->Port(), dir);
   client.TicketLogin();
   std::string task = Match(client.Vm("PowerOnVM_Task", "1"), "<returnval type=\"Task\">(.*?)</returnval>");
   ASSERT_EQ(task, "hostTask-1");
   std::string objects = "<objectSet><obj type=\"Task\">" + task + "</obj></objectSet>";
   ASSERT_FALSE(client.CreateFilter("Task", "info.state", objects).empty());
   std::string seen;
   std::string version;
   for (int i = 0; i < 20 && seen.find(">running</val>") == std::string::npos; ++i) {
      seen = client.Wait(version);
      version = Match(seen, "<version>(.*?)</version>");
   }
   EXPECT_THAT(seen, HasSubstr("<name>info.state</name>"));
   EXPECT_THAT(seen, HasSubstr(">running</val>"));
   EXPECT_EQ(service->Command("task finish"), "ok");
   std::string done = client.Wait(version);
   EXPECT_THAT(done, HasSubstr(">success</val>"));
   EXPECT_EQ(service->Command("dump"), "ok datastore datastore-1 ds1 accessible;vm 1 vm-42 poweredOn");
   EXPECT_THAT(client.Vm("PowerOnVM_Task", "1"), HasSubstr("InvalidPowerState"));
   // At once, no task.
   EXPECT_THAT(client.Vm("TerminateVM", "1"), HasSubstr("<TerminateVMResponse"));
   EXPECT_EQ(service->Command("dump"), "ok datastore datastore-1 ds1 accessible;vm 1 vm-42 poweredOff");
}

// "<micros> <vm> <change>" lines of the power log, waiting (bounded) until there are at least count.
std::vector<std::string> PowerLogLines(const std::string &path, size_t count) {
   std::vector<std::string> lines;
   for (auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);;) {
      lines.clear();
      std::ifstream in(path);
      for (std::string line; std::getline(in, line);) {
         lines.push_back(line);
      }
      if (lines.size() >= count || std::chrono::steady_clock::now() > deadline) {
         return lines;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
   }
}

TEST_F(HostServiceTest, ThePowerLogHoldsEveryChangeOnceWithItsWallClockTime) {
   int64_t before =
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
         .count();
   ASSERT_EQ(service->Command("vm add vm-42 power=on"), "ok 1");
   ASSERT_EQ(service->Command("vm add vm-43"), "ok 2");
   // No change, no line: a reader counts power-ons from the log.
   ASSERT_EQ(service->Command("vm power vm-42 on"), "ok");
   Client client(service->Port(), dir);
   client.TicketLogin();
   ASSERT_THAT(client.Vm("ResetVM_Task", "1"), HasSubstr("<returnval type=\"Task\">"));
   ASSERT_EQ(PowerLogLines(dir + "/power.log", 2).size(), 2u);
   ASSERT_THAT(client.Vm("TerminateVM", "1"), HasSubstr("<TerminateVMResponse"));
   ASSERT_EQ(service->Command("vm power vm-43 suspended"), "ok");
   std::vector<std::string> lines = PowerLogLines(dir + "/power.log", 4);
   int64_t after =
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
         .count();
   ASSERT_EQ(lines.size(), 4u);
   const char *expected[] = {"vm-42 on", "vm-42 reset", "vm-42 off", "vm-43 suspended"};
   int64_t last = before;
   for (size_t i = 0; i < lines.size(); ++i) {
      size_t space = lines[i].find(' ');
      ASSERT_NE(space, std::string::npos) << lines[i];
      EXPECT_EQ(lines[i].substr(space + 1), expected[i]);
      int64_t at = std::stoll(lines[i].substr(0, space));
      EXPECT_GE(at, last) << lines[i];
      EXPECT_LE(at, after) << lines[i];
      last = at;
   }
}

// A file that cannot be read fails the registration's task with NotFound, as the service reports
// it: the call declares no fault, and a fault it does not declare would reach the client as a
// system error (and an error line of the double).
TEST_F(HostServiceTest, RegisterVmReadsTheFileElseItsTaskFailsWithNotFound) {
   Client client(service->Port(), dir);
   client.TicketLogin();
   auto registerVm = [&](const std::string &path) {
      return client.Call(std::string("<RegisterVM_Task ") + kNs + "><_this type=\"Folder\">ha-folder-vm</_this><path>" +
                         path + "</path><asTemplate>false</asTemplate></RegisterVM_Task>");
   };
   for (const char *path : {"[ds1] vm-7/vm-7.vmx", "[ds1] ../../etc/passwd", "[nods] vm-7/vm-7.vmx"}) {
      const std::string answer = registerVm(path);
      const std::string task = Match(answer, "<returnval type=\"Task\">(.*?)</returnval>");
      ASSERT_FALSE(task.empty()) << path << ": " << answer;
      Brask::Ref<Tamsk::TaskInfo> info;
      ASSERT_TRUE(Within30s([&] {
         service->GetInventory().FindTask(task)->GetInfo(info);
         return info->state == Tamsk::TaskInfo::State::error;
      })) << path;
      EXPECT_NE(dynamic_cast<Tamsk::Fault::NotFound *>(info->error.GetPtr()), nullptr) << path;
   }
   for (const auto &record : capture.Records()) {
      EXPECT_THAT(record.text, Not(HasSubstr("undeclared fault")));
   }
   RavikTest::Shell("mkdir -p " + dir + "/ds1/vm-7 && printf 'name = vm-7\\nuuid = 42\\n' > " + dir +
                    "/ds1/vm-7/vm-7.vmx");
   EXPECT_THAT(registerVm("[ds1] vm-7/vm-7.vmx"), HasSubstr("<returnval type=\"Task\">"));
   EXPECT_EQ(service->Command("dump"), "ok datastore datastore-1 ds1 accessible;vm 1 vm-7 poweredOff");
}

TEST_F(HostServiceTest, FailFaultsOnceAndHangHoldsUntilRelease) {
   Client client(service->Port(), dir);
   client.TicketLogin();
   const std::string content = std::string("<RetrieveServiceContent ") + kNs +
                               "><_this type=\"ServiceInstance\">ServiceInstance</_this></RetrieveServiceContent>";
   EXPECT_EQ(service->Command("fail RetrieveServiceContent fault=HostConnectFault"), "ok");
   EXPECT_THAT(client.Call(content), HasSubstr("HostConnectFault"));
   EXPECT_THAT(client.Call(content), HasSubstr("<RetrieveServiceContentResponse"));
   EXPECT_EQ(service->Command("fail RetrieveServiceContent fault=NoSuchFault"),
             "error unknown fault type: NoSuchFault");
   EXPECT_EQ(service->Command("fail RetrieveServiceContent times=2 fault=Timedout"), "ok");
   EXPECT_THAT(client.Call(content), HasSubstr("Timedout"));
   EXPECT_THAT(client.Call(content), HasSubstr("Timedout"));
   EXPECT_THAT(client.Call(content), HasSubstr("<RetrieveServiceContentResponse"));

   EXPECT_EQ(service->Command("hang RetrieveServiceContent"), "ok");
   std::string answer;
   std::thread caller([&] { answer = client.Call(content); });
   // The call has arrived and is held: nothing answers it until release.
   auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
   while (service->GetInventory().HeldCalls() == 0 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
   }
   ASSERT_EQ(service->GetInventory().HeldCalls(), 1);
   size_t before = CallLines().size();
   EXPECT_EQ(service->Command("release RetrieveServiceContent"), "ok");
   caller.join();
   EXPECT_THAT(answer, HasSubstr("Response"));
   EXPECT_GT(CallLines().size(), before);
}

TEST_F(HostServiceTest, DatastoreAccessOffClearsAccessibleAndSetsTheReason) {
   Client client(service->Port(), dir);
   client.TicketLogin();
   std::string objects = "<objectSet><obj type=\"Datastore\">datastore-1</obj></objectSet>";
   std::string filter = client.Call(std::string("<CreateFilter ") + kNs +
                                    "><_this type=\"PropertyCollector\">ha-property-collector</_this><spec><propSet>"
                                    "<type>Datastore</type><pathSet>summary.accessible</pathSet><pathSet>host</pathSet>"
                                    "</propSet>" +
                                    objects + "</spec><partialUpdates>false</partialUpdates></CreateFilter>");
   ASSERT_THAT(filter, HasSubstr("PropertyFilter"));
   std::string first = client.Wait("");
   EXPECT_THAT(first, HasSubstr("<accessible>true</accessible>"));
   EXPECT_EQ(service->Command("datastore access ds1 off reason=AllPathsDown_Timeout"), "ok");
   std::string second = client.Wait(Match(first, "<version>(.*?)</version>"));
   EXPECT_THAT(second,
               HasSubstr("<name>summary.accessible</name><op>assign</op><val xsi:type=\"xsd:boolean\">false</val>"));
   EXPECT_THAT(second, HasSubstr("<inaccessibleReason>AllPathsDown_Timeout</inaccessibleReason>"));
   EXPECT_EQ(service->Command("datastore access ds1 on"), "ok");
}

TEST_F(HostServiceTest, ControlLanguageAnswers) {
   struct Case {
      const char *line;
      const char *answer;
   } cases[] = {
      {"frobnicate now", "error unknown command: frobnicate now"},
      {"vm", "error unknown command: vm"},
      {"vm power vm-99 on", "error no such VM: vm-99"},
      {"vm add bad/name", "error bad VM name: bad/name"},
      {"ticket size -3", "error bad number: -3"},
      {"datastore access nods off", "error no such datastore: nods"},
      {"datastore add ds2", "ok datastore-2"},
      {"vm add vm-42 datastore=ds2 power=on", "ok 1"},
      {"vm power vm-42 sideways", "error bad power state: sideways"},
      {"dump", "ok datastore datastore-1 ds1 accessible;datastore datastore-2 ds2 accessible;vm 1 vm-42 poweredOn"},
      {"vm remove vm-42", "ok"},
      {"dump", "ok datastore datastore-1 ds1 accessible;datastore datastore-2 ds2 accessible"},
   };
   for (const Case &c : cases) {
      EXPECT_EQ(service->Command(c.line), c.answer) << c.line;
   }
   bool answered = false;
   for (const auto &record : capture.Records()) {
      answered |= record.text == "command frobnicate now: error unknown command: frobnicate now";
   }
   EXPECT_TRUE(answered);
}

TEST_F(HostServiceTest, SetCommandsPutValuesOverTheObjectsProperties) {
   ASSERT_EQ(service->Command("vm add vm-42"), "ok 1");
   struct Case {
      const char *line;
      const char *answer;
   } cases[] = {
      {"vm set vm-99 runtime.connectionState=disconnected", "error no such VM: vm-99"},
      {"vm set vm-42", "error missing argument"},
      {"vm set vm-42 runtime", "error bad assignment: runtime"},
      {"vm set vm-42 runtime.nothere=1", "error bad property path: runtime.nothere"},
      {"vm set vm-42 recentTask=1", "error bad property path: recentTask"},
      {"vm set vm-42 runtime.connectionState.x=1", "error bad property path: runtime.connectionState.x"},
      {"vm set vm-42 runtime.connectionState=disconnected runtime.cleanPowerOff=true", "ok"},
      {"host set", "error missing argument"},
      {"host set runtime.inMaintenanceMode=true capability.maxSupportedVcpus=8", "ok"},
      // XML content, read by the framework's reader: the fields of a data object.
      {"host set systemResources=<key>host/system</key>", "ok"},
      {"pool set vm=1", "error bad property path: vm"},
      {"pool set overallStatus=red name=Spare", "ok"},
      {"task delay soon", "error bad number: soon"},
   };
   for (const Case &c : cases) {
      EXPECT_EQ(service->Command(c.line), c.answer) << c.line;
   }
   // Text the reader refuses is refused and changes nothing.
   EXPECT_THAT(service->Command("vm set vm-42 runtime.powerState=sideways"), ::testing::StartsWith("error "));
   EXPECT_THAT(service->Command("host set runtime.inMaintenanceMode=maybe"), ::testing::StartsWith("error "));

   Inventory &inventory = service->GetInventory();
   auto vm = inventory.FindVm("vm-42");
   Brask::Ref<Tamsk::Vm::RuntimeInfo> runtime;
   vm->GetRuntime(runtime);
   EXPECT_EQ(runtime->connectionState, Tamsk::VirtualMachine::ConnectionState::disconnected);
   ASSERT_TRUE(runtime->cleanPowerOff.isSet);
   EXPECT_TRUE(runtime->cleanPowerOff.value);
   // What the getters build besides stays theirs; the summary carries the runtime.
   EXPECT_EQ(runtime->powerState, Tamsk::VirtualMachine::PowerState::poweredOff);
   Brask::Ref<Tamsk::Vm::Summary> summary;
   vm->GetSummary(summary);
   EXPECT_EQ(summary->runtime->connectionState, Tamsk::VirtualMachine::ConnectionState::disconnected);

   Brask::Ref<Tamsk::Host::RuntimeInfo> hostRuntime;
   inventory.GetHost().GetRuntime(hostRuntime);
   EXPECT_TRUE(hostRuntime->inMaintenanceMode);
   EXPECT_EQ(hostRuntime->connectionState, "connected");
   Brask::Ref<Tamsk::Host::Capability> capability;
   inventory.GetHost().GetCapability(capability);
   ASSERT_TRUE(capability);
   EXPECT_EQ(capability->maxSupportedVcpus.value, 8);
   // Set over what the host reports, which stays: the agent asks the overhead of such a host.
   EXPECT_EQ(capability->maxHostRunningVms.value, 1024);
   EXPECT_TRUE(capability->cpuMemoryResourceConfigurationSupported.value);
   Brask::Ref<Tamsk::Host::SystemResourceInfo> resources;
   inventory.GetHost().GetSystemResources(resources);
   ASSERT_TRUE(resources);
   EXPECT_EQ(resources->key, "host/system");

   Tamsk::ManagedEntity::Status status = Tamsk::ManagedEntity::Status::green;
   inventory.GetPool().GetOverallStatus(status);
   EXPECT_EQ(status, Tamsk::ManagedEntity::Status::red);
   std::string name;
   inventory.GetPool().GetName(name);
   EXPECT_EQ(name, "Spare");
}

// The service's threads may still read the installed clock after a test puts the system clock
// back, so each test's clock lives to the end of the process.
Brask::System::SimulatedClock &KeptClock() {
   static auto *clocks = new std::vector<std::unique_ptr<Brask::System::SimulatedClock>>;
   clocks->push_back(std::make_unique<Brask::System::SimulatedClock>());
   return *clocks->back();
}

// Tasks run on the time seam: a simulated clock holds a delayed task running until it is advanced.
// The network system reports the default routes of the namespace the double runs in, as the
// routing tool lists them, until "network set" says otherwise.
TEST_F(HostServiceTest, TheNetworkSystemReportsItsNamespacesDefaultGateways) {
   auto viaOf = [](const std::string &family) {
      std::string text = Brask::Http::Testing::Command("ip " + family + " route show default").Wait();
      std::smatch m;
      return std::regex_search(text, m, std::regex(R"(^default via (\S+))")) ? m[1].str() : std::string();
   };
   Brask::Ref<Tamsk::Host::IpRouteConfig> routes;
   service->GetInventory().GetNetwork().GetIpRouteConfig(routes);
   ASSERT_TRUE(routes);
   const std::string v4 = viaOf("-4");
   EXPECT_EQ(routes->defaultGateway.isSet, !v4.empty());
   EXPECT_EQ(routes->defaultGateway.value, v4);
   const std::string v6 = viaOf("-6");
   EXPECT_EQ(routes->ipV6DefaultGateway.isSet, !v6.empty());
   EXPECT_EQ(routes->ipV6DefaultGateway.value, v6);

   ASSERT_EQ(service->Command("network set ipRouteConfig=<defaultGateway>192.0.2.254</defaultGateway>"), "ok");
   service->GetInventory().GetNetwork().GetIpRouteConfig(routes);
   EXPECT_EQ(routes->defaultGateway.value, "192.0.2.254");
   EXPECT_FALSE(routes->ipV6DefaultGateway.isSet);
}

class SimulatedClockTest : public HostServiceTest {
protected:
   void SetUp() override {
      scoped.reset(new Brask::System::ScopedClock(simulated));
      HostServiceTest::SetUp();
   }
   void TearDown() override {
      HostServiceTest::TearDown();
      scoped.reset();
   }
   Tamsk::TaskInfo::State StateOf(const std::string &id) {
      Brask::Ref<Tamsk::TaskInfo> info;
      service->GetInventory().FindTask(id)->GetInfo(info);
      return info->state;
   }
   // Waits (generously, in real time) for the task to reach the state.
   bool Reaches(const std::string &id, Tamsk::TaskInfo::State state) {
      auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
      while (StateOf(id) != state && std::chrono::steady_clock::now() < deadline) {
         std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
      return StateOf(id) == state;
   }

   Brask::System::SimulatedClock &simulated = KeptClock();
   std::unique_ptr<Brask::System::ScopedClock> scoped;
};

// A client that goes away before its TLS handshake (as a connection pool drops a connection it no
// longer needs) ends only its own connection: the next client is served although the clock, which
// a retry of the accept would wait on, never moves.
TEST_F(SimulatedClockTest, AClientGoneDuringItsHandshakeDoesNotHoldTheNextOne) {
   for (int i = 0; i < 2; ++i) {
      int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      ASSERT_GE(fd, 0);
      sockaddr_in address{};
      address.sin_family = AF_INET;
      address.sin_port = htons(static_cast<uint16_t>(service->Port()));
      address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
      ::close(fd);
   }
   Client client(service->Port(), dir);
   EXPECT_FALSE(client.AcquireTicket().empty());
   for (const auto &dump : capture.Dumps()) {
      ADD_FAILURE() << dump.logger << ": " << dump.text;
   }
}

// Connections to the port that never finish their TLS handshake: some say nothing, some send the
// head of a TLS record whose body never comes. Closed with the fixture.
class Stallers {
public:
   Stallers(int port, int silent, int stalled) {
      for (int i = 0; i < silent + stalled; ++i) {
         const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
         sockaddr_in address{};
         address.sin_family = AF_INET;
         address.sin_port = htons(static_cast<uint16_t>(port));
         address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
         if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
            ADD_FAILURE() << "connect: " << std::strerror(errno);
            if (fd >= 0) {
               ::close(fd);
            }
            continue;
         }
         _fds.push_back(fd);
         // A handshake record of 512 bytes, of which only the header arrives.
         static const char head[] = {0x16, 0x03, 0x01, 0x02, 0x00};
         if (i >= silent) {
            EXPECT_EQ(::send(fd, head, sizeof head, MSG_NOSIGNAL), static_cast<ssize_t>(sizeof head));
         }
      }
   }
   ~Stallers() {
      for (int fd : _fds) {
         ::close(fd);
      }
   }
   // How many the other end has closed, waiting (generously) for at least the number.
   size_t ClosedByPeer(size_t atLeast) {
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
      for (;;) {
         size_t closed = 0;
         for (int fd : _fds) {
            char byte;
            closed += ::recv(fd, &byte, 1, MSG_DONTWAIT | MSG_PEEK) == 0 ? 1 : 0;
         }
         if (closed >= atLeast || std::chrono::steady_clock::now() > deadline) {
            return closed;
         }
         std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
   }

private:
   std::vector<int> _fds;
};

// Connections that stall their handshakes keep no client waiting: the double goes on accepting
// while they are under way, and its clock (which times handshakes out) never moves here. With
// fewer places for handshakes than stallers, the oldest are closed to make room.
class StalledHandshakesTest : public SimulatedClockTest, public ::testing::WithParamInterface<size_t> {
protected:
   void Configure(HostServiceOptions &options) override { options.maxHandshakes = GetParam(); }
};

TEST_P(StalledHandshakesTest, AClientIsServedWhileOtherConnectionsStallTheirHandshakes) {
   constexpr int kSilent = 6;
   constexpr int kStalled = 3;
   Stallers stallers(service->Port(), kSilent, kStalled);
   for (int client = 0; client < 2; ++client) {
      SCOPED_TRACE(client);
      EXPECT_THAT(Curl("-k " + Url("/sdk/tamskServiceVersions.xml")), HasSubstr("urn:tamsk25"));
   }
   // The first client's connection came after every staller's and took a place in turn; each
   // client's finished handshake gave its place back, so the second closed none.
   const size_t places = GetParam();
   const size_t crowded = kSilent + kStalled + 1 > places ? kSilent + kStalled + 1 - places : 0;
   EXPECT_EQ(stallers.ClosedByPeer(crowded), crowded);
}

INSTANTIATE_TEST_SUITE_P(Places, StalledHandshakesTest, ::testing::Values(size_t{64}, size_t{4}));

// The double ends a connection that stays idle past its read timeout, as the service does: one
// line for it, which reads without an exception's record (an agent's kept connection meets this
// whenever the agent leaves it idle the longest).
TEST_F(SimulatedClockTest, AnIdleConnectionItTimesOutIsOneLineWithoutADump) {
   std::string answer = service->Command("endpoint sdk tcp");
   ASSERT_EQ(answer.rfind("ok ", 0), 0u) << answer;
   int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
   ASSERT_GE(fd, 0);
   sockaddr_in address{};
   address.sin_family = AF_INET;
   address.sin_port = htons(static_cast<uint16_t>(std::stoi(answer.substr(3))));
   address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
   ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
   const std::string request = "GET /sdk/tamskServiceVersions.xml HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
   ASSERT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
   std::string reply;
   char buffer[4096];
   while (reply.find("</namespaces>") == std::string::npos) {
      ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
      ASSERT_GT(n, 0) << reply;
      reply.append(buffer, static_cast<size_t>(n));
   }
   ASSERT_TRUE(simulated.WaitIdle()) << Brask::System::SimulatedClock::LastBusyThreads();
   capture.Clear();
   // Second by second (the streams' time-outs tick every few seconds) until the double closes it.
   ssize_t n = -1;
   for (int second = 0; second < 600 && n != 0; ++second) {
      ASSERT_TRUE(simulated.AdvanceWhenIdle(1000000)) << Brask::System::SimulatedClock::LastBusyThreads();
      n = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
      ASSERT_TRUE(n == 0 || (n < 0 && errno == EAGAIN)) << n << " " << std::strerror(errno);
   }
   ::close(fd);
   ASSERT_EQ(n, 0) << "still open after 600 s";
   ASSERT_TRUE(simulated.WaitIdle()) << Brask::System::SimulatedClock::LastBusyThreads();
   size_t told = 0;
   for (const auto &record : capture.Records()) {
      told += record.text.rfind("HTTP Connection read failed while waiting for further requests ", 0) == 0 ? 1 : 0;
   }
   EXPECT_EQ(told, 1u);
   for (const auto &dump : capture.Dumps()) {
      ADD_FAILURE() << dump.logger << ": " << dump.text;
   }
}

TEST_F(SimulatedClockTest, ADelayedTaskStaysRunningUntilTheClockPassesItsDelay) {
   ASSERT_EQ(service->Command("vm add vm-42"), "ok 1");
   ASSERT_EQ(service->Command("task delay 5000"), "ok");
   auto vm = service->GetInventory().FindVm("vm-42");
   Brask::Ref<Pektra::MoRef> task;
   vm->PowerOnVM(nullptr, task);
   ASSERT_TRUE(task);
   ASSERT_TRUE(Reaches(task->GetId(), Tamsk::TaskInfo::State::running));
   simulated.Advance(4999 * 1000);
   // The task thread has seen the time and waits on: the task has not ended.
   ASSERT_TRUE(simulated.WaitIdle()) << Brask::System::SimulatedClock::LastBusyThreads();
   EXPECT_EQ(StateOf(task->GetId()), Tamsk::TaskInfo::State::running);
   simulated.Advance(1000);
   EXPECT_TRUE(Reaches(task->GetId(), Tamsk::TaskInfo::State::success));

   // Back to no delay: the next task ends without the clock moving.
   ASSERT_EQ(service->Command("task delay 0"), "ok");
   Brask::Ref<Pektra::MoRef> off;
   vm->PowerOffVM(off);
   EXPECT_TRUE(Reaches(off->GetId(), Tamsk::TaskInfo::State::success));
}

// A host that cannot open new files on a datastore reports it lost, as a host reports storage it
// lost all paths to: in the datastore's summary and its host mount, which the agent watches, and
// as all paths down timed out once it stays lost; accessible again once the host can open files
// there. A cut here takes the datastore's directory away.
TEST_F(SimulatedClockTest, ACutDatastoreIsInaccessibleUntilItIsBack) {
   // How often the host looks at its datastores, and how long all paths stay down before they
   // have timed out.
   constexpr int64_t kProbeMicros = 1000000;
   constexpr int64_t kApdTimeoutMicros = 140000000;
   Brask::Ref<DatastoreImpl> datastore = service->GetInventory().FindDatastore("ds1");
   ASSERT_TRUE(datastore);
   // (accessible, its host mount's reason) as the datastore reports them, when its summary and its
   // host mount agree on whether it is accessible; a change between the two reads reads again.
   auto reported = [&] {
      for (;;) {
         Brask::Ref<Tamsk::Datastore::Summary> summary;
         datastore->GetSummary(summary);
         Brask::Ref<Pektra::DataArray<Tamsk::Datastore::HostMount>> mounts;
         datastore->GetHost(mounts);
         const auto &info = mounts->Get(0)->mountInfo;
         if (info->accessible.value == summary->accessible) {
            return std::make_pair(summary->accessible, info->inaccessibleReason.isSet ? info->inaccessibleReason.value
                                                                                      : std::string("unset"));
         }
      }
   };
   Client client(service->Port(), dir);
   client.TicketLogin();
   ASSERT_FALSE(client
                   .CreateFilter("Datastore", "summary.accessible</pathSet><pathSet>host",
                                 "<objectSet><obj type=\"Datastore\">datastore-1</obj></objectSet>")
                   .empty());
   const std::string first = client.Wait("");
   EXPECT_THAT(first, HasSubstr("<val xsi:type=\"xsd:boolean\">true</val>"));
   EXPECT_EQ(reported(), std::make_pair(true, std::string("unset")));

   const std::string ds1 = dir + "/ds1";
   std::filesystem::rename(ds1, ds1 + ".cut");
   simulated.Advance(kProbeMicros);
   ASSERT_TRUE(Within30s([&] { return !reported().first; }));
   EXPECT_EQ(reported(), std::make_pair(false, std::string("AllPathsDown_Start")));
   EXPECT_EQ(service->Command("dump"), "ok datastore datastore-1 ds1 inaccessible");
   // What the agent reads: one change of both properties.
   const std::string cut = client.Wait(Match(first, "<version>(.*?)</version>"));
   EXPECT_THAT(cut,
               HasSubstr("<name>summary.accessible</name><op>assign</op><val xsi:type=\"xsd:boolean\">false</val>"));
   EXPECT_THAT(cut, HasSubstr("<inaccessibleReason>AllPathsDown_Start</inaccessibleReason>"));

   // Told on by the control language, it still reports what the host finds.
   EXPECT_EQ(service->Command("datastore access ds1 on"), "ok");
   EXPECT_FALSE(reported().first);
   simulated.Advance(kApdTimeoutMicros);
   ASSERT_TRUE(Within30s([&] { return reported().second == "AllPathsDown_Timeout"; }));
   EXPECT_FALSE(reported().first);
   const std::string timedOut = client.Wait(Match(cut, "<version>(.*?)</version>"));
   EXPECT_THAT(timedOut, HasSubstr("<inaccessibleReason>AllPathsDown_Timeout</inaccessibleReason>"));

   std::filesystem::rename(ds1 + ".cut", ds1);
   simulated.Advance(kProbeMicros);
   ASSERT_TRUE(Within30s([&] { return reported().first; }));
   EXPECT_EQ(reported(), std::make_pair(true, std::string("unset")));
   const std::string back = client.Wait(Match(timedOut, "<version>(.*?)</version>"));
   EXPECT_THAT(back, HasSubstr("<val xsi:type=\"xsd:boolean\">true</val>"));
   EXPECT_THAT(back, Not(HasSubstr("inaccessibleReason")));
   // Told off, it is inaccessible for the reason told, whatever the host finds.
   EXPECT_EQ(service->Command("datastore access ds1 off reason=PermanentDeviceLoss"), "ok");
   simulated.Advance(kProbeMicros);
   ASSERT_TRUE(simulated.WaitIdle()) << Brask::System::SimulatedClock::LastBusyThreads();
   EXPECT_EQ(reported(), std::make_pair(false, std::string("PermanentDeviceLoss")));
}

// Leases of running VMs' files, against another host that shares the datastore (its lease object
// writing in the same VM directory).
class LeaseTest : public SimulatedClockTest {
protected:
   void Configure(HostServiceOptions &options) override { options.leaseSeconds = 8; }
   void SetUp() override {
      SimulatedClockTest::SetUp();
      ASSERT_EQ(service->Command("vm add vm-42"), "ok 1");
      vm = service->GetInventory().FindVm("vm-42");
      vmDir = dir + "/ds1/vm-42";
   }
   // Starts a power-on task and lets it take its first look at the files.
   Brask::Ref<Pektra::MoRef> StartPowerOn() {
      Brask::Ref<Pektra::MoRef> task;
      vm->PowerOnVM(nullptr, task);
      EXPECT_TRUE(simulated.WaitIdle()) << Brask::System::SimulatedClock::LastBusyThreads();
      return task;
   }
   // Whether the task is still running once the double has seen the present time.
   bool StillRunning(Pektra::MoRef *task) {
      EXPECT_TRUE(simulated.WaitIdle()) << Brask::System::SimulatedClock::LastBusyThreads();
      return StateOf(task->GetId()) == Tamsk::TaskInfo::State::running;
   }
   // The fault of the power-on task once it ended, or null when it succeeded.
   Brask::Ref<Pektra::MethodFault> Outcome(Pektra::MoRef *task) {
      EXPECT_TRUE(Within30s([&] {
         auto state = StateOf(task->GetId());
         return state == Tamsk::TaskInfo::State::success || state == Tamsk::TaskInfo::State::error;
      }));
      Brask::Ref<Tamsk::TaskInfo> info;
      service->GetInventory().FindTask(task->GetId())->GetInfo(info);
      return info->error;
   }
   Brask::Ref<Pektra::MethodFault> PowerOn() { return Outcome(StartPowerOn().GetPtr()); }
   bool On() { return vm->PowerState() == Tamsk::VirtualMachine::PowerState::poweredOn; }
   // The other host (or another one) writes its lease with its own wall clock this far off ours.
   bool OtherWrites(int64_t skewMicros) {
      const int64_t wall = simulated.WallMicros();
      simulated.SetWall(wall + skewMicros);
      const bool written = other.Write(vmDir);
      simulated.SetWall(wall);
      return written;
   }

   VmLease other{"host-18.example-1", 8000000};
   Brask::Ref<VirtualMachineImpl> vm;
   std::string vmDir;
};

// The lease of another host is judged by this host's own time since it saw the lease change, never
// by the other host's clock: whether that clock is a minute behind or ahead, a silent lease is
// taken the lease time after this host first saw it, and a renewed one is never taken. A step of
// this host's own clock changes nothing either.
TEST_F(LeaseTest, AnotherHostsLeaseIsJudgedByThisHostsTimeSinceItSawItChange) {
   struct Case {
      int64_t otherSkewMicros;
      int64_t ownStepMicros;
   };
   int host = 18;
   for (const Case &c : {Case{-60000000, 0}, Case{60000000, 0}, Case{0, 60000000}, Case{0, -60000000}}) {
      SCOPED_TRACE(testing::Message() << "other host's clock " << c.otherSkewMicros << ", own step "
                                      << c.ownStepMicros);
      other = VmLease("host-" + std::to_string(host++) + ".example-1", 8000000);
      // A silent holder: the power-on waits, then takes the files the lease time after it first saw them.
      ASSERT_TRUE(OtherWrites(c.otherSkewMicros));
      Brask::Ref<Pektra::MoRef> task = StartPowerOn();
      simulated.SetWall(simulated.WallMicros() + c.ownStepMicros);
      simulated.Advance(7900000);
      EXPECT_TRUE(StillRunning(task.GetPtr()));
      EXPECT_FALSE(On());
      simulated.Advance(100000);
      EXPECT_EQ(Outcome(task.GetPtr()), nullptr);
      EXPECT_TRUE(On());
      EXPECT_EQ(other.Read(vmDir).owner, service->GetInventory().Lease()->Owner());
      Brask::Ref<Pektra::MoRef> off;
      vm->PowerOffVM(off);
      ASSERT_TRUE(Within30s([&] { return !On() && other.Read(vmDir).state == VmLease::State::kNone; }));

      // A holder that renews: the waiting power-on sees the change and the files stay locked, and
      // a power-on after a renewal seen fails at once.
      ASSERT_TRUE(OtherWrites(c.otherSkewMicros));
      task = StartPowerOn();
      simulated.SetWall(simulated.WallMicros() - c.ownStepMicros);
      simulated.Advance(4000000);
      EXPECT_TRUE(StillRunning(task.GetPtr()));
      ASSERT_TRUE(OtherWrites(c.otherSkewMicros));
      simulated.Advance(4000000);
      EXPECT_NE(dynamic_cast<Tamsk::Fault::FileLocked *>(Outcome(task.GetPtr()).GetPtr()), nullptr);
      EXPECT_FALSE(On());
      ASSERT_TRUE(OtherWrites(c.otherSkewMicros));
      EXPECT_NE(dynamic_cast<Tamsk::Fault::FileLocked *>(PowerOn().GetPtr()), nullptr);
      other.Release(vmDir);
   }
}

// A host watches the other hosts' leases on its datastores all along, as a cluster file system
// does: once a host that renewed a VM's lease dies, a power-on a lease time after its last renewal
// takes the files at once, rather than a lease time after its own first look.
TEST_F(LeaseTest, AWatchedLeaseThatLapsedIsTakenWithoutAWait) {
   const VmLease &own = *service->GetInventory().Lease();
   auto second = [&] {
      const uint64_t looks = own.Watched();
      simulated.Advance(1000000);
      ASSERT_TRUE(Within30s([&] { return own.Watched() > looks; }));
   };
   // Renewed every 3 s, then its host dies after the renewal at 3 s.
   for (int at = 0; at < 13; ++at) {
      if (at == 0 || at == 3) {
         ASSERT_TRUE(other.Write(vmDir));
      }
      second();
   }
   Brask::Ref<Pektra::MoRef> task = StartPowerOn();
   EXPECT_EQ(Outcome(task.GetPtr()), nullptr);
   EXPECT_TRUE(On());
   EXPECT_EQ(other.Read(vmDir).owner, own.Owner());
}

TEST_F(LeaseTest, APoweredOffVmFreesItsFiles) {
   EXPECT_EQ(PowerOn(), nullptr);
   EXPECT_TRUE(On());
   VmLease::Holder holder = other.Read(vmDir);
   EXPECT_EQ(holder.state, VmLease::State::kOthersLive);
   EXPECT_EQ(holder.owner, service->GetInventory().Lease()->Owner());
   EXPECT_EQ(holder.owner.rfind("host-17.example-", 0), 0u) << holder.owner;

   // Powered off, the files are freed (by a thread of their own: a power-off never waits on storage).
   Brask::Ref<Pektra::MoRef> off;
   vm->PowerOffVM(off);
   ASSERT_TRUE(Within30s([&] { return !On(); }));
   EXPECT_TRUE(Within30s([&] { return other.Read(vmDir).state == VmLease::State::kNone; }));
}

TEST_F(LeaseTest, ARunningVmRenewsItsLeaseAndStopsOnceAnotherHostTookIt) {
   // Powered on without a task (as the start script does): the renewal pass takes the lease.
   ASSERT_EQ(service->Command("vm power vm-42 on"), "ok");
   simulated.Advance(2000000);
   ASSERT_TRUE(Within30s([&] { return other.Read(vmDir).state == VmLease::State::kOthersLive; }));
   // Well past the lease time, in steps the renewals follow: the lease never runs out.
   const std::string leaseFile = vmDir + "/" + VmLease::kFileName;
   for (int i = 0; i < 10; ++i) {
      const std::string renewed = RavikTest::ReadWholeFile(leaseFile);
      simulated.Advance(2000000);
      ASSERT_TRUE(Within30s([&] { return RavikTest::ReadWholeFile(leaseFile) != renewed; })) << i;
      EXPECT_EQ(other.Read(vmDir).state, VmLease::State::kOthersLive);
   }
   // Out of reach (a lost datastore): nothing to renew, nothing stopped.
   std::filesystem::rename(vmDir, vmDir + ".away");
   simulated.Advance(4000000);
   ASSERT_TRUE(simulated.WaitIdle()) << Brask::System::SimulatedClock::LastBusyThreads();
   EXPECT_TRUE(On());
   EXPECT_FALSE(std::filesystem::exists(vmDir));
   std::filesystem::rename(vmDir + ".away", vmDir);

   // Another host took the lease (this one was frozen past it): this copy stops.
   ASSERT_TRUE(other.Write(vmDir));
   simulated.Advance(2000000);
   ASSERT_TRUE(Within30s([&] { return !On(); }));
   std::vector<std::string> lines = PowerLogLines(dir + "/power.log", 2);
   ASSERT_EQ(lines.size(), 2u);
   EXPECT_THAT(lines[1], ::testing::EndsWith(" vm-42 off"));
   // The other host's lease stays: its copy runs on.
   VmLease::Holder holder = other.Read(vmDir);
   EXPECT_EQ(holder.state, VmLease::State::kOurs);
}

TEST_F(LeaseTest, StorageThatHangsHoldsUpNoPowerOff) {
   ASSERT_EQ(service->Command("vm power vm-42 on"), "ok");
   // A lease file that is a pipe stands for storage that hangs: a read of it waits for a writer.
   const std::string pipe = vmDir + "/" + VmLease::kFileName;
   ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
   simulated.Advance(2000000);
   // Our end opens once the renewal pass has opened its own; the pass then waits in its read.
   int writer = -1;
   ASSERT_TRUE(Within30s([&] { return (writer = ::open(pipe.c_str(), O_WRONLY | O_NONBLOCK)) >= 0; }));
   Brask::Ref<Pektra::MoRef> off;
   vm->PowerOffVM(off);
   EXPECT_TRUE(Within30s([&] { return StateOf(off->GetId()) == Tamsk::TaskInfo::State::success; }));
   EXPECT_FALSE(On());
   ::close(writer);  // the pass reads the end of the file and goes on
}

// Quick-stats samples of the host and its running VMs, every refresh interval on their own.
class SampleTest : public SimulatedClockTest {
protected:
   void Configure(HostServiceOptions &options) override { options.sampleSeconds = 20; }
   // entity -> (time stamp, counter -> newest value) of its newest sample; absent without one.
   std::map<std::string, std::pair<int64_t, std::map<int32_t, int64_t>>> Newest() {
      Inventory &inventory = service->GetInventory();
      Brask::Ref<Pektra::DataArray<Tamsk::PerformanceManager::QuerySpec>> specs(
         new Pektra::DataArray<Tamsk::PerformanceManager::QuerySpec>());
      std::vector<Brask::Ref<Pektra::MoRef>> entities = inventory.VmRefs();
      entities.push_back(inventory.HostRef());
      for (const auto &entity : entities) {
         Brask::Ref<Tamsk::PerformanceManager::QuerySpec> spec(new Tamsk::PerformanceManager::QuerySpec());
         spec->entity = entity;
         spec->maxSample = 1;
         specs->Append(spec.GetPtr());
      }
      Brask::Ref<Pektra::DataArray<Tamsk::PerformanceManager::EntityMetricBase>> result;
      inventory.GetPerfManager().QueryPerf(specs.GetPtr(), result);
      std::map<std::string, std::pair<int64_t, std::map<int32_t, int64_t>>> out;
      for (uint32_t i = 0; i < result->GetLength(); ++i) {
         auto *metric = dynamic_cast<Tamsk::PerformanceManager::EntityMetric *>(result->Get(i));
         if (metric == nullptr || !metric->sampleInfo || metric->sampleInfo->GetLength() == 0) {
            continue;
         }
         auto &entry = out[metric->entity->GetId()];
         entry.first = metric->sampleInfo->Get(0)->timestamp.ToMicros();
         for (uint32_t v = 0; v < metric->value->GetLength(); ++v) {
            auto *series = dynamic_cast<Tamsk::PerformanceManager::IntSeries *>(metric->value->Get(v));
            entry.second[series->id->counterId] = series->value->GetValues().back();
         }
      }
      return out;
   }
};

TEST_F(SampleTest, TheHostAndItsRunningVmsAreSampledTogetherEveryInterval) {
   ASSERT_EQ(service->Command("vm add vm-42 power=on"), "ok 1");
   ASSERT_EQ(service->Command("vm add vm-43 power=on"), "ok 2");
   ASSERT_EQ(service->Command("vm add vm-44"), "ok 3");
   ASSERT_EQ(service->Command("vm heartbeat vm-43 stop"), "ok");
   simulated.Advance(19000000);
   ASSERT_TRUE(simulated.WaitIdle()) << Brask::System::SimulatedClock::LastBusyThreads();
   EXPECT_TRUE(Newest().empty());
   simulated.Advance(1000000);
   ASSERT_TRUE(Within30s([&] { return Newest().count("ha-host") != 0; }));
   auto first = Newest();
   // One time stamp for all, which is how the agent tells a VM's sample belongs to the host's; none
   // for a VM that is off.
   ASSERT_EQ(first.size(), 3u);
   EXPECT_EQ(first["1"].first, first["ha-host"].first);
   EXPECT_EQ(first["2"].first, first["ha-host"].first);
   EXPECT_EQ(first.count("3"), 0u);
   EXPECT_EQ(first["1"].second[262145], 20);
   EXPECT_EQ(first["2"].second[262145], 0);
   EXPECT_EQ(first["1"].second[262144], 20);
   EXPECT_GT(first["ha-host"].second[5], 0);
   EXPECT_GT(first["ha-host"].second[65611], 0);

   // The uptime counts from the last start of the guest: a reset starts it again.
   Brask::Ref<Pektra::MoRef> reset;
   service->GetInventory().FindVm("vm-42")->ResetVM(reset);
   ASSERT_TRUE(Reaches(reset->GetId(), Tamsk::TaskInfo::State::success));
   simulated.Advance(20000000);
   ASSERT_TRUE(Within30s([&] { return Newest()["ha-host"].first > first["ha-host"].first; }));
   auto second = Newest();
   EXPECT_EQ(second["ha-host"].first - first["ha-host"].first, 20000000);
   EXPECT_EQ(second["1"].second[262144], 20);
   EXPECT_EQ(second["2"].second[262144], 40);

   // A stop of the clock for minutes (a frozen host) gives one sample, not a burst.
   simulated.Advance(200000000);
   ASSERT_TRUE(Within30s([&] { return Newest()["ha-host"].first > second["ha-host"].first; }));
   ASSERT_TRUE(simulated.WaitIdle()) << Brask::System::SimulatedClock::LastBusyThreads();
   EXPECT_EQ(Newest()["ha-host"].first - second["ha-host"].first, 200000000);
}

// The host reports its hardware, and its samples weigh each running VM by its size: half of its
// virtual CPUs at the host's frequency and all of its configured memory, as a placement estimates
// a VM it adds; a VM that is off weighs nothing.
TEST_F(SampleTest, TheHostsSamplesGrowWithTheSizesOfItsRunningVms) {
   Brask::Ref<Tamsk::Host::HardwareInfo> hardware;
   service->GetInventory().GetHost().GetHardware(hardware);
   ASSERT_TRUE(hardware && hardware->cpuInfo);
   EXPECT_EQ(hardware->cpuInfo->numCpuCores, 8);
   EXPECT_EQ(hardware->cpuInfo->hz, INT64_C(2400000000));
   EXPECT_EQ(hardware->memorySize, INT64_C(64) << 30);
   ASSERT_EQ(service->Command("host set hardware.memorySize=1073741824"), "ok");
   service->GetInventory().GetHost().GetHardware(hardware);
   EXPECT_EQ(hardware->memorySize, INT64_C(1) << 30);

   ASSERT_EQ(service->Command("vm add vm-42 power=on"), "ok 1");
   ASSERT_EQ(service->Command("vm add vm-43 power=on"), "ok 2");
   ASSERT_EQ(service->Command("vm set vm-43 config.hardware.numCPU=4 config.hardware.memoryMB=2048"), "ok");
   ASSERT_EQ(service->Command("vm add vm-44"), "ok 3");
   simulated.Advance(20000000);
   ASSERT_TRUE(Within30s([&] { return Newest().count("ha-host") != 0; }));
   std::map<int32_t, int64_t> host = Newest()["ha-host"].second;
   // The host's own 200 MHz and 2 GiB, then 1 + 4 virtual CPUs at half of 2400 MHz and 256 + 2048 MB.
   EXPECT_EQ(host[5], 200 + 5 * 1200);
   EXPECT_EQ(host[65611], (INT64_C(2) << 20) + (256 + 2048) * 1024);
}

TEST_F(SampleTest, AGuestThatHangsAWhileAfterEachStartBeatsAgainAfterAReset) {
   ASSERT_EQ(service->Command("vm add vm-42 power=on"), "ok 1");
   EXPECT_EQ(service->Command("vm heartbeat vm-42 stop after=0"), "error bad heartbeat time: 0");
   ASSERT_EQ(service->Command("vm heartbeat vm-42 stop after=30"), "ok");
   // Watchers of the status see the hang when it comes, as they see a stop.
   Client client(service->Port(), dir);
   client.TicketLogin();
   ASSERT_FALSE(client
                   .CreateFilter("VirtualMachine", "guestHeartbeatStatus",
                                 "<objectSet><obj type=\"VirtualMachine\">1</obj></objectSet>")
                   .empty());
   std::string seen = client.Wait("");
   EXPECT_THAT(seen, HasSubstr(">green</val>"));
   const std::string version = Match(seen, "<version>(.*?)</version>");
   auto beats = [&](int64_t after) {
      simulated.Advance(20000000);
      EXPECT_TRUE(Within30s([&] { return Newest()["ha-host"].first > after; }));
      auto newest = Newest();
      return std::make_pair(newest["ha-host"].first, newest["1"].second[262145]);
   };
   auto sample = beats(0);
   EXPECT_EQ(sample.second, 20);
   sample = beats(sample.first);
   EXPECT_EQ(sample.second, 0);
   EXPECT_THAT(client.Wait(version), HasSubstr(">red</val>"));
   Brask::Ref<Pektra::MoRef> reset;
   service->GetInventory().FindVm("vm-42")->ResetVM(reset);
   ASSERT_TRUE(Reaches(reset->GetId(), Tamsk::TaskInfo::State::success));
   sample = beats(sample.first);
   EXPECT_EQ(sample.second, 20);
   sample = beats(sample.first);
   EXPECT_EQ(sample.second, 0);
}

TEST_F(HostServiceTest, AnEntityKeepsAnHourOfSamples) {
   PerformanceManagerImpl &perf = service->GetInventory().GetPerfManager();
   for (int i = 0; i < 200; ++i) {
      perf.AddSample("ha-host", {{5, i}});
   }
   Brask::Ref<Tamsk::PerformanceManager::QuerySpec> spec(new Tamsk::PerformanceManager::QuerySpec());
   spec->entity = service->GetInventory().HostRef();
   Brask::Ref<Pektra::DataArray<Tamsk::PerformanceManager::QuerySpec>> specs(
      new Pektra::DataArray<Tamsk::PerformanceManager::QuerySpec>());
   specs->Append(spec.GetPtr());
   Brask::Ref<Pektra::DataArray<Tamsk::PerformanceManager::EntityMetricBase>> result;
   perf.QueryPerf(specs.GetPtr(), result);
   auto *metric = dynamic_cast<Tamsk::PerformanceManager::EntityMetric *>(result->Get(0));
   ASSERT_NE(metric, nullptr);
   ASSERT_EQ(metric->sampleInfo->GetLength(), 180u);
   auto *series = dynamic_cast<Tamsk::PerformanceManager::IntSeries *>(metric->value->Get(0));
   EXPECT_EQ(series->value->GetValues().front(), 20);
   EXPECT_EQ(series->value->GetValues().back(), 199);
}

// Stopped, the port is still the double's: another socket of the host that asks for it, as any
// socket given a port by the system might have been, is refused, and start takes it again.
TEST_F(HostServiceTest, StopRefusesAndStartAcceptsOnTheSamePort) {
   std::string url = Url("/sdk/tamskServiceVersions.xml");
   EXPECT_THAT(Curl("-k " + url), HasSubstr("urn:tamsk25"));
   EXPECT_EQ(service->Command("stop"), "ok");
   EXPECT_THAT(Curl("-k " + url + "; echo rc=$?"), HasSubstr("rc=7"));
   const int other = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
   ASSERT_GE(other, 0);
   sockaddr_in address{};
   address.sin_family = AF_INET;
   address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
   address.sin_port = htons(static_cast<uint16_t>(service->Port()));
   const int bound = ::bind(other, reinterpret_cast<sockaddr *>(&address), sizeof address);
   const int error = errno;
   EXPECT_NE(bound, 0);
   EXPECT_EQ(error, EADDRINUSE) << std::strerror(error);
   EXPECT_EQ(service->Command("start"), "ok");
   ::close(other);
   EXPECT_THAT(Curl("-k " + url), HasSubstr("urn:tamsk25"));
}

#ifdef RAVIK_TEST_HOST_SERVICE_DOUBLE
// The program: a start script, the control socket, and SIGTERM removing its socket and tickets.
TEST_F(HostServiceTest, HeartbeatsQuestionsRenamesAndTaskProgress) {
   ASSERT_EQ(service->Command("vm add vm-42"), "ok 1");
   auto vm = service->GetInventory().FindVm("vm-42");
   auto heartbeat = [&] {
      Brask::Ref<Tamsk::Vm::GuestInfo> guest;
      vm->GetGuest(guest);
      return guest->guestHeartbeatStatus.value;
   };
   EXPECT_EQ(heartbeat(), Tamsk::ManagedEntity::Status::green);
   EXPECT_EQ(service->Command("vm heartbeat vm-42 stop"), "ok");
   EXPECT_EQ(heartbeat(), Tamsk::ManagedEntity::Status::red);
   EXPECT_EQ(service->Command("vm heartbeat vm-42 start"), "ok");
   EXPECT_EQ(heartbeat(), Tamsk::ManagedEntity::Status::green);
   EXPECT_EQ(service->Command("vm heartbeat vm-42 maybe"), "error bad heartbeat state: maybe");

   EXPECT_EQ(service->Command("vm question vm-42 id=q-7"), "ok");
   Brask::Ref<Tamsk::Vm::RuntimeInfo> runtime;
   vm->GetRuntime(runtime);
   ASSERT_TRUE(runtime->question);
   EXPECT_EQ(runtime->question->id, "q-7");
   EXPECT_EQ(runtime->question->choice->GetLength(), 2u);
   EXPECT_THROW(vm->AnswerVM("q-7", "9"), Pektra::MethodFault::Exception);
   vm->AnswerVM("q-7", "1");
   vm->GetRuntime(runtime);
   EXPECT_FALSE(runtime->question);
   EXPECT_THROW(vm->AnswerVM("q-7", "1"), Pektra::MethodFault::Exception);

   EXPECT_EQ(service->Command("datastore rename ds1 ds9"), "ok");
   EXPECT_FALSE(service->GetInventory().FindDatastore("ds1"));
   auto renamed = service->GetInventory().FindDatastore("ds9");
   ASSERT_TRUE(renamed);
   Brask::Ref<Tamsk::Datastore::Info> info;
   renamed->GetInfo(info);
   EXPECT_EQ(info->name, "ds9");
   EXPECT_EQ(service->Command("datastore rename ds1 ds2").rfind("error ", 0), 0u);

   service->GetInventory().HoldTasks(true);
   Brask::Ref<Pektra::MoRef> task;
   vm->PowerOnVM(nullptr, task);
   EXPECT_EQ(service->Command("task progress " + task->GetId() + " 40"), "ok");
   Brask::Ref<Tamsk::TaskInfo> taskInfo;
   service->GetInventory().FindTask(task->GetId())->GetInfo(taskInfo);
   EXPECT_EQ(taskInfo->progress.value, 40);
   EXPECT_EQ(service->Command("task progress hostTask-999 1"), "error no such task: hostTask-999");
   EXPECT_EQ(service->Command("task progress " + task->GetId() + " 101"), "error bad progress: 101");
   EXPECT_EQ(service->Command("task finish"), "ok");
}

// The project's own SOAP client against the double: generated stubs on the SOAP stub adapter, TLS
// pinned to the double's certificate.
class ClientStubTest : public HostServiceTest {
protected:
   void SetUp() override {
      HostServiceTest::SetUp();
      // The client presents the same identity; what is tested is that it pins the server's.
      Brask::Ref<Brask::Crypto::PrivateKey> key;
      Brask::Crypto::LoadPrivateKey(certs->rsaServerKey, "", key);
      Brask::Ref<Brask::Crypto::Certificate> certificate;
      Brask::Crypto::LoadCertificate(certs->rsaServerPem, "", certificate);
      Brask::Ref<Brask::Crypto::KeyStore> store;
      Brask::Crypto::CreateKeyStore(key.GetPtr(), certificate.GetPtr(), Brask::Crypto::CertificateList(), store);
      Brask::Ssl::CreateSSLContext(store.GetPtr(), false, context);
   }

   Brask::Ref<Pektra::SoapStubAdapterImpl> Adapter(Brask::Http::ConnectionSpec *spec) {
      Brask::Ref<Brask::Http::UserAgent> agent;
      Brask::Http::CreateUserAgent(spec, agent);
      Brask::Ref<Pektra::SoapStubAdapterImpl> adapter;
      Pektra::CreateSoapStubAdapterForPath(agent.GetPtr(), "/sdk/tamskService",
                                           Pektra::GetVersion("tamsk.version.v7_0"), DoubleLogger(), nullptr, {},
                                           adapter);
      return adapter;
   }
   Brask::Ref<Pektra::SoapStubAdapterImpl> TlsAdapter(const std::string &thumbprint) {
      Brask::Ref<Brask::Http::ConnectionSpec> tcp;
      Brask::Http::CreateTCPConnectionSpec("127.0.0.1", service->Port(), false, {}, tcp);
      Brask::Ref<Brask::Http::ConnectionSpec> tls;
      Brask::Http::CreateSSLConnectionSpec(tcp.GetPtr(), context.GetPtr(), "", thumbprint, tls);
      return Adapter(tls.GetPtr());
   }
   template <class T>
   Brask::Ref<T> Stub(Pektra::StubAdapter *adapter, const std::string &id) {
      Brask::Ref<Pektra::ManagedObject> made;
      Pektra::GetManagedType<T>()->CreateStub(id, adapter, nullptr, made);
      return Brask::Ref<T>(dynamic_cast<T *>(made.GetPtr()));
   }
   // Polls until pred holds, for a generous minute; false when it never did.
   template <class Pred>
   static bool Eventually(Pred pred) {
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
      while (!pred()) {
         if (std::chrono::steady_clock::now() >= deadline) {
            return false;
         }
         std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      return true;
   }
   void TicketLogin(Pektra::StubAdapter *adapter) {
      auto sessions = Stub<Tamsk::SessionManager>(adapter, "ha-sessionmgr");
      Brask::Ref<Tamsk::SessionManager::LocalTicket> ticket;
      sessions->AcquireLocalTicket("ravik-agent", ticket);
      ASSERT_TRUE(ticket);
      Brask::Ref<Tamsk::UserSession> session;
      sessions->Login(ticket->userName, RavikTest::ReadWholeFile(ticket->passwordFilePath), std::string(), session);
      ASSERT_TRUE(session);
      EXPECT_EQ(session->userName, "ravik-agent");
   }
   // A filter over the objects the traversal reaches from obj, reporting path of type.
   Brask::Ref<Pektra::Core::FilterSpec> Filter(const Pektra::Type *type, const std::string &path, Pektra::MoRef *obj,
                                               const std::string &traversalPath, const Pektra::Type *traversalType) {
      Brask::Ref<Pektra::Core::PropertySpec> property(new Pektra::Core::PropertySpec());
      property->type = Pektra::TypeName(type->GetName());
      property->GetPathSet()->Append(Pektra::PropertyPath(path));
      Brask::Ref<Pektra::Core::TraversalSpec> traversal(new Pektra::Core::TraversalSpec());
      traversal->name = std::string("t");
      traversal->type = Pektra::TypeName(traversalType->GetName());
      traversal->path = Pektra::PropertyPath(traversalPath);
      traversal->skip = false;
      Brask::Ref<Pektra::Core::ObjectSpec> object(new Pektra::Core::ObjectSpec());
      object->obj = obj;
      object->skip = true;
      object->GetSelectSet()->Append(traversal.GetPtr());
      Brask::Ref<Pektra::Core::FilterSpec> filter(new Pektra::Core::FilterSpec());
      filter->GetPropSet()->Append(property.GetPtr());
      filter->GetObjectSet()->Append(object.GetPtr());
      return filter;
   }
   // A filter on path of every VM in the VM folder; the updates of its first wait.
   Brask::Ref<Pektra::Core::UpdateSet> WatchVms(Pektra::Core::PropertyCollector *collector, const std::string &path,
                                                Pektra::Core::WaitOptions *options) {
      Brask::Ref<Pektra::MoRef> filterRef;
      collector->CreateFilter(
         Filter(Pektra::GetType<Tamsk::VirtualMachine>(), path, service->GetInventory().VmFolderRef().GetPtr(),
                "childEntity", Pektra::GetType<Tamsk::Folder>())
            .GetPtr(),
         false, filterRef);
      EXPECT_TRUE(filterRef);
      Brask::Ref<Pektra::Core::UpdateSet> first;
      collector->WaitForUpdatesEx(std::string(), options, first);
      return first;
   }
   static size_t CountKind(Pektra::Core::UpdateSet *updates, Pektra::Core::ObjectUpdateKind kind) {
      size_t n = 0;
      for (uint32_t f = 0; updates && updates->filterSet && f < updates->filterSet->GetLength(); ++f) {
         Pektra::Core::FilterUpdate *filter = updates->filterSet->Get(f);
         for (uint32_t o = 0; filter->objectSet && o < filter->objectSet->GetLength(); ++o) {
            n += filter->objectSet->Get(o)->kind == kind ? 1 : 0;
         }
      }
      return n;
   }

   Brask::Ref<Brask::Ssl::SSLContext> context;
};

TEST_F(ClientStubTest, TicketLoginFiltersAndTasksThroughGeneratedStubs) {
   ASSERT_EQ(service->Command("vm add vm-42"), "ok 1");
   ASSERT_EQ(service->Command("vm add vm-43"), "ok 2");
   auto adapter = TlsAdapter(RavikTest::OpensslFingerprint(certs->rsaServerPem, "sha1"));
   auto instance = Stub<Tamsk::ServiceInstance>(adapter.GetPtr(), "ServiceInstance");
   Brask::Ref<Tamsk::ServiceInstanceContent> content;
   instance->RetrieveServiceContent(content);
   ASSERT_TRUE(content);
   EXPECT_EQ(content->rootFolder->GetId(), "ha-folder-root");
   TicketLogin(adapter.GetPtr());

   auto collector = Stub<Pektra::Core::PropertyCollector>(adapter.GetPtr(), "ha-property-collector");
   Brask::Ref<Pektra::Core::WaitOptions> options(new Pektra::Core::WaitOptions());
   options->maxWaitSeconds = 30;
   Brask::Ref<Pektra::Core::UpdateSet> first = WatchVms(collector.GetPtr(), "runtime.powerState", options.GetPtr());
   ASSERT_TRUE(first);
   EXPECT_EQ(CountKind(first.GetPtr(), Pektra::Core::ObjectUpdateKind::enter), 2u);
   ASSERT_EQ(service->Command("vm power vm-42 on"), "ok");
   Brask::Ref<Pektra::Core::UpdateSet> second;
   collector->WaitForUpdatesEx(first->version, options.GetPtr(), second);
   EXPECT_EQ(CountKind(second.GetPtr(), Pektra::Core::ObjectUpdateKind::modify), 1u);

   // A task filter over the task manager's recent tasks sees the info of a power-on.
   Brask::Ref<Pektra::MoRef> taskFilter;
   collector->CreateFilter(Filter(Pektra::GetType<Tamsk::Task>(), "info.state", content->taskManager.GetPtr(),
                                  "recentTask", Pektra::GetType<Tamsk::TaskManager>())
                              .GetPtr(),
                           false, taskFilter);
   auto vm = Stub<Tamsk::VirtualMachine>(adapter.GetPtr(), "2");
   Brask::Ref<Pektra::MoRef> task;
   vm->PowerOnVM(nullptr, task);
   ASSERT_TRUE(task);
   EXPECT_EQ(task->GetId().rfind("hostTask-", 0), 0u);
   bool sawState = false;
   std::string version = second->version;
   for (int i = 0; i < 10 && !sawState; ++i) {
      Brask::Ref<Pektra::Core::UpdateSet> next;
      collector->WaitForUpdatesEx(version, options.GetPtr(), next);
      ASSERT_TRUE(next);
      version = next->version;
      for (uint32_t f = 0; next->filterSet && f < next->filterSet->GetLength(); ++f) {
         Pektra::Core::FilterUpdate *update = next->filterSet->Get(f);
         for (uint32_t o = 0; update->objectSet && o < update->objectSet->GetLength(); ++o) {
            Pektra::Core::ObjectUpdate *object = update->objectSet->Get(o);
            for (uint32_t c = 0; object->changeSet && c < object->changeSet->GetLength(); ++c) {
               sawState = sawState || object->changeSet->Get(c)->name.text == "info.state";
            }
         }
      }
   }
   EXPECT_TRUE(sawState);
}

TEST_F(ClientStubTest, SetValuesReachTheUpdateStreamAsModifications) {
   ASSERT_EQ(service->Command("vm add vm-42"), "ok 1");
   auto adapter = TlsAdapter(RavikTest::OpensslFingerprint(certs->rsaServerPem, "sha1"));
   TicketLogin(adapter.GetPtr());
   auto collector = Stub<Pektra::Core::PropertyCollector>(adapter.GetPtr(), "ha-property-collector");
   Brask::Ref<Pektra::Core::WaitOptions> options(new Pektra::Core::WaitOptions());
   options->maxWaitSeconds = 30;
   Brask::Ref<Pektra::Core::UpdateSet> first =
      WatchVms(collector.GetPtr(), "runtime.connectionState", options.GetPtr());
   ASSERT_TRUE(first);
   ASSERT_EQ(service->Command("vm set vm-42 runtime.connectionState=disconnected"), "ok");
   Brask::Ref<Pektra::Core::UpdateSet> second;
   collector->WaitForUpdatesEx(first->version, options.GetPtr(), second);
   ASSERT_TRUE(second);
   EXPECT_EQ(CountKind(second.GetPtr(), Pektra::Core::ObjectUpdateKind::modify), 1u);
   Pektra::Core::ObjectUpdate *object = second->filterSet->Get(0)->objectSet->Get(0);
   ASSERT_TRUE(object->changeSet && object->changeSet->GetLength() == 1u);
   Pektra::Core::Change *change = object->changeSet->Get(0);
   EXPECT_EQ(change->name.text, "runtime.connectionState");
   auto *value = dynamic_cast<Pektra::Primitive<Tamsk::VirtualMachine::ConnectionState> *>(change->val.GetPtr());
   ASSERT_NE(value, nullptr);
   EXPECT_EQ(value->GetValue(), Tamsk::VirtualMachine::ConnectionState::disconnected);
}

TEST_F(ClientStubTest, AnotherPinFailsAndTheDirectEndpointServesPlainHttp) {
   auto pinned = TlsAdapter(std::string(59, 'A'));
   auto instance = Stub<Tamsk::ServiceInstance>(pinned.GetPtr(), "ServiceInstance");
   Brask::Ref<Tamsk::ServiceInstanceContent> content;
   EXPECT_THROW(instance->RetrieveServiceContent(content), Brask::Exception);

   std::string answer = service->Command("endpoint sdk tcp");
   ASSERT_EQ(answer.rfind("ok ", 0), 0u) << answer;
   const int port = std::stoi(answer.substr(3));
   EXPECT_EQ(port, service->DirectPort());
   Brask::Ref<Brask::Http::ConnectionSpec> tcp;
   Brask::Http::CreateTCPConnectionSpec("127.0.0.1", port, false, {}, tcp);
   auto direct = Adapter(tcp.GetPtr());
   TicketLogin(direct.GetPtr());
   auto proxy = Stub<Tamsk::ProxyService>(direct.GetPtr(), "proxySvc");
   instance = Stub<Tamsk::ServiceInstance>(direct.GetPtr(), "ServiceInstance");
   Brask::Ref<Tamsk::InternalServiceInstanceContent> internal;
   instance->RetrieveInternalContent(internal);
   ASSERT_TRUE(internal);
   EXPECT_EQ(internal->proxyService->GetId(), "proxySvc");
   auto &endpoints = service->GetInventory().GetProxyService();
   Brask::Ref<Pektra::DataArray<Tamsk::ProxyService::ServiceSpec>> list;
   endpoints.GetEndpointList(list);
   ASSERT_EQ(list->GetLength(), 1u);
   auto *local = dynamic_cast<Tamsk::ProxyService::LocalServiceSpec *>(list->Get(0));
   ASSERT_NE(local, nullptr);
   EXPECT_EQ(local->serverNamespace, "/sdk");
   EXPECT_EQ(local->port, port);

   EXPECT_EQ(service->Command("endpoint sdk pipe path=" + dir + "/sdk.sock"), "ok");
   endpoints.GetEndpointList(list);
   ASSERT_EQ(list->GetLength(), 1u);
   auto *pipe = dynamic_cast<Tamsk::ProxyService::NamedPipeServiceSpec *>(list->Get(0));
   ASSERT_NE(pipe, nullptr);
   EXPECT_EQ(pipe->pipeName, dir + "/sdk.sock");
   EXPECT_EQ(service->Command("endpoint sdk none"), "ok");
   endpoints.GetEndpointList(list);
   EXPECT_EQ(list->GetLength(), 0u);
   EXPECT_NE(::access((dir + "/sdk.sock").c_str(), F_OK), 0);
   EXPECT_EQ(service->Command("endpoint sdk carrier-pigeon"), "error bad endpoint kind: carrier-pigeon");
}

// A client that sends only part of a request head and then stops sending gets its connection
// closed, as the HTTP service closes it without the double; the drop that follows finds nothing
// left open.
TEST_F(HostServiceTest, AClientThatCutsItsRequestHeadOffIsDisconnected) {
   std::string answer = service->Command("endpoint sdk tcp");
   ASSERT_EQ(answer.rfind("ok ", 0), 0u) << answer;
   int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
   ASSERT_GE(fd, 0);
   sockaddr_in address{};
   address.sin_family = AF_INET;
   address.sin_port = htons(static_cast<uint16_t>(std::stoi(answer.substr(3))));
   address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
   ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
   const std::string head = "GET /sdk/tamskServiceVersions.xml HTTP/1.1\r\nHost: 127.0.0.1\r\n";
   ASSERT_EQ(::send(fd, head.data(), head.size(), MSG_NOSIGNAL), static_cast<ssize_t>(head.size()));
   ASSERT_EQ(::shutdown(fd, SHUT_WR), 0);
   // Whatever the service answers, the end of the stream follows (a generous real deadline).
   timeval timeout{60, 0};
   ASSERT_EQ(::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout), 0);
   char buffer[4096];
   ssize_t n;
   while ((n = ::recv(fd, buffer, sizeof buffer, 0)) > 0) {
   }
   const int error = n < 0 ? errno : 0;
   ::close(fd);
   EXPECT_TRUE(n == 0 || error == ECONNRESET) << std::strerror(error);
   EXPECT_EQ(service->Command("drop"), "ok 0");
}

TEST_F(ClientStubTest, ThePerformanceManagerServesItsCountersAndSamplesInBothFormats) {
   auto adapter = TlsAdapter(RavikTest::OpensslFingerprint(certs->rsaServerPem, "sha1"));
   TicketLogin(adapter.GetPtr());
   auto perf = Stub<Tamsk::PerformanceManager>(adapter.GetPtr(), "ha-perfmgr");
   Brask::Ref<Pektra::MoRef> host = service->GetInventory().HostRef();
   Brask::Ref<Tamsk::PerformanceManager::ProviderSummary> summary;
   perf->QueryPerfProviderSummary(host.GetPtr(), summary);
   ASSERT_TRUE(summary);
   EXPECT_EQ(summary->refreshRate.value, 20);
   EXPECT_TRUE(summary->currentSupported);
   Brask::Ref<Pektra::DataArray<Tamsk::PerformanceManager::MetricId>> metrics;
   perf->QueryAvailablePerfMetric(host.GetPtr(), {}, {}, {}, metrics);
   std::vector<int32_t> counters;
   for (uint32_t i = 0; metrics && i < metrics->GetLength(); ++i) {
      counters.push_back(metrics->Get(i)->counterId);
   }
   EXPECT_EQ(counters, (std::vector<int32_t>{5, 65611, 262144, 262145}));

   const int64_t before = Brask::DateTime::NowUtc().ToMicros();
   EXPECT_EQ(service->Command("perf sample ha-host 5=1200 65611=4096"), "ok");
   EXPECT_EQ(service->Command("perf sample ha-host 5=1300"), "ok");
   EXPECT_EQ(service->Command("perf sample ha-host 77=1"), "error unknown counter: 77");
   auto query = [&](const char *format) {
      Brask::Ref<Tamsk::PerformanceManager::QuerySpec> spec(new Tamsk::PerformanceManager::QuerySpec());
      spec->entity = host;
      spec->maxSample = 1;
      spec->format = std::string(format);
      Brask::Ref<Tamsk::PerformanceManager::MetricId> id(new Tamsk::PerformanceManager::MetricId());
      id->counterId = 5;
      spec->GetMetricId()->Append(id.GetPtr());
      Brask::Ref<Pektra::DataArray<Tamsk::PerformanceManager::QuerySpec>> specs(
         new Pektra::DataArray<Tamsk::PerformanceManager::QuerySpec>());
      specs->Append(spec.GetPtr());
      Brask::Ref<Pektra::DataArray<Tamsk::PerformanceManager::EntityMetricBase>> result;
      perf->QueryPerf(specs.GetPtr(), result);
      return result;
   };
   auto normal = query("normal");
   ASSERT_EQ(normal->GetLength(), 1u);
   auto *metric = dynamic_cast<Tamsk::PerformanceManager::EntityMetric *>(normal->Get(0));
   ASSERT_NE(metric, nullptr);
   ASSERT_EQ(metric->sampleInfo->GetLength(), 1u);
   EXPECT_EQ(metric->sampleInfo->Get(0)->interval, 20);
   EXPECT_GE(metric->sampleInfo->Get(0)->timestamp.ToMicros(), before - 1000000);
   auto *series = dynamic_cast<Tamsk::PerformanceManager::IntSeries *>(metric->value->Get(0));
   ASSERT_NE(series, nullptr);
   EXPECT_EQ(series->value->GetValues(), (std::vector<int64_t>{1300}));

   auto csv = query("csv");
   auto *text = dynamic_cast<Tamsk::PerformanceManager::EntityMetricCSV *>(csv->Get(0));
   ASSERT_NE(text, nullptr);
   EXPECT_EQ(text->sampleInfoCSV.rfind("20,", 0), 0u) << text->sampleInfoCSV;
   auto *values = dynamic_cast<Tamsk::PerformanceManager::MetricSeriesCSV *>(text->value->Get(0));
   ASSERT_NE(values, nullptr);
   EXPECT_EQ(values->value.value, "1300");
}

TEST_F(ClientStubTest, DropBreaksAnOutstandingWaitAndTheNextCallReconnects) {
   auto adapter = TlsAdapter(RavikTest::OpensslFingerprint(certs->rsaServerPem, "sha1"));
   TicketLogin(adapter.GetPtr());
   auto collector = Stub<Pektra::Core::PropertyCollector>(adapter.GetPtr(), "ha-property-collector");
   // The adapter's first keep-alive check goes out beside the login. A drop that meets it still
   // outstanding resets the adapter when its failure arrives, which cancels whatever call runs
   // then, the next call included: the drop is meant for the wait alone.
   ASSERT_TRUE(Eventually([&] { return adapter->GetPingState() == Pektra::SoapStubAdapterImpl::kWatching; }));
   // Held in the double until released, so the drop meets it outstanding.
   ASSERT_EQ(service->Command("waits stall"), "ok");
   std::string dropped;
   std::thread breaker([&] {
      Eventually([&] { return service->GetInventory().HeldCalls() != 0; });
      dropped = service->Command("drop");
   });
   Brask::Ref<Pektra::Core::WaitOptions> options(new Pektra::Core::WaitOptions());
   options->maxWaitSeconds = 600;
   Brask::Ref<Pektra::Core::UpdateSet> updates;
   EXPECT_THROW(collector->WaitForUpdatesEx(std::string(), options.GetPtr(), updates), Brask::Exception);
   breaker.join();
   EXPECT_EQ(dropped.rfind("ok ", 0), 0u) << dropped;
   EXPECT_NE(dropped, "ok 0");
   ASSERT_EQ(service->Command("waits resume"), "ok");
   // The listener still accepts: a new connection carries the next call.
   Brask::Ref<Tamsk::ServiceInstanceContent> content;
   Stub<Tamsk::ServiceInstance>(adapter.GetPtr(), "ServiceInstance")->RetrieveServiceContent(content);
   EXPECT_TRUE(content);
}

TEST_F(ClientStubTest, TheHostsManagersKeepTheirStateForTheAgent) {
   ASSERT_EQ(service->Command("vm add vm-42"), "ok 1");
   auto adapter = TlsAdapter(RavikTest::OpensslFingerprint(certs->rsaServerPem, "sha1"));
   TicketLogin(adapter.GetPtr());
   auto a = adapter.GetPtr();

   auto firewall = Stub<Tamsk::Host::FirewallSystem>(a, "ha-firewallsystem");
   firewall->EnableRuleset("ravik");
   Brask::Ref<Tamsk::Host::FirewallInfo> rules;
   service->GetInventory().GetFirewall().GetFirewallInfo(rules);
   ASSERT_EQ(rules->ruleset->GetLength(), 1u);
   EXPECT_TRUE(rules->ruleset->Get(0)->enabled);
   // Faults the method does not declare reach the client as SystemError.
   EXPECT_THROW(firewall->DisableRuleset("no-such-ruleset"), Pektra::MethodFault::Exception);
   firewall->RefreshFirewall();
   Stub<Tamsk::Host::ServiceSystem>(a, "ha-servicesystem")->RefreshServices();
   Stub<Tamsk::Host::FirmwareSystem>(a, "ha-firmwareSystem")->SyncFirmwareConfiguration();

   auto dvs = Stub<Tamsk::Dvs::HostDistributedVirtualSwitchManager>(a, "ha-hostdvsmanager");
   const std::string portFile = std::filesystem::temp_directory_path() / ("port-7-" + std::to_string(::getpid()));
   capture.Clear();
   EXPECT_THROW(dvs->LoadDVPort("switch-1", "port-7", portFile), Pektra::Fault::SystemError::Exception)
      << "no data file";
   for (const auto &record : capture.Records()) {
      EXPECT_THAT(record.text, Not(HasSubstr("undeclared fault")));
   }
   std::ofstream(portFile) << "port data";
   ASSERT_NO_THROW(dvs->LoadDVPort("switch-1", "port-7", portFile));
   EXPECT_THROW(dvs->LoadDVPort("switch-1", "port-7", portFile), Tamsk::Fault::AlreadyExists::Exception);
   std::filesystem::remove(portFile);

   auto metadata = Stub<Tamsk::Vm::MetadataManager>(a, "ha-vm-metadata-manager");
   Brask::Ref<Pektra::DataArray<Tamsk::Vm::MetadataManager::VmMetadataInput>> inputs(
      new Pektra::DataArray<Tamsk::Vm::MetadataManager::VmMetadataInput>());
   Brask::Ref<Tamsk::Vm::MetadataManager::VmMetadataInput> input(new Tamsk::Vm::MetadataManager::VmMetadataInput());
   input->operation = "update";
   input->vmMetadata = new Tamsk::Vm::MetadataManager::VmMetadata();
   input->vmMetadata->vmId = "vm-42";
   input->vmMetadata->metadata = std::string("protected");
   inputs->Append(input.GetPtr());
   Brask::Ref<Pektra::DataArray<Tamsk::Vm::MetadataManager::VmMetadataResult>> results;
   ASSERT_NO_THROW(metadata->UpdateMetadata("ravik", inputs.GetPtr(), results));
   ASSERT_NO_THROW(
      metadata->RetrieveAllMetadata("ravik", service->GetInventory().DatastoreRefs()[0].GetPtr(), results));
   ASSERT_EQ(results->GetLength(), 1u);
   EXPECT_EQ(results->Get(0)->vmMetadata->metadata.value, "protected");

   auto options = Stub<Tamsk::Option::OptionManager>(a, "ha-adv-options");
   Brask::Ref<Pektra::DataArray<Tamsk::Option::OptionValue>> changed(
      new Pektra::DataArray<Tamsk::Option::OptionValue>());
   Brask::Ref<Tamsk::Option::OptionValue> value(new Tamsk::Option::OptionValue());
   value->key = "Misc.HostName";
   value->value = new Pektra::Primitive<std::string>("host-17.example");
   changed->Append(value.GetPtr());
   ASSERT_NO_THROW(options->UpdateOptions(changed.GetPtr()));
   Brask::Ref<Pektra::DataArray<Tamsk::Option::OptionValue>> settings;
   service->GetInventory().GetAdvancedOptions().GetSetting(settings);
   ASSERT_EQ(settings->GetLength(), 1u);
   EXPECT_EQ(settings->Get(0)->key, "Misc.HostName");

   auto datastores = Stub<Tamsk::Host::DatastoreSystem>(a, "ha-datastoresystem");
   Brask::Ref<Pektra::Array<std::string>> files(new Pektra::Array<std::string>());
   files->Append("[ds1] vm-42/vm-42.vmx");
   files->Append("[ds1] vm-43/vm-43.vmx");
   Brask::Ref<Pektra::DataArray<Tamsk::Host::DatastoreSystem::VmFileAccessibilityResult>> access;
   ASSERT_NO_THROW(datastores->CheckVmFileAccessibility(files.GetPtr(), access));
   ASSERT_EQ(access->GetLength(), 2u);
   EXPECT_TRUE(access->Get(0)->accessible);
   EXPECT_FALSE(access->Get(1)->accessible);
   ASSERT_EQ(service->Command("datastore access ds1 off"), "ok");
   datastores->CheckVmFileAccessibility(files.GetPtr(), access);
   EXPECT_FALSE(access->Get(0)->accessible);

   auto ft = Stub<Tamsk::Host::FaultToleranceManager>(a, "ha-ftmanager");
   Brask::Ref<Pektra::MoRef> task;
   ft->FTManagerStartSecondaryOnRemoteHost(service->GetInventory().FindVm("vm-42")->_GetMoRef(), "[ds1] vm-42/sec.vmx",
                                           "host-18.example", 8100, std::string("ab:cd"), task);
   ASSERT_TRUE(task);
   EXPECT_EQ(task->GetId().rfind("hostTask-", 0), 0u);
}

// The program with the start script dir/start and its output in dir/out, once its control socket
// is there (or a minute has gone).
pid_t StartProgram(const RavikTest::TestCertificates &certs, const std::string &dir, const std::string &control) {
   pid_t child = ::fork();
   if (child == 0) {
      int out = ::open((dir + "/out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      ::dup2(out, 1);
      ::dup2(out, 2);
      ::execl(RAVIK_TEST_HOST_SERVICE_DOUBLE, "hostServiceDouble", "--cert", certs.rsaServerPem.c_str(), "--key",
              certs.rsaServerKey.c_str(), "--port", "0", "--control", control.c_str(), "--script",
              (dir + "/start").c_str(), "--ticket-dir", dir.c_str(), nullptr);
      ::_exit(127);
   }
   auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
   while (child > 0 && ::access(control.c_str(), F_OK) != 0 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
   }
   return child;
}

TEST(HostServiceProgram, ServesScriptsControlAndCleansUpOnSigterm) {
   const RavikTest::TestCertificates *certs = RavikTest::GetTestCertificates();
   ASSERT_NE(certs, nullptr);
   const Scratch scratch("program");
   const std::string dir = scratch;
   std::ofstream(dir + "/start") << "# a start script\ndatastore add ds2 " << dir
                                 << "/ds2\nvm add vm-42 datastore=ds2\n";
   std::string control = dir + "/control";
   pid_t child = StartProgram(*certs, dir, control);
   ASSERT_GT(child, 0);
   std::string reply = RavikTest::Shell(
      "printf 'dump\\nstop\\nstart\\nbogus\\n' | python3 -c \"import socket,sys; s=socket.socket(socket.AF_UNIX); "
      "s.connect('" +
      control +
      "'); s.sendall(sys.stdin.buffer.read()); s.shutdown(1); "
      "sys.stdout.write(s.makefile().read())\"");
   EXPECT_EQ(reply,
             "ok datastore datastore-1 ds2 accessible;vm 1 vm-42 poweredOff\nok\nok\nerror unknown command: bogus\n");
   std::string port = Match(RavikTest::ReadWholeFile(dir + "/out"), "port (\\d+)");
   ASSERT_FALSE(port.empty());
   Client client(std::stoi(port), dir);
   std::string ticket = client.AcquireTicket();
   ASSERT_EQ(::access(ticket.c_str(), F_OK), 0);
   ::kill(child, SIGTERM);
   int status = 0;
   ASSERT_EQ(::waitpid(child, &status, 0), child);
   EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
   EXPECT_NE(::access(control.c_str(), F_OK), 0);
   EXPECT_NE(::access(ticket.c_str(), F_OK), 0);
   std::string log = RavikTest::ReadWholeFile(dir + "/out");
   EXPECT_THAT(log, HasSubstr("listening on 127.0.0.1:" + port + " (tls)"));
   EXPECT_THAT(log, HasSubstr("call SessionManager.AcquireLocalTicket on ha-sessionmgr session "));
}

// Its output is a host's log, which more people read than may log in: a password given by its start
// script or its control socket, or tried at a login, is never in it, whatever the line around it.
TEST(HostServiceProgram, WritesNoPasswordItIsGiven) {
   const RavikTest::TestCertificates *certs = RavikTest::GetTestCertificates();
   ASSERT_NE(certs, nullptr);
   const Scratch scratch("passwords");
   const std::string dir = scratch;
   std::ofstream(dir + "/start") << "user add ravik-admin pw-script-0\n";
   std::string control = dir + "/control";
   pid_t child = StartProgram(*certs, dir, control);
   ASSERT_GT(child, 0);
   struct Case {
      const char *line;
      const char *answer;
   } cases[] = {
      {"user add operator pw-ctl-1 roles=2,5", "ok"},
      {"roles=5 user  add zarvuser\tpw-ctl-2", "ok"},
      // Mistyped: a password with "=" reads as an option, one without its user as the user.
      {"user add operator pw-eq=3", "error missing argument"},
      {"user add pw-alone-4", "error missing argument"},
      {"user add operator pw-ctl-5 roles=pw-role-6", "error bad roles"},
      {"user add operator pw-ctl-7 pw-extra-8", "ok"},
   };
   std::string lines, expected;
   for (const Case &c : cases) {
      lines += std::string(c.line) + "\n";
      expected += std::string(c.answer) + "\n";
   }
   std::ofstream(dir + "/lines") << lines;
   std::string reply = RavikTest::Shell(
      "python3 -c \"import socket,sys; s=socket.socket(socket.AF_UNIX); s.connect('" + control +
      "'); s.sendall(open('" + dir + "/lines','rb').read()); s.shutdown(1); sys.stdout.write(s.makefile().read())\"");
   EXPECT_EQ(reply, expected);
   std::string port = Match(RavikTest::ReadWholeFile(dir + "/out"), "port (\\d+)");
   ASSERT_FALSE(port.empty());
   Client client(std::stoi(port), dir);
   EXPECT_THAT(client.Login("zarvuser", "pw-wrong-9"), HasSubstr("InvalidLogin"));
   EXPECT_THAT(client.Login("ravik-admin", "pw-script-0"), HasSubstr("<LoginResponse"));
   ::kill(child, SIGTERM);
   int status = 0;
   ASSERT_EQ(::waitpid(child, &status, 0), child);
   std::string log = RavikTest::ReadWholeFile(dir + "/out");
   EXPECT_THAT(log, HasSubstr("command user add ravik-admin ***: ok"));
   EXPECT_THAT(log, HasSubstr("command user add operator *** roles=2,5: ok"));
   EXPECT_THAT(log, HasSubstr("command roles=5 user add zarvuser ***: ok"));
   EXPECT_THAT(log, HasSubstr("command user add *** ***: error missing argument"));
   EXPECT_THAT(log, HasSubstr("command user add ***: error missing argument"));
   EXPECT_THAT(log, HasSubstr("command user add operator *** ***: error bad roles"));
   EXPECT_THAT(log, HasSubstr("call SessionManager.Login on ha-sessionmgr session "));
   EXPECT_EQ(log.find("pw-"), std::string::npos) << log;
}
#endif

}  // namespace
}  // namespace HostService
}  // namespace Testing
