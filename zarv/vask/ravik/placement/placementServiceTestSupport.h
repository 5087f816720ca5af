/*
 * Runs a real placement service while the doubles around it answer from plain maps and flags kept
 * in the fixture. A test fills these, partly through AddLiveHost and AddInventoryVm, then builds a
 * request and gives it to Run, which submits it and waits for the service to go idle. On the way
 * an engine double copies what it was handed into handed_, and the result targets' double closes
 * an Answer when the service removes the request record. The doubles and the test share this state
 * under mutex_. Hosts have to be added before the VMs that may restart on them.
 */
#pragma once

// The placement service's tests: a service over a mocked data source, two mock engines (simple id
// 0, remote id 1), result targets that record every answer, a real inventory for the agent's role
// and the distributed-storage datastores, a mocked cluster manager, the process-wide
// component-protection manager and a simulated clock.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "tamsk/lib/brask/main/logCaptureTestSupport.h"
#include "tamsk/lib/brask/system/clock.h"
#include "testing/mocks/cluster/mockClusterManager.h"
#include "testing/mocks/placement/mockPlacementDataSource.h"
#include "testing/mocks/placement/mockPlacementEngine.h"
#include "zarv/common/zarvTestSupport.h"
#include "zarv/common/zarvTime.h"
#include "zarv/vask/ravik/inventory/inventoryTestSupport.h"
#include "zarv/vask/ravik/placement/placementManager.h"
#include "zarv/vask/ravik/placement/placementService.h"
#include "zarv/vask/ravik/vmcp/vmcpVmReservationManager.h"

namespace PlacementServiceTesting {

using Brask::Ref;
using testing::_;
using testing::NiceMock;
using Vask::Placement::PlacementServiceImpl;

using ZarvCommon::kSecond;
constexpr int64_t kDovcTimeout = 95 * kSecond;
// The cluster manager's double reports this as the local host id. It is no candidate by itself,
// since hosts_ starts empty: a test that wants it there adds it with AddLiveHost.
const std::string kOwnHost = "host-0";

// The fixture gives actions only to HandleNotPlacedVms and RemoveRequestRecord. The others fall
// back to gmock's defaults, so ApplyRecommendation returns false and the rest do nothing unless a
// test sets them.
class MockResultTargets : public PlacementServiceImpl::ResultTargets, public Brask::ObjectImpl {
public:
   using ReservationResults = PlacementServiceImpl::ReservationResults;
   using NotPlacedVms = PlacementServiceImpl::NotPlacedVms;
   using PlacementFaultMap = PlacementServiceImpl::PlacementFaultMap;

