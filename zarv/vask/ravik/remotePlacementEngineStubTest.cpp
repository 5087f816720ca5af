/*
 * Exercises the engine stub that publishes a placement request for the management server and waits
 * for its answer. The fixture puts a real service object, a mock cluster manager, a mock placement
 * service and a hand-driven clock around the stub. A request goes in through ProcessRequest and is
 * read back from the service. An answer, a timeout or an explicit failure then ends up in one of
 * two lists that the mock fills under a mutex. The tests cover host and VM id translation,
 * malformed answers, the 15 second timeout and the rule that one request is outstanding at a time.
 */
#include "zarv/vask/ravik/placement/remotePlacementEngineStub.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "tamsk/lib/brask/main/logCaptureTestSupport.h"
#include "tamsk/lib/brask/system/clock.h"
#include "tamsk/lib/brask/system/scheduledItem.h"
#include "tamsk/tamskTypes.h"
#include "testing/mocks/cluster/mockClusterManager.h"
#include "testing/mocks/placement/mockPlacementService.h"
#include "zarv/common/zarvTestSupport.h"
#include "zarv/common/zarvTime.h"
#include "zarv/vask/ravik/inventory/inventoryManager.h"
#include "zarv/vask/ravik/placement/placementManager.h"
#include "zarv/vask/ravik/placement/placementService.h"
#include "zarv/vask/ravik/ravikServiceTestSupport.h"
#include "zarv/common/workItems.h"

namespace {

using Brask::Ref;
using testing::_;
using Vask::Placement::PlacementRequestInfo;
using Vask::Placement::RemotePlacementEngineStub;

using ZarvCommon::kSecond;
// The key under which a request's host map holds this machine; published lists carry its cluster
// id instead.
const std::string kLocal = "__localhost__";

// A null array reads as empty, so a comparison through this helper does not tell an unset list
// from an empty one.
std::vector<std::string> Values(const Ref<Pektra::Array<std::string>> &array) {
   return array ? array->GetValues() : std::vector<std::string>();
}

class RemotePlacementEngineTest : public ZarvTesting::AppTest {
protected:
   // The members, engine included, are already built when this body runs, so the mocks are
   // published after the engine's construction but before any request reaches it.
   RemotePlacementEngineTest() {
      ON_CALL(*cluster_, GetHostId(_)).WillByDefault(testing::SetArgReferee<0>("host-own"));
      Vask::Cluster::ClusterManager::PublishForTest(Ref<Vask::Cluster::ClusterManager>(cluster_.GetPtr()));
      // Maps a record's id to the id the caller asked for. A test lists just the ids that differ,
      // such as vm-3-sec to vm-3; the others map to themselves.
      ON_CALL(*service_, GetRequestedVmId(_, _)).WillByDefault([this](const Vask::Inventory::Vm &vm, const auto &) {
         auto it = requestedIds_.find(vm.GetId());
         return it == requestedIds_.end() ? vm.GetId() : it->second;
      });
      ON_CALL(*service_, FailoverToSimpleEngine(_)).WillByDefault([this](PlacementRequestInfo *info) {
         // A failover can arrive from timer work while the test polls the list, so both sides take
         // the mutex.
         std::lock_guard<std::mutex> hold(mutex_);
         failedOver_.emplace_back(info);
      });
      ON_CALL(*service_, ProcessPlacementUpdate(_)).WillByDefault([this](Vask::PlacementUpdate *update) {
         std::lock_guard<std::mutex> hold(mutex_);
         answers_.emplace_back(update);
      });
      Vask::Placement::SetPlacementServiceForTest(Ref<Vask::Placement::PlacementService>(service_.GetPtr()));
   }
   ~RemotePlacementEngineTest() override {
      // The request's timer outlives the test; with nothing outstanding it finds nothing to do
      // when a later test moves its clock.
      if (Ref<PlacementRequestInfo> info = engine_->GetOutstandingRequest()) {
         engine_->FailRequest(info->requestId);
      }
      // Both globals are cleared so that the next test does not find this fixture's mocks.
      Vask::Placement::SetPlacementServiceForTest({});
      Vask::Cluster::ClusterManager::PublishForTest({});
   }

