// The road of a dead host's VMs in local mode: handed to the placement manager as VM operations
// hands them on, placed by the agent's own balancing engine with the library's initial placement
// over the real inventory, and the recommendation applied to the records and handed to execution.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "lib/file/tempDirTestSupport.h"
#include "lib/ssl/sslLoader.h"
#include "lib/ssl/sslTestCertificates.h"
#include "tamsk/lib/brask/ssl/sslInit.h"
#include "tamsk/lib/pektra/typeInfo.h"
#include "testing/hostService/hostServiceDouble.h"
#include "testing/mocks/execution/recordingExecutionManager.h"
#include "zarv/common/zarvCertificate.h"
#include "zarv/vask/ravik/interfaces/vmMetadataUtils.h"
#include "zarv/vask/ravik/core/eventManagerTestSupport.h"
#include "zarv/vask/ravik/inventory/datastore.h"
#include "zarv/vask/ravik/inventory/hal/halCnx.h"
#include "zarv/vask/ravik/inventory/hal/halDatastoreSystem.h"
#include "zarv/vask/ravik/inventory/hal/halCnxTestSupport.h"
#include "zarv/vask/ravik/placement/localKaspWrapperPlacementEngine.h"
#include "zarv/vask/ravik/placement/placementFileAccessTestSupport.h"
#include "zarv/vask/ravik/placement/placementManagerTestSupport.h"

namespace {

using Brask::Ref;
using Brask::Service::kLogVerbose;
using PlacementTesting::kMaster;
using Vask::PlacementType;
using Vask::Inventory::Host;
using Vask::Inventory::Vm;
using Vask::Placement::LocalKaspWrapperPlacementEngine;

// Host memory is given in bytes while the VMs' reservations count in megabytes; this converts the
// host side.
constexpr int64_t kMb = 1048576;
constexpr uint32_t kDead = 2;
const std::string kDeadHost = "host-dead";

// Builds a cluster of two live hosts and a dead one, with the dead host's VMs still on record. A
// test calls PlaceVms and then polls, because the engine works on pool threads: Executed shows
// what reached execution, RequestCount whether requests are still open. Repository and inventory
// are shared with those threads, so the helpers take the matching lock.
class LocalPlacementRoadTest : public PlacementTesting::PlacementFixture {
protected:
   LocalPlacementRoadTest() {
      EventTesting::TakeEvents();
      EventTesting::TakePlainEvents();
      std::filesystem::create_directories(dumpDirectory_);
      // The engine is made with the placement logger at info, so the library stays quiet.
      Brask::Service::SetLoggerLevel("Placement", "info", false);
      manager_->Initialize();
      // Raised only after Initialize has made the engine, which reads this level once in its
      // constructor. The tests need the higher level because they look for verbose lines in the
      // log.
      Brask::Service::SetLoggerLevel("Placement", "trivia", false);
      // Null if the default engine is of another kind; the first test asserts on it and the
      // destructor allows for it.
      engine_ = dynamic_cast<LocalKaspWrapperPlacementEngine *>(manager_->GetDefaultEngine().GetPtr());

      // Every VM the cluster knows is restarted with the default priority.
      Ref<Vask::ConfigInfoEx> config(new Vask::ConfigInfoEx());
      config->teskConfig = new Tamsk::Cluster::TeskConfigInfo();
      config->teskConfig->enabled = true;
      config->teskConfig->hostMonitoring = std::string("enabled");
      config->teskConfig->defaultVmSettings = new Tamsk::Cluster::TeskVmSettings();
      config->teskConfig->defaultVmSettings->restartPriority = std::string("medium");
      manager_->SetClusterConfig(config);

      AddHostWithRoom("host-1");
      AddHostWithRoom("host-2");
      AddHostWithRoom(kDeadHost, kDead);
      {
         ZarvMutexHold hold(inventory_->GetLock());
         // The dictionary has to exist before the VMs are added, since AddDeadHostsVm writes each
         // VM's index into it.
         CompatInfo().dictionary = Ref<VmMetadataUtils::QuickDictionary>(new VmMetadataUtils::QuickDictionary(nullptr));
         CompatInfo().dictionary->hostNames = {{0, "host-1"}, {1, "host-2"}, {2, kDeadHost}};
         // 0x07 has bits 0, 1 and 2 set, matching the three indices in hostNames, so a VM with
         // index 0 may go to each of the hosts.
         CompatInfo().restart[0] = {0x07};
      }
      for (const std::string &id : kVms) {
         AddDeadHostsVm(id);
      }
      // Storage is reachable from every host, so datastore access rules out no host in these
      // tests.
      Neighbours().canHostAccessVmHomeDatastore = [](const std::string &, const std::string &, bool) { return true; };
      // Comes last, so that this host becomes master with configuration, hosts, VMs and
      // compatibility already in place.
      Become(kMaster);
   }
   ~LocalPlacementRoadTest() override {
      // No batch may still run when the manager goes.
      EXPECT_TRUE(ZarvTesting::Eventually([this] { return !engine_ || !engine_->IsProcessing(); }));
      engine_ = nullptr;
      EventTesting::TakeEvents();
      EventTesting::TakePlainEvents();
      std::error_code ignored;
      // The overload with an error code keeps a failed removal from throwing out of the
      // destructor.
      std::filesystem::remove_all(scratch_, ignored);
   }