   MOCK_METHOD(bool, ApplyRecommendation, (Vask::SimpleHostRecommendation &, ReservationResults &), (override));
   MOCK_METHOD(void, HandleNotPlacedVms, (const NotPlacedVms &, ReservationResults &), (override));
   MOCK_METHOD(void, RemoveRequestRecord, (int32_t, bool), (override));
   MOCK_METHOD(void, ProcessPlacementFaults, (const PlacementFaultMap &), (override));
   MOCK_METHOD(void, ExecuteRecommendations, (Vask::SimpleHostRecommendation *), (override));
   MOCK_METHOD(void, SendReservationResults, (const ReservationResults &), (override));
};

// One VM the preparation refused: "vm-3 WaitingForDependencies VmFailover InvalidState".
inline std::string Describe(const Vask::NotPlacedVmInfo &info) {
   // A VM without a fault shows as "-", so the line has a last field either way.
   std::string fault = info.fault ? info.fault->GetType()->GetName() : std::string("-");
   // Keeps what follows the last dot, so "a.b.InvalidState" gives "InvalidState". Without a dot
   // rfind returns npos, and npos + 1 wraps to 0, which keeps the whole text, "-" included.
   return info.vm + " " + info.vmStatus + " " + info.placementType + " " + fault.substr(fault.rfind('.') + 1);
}

// What one answer brought to the result targets.
struct Answer {
   int32_t requestId = 0;
   bool released = false;
   // Empty when no not-placed VMs were reported since the previous answer.
   std::vector<std::string> notPlaced;  // Describe of each, in order
};

// What the active engine was handed for one request.
struct Handed {
   int32_t requestId = 0;
   std::vector<std::string> vms;  // ids of the records, in order
   // Runs parallel to vms: the same index means the same record.
   std::vector<std::string> requested;  // the ids they are reported under
   std::vector<std::string> notPlaced;
   PlacementServiceImpl::CompatibleHosts compatible;
};

// On a base that provides the log capture.
template <class Base>
class ServiceFixtureOn : public Base {
protected:
   ServiceFixtureOn() : clock_(ZarvTesting::NewClock()), scopedClock_(clock_) {
      ON_CALL(*cluster_, GetHostId(_)).WillByDefault(testing::SetArgReferee<0>(kOwnHost));
      // The flag is read on each call, so a test can change it after construction.
      ON_CALL(*cluster_, IsPelvoEnabled()).WillByDefault([this] { return Locked([&] { return pelvo_; }); });
      Vask::Cluster::ClusterManager::PublishForTest(Ref<Vask::Cluster::ClusterManager>(cluster_.GetPtr()));
      Vask::Notifications::StartNotificationsModule();
      Vask::Vmcp::Init();
      Brask::Service::SetLoggerLevel("Placement", "trivia", false);

      StubDataSource();
      StubEngine(*simple_);
      StubEngine(*remote_);
      // The texts wait here until the request record is removed. Clearing first means that of two
      // calls before one removal only the second shows in the answer.
      ON_CALL(*targets_, HandleNotPlacedVms(_, _)).WillByDefault([this](const auto &notPlaced, auto &) {
         std::lock_guard<std::mutex> hold(mutex_);
         pendingNotPlaced_.clear();
         for (uint32_t i = 0; i < notPlaced.GetLength(); ++i) {
            pendingNotPlaced_.push_back(Describe(*notPlaced.Get(i)));
         }
      });
      // This call is what counts as an answer, and Run waits for it. The exchange moves the
      // waiting texts out and leaves the list empty, so they cannot show up again in the next
      // answer.
      ON_CALL(*targets_, RemoveRequestRecord(_, _)).WillByDefault([this](int32_t id, bool release) {
         std::lock_guard<std::mutex> hold(mutex_);
         answers_.push_back(Answer{id, release, std::exchange(pendingNotPlaced_, {})});
      });

      service_ = new PlacementServiceImpl(kDovcTimeout);
      service_->SetResultTargetsForTest(Ref<PlacementServiceImpl::ResultTargets>(targets_.GetPtr()));
      service_->SetDataSourceAndEngines(dataSource_.GetPtr(), Ref<Vask::Placement::PlacementEngine>(simple_.GetPtr()),
                                        Ref<Vask::Placement::PlacementEngine>(remote_.GetPtr()));
   }
   ~ServiceFixtureOn() override {
      // Comes first because the stubs capture this fixture and use its mutex and maps, which are
      // destroyed soon after the body ends. A loop that does not end in time fails the test, but
      // teardown goes on.
      EXPECT_TRUE(ZarvTesting::Eventually([&] { return !service_->IsProcessing(); }));
      Brask::Service::SetLoggerLevel("Placement", "info", false);
      // This and the next line take back process-wide state, so a later test does not meet the
      // objects of this one.
      Vask::Vmcp::VmcpVmReservationManagerImpl::SetInstance(nullptr);
      Vask::Cluster::ClusterManager::PublishForTest({});
   }

   template <class F>
   decltype(std::declval<F>()()) Locked(F f) {
      // The mutex is not recursive, so f must not call Locked or a helper that takes the lock,
      // such as Answers or AddLiveHost. A result returned by value is complete before the lock is
      // released.
      std::lock_guard<std::mutex> hold(mutex_);
      return f();
   }