   // Live hosts: this one and host-2, host-3. Each VM: (record id, compatible hosts; absent: no entry).
   Ref<PlacementRequestInfo> Info(int32_t requestId, const std::map<std::string, std::string> &types,
                                  const std::vector<std::string> &recordIds,
                                  const std::map<std::string, std::vector<std::string>> &compat) {
      // Two kinds of id are in play: the types are keyed by requested id, while the records and
      // their compatible hosts use the record id. For a secondary that means a type under vm-3 and
      // a record named vm-3-sec.
      Ref<PlacementRequestInfo> info(new PlacementRequestInfo());
      info->requestId = requestId;
      for (const std::string &host : {kLocal, std::string("host-2"), std::string("host-3")}) {
         info->hosts[host] = new Vask::Inventory::Host(host);
      }
      info->placementTypes.insert(types.begin(), types.end());
      for (const std::string &id : recordIds) {
         Ref<Vask::Inventory::Vm> vm(new Vask::Inventory::Vm());
         vm->id = id;
         info->vms.push_back(vm);
      }
      for (const auto &[vm, hosts] : compat) {
         // The subscript creates the entry, so a VM named with an empty list gets an empty set,
         // while an unnamed VM has no entry at all.
         info->compatibleHosts[vm].insert(hosts.begin(), hosts.end());
      }
      return info;
   }
   Ref<PlacementRequestInfo> OneVm(int32_t requestId) {
      return Info(requestId, {{"vm-1", "VmFailover"}}, {"vm-1"}, {{"vm-1", {"host-2"}}});
   }
   // Builds an answer from parallel arrays: entry i places vms[i], of types[i], on
   // hostIndex[hosts[i]]. With index list {host-own, host-2} and hosts {1, 0}, the first VM goes
   // to host-2 and the second to host-own. Lengths and indexes are not checked, which lets tests
   // build malformed answers, and notPlacedVms is left untouched.
   static Ref<Vask::PlacementUpdate> Answer(int32_t requestId, const std::vector<std::string> &hostIndex,
                                            const std::vector<std::string> &vms, const std::vector<std::string> &types,
                                            const std::vector<int32_t> &hosts) {
      Ref<Vask::PlacementUpdate> update(new Vask::PlacementUpdate());
      update->requestId = requestId;
      update->requestStatus = "RequestCompleted";
      update->recommendation = new Vask::SimpleHostRecommendation();
      update->recommendation->hostIndex = new Pektra::Array<std::string>(hostIndex);
      update->recommendation->vms = new Pektra::Array<std::string>(vms);
      update->recommendation->types = new Pektra::Array<std::string>(types);
      update->recommendation->recommendedHosts = new Pektra::Array<int32_t>(hosts);
      return update;
   }

   // Returns a copy made under the lock, so the caller can inspect it while callbacks keep
   // appending.
   std::vector<Ref<PlacementRequestInfo>> FailedOver() {
      std::lock_guard<std::mutex> hold(mutex_);
      return failedOver_;
   }
   std::vector<Ref<Vask::PlacementUpdate>> Answers() {
      std::lock_guard<std::mutex> hold(mutex_);
      return answers_;
   }
   bool Logged(int level, const std::string &text) {
      for (const std::string &line : ZarvTesting::Texts(capture_, level, "Placement")) {
         // The whole text must match, not a part of it, so a reworded log message in the engine
         // fails the tests that look for it.
         if (line == text) {
            return true;
         }
      }
      return false;
   }
   // Moves the clock to just before the placement timeout of a request published now and waits
   // until a timer due then has run, so that an engine timer due too early would have run as well.
   void AdvanceToJustBeforeTimeout() {
      std::mutex mutex;
      bool ran = false;
      Ref<Brask::System::ScheduledItem> item;
      // This marker timer is scheduled after the request's own and falls due one tick before the
      // 15 second timeout. Once it has run, the absence of a failover means something; checking
      // straight after the clock moves could simply be too early.
      ZarvUtil_ScheduleTimerWrapper(
         [&] {
            std::lock_guard<std::mutex> hold(mutex);
            ran = true;
         },
         15 * kSecond - 1, item, false);
      clock_.Advance(15 * kSecond - 1);
      ASSERT_TRUE(ZarvTesting::Eventually([&] {
         std::lock_guard<std::mutex> hold(mutex);
         return ran;
      }));
   }