   // Room for two of the VMs, not three.
   void AddHostWithRoom(const std::string &id, uint32_t state = 0) {
      Ref<Host> host = AddHost(id, state);
      ZarvMutexHold hold(inventory_->GetLock());
      host->unreservedCpu = 8000;
      // Memory is the tight resource: two VMs need 2 * 2000 = 4000 of the 4096 MB, three would
      // need 6000. CPU does not limit, as three VMs take 3000 of 8000. Changing any of these
      // figures can undo the forced split the first test relies on.
      host->unreservedMem = 4096 * kMb;
      host->version = "7.0.3";
      host->inMaintenanceMode = false;
   }

   // A VM that ran on the dead host, compatible with every host, its old one too.
   void AddDeadHostsVm(const std::string &id) {
      Ref<Vm> vm = AddVm(id, kDeadHost, "moid-" + id);
      ZarvMutexHold hold(inventory_->GetLock());
      vm->powerState = Vm::kPoweredOn;
      vm->hostMoIds[kDeadHost] = "moid-" + id;
      vm->cpuReservation = 1000;
      vm->memReservation = 2000;
      // Points the VM at entry 0 of the restart table, which the constructor filled.
      CompatInfo().dictionary->vmIndices[id] = 0;
   }

   // VM -> host of every recommendation execution was handed, each VM once.
   std::map<std::string, std::string> Executed() {
      std::map<std::string, std::string> out;
      for (const auto &recommendation : execution_.manager->Executed()) {
         const auto &vms = recommendation->GetVms()->GetValues();
         for (size_t i = 0; i < vms.size(); ++i) {
            EXPECT_EQ(recommendation->GetTypes()->GetValues().at(i), "VmFailover") << vms[i];
            // VMs, types and recommended hosts are parallel lists, and a recommended host is a
            // position in hostIndex. With hostIndex {host-1, host-2} and recommended hosts {0, 1,
            // 0}, the third VM goes to host-1.
            EXPECT_TRUE(out.emplace(vms[i], recommendation->GetHostIndex()->GetValues().at(
                                               recommendation->GetRecommendedHosts()->GetValues().at(i)))
                           .second)
               << vms[i];
         }
      }
      return out;
   }
   // Answers "(none)" when the repository has no running execution for the VM, which no host id
   // here equals.
   std::string RunningOn(const std::string &vm) {
      ZarvMutexHold hold(manager_->GetRequestLock());
      std::string host;
      PlacementType type;
      return manager_->GetRepository()->GetRunningExecution(vm, host, type) ? host : std::string("(none)");
   }
   size_t RequestCount() {
      ZarvMutexHold hold(manager_->GetRequestLock());
      return manager_->GetRepository()->GetRequestRecords().size();
   }