   void StubDataSource() {
      using Hosts = Vask::Placement::PlacementDataSource::Hosts;
      ON_CALL(*dataSource_, GetAllState(_, _, _)).WillByDefault([this](Hosts &hosts, auto &, auto &) {
         std::lock_guard<std::mutex> hold(mutex_);
         for (const auto &entry : hosts_) {
            // Hands out clones, so the service does not work on the objects stored in hosts_. The
            // other two output arguments stay untouched.
            hosts[entry.first] = entry.second->Clone();
         }
      });
      ON_CALL(*dataSource_, GetVm(_, _, _))
         .WillByDefault([this](const std::string &id, Ref<Vask::Inventory::Vm> &out, bool &) {
            std::lock_guard<std::mutex> hold(mutex_);
            auto it = vms_.find(id);
            // An unknown id clears the output and makes the call return false. A known one is
            // copied at call time, so changes a test made to the stored VM before the call are
            // seen.
            out = it == vms_.end() ? Ref<Vask::Inventory::Vm>() : it->second->Copy();
            return bool(out);
         });
      ON_CALL(*dataSource_, GetRestartPriorities(_, _, _))
         .WillByDefault([this](const auto &ids, auto &enabled, auto &priorities) {
            std::lock_guard<std::mutex> hold(mutex_);
            for (const std::string &id : ids) {
               // An id without an entry gets 3, the same as AddInventoryVm's default. Priority 0
               // means restart is disabled: an entry of 0 yields enabled false, an entry of 1
               // yields true.
               uint32_t p = priorities_.count(id) != 0 ? priorities_.at(id) : 3;
               priorities[id] = p;
               enabled[id] = p != 0;
            }
         });
      ON_CALL(*dataSource_, GetFtRestartPriority(_, _)).WillByDefault(testing::Return(6));
      ON_CALL(*dataSource_, GetCompatibleHosts(_, _, _))
         .WillByDefault([this](const auto &ids, bool restart, auto &out) {
            std::lock_guard<std::mutex> hold(mutex_);
            for (const std::string &id : ids) {
               Ref<Pektra::Array<std::string>> hosts(new Pektra::Array<std::string>());
               // The lookup creates an empty list for an unknown id, so each requested id gets an
               // array, perhaps an empty one, and none is left out. No helper here fills
               // migrationCompat_; a test writes it directly.
               for (const std::string &host : restart ? restartCompat_[id] : migrationCompat_[id]) {
                  hosts->Append(host);
               }
               out[id] = hosts;
            }
         });
      ON_CALL(*dataSource_, IsReadinessOrderingEnabled()).WillByDefault([this] {
         return Locked([&] { return ordering_; });
      });
      ON_CALL(*dataSource_, IsVmReady(_)).WillByDefault([this](const std::string &id) {
         return Locked([&] { return ready_.count(id) != 0; });
      });
      ON_CALL(*dataSource_, GetReadinessPostDelay(_)).WillByDefault([this](const std::string &id) {
         return Locked([&] { return postDelay_.count(id) != 0 ? postDelay_.at(id) : 0u; });
      });
      ON_CALL(*dataSource_, GetReadinessTimeout(_)).WillByDefault([this](const std::string &) {
         return Locked([&] { return readinessTimeout_; });
      });
      ON_CALL(*dataSource_, GetVmDependencies(_, _))
         .WillByDefault([this](const std::string &id, std::vector<std::string> &out) {
            std::lock_guard<std::mutex> hold(mutex_);
            // Without an entry the output stays as the caller passed it.
            if (dependencies_.count(id) != 0) {
               out = dependencies_.at(id);
            }
         });
   }

   // Both engines record into the same handed_, so an entry does not tell which of them got the
   // request. The stub is set before service_ exists, which works because the lambda reads the
   // member only when called.
   void StubEngine(PlacementMocks::MockPlacementEngine &engine) {
      ON_CALL(engine, ProcessRequest(_)).WillByDefault([this](Vask::Placement::PlacementRequestInfo *info) {
         Handed handed;
         handed.requestId = info->requestId;
         for (const auto &vm : info->vms) {
            handed.vms.push_back(vm->id);
            handed.requested.push_back(service_->GetRequestedVmId(*vm, info->placementTypes));
         }
         for (uint32_t i = 0; i < info->notPlacedVms->GetLength(); ++i) {
            handed.notPlaced.push_back(Describe(*info->notPlacedVms->Get(i)));
         }
         handed.compatible = info->compatibleHosts;
         // Locked only now, so that the fixture's mutex is not held while GetRequestedVmId runs in
         // the service.
         std::lock_guard<std::mutex> hold(mutex_);
         handed_.push_back(handed);
         return accept_;
      });
   }

   // A live host outside maintenance mode that every VM may be restarted on.
   void AddLiveHost(const std::string &id, uint32_t state = 0, bool maintenance = false) {
      Ref<Vask::Inventory::Host> host(new Vask::Inventory::Host(id));
      host->state = state;
      host->inMaintenanceMode = maintenance;
      std::lock_guard<std::mutex> hold(mutex_);
      // Replaces an earlier host of the same id. VMs already added do not gain the new host,
      // because AddInventoryVm copies the host ids when it runs.
      hosts_[id] = host;
   }
   // A VM the data source knows; powered off and not fault tolerant unless changed.
   Ref<Vask::Inventory::Vm> AddInventoryVm(const std::string &id, uint32_t priority = 3,
                                           uint32_t power = Vask::Inventory::Vm::kPoweredOff) {
      Ref<Vask::Inventory::Vm> vm(new Vask::Inventory::Vm());
      vm->id = id;
      vm->type = Vask::Inventory::Vm::kNonFt;
      vm->powerState = power;
      std::lock_guard<std::mutex> hold(mutex_);
      // The caller gets the same object that is stored, so setting a field on it changes what
      // later GetVm calls copy. Do that before submitting, as such a write does not take the lock.
      vms_[id] = vm;
      priorities_[id] = priority;
      // Ids come in string order, so "host-10" precedes "host-2". The list is appended to, not
      // reset: adding one VM twice with two hosts present leaves four entries.
      for (const auto &host : hosts_) {
         restartCompat_[id].push_back(host.first);
      }
      return vm;
   }