   // Members are built in this order and destroyed in reverse: the log capture and the test clock
   // are in place before the service and the engine, and outlast both.
   Brask::Service::LogCapture capture_{{"Placement"}};
   ZarvTesting::WatchedClock &clock_ = ZarvTesting::NewClock();
   Brask::System::ScopedClock useClock_{clock_};
   Ref<testing::NiceMock<ClusterMocks::MockClusterManager>> cluster_{
      new testing::NiceMock<ClusterMocks::MockClusterManager>()};
   RavikServiceTesting::ScopedService ravikService_;
   Ref<testing::NiceMock<PlacementMocks::MockPlacementService>> service_{
      new testing::NiceMock<PlacementMocks::MockPlacementService>()};
   std::map<std::string, std::string> requestedIds_;
   std::mutex mutex_;
   std::vector<Ref<PlacementRequestInfo>> failedOver_;  // under mutex_
   std::vector<Ref<Vask::PlacementUpdate>> answers_;  // under mutex_
   Ref<RemotePlacementEngineStub> engine_{new RemotePlacementEngineStub()};
};

// The published entry lists excluded hosts, which are the visible hosts minus the compatible ones.
// For vm-1, {host-own, host-2, host-3} minus {host-own, host-3} leaves host-2. A VM without a
// compatible-host entry excludes all three.
TEST_F(RemotePlacementEngineTest, PublishesTheRequestWithThisHostUnderItsClusterId) {
   // vm-2 has no compatible-host entry at all; vm-3-sec is the secondary record built for vm-3.
   requestedIds_ = {{"vm-3-sec", "vm-3"}};
   // The type for the secondary sits under vm-3, so the entry for vm-3-sec gets FtRestartSecondary
   // only if the record id is first translated to the requested id.
   Ref<PlacementRequestInfo> info =
      Info(7, {{"vm-1", "VmFailover"}, {"vm-2", "VmReservation"}, {"vm-3", "FtRestartSecondary"}},
           {"vm-1", "vm-2", "vm-3-sec"}, {{"vm-1", {kLocal, "host-3"}}, {"vm-3-sec", {"host-2"}}});
   EXPECT_TRUE(engine_->ProcessRequest(info.GetPtr()));

   Ref<Vask::PlacementRequest> published = ravikService_.Published();
   ASSERT_TRUE(published);
   EXPECT_EQ(published->requestId, 7);
   EXPECT_THAT(Values(published->visibleHosts), testing::UnorderedElementsAre("host-own", "host-2", "host-3"));
   ASSERT_EQ(published->GetEntries()->GetLength(), 3u);
   struct Expected {
      const char *vm;
      const char *type;
      std::vector<std::string> excluded;
   } expected[] = {
      {"vm-1", "VmFailover", {"host-2"}},
      {"vm-2", "VmReservation", {"host-own", "host-2", "host-3"}},
      {"vm-3-sec", "FtRestartSecondary", {"host-own", "host-3"}},
   };
   // Entries must come in the order of the request's VM records, while the hosts within an entry
   // may come in any order.
   for (uint32_t i = 0; i < 3; ++i) {
      const Vask::PlacementRequestEntry *entry = published->GetEntries()->Get(i);
      EXPECT_EQ(entry->vmCfgPath, expected[i].vm);
      EXPECT_EQ(entry->type, expected[i].type);
      EXPECT_THAT(Values(entry->excludeHosts), testing::UnorderedElementsAreArray(expected[i].excluded)) << i;
   }
   // The log names this host by its local key, although the published list shows host-own.
   EXPECT_TRUE(Logged(Brask::Service::kLogVerbose, "Adding host __localhost__ to exclusion list"));
   // The engine holds the very object it was given, which is what a later answer or timeout is
   // matched against.
   EXPECT_EQ(engine_->GetOutstandingRequest().GetPtr(), info.GetPtr());
}

// The engine translates ids on the way back, so the caller sees vm-3 where the answer says
// vm-3-sec. The host choice passes through unchanged: vm-1 is reported on host-own although its
// compatible list names just host-2.
TEST_F(RemotePlacementEngineTest, AnAnswerIsReportedUnderTheRequestedIds) {
   requestedIds_ = {{"vm-3-sec", "vm-3"}};
   Ref<PlacementRequestInfo> info = Info(7, {{"vm-1", "VmFailover"}, {"vm-3", "FtRestartSecondary"}},
                                         {"vm-1", "vm-3-sec"}, {{"vm-1", {"host-2"}}, {"vm-3-sec", {"host-2"}}});
   // A refusal recorded before the request is sent. The VM is not among the request's records, yet
   // it has to appear in the final report.
   Vask::Placement::MakeNotPlacedVmInfo("vm-0", Vask::NotPlacedVmInfo::VmStatus::InvalidRequest, "VmFailover",
                                        new Tamsk::Fault::InvalidState(), *info->notPlacedVms);
   engine_->ProcessRequest(info.GetPtr());

   Ref<Vask::PlacementUpdate> answer =
      Answer(7, {"host-own", "host-2"}, {"vm-3-sec", "vm-1"}, {"FtRestartSecondary", "VmFailover"}, {1, 0});
   answer->notPlacedVms = new Pektra::DataArray<Vask::NotPlacedVmInfo>();
   Vask::Placement::MakeNotPlacedVmInfo("vm-3-sec", Vask::NotPlacedVmInfo::VmStatus::VmCannotPlace,
                                        "FtRestartSecondary", new Tamsk::Fault::InsufficientResourcesFault(),
                                        *answer->notPlacedVms);
   // Names a VM the request does not hold, so the report is expected to have two records and not
   // three.
   Vask::Placement::MakeNotPlacedVmInfo("vm-unknown", Vask::NotPlacedVmInfo::VmStatus::VmCannotPlace, "VmFailover",
                                        new Tamsk::Fault::InsufficientResourcesFault(), *answer->notPlacedVms);
   engine_->ProcessPlacementUpdate(answer.GetPtr());

   ASSERT_EQ(Answers().size(), 1u);
   Vask::PlacementUpdate &reported = *Answers()[0];
   EXPECT_EQ(reported.requestId, 7);
   EXPECT_EQ(reported.requestStatus, "RequestCompleted");
   EXPECT_EQ(Values(reported.recommendation->hostIndex), (std::vector<std::string>{"host-own", "host-2"}));
   EXPECT_EQ(Values(reported.recommendation->vms), (std::vector<std::string>{"vm-3", "vm-1"}));
   EXPECT_EQ(Values(reported.recommendation->types), (std::vector<std::string>{"FtRestartSecondary", "VmFailover"}));
   EXPECT_EQ(reported.recommendation->recommendedHosts->GetValues(), (std::vector<int32_t>{1, 0}));
   // The answer's records under the requested ids (one naming no VM of the request is dropped),
   // then those the preparation refused.
   ASSERT_EQ(reported.notPlacedVms->GetLength(), 2u);
   EXPECT_EQ(reported.notPlacedVms->Get(0)->vm, "vm-3");
   EXPECT_EQ(reported.notPlacedVms->Get(0)->placementType, "FtRestartSecondary");
   EXPECT_EQ(reported.notPlacedVms->Get(1)->vm, "vm-0");
   // Delivering an answer clears the outstanding request, and that is what makes the repeat below
   // harmless.
   EXPECT_FALSE(engine_->GetOutstandingRequest());

   // The same answer again finds nothing outstanding.
   engine_->ProcessPlacementUpdate(answer.GetPtr());
   EXPECT_EQ(Answers().size(), 1u);
}

// Each entry is judged on its own, and its host index stays tied to its VM. An entry for an
// unknown VM is dropped, while a known VM without a usable host or type is reported as not placed.
// In the first case vm-9 goes, and vm-1 keeps index 1 (host-3) and vm-2 index 0 (host-2). Removing
// vm-9 from the VM list alone would have given vm-1 index 0.
TEST_F(RemotePlacementEngineTest, MisshapenAnswerEntriesNeverShiftAnotherVmsHost) {
   struct Case {
      const char *name;
      std::vector<std::string> vms;
      // In the last case this array is the short one: vm-2 has a valid host index 0 but no type at
      // entry 1, and that alone leaves it not placed.
      std::vector<std::string> types;
      std::vector<int32_t> hosts;
      std::vector<std::string> placed;  // VM:host of the reported recommendation
      std::vector<std::string> notPlaced;
      const char *error;
   } cases[] = {
      {"a VM the request lacks is dropped",
       {"vm-9", "vm-1", "vm-2"},
       {"VmFailover", "VmFailover", "VmFailover"},
       {0, 1, 0},
       {"vm-1:host-3", "vm-2:host-2"},
       {},
       "Placement update 5 names VM vm-9 that the request does not hold; dropped"},
      {"a host index outside the index list",
       {"vm-1", "vm-2"},
       {"VmFailover", "VmFailover"},
       {5, 1},
       {"vm-2:host-3"},
       {"vm-1"},
       "Placement update 5 gives VM vm-1 no valid host (entry 0); not placed"},
      {"a negative host index",
       {"vm-1", "vm-2"},
       {"VmFailover", "VmFailover"},
       {0, -1},
       {"vm-1:host-2"},
       {"vm-2"},
       "Placement update 5 gives VM vm-2 no valid host (entry 1); not placed"},
      {"arrays shorter than the VMs",
       {"vm-1", "vm-2"},
       {"VmFailover"},
       {1, 0},
       {"vm-1:host-3"},
       {"vm-2"},
       "Placement update 5 gives VM vm-2 no valid host (entry 1); not placed"},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.name);
      // The id 5 can be reused for every case because the answer to the previous one has already
      // cleared the outstanding request.
      Ref<PlacementRequestInfo> info = Info(5, {{"vm-1", "VmFailover"}, {"vm-2", "VmFailover"}}, {"vm-1", "vm-2"}, {});
      engine_->ProcessRequest(info.GetPtr());
      // The answer list grows over the cases, so the check is for one more than before.
      size_t before = Answers().size();
      engine_->ProcessPlacementUpdate(Answer(5, {"host-2", "host-3"}, c.vms, c.types, c.hosts).GetPtr());
      ASSERT_EQ(Answers().size(), before + 1);
      const Vask::PlacementUpdate &reported = *Answers().back();
      const Vask::SimpleHostRecommendation &rec = *reported.recommendation;
      std::vector<std::string> placed;
      for (size_t i = 0; i < rec.vms->GetValues().size(); ++i) {
         // Resolves each index through the reported index list. The checked at() makes an index
         // that slipped through throw instead of reading past the end.
         placed.push_back(rec.vms->GetValues()[i] + ":" +
                          rec.hostIndex->GetValues().at(rec.recommendedHosts->GetValues().at(i)));
      }
      EXPECT_EQ(placed, c.placed);
      EXPECT_EQ(rec.types->GetLength(), rec.vms->GetLength());
      std::vector<std::string> notPlaced;
      for (uint32_t i = 0; i < reported.notPlacedVms->GetLength(); ++i) {
         const Vask::NotPlacedVmInfo *record = reported.notPlacedVms->Get(i);
         notPlaced.push_back(record->vm);
         EXPECT_EQ(record->vmStatus, "VmCannotPlace");
         // When the answer's type array is too short it holds no type for vm-2, so this value has
         // to come from elsewhere than that array.
         EXPECT_EQ(record->placementType, "VmFailover");
         // The fault for a malformed entry differs from the InsufficientResourcesFault used above
         // for a placement the answer itself refuses.
         EXPECT_EQ(record->fault->GetType()->GetName(), "tamsk.fault.InvalidState");
      }
      EXPECT_EQ(notPlaced, c.notPlaced);
      EXPECT_TRUE(Logged(Brask::Service::kLogError, c.error));
   }
}