   const std::vector<std::string> kVms = {"vm-1", "vm-2", "vm-3"};
   // Process id and test name make the directory unique, so removing it at the end cannot take
   // away the files of a test running in parallel.
   std::filesystem::path scratch_ =
      std::filesystem::temp_directory_path() /
      ("localRoad-" + std::to_string(::getpid()) + "-" + testing::UnitTest::GetInstance()->current_test_info()->name());
   std::filesystem::path dumpDirectory_ = scratch_ / "dumps";
   ZarvTesting::ScopedSetting dumpSetting_{"ravik.kaspDumpDirectory", dumpDirectory_.string()};
   // As a member it is in place before the constructor body initializes the manager, and stays
   // until the destructor body has waited for the last batch.
   ExecutionMocks::ScopedRecordingExecution execution_;
   Ref<LocalKaspWrapperPlacementEngine> engine_;
};

TEST_F(LocalPlacementRoadTest, ADeadHostsVmsReachExecutionOnLiveHosts) {
   ASSERT_TRUE(engine_);
   EXPECT_EQ(engine_->GetId(), 0);

   Vask::Placement::PlacementManager::PlacementMap map;
   for (const std::string &vm : kVms) {
      map[vm] = PlacementType::VmFailover;
   }
   manager_->PlaceVms(map);
   ASSERT_TRUE(ZarvTesting::Eventually([&] { return Executed().size() >= kVms.size(); }));
   // Execution sees a recommendation before the request records need be gone, so the checks on the
   // records wait for both.
   ASSERT_TRUE(ZarvTesting::Eventually([&] { return RequestCount() == 0; }));

   std::map<std::string, std::string> executed = Executed();
   std::map<std::string, int64_t> memoryMb;
   for (const std::string &vm : kVms) {
      ASSERT_EQ(executed.count(vm), 1u) << vm;
      const std::string &host = executed[vm];
      EXPECT_THAT(host, testing::AnyOf("host-1", "host-2")) << vm;
      memoryMb[host] += 2000;
      EXPECT_EQ(RunningOn(vm), host) << vm;
      Vask::Placement::VmState state;
      PlacementType type;
      ASSERT_TRUE(Record(vm, state, type)) << vm;
      // Handing a VM to execution does not finish it: its record outlives the request and stays in
      // this state.
      EXPECT_EQ(state, Vask::Placement::BEING_PLACED) << vm;
      EXPECT_EQ(type, PlacementType::VmFailover) << vm;
   }
   // Neither live host has room for all three.
   EXPECT_EQ(memoryMb.size(), 2u);
   for (const auto &[host, mb] : memoryMb) {
      EXPECT_LE(mb, 4096) << host;
   }
   EXPECT_TRUE(LoggedLine(kLogVerbose, "Invoking the LocalKASP Placement Engine"));
   EXPECT_TRUE(LoggedLine(kLogVerbose, "Snapshot is  valid"));
   EXPECT_TRUE(LoggedLine(kLogVerbose, "All Vms are placed (3) in pass 2"));
}

// The host-management service double on a real socket, with this host's agent connected to it:
// the file check of VMs on distributed storage asks the host's datastore system through it.
class HostAgentDouble {
public:
   // Once per process: the type system, TLS and the agent's test identity.
   static void Prepare() {
      // The static runs the preparation once, yet keeps its result, so a later caller also fails
      // if it did not succeed.
      static const bool prepared = Testing::HostService::PrepareAgentProcess();
      ASSERT_TRUE(prepared);
   }
   // The order matters: the service must listen before the user can be added, the user must exist
   // before the agent authenticates, and the datastore system is installed once the connection has
   // its service objects.
   void Start() {
      const RavikTest::TestCertificates *certs = RavikTest::GetTestCertificates();
      Testing::HostService::HostServiceOptions options;
      options.certPath = certs->rsaServerPem;
      options.keyPath = certs->rsaServerKey;
      // Port 0 lets the system pick a free port; the real one is read back from the service for
      // the login.
      options.port = 0;
      options.ticketDir = dir_.path();
      service_ = std::make_unique<Testing::HostService::HostServiceDouble>(options);
      ZarvTesting::OnPool([&] { service_->Start(); });
      Command("user add ravik-admin secret-1");
      bool admin = false;
      ASSERT_TRUE(HalCnx::Authenticate("ravik-admin", "secret-1", static_cast<uint32_t>(service_->Port()), admin));
      ASSERT_TRUE(HalCnx::LoginLocal());
      ASSERT_TRUE(HalCnx::RetrieveServiceObjects());
      HalDatastoreSystem::Set(Ref<HalDatastoreSystem>(new HalDatastoreSystem()));
   }
   // Undoes Start backwards: the datastore system goes first, then the connection, under its lock,
   // and the service it talks to last.
   ~HostAgentDouble() {
      HalDatastoreSystem::Set(nullptr);
      {
         ZarvMutexHold hold(HalCnx::GetConnectLock());
         HalCnx::Disconnect();
      }
      // Null when Start was never reached.
      if (service_) {
         ZarvTesting::OnPool([&] { service_->Stop(); });
      }
   }
   void Command(const std::string &line) {
      std::string answer;
      ZarvTesting::OnPool([&] { answer = service_->Command(line); });
      // Only the beginning of the answer is compared, so a command may return more text after
      // "ok".
      EXPECT_EQ(answer.rfind("ok", 0), 0u) << line << ": " << answer;
   }

private:
   // Declared before the service and so destroyed after it: the ticket directory outlasts its
   // user.
   TempDir dir_;
   std::unique_ptr<Testing::HostService::HostServiceDouble> service_;
};

// One more VM of the dead host, on distributed storage whose files no live host reaches.
class LocalPelvoRoadTest : public LocalPlacementRoadTest {
protected:
   // The VM's id is its file path, and the path lies below the datastore added in SetUp; that
   // prefix is what ties the VM to distributed storage.
   static constexpr const char *kPelvoVm = "/dunmar/volumes/pelvo:1/vm-4/vm-4.vmx";