   static Ref<Vask::PlacementRequest> Request(int32_t id,
                                              const std::vector<std::pair<std::string, std::string>> &entries) {
      Ref<Vask::PlacementRequest> request(new Vask::PlacementRequest());
      request->requestId = id;
      for (const auto &entry : entries) {
         Ref<Vask::PlacementRequestEntry> e(new Vask::PlacementRequestEntry());
         e->vmCfgPath = entry.first;
         e->type = entry.second;
         request->GetEntries()->Append(e.GetPtr());
      }
      return request;
   }
   static Ref<Vask::PlacementUpdate> Update(int32_t id, const std::string &status) {
      Ref<Vask::PlacementUpdate> update(new Vask::PlacementUpdate());
      update->requestId = id;
      update->requestStatus = status;
      return update;
   }

   // Submits and waits until the loop has ended with the request answered, or else kept by an
   // engine.
   void Run(const Ref<Vask::PlacementRequest> &request, bool answered = true) {
      // Counted before submitting, so an answer that arrives at once is still seen as new.
      const size_t answers = Locked([&] { return answers_.size(); });
      service_->SubmitRequest(request);
      ASSERT_TRUE(ZarvTesting::Eventually([&] {
         // Idle alone is not enough, since the loop may not have begun yet; the check below also
         // asks for a new answer or for the request to be the current one.
         if (service_->IsProcessing()) {
            return false;
         }
         return answered ? Locked([&] { return answers_.size() > answers; })
                         : service_->GetCurrentRequestId() == request->requestId;
      }));
   }
   std::vector<Answer> Answers() {
      return Locked([&] { return answers_; });
   }
   std::vector<Handed> HandedRequests() {
      return Locked([&] { return handed_; });
   }
   // The capture is a member of the template base, so it is only found through this->.
   std::vector<std::string> Lines(int level) { return ZarvTesting::Texts(this->capture_, level, "Placement"); }
   bool Logged(int level, const std::string &text) {
      for (const std::string &line : Lines(level)) {
         if (line.find(text) != std::string::npos) {
            return true;
         }
      }
      return false;
   }

   // Must stay ahead of scopedClock_, which is initialized from it. Members go in reverse order,
   // so service_ is released while the simulated clock and the mocks still exist.
   Brask::System::SimulatedClock &clock_;
   Brask::System::ScopedClock scopedClock_;
   Ref<NiceMock<ClusterMocks::MockClusterManager>> cluster_{new NiceMock<ClusterMocks::MockClusterManager>()};
   Ref<NiceMock<PlacementMocks::MockPlacementDataSource>> dataSource_{
      new NiceMock<PlacementMocks::MockPlacementDataSource>()};
   Ref<NiceMock<PlacementMocks::MockPlacementEngine>> simple_{new NiceMock<PlacementMocks::MockPlacementEngine>()};
   Ref<NiceMock<PlacementMocks::MockPlacementEngine>> remote_{new NiceMock<PlacementMocks::MockPlacementEngine>()};
   Ref<NiceMock<MockResultTargets>> targets_{new NiceMock<MockResultTargets>()};
   Ref<PlacementServiceImpl> service_;

   // Under mutex_: what the doubles answer and what they saw.
   std::mutex mutex_;
   bool pelvo_ = false;
   bool ordering_ = false;
   bool accept_ = false;
   uint32_t readinessTimeout_ = 600;
   std::map<std::string, Ref<Vask::Inventory::Host>> hosts_;
   std::map<std::string, Ref<Vask::Inventory::Vm>> vms_;
   std::map<std::string, uint32_t> priorities_;
   std::map<std::string, std::vector<std::string>> restartCompat_;
   std::map<std::string, std::vector<std::string>> migrationCompat_;
   std::set<std::string> ready_;
   std::map<std::string, uint32_t> postDelay_;
   std::map<std::string, std::vector<std::string>> dependencies_;
   std::vector<std::string> pendingNotPlaced_;
   std::vector<Answer> answers_;
   std::vector<Handed> handed_;
};

// With a real inventory, whose role for the agent starts as master.
class ServiceFixture : public ServiceFixtureOn<InventoryTesting::InventoryFixture> {
protected:
   // Runs after the base constructor, when the service already has its data source and engines.
   ServiceFixture() { SetClusterState(Vask::Inventory::InventoryManagerImpl::kMaster); }
};

}  // namespace PlacementServiceTesting