TEST_F(RemotePlacementEngineTest, ASilentManagementServerFailsTheRequestOverAfterTheTimeout) {
   Ref<PlacementRequestInfo> info = OneVm(3);
   engine_->ProcessRequest(info.GetPtr());
   EXPECT_TRUE(Logged(Brask::Service::kLogVerbose, "Placement request sent to DOVC, starting failover thread"));
   // Leaves the clock at 15 seconds minus one tick, where the request must still be waiting.
   AdvanceToJustBeforeTimeout();
   EXPECT_TRUE(FailedOver().empty());
   EXPECT_TRUE(engine_->GetOutstandingRequest());

   // The last tick reaches exactly 15 seconds, the moment the timeout is due. The timer's work may
   // finish a little later, hence the polling.
   clock_.Advance(1);
   ASSERT_TRUE(ZarvTesting::Eventually([&] { return FailedOver().size() == 1; }));
   EXPECT_EQ(FailedOver()[0].GetPtr(), info.GetPtr());
   EXPECT_TRUE(Logged(Brask::Service::kLogVerbose, "Request has failure; failing over to SPE"));
   // The answer that comes too late is dropped.
   engine_->ProcessPlacementUpdate(Answer(3, {"host-2"}, {"vm-1"}, {"VmFailover"}, {0}).GetPtr());
   EXPECT_TRUE(Answers().empty());
}