   static void SetUpTestSuite() { HostAgentDouble::Prepare(); }
   // Runs after the base constructor, so the three ordinary VMs exist and this host is already
   // master. The service has to be started first because the last step sends it a command.
   void SetUp() override {
      host_.Start();
      ON_CALL(*cluster_, IsPelvoEnabled()).WillByDefault(testing::Return(true));
      FileAccessTesting::AddLocalDatastore(*inventory_, "/dunmar/volumes/pelvo:1", Vask::Inventory::kDsTypePelvo);
      // Catches a broken setup here: were the path not recognized, the VM would count as one on
      // ordinary storage.
      ASSERT_TRUE(inventory_->IsPelvoDatastore(kPelvoVm));
      // Made exactly like the other three, so the state of its file is the only thing that can
      // keep it from being placed.
      AddDeadHostsVm(kPelvoVm);
      host_.Command(std::string("vmfile []") + kPelvoVm + " inaccessible");
   }

   HostAgentDouble host_;
};

TEST_F(LocalPelvoRoadTest, AnInaccessibleVmNeverReachesExecution) {
   Vask::Placement::PlacementManager::PlacementMap map;
   for (const std::string &vm : kVms) {
      map[vm] = PlacementType::VmFailover;
   }
   map[kPelvoVm] = PlacementType::VmFailover;
   manager_->PlaceVms(map);
   // Waits for three VMs, not four, because the fourth must not arrive.
   ASSERT_TRUE(ZarvTesting::Eventually([&] { return Executed().size() >= kVms.size(); }));
   // Gives the absence checks below their weight: with no request left open, the fourth VM has
   // been answered for and is not merely late.
   ASSERT_TRUE(ZarvTesting::Eventually([&] { return RequestCount() == 0; }));

   std::map<std::string, std::string> executed = Executed();
   EXPECT_EQ(executed.count(kPelvoVm), 0u);
   for (const std::string &vm : kVms) {
      EXPECT_THAT(executed[vm], testing::AnyOf("host-1", "host-2")) << vm;
   }
   EXPECT_EQ(RunningOn(kPelvoVm), "(none)");
   Vask::Placement::VmState state;
   PlacementType type;
   ASSERT_TRUE(Record(kPelvoVm, state, type));
   // The VM is not forgotten: its record remains, waiting for a change in the VM's accessibility.
   EXPECT_EQ(state, Vask::Placement::AWAITING_PELVO_VM_CHG);
   EXPECT_TRUE(LoggedLine(kLogVerbose, std::string("VM ") + kPelvoVm + " is not currently accessible"));
   // The count is 3 although four VMs were requested: the inaccessible one was dropped before the
   // placement passes.
   EXPECT_TRUE(LoggedLine(kLogVerbose, "All Vms are placed (3) in pass 2"));
}

}  // namespace