// Each request has its own timer, which may fail only the id it was started for. The first is due
// at 15 seconds; the second, sent at 5, is due at 20.
TEST_F(RemotePlacementEngineTest, TheFirstRequestsTimerLeavesTheSecondAlone) {
   Ref<PlacementRequestInfo> first = OneVm(1);
   Ref<PlacementRequestInfo> second = OneVm(2);
   engine_->ProcessRequest(first.GetPtr());
   clock_.Advance(5 * kSecond);
   // Sending the second request replaces the first as the outstanding one, without failing the
   // first over.
   engine_->ProcessRequest(second.GetPtr());
   EXPECT_EQ(ravikService_.Published()->requestId, 2);
   // The clock reaches 15 seconds and the first timer comes due, but request 2 is now outstanding,
   // so nothing may happen.
   clock_.Advance(10 * kSecond);
   // At 20 seconds the second timer comes due and finds its own request.
   clock_.Advance(5 * kSecond);
   ASSERT_TRUE(ZarvTesting::Eventually([&] { return !FailedOver().empty(); }));
   // Exactly one failover, of the second request, shows that neither the replacement nor the first
   // timer failed anything over.
   ASSERT_EQ(FailedOver().size(), 1u);
   EXPECT_EQ(FailedOver()[0].GetPtr(), second.GetPtr());
}

TEST_F(RemotePlacementEngineTest, FailRequestActsOnlyOnTheOutstandingId) {
   Ref<PlacementRequestInfo> info = OneVm(4);
   engine_->ProcessRequest(info.GetPtr());
   // Id 3 does not match the outstanding 4, so the call has no effect.
   engine_->FailRequest(3);
   EXPECT_TRUE(FailedOver().empty());
   engine_->FailRequest(4);
   ASSERT_EQ(FailedOver().size(), 1u);
   EXPECT_EQ(FailedOver()[0].GetPtr(), info.GetPtr());
   // The first matching call cleared the request, so repeating it does not hand the same request
   // over twice.
   engine_->FailRequest(4);
   EXPECT_EQ(FailedOver().size(), 1u);
}

TEST_F(RemotePlacementEngineTest, AFailedPublicationFailsOverAtOnce) {
   // Without the agent's service object the request reaches nobody.
   ravikService_.Release();
   Ref<PlacementRequestInfo> info = OneVm(6);
   // Still true although nothing was published: the request has been taken care of by the
   // failover.
   EXPECT_TRUE(engine_->ProcessRequest(info.GetPtr()));
   // No clock movement or polling here, because the failover happens within ProcessRequest itself.
   ASSERT_EQ(FailedOver().size(), 1u);
   EXPECT_EQ(FailedOver()[0].GetPtr(), info.GetPtr());
   EXPECT_FALSE(engine_->GetOutstandingRequest());
   EXPECT_FALSE(ravikService_.Published());
   EXPECT_TRUE(Logged(Brask::Service::kLogVerbose, "Failed to send placement request; failing over to SPE"));
}

TEST_F(RemotePlacementEngineTest, AnAnswerToAnotherRequestIsDropped) {
   // The caller's reference is a temporary that is gone after this statement, so the engine must
   // hold its own for the request to be found below.
   engine_->ProcessRequest(OneVm(8).GetPtr());
   engine_->ProcessPlacementUpdate(Answer(9, {"host-2"}, {"vm-1"}, {"VmFailover"}, {0}).GetPtr());
   EXPECT_TRUE(Answers().empty());
   // Id 9 does not match 8, and the mismatch must leave the request waiting for its real answer or
   // its timeout.
   EXPECT_TRUE(engine_->GetOutstandingRequest());
}

}  // namespace
