/*
 * Drives the placement service through its queue, its choice of engine and its result callback,
 * with engines, data source, clock and result targets supplied by a fixture. Many cases push a
 * request through the real loop on its own thread, then wait for the answer and compare what
 * engines and targets were given. A request that an engine keeps stays current and blocks the next
 * one until it is answered, failed over or dropped, and several tests build on that state. Two
 * tests near the end put the real simple engine in place and count VMs per host. Tests that
 * publish a process-wide service or manager must withdraw it before they end.
 */
#include "zarv/vask/ravik/placement/placementService.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "testing/mocks/placement/mockPlacementService.h"
#include "zarv/vask/ravik/interfaces/clusterSlaveState.h"
#include "zarv/vask/ravik/inventory/hostStateChangeTestSupport.h"
#include "zarv/vask/ravik/placement/placementDataSource.h"
#include "zarv/vask/ravik/placement/placementManager.h"
#include "zarv/vask/ravik/placement/recordRepository.h"
#include "zarv/vask/ravik/placement/simplePlacementEngine.h"
#include "zarv/vask/ravik/placement/placementServiceTestSupport.h"

namespace PlacementServiceTesting {
namespace {

using Brask::Service::kLogInfo;
using Brask::Service::kLogVerbose;
using testing::ElementsAre;
using testing::Return;

class PlacementServiceTest : public ServiceFixture {};

TEST_F(PlacementServiceTest, TheSimpleEngineIsRegisteredFirstAndAnswersOfUnknownEnginesAreDropped) {
   EXPECT_EQ(simple_->GetId(), 0);
   EXPECT_EQ(remote_->GetId(), 1);
   // The service holds -1 as an engine id until one is registered, so looking up -1 has to give
   // null and not some engine.
   EXPECT_EQ(service_->GetEngine(-1), nullptr);

   // Ids 0 and 1 are taken, so 7 belongs to no engine. The callback returns false, and the update
   // for request 3 goes no further even though its status says completed.
   EXPECT_FALSE(service_->PlacementUpdateCb(7, Update(3, "RequestCompleted").GetPtr()));
   EXPECT_TRUE(Logged(kLogInfo, "Placement engine 7 is no longer registered"));
   EXPECT_TRUE(Answers().empty());
}

TEST_F(PlacementServiceTest, TheRemoteEngineIsActiveWhileTheLastHeartbeatIsNoOlderThanTheTimeout) {
   struct Step {
      const char *what;
      std::function<void()> act;
      bool remote;
   };
   // The steps run in order on one service, so each starts from the clock and heartbeat the
   // previous one left. With a timeout T, the age is T at the first step (still remote), T + 1
   // microsecond at the second (simple), and starts again from 0 with the heartbeat.
   const std::vector<Step> steps = {
      {"the timeout after construction, no heartbeat yet", [&] { clock_.Advance(kDovcTimeout); }, true},
      {"one microsecond more", [&] { clock_.Advance(1); }, false},
      {"a heartbeat", [&] { service_->SetHeartBeat(); }, true},
      {"exactly the timeout after it", [&] { clock_.Advance(kDovcTimeout); }, true},
      {"one microsecond more", [&] { clock_.Advance(1); }, false},
      {"a heartbeat, then the wall clock stepped back before it",
       [&] {
          // The recorded heartbeat now lies one second ahead of the wall clock. A negative age
          // must not count as fresh, or a clock set back would keep the remote engine active for
          // too long.
          service_->SetHeartBeat();
          clock_.SetWall(clock_.WallMicros() - kSecond);
       },
       false},
      {"a heartbeat, the timeout and more passed, then the wall clock stepped back a minute",
       [&] {
          // By the wall clock the heartbeat is only T + 5 s - 60 s = T - 55 s old, which is under
          // the timeout. The monotonic clock still shows T + 5 s, so that reading has to decide
          // here.
          service_->SetHeartBeat();
          clock_.Advance(kDovcTimeout + 5 * kSecond);
          clock_.SetWall(clock_.WallMicros() - 60 * kSecond);
       },
       false},
   };
   for (const Step &step : steps) {
      // Lines logged by earlier steps would satisfy the check below, so the capture is emptied
      // before the step acts.
      capture_.Clear();
      step.act();
      Ref<Vask::Placement::PlacementEngine> active = service_->GetActiveEngine();
      EXPECT_EQ(active.GetPtr(), step.remote ? static_cast<Vask::Placement::PlacementEngine *>(remote_.GetPtr())
                                             : static_cast<Vask::Placement::PlacementEngine *>(simple_.GetPtr()))
         << step.what;
      EXPECT_EQ(Logged(kLogVerbose, "Marking DOVC as unavailable"), !step.remote) << step.what;
   }
}

TEST_F(PlacementServiceTest, AppendMergesOnlyVmsNotYetInThePendingRequest) {
   // A request is built here only for its entry list. With nothing pending, the append must return
   // false and must not create a pending request out of these entries.
   Ref<PlacementServiceImpl::Entries> entries = Request(0, {{"vm-2", "VmFailover"}})->entries;
   EXPECT_FALSE(service_->AppendToPendingRequest(entries.GetPtr()));
   EXPECT_EQ(service_->GetPendingRequest(), nullptr);

   // An engine that keeps request 1 leaves it current, so request 2 waits.
   AddLiveHost("host-1");
   for (const char *vm : {"vm-1", "vm-2", "vm-3"}) {
      AddInventoryVm(vm);
   }
   Locked([&] { return accept_ = true; });
   // The false is passed where the engine is going to keep the request, so that no answer can be
   // expected from this run.
   Run(Request(1, {{"vm-1", "VmFailover"}}), false);
   EXPECT_EQ(service_->GetCurrentRequestId(), 1);
   EXPECT_TRUE(service_->SubmitRequest(Request(2, {{"vm-2", "VmFailover"}})));
   // The loop started for request 2 has to finish first: it finds request 1 current and leaves
   // request 2 pending, which is the state the append needs.
   ASSERT_TRUE(ZarvTesting::Eventually([&] { return !service_->IsProcessing(); }));
   ASSERT_NE(service_->GetPendingRequest(), nullptr);

   // Entries are matched by VM id and not by type. vm-2 is already pending and is skipped, the
   // first vm-3 is added, and the second vm-3 is skipped although its type differs, so the pending
   // request grows from one entry to two.
   entries = Request(0, {{"vm-2", "VmFailover"}, {"vm-3", "VmFailover"}, {"vm-3", "VmReservation"}})->entries;
   EXPECT_TRUE(service_->AppendToPendingRequest(entries.GetPtr()));
   Ref<Vask::PlacementRequest> pending = service_->GetPendingRequest();
   ASSERT_NE(pending, nullptr);
   ASSERT_EQ(pending->GetEntries()->GetLength(), 2u);
   EXPECT_EQ(pending->GetEntries()->Get(1), entries->Get(1));
   // The append started a loop, which ends at once while request 1 is current.
   ASSERT_TRUE(ZarvTesting::Eventually([&] { return !service_->IsProcessing(); }));

   // Once request 1 is answered, a loop takes request 2 without waiting for another append.
   service_->ProcessPlacementUpdate(Update(1, "RequestCompleted").GetPtr());
   ASSERT_TRUE(ZarvTesting::Eventually([&] { return HandedRequests().size() == 2; }));
   EXPECT_EQ(HandedRequests()[1].requestId, 2);
   EXPECT_THAT(HandedRequests()[1].vms, ElementsAre("vm-2", "vm-3"));
}

TEST_F(PlacementServiceTest, ARequestSubmittedWhileTheLoopRunsIsTakenByThatLoop) {
   AddLiveHost("host-1");
   AddInventoryVm("vm-1");
   AddInventoryVm("vm-2");
   // These two promises pin down the timing: the first tells the test that the loop is inside the
   // engine, the second keeps it there until request 2 has been submitted.
   std::promise<void> entered;
   std::promise<void> release;
   std::shared_future<void> released(release.get_future());
   // An engine that returns false has not kept the request, so the service finishes it itself.
   // That is why both requests are answered below without any report from an engine.
   EXPECT_CALL(*remote_, ProcessRequest(_))
      .WillOnce([&](Vask::Placement::PlacementRequestInfo *) {
         entered.set_value();
         released.wait();
         return false;
      })
      .WillOnce(Return(false));

   EXPECT_TRUE(service_->SubmitRequest(Request(1, {{"vm-1", "VmFailover"}})));
   // Without this wait request 2 could arrive while request 1 is still pending and replace it,
   // since the service holds only one pending request.
   entered.get_future().wait();
   // Kept for the running loop: the caller must record it as out.
   EXPECT_TRUE(service_->SubmitRequest(Request(2, {{"vm-2", "VmFailover"}})));
   EXPECT_TRUE(Logged(kLogVerbose, "Placement Service is processing in another thread"));
   release.set_value();

   // The last answer arrives before the loop has ended, so both conditions are awaited before the
   // queue state is read.
   ASSERT_TRUE(ZarvTesting::Eventually([&] { return Answers().size() == 2 && !service_->IsProcessing(); }));
   EXPECT_EQ(Answers()[0].requestId, 1);
   EXPECT_EQ(Answers()[1].requestId, 2);
   EXPECT_EQ(service_->GetCurrentRequestId(), -1);
   EXPECT_EQ(service_->GetPendingRequest(), nullptr);
}

TEST_F(PlacementServiceTest, ARequestWithEveryVmRefusedIsCompletedWithItsRefusalsAndNoEngine) {
   AddLiveHost("host-1");
   // With no VM left to place there is nothing to hand to an engine, and no recommendation to
   // apply. The answer comes from the service alone and carries just the refusals.
   EXPECT_CALL(*remote_, ProcessRequest(_)).Times(0);
   EXPECT_CALL(*simple_, ProcessRequest(_)).Times(0);
   EXPECT_CALL(*targets_, ApplyRecommendation(_, _)).Times(0);

   Run(Request(4, {{"vm-8", "VmFailover"}, {"vm-9", "VmReservation"}}));

   ASSERT_EQ(Answers().size(), 1u);
   EXPECT_EQ(Answers()[0].requestId, 4);
   // Refusing all the VMs still completes the request. It is not a failure, so its record goes
   // without releasing the VMs for another try.
   EXPECT_FALSE(Answers()[0].released);
   // Component protection refuses the reservation first; then the VM unknown to the data source.
   EXPECT_THAT(Answers()[0].notPlaced, ElementsAre("vm-9 InvalidRequest VmReservation ManagedObjectNotFound",
                                                   "vm-8 InvalidRequest VmFailover ManagedObjectNotFound"));
   EXPECT_EQ(service_->GetCurrentRequestId(), -1);
}

TEST_F(PlacementServiceTest, AnAnswerReachesExecutionComponentProtectionAndTheManagerUnlessItFailed) {
   struct Case {
      const char *status;
      bool applied;
   };
   for (const Case &c :
        {Case{"RequestCompleted", true}, Case{"RequestFailed", false}, Case{"RequestRejected", false}}) {
      SCOPED_TRACE(c.status);
      Ref<Vask::PlacementUpdate> update = Update(5, c.status);
      // The recommendation is attached for the failed and rejected statuses too, which shows that
      // the status alone keeps it from being applied.
      update->recommendation = new Vask::SimpleHostRecommendation();
      Ref<Vask::VmReservationResult> result(new Vask::VmReservationResult());
      std::promise<void> executed;
      std::promise<void> sent;
      if (c.applied) {
         // The result put under host-4 here must be the same object that reaches the sending step,
         // so one map is carried through the whole callback. Returning true says that VMs remain
         // for execution, which is what causes the recommendation to be executed.
         EXPECT_CALL(*targets_, ApplyRecommendation(testing::Ref(*update->recommendation), _))
            .WillOnce([&](auto &, PlacementServiceImpl::ReservationResults &results) {
               results["host-4"] = result;
               return true;
            });
         EXPECT_CALL(*targets_, HandleNotPlacedVms(_, _));
         EXPECT_CALL(*targets_, ExecuteRecommendations(update->recommendation.GetPtr())).WillOnce([&](auto) {
            executed.set_value();
         });
         EXPECT_CALL(*targets_, SendReservationResults(_))
            .WillOnce([&](const PlacementServiceImpl::ReservationResults &results) {
               EXPECT_EQ(results.at("host-4"), result);
               sent.set_value();
            });
      } else {
         EXPECT_CALL(*targets_, ApplyRecommendation(_, _)).Times(0);
         EXPECT_CALL(*targets_, HandleNotPlacedVms(_, _)).Times(0);
         EXPECT_CALL(*targets_, ExecuteRecommendations(_)).Times(0);
         EXPECT_CALL(*targets_, SendReservationResults(_)).Times(0);
      }
      // The second argument is the release flag: false for a completed request, true for one that
      // failed or was rejected, so that its VMs can be placed again.
      EXPECT_CALL(*targets_, RemoveRequestRecord(5, !c.applied));

      remote_->ReportPlacementUpdate(update.GetPtr());

      // Executing and sending run on posted work items, after the report may have returned. Both
      // are awaited because they use this iteration's promises and because the mock is verified
      // right afterwards.
      if (c.applied) {
         executed.get_future().wait();
         sent.get_future().wait();
      } else {
         EXPECT_TRUE(Logged(kLogInfo, "Removing failed Request 5"));
      }
      testing::Mock::VerifyAndClearExpectations(targets_.GetPtr());
   }
}

TEST_F(PlacementServiceTest, WithNoRequestPublishedAViewMismatchDoesNothing) {
   EXPECT_CALL(*remote_, ProcessPlacementUpdate(_)).Times(0);
   EXPECT_CALL(*remote_, ProcessRequest(_)).Times(0);
   service_->SetClusterViewMismatch();
   EXPECT_FALSE(Logged(kLogVerbose, "Cluster view mismatch"));
   EXPECT_TRUE(Answers().empty());
}

TEST_F(PlacementServiceTest, OnlyTheMasterFailsARequestOverToTheSimpleEngineAndEitherWayTheNextRequestRuns) {
   struct Case {
      uint32_t state;
      const char *line;
      int level;
   };
   const Case cases[] = {
      {Vask::Inventory::InventoryManagerImpl::kMaster, "Failing placement request 6 over to SPE", kLogVerbose},
      {Vask::Inventory::InventoryManagerImpl::kSlave,
       "Am no longer the ravik master (host host-0). Not processing request id 6 anymore and not failing it over to "
       "SPE",
       kLogInfo},
   };
   AddLiveHost("host-1");
   AddInventoryVm("vm-1");
   for (const Case &c : cases) {
      SCOPED_TRACE(c.line);
      // The request has to be handed out while this host is master in both cases; only afterwards
      // does the case's own state take effect. The second pass would otherwise depend on what the
      // first one left.
      SetClusterState(Vask::Inventory::InventoryManagerImpl::kMaster);
      // Returning true makes the remote engine keep request 6, so it is still current when the
      // failover begins.
      EXPECT_CALL(*remote_, ProcessRequest(_)).WillOnce(Return(true));
      Run(Request(6, {{"vm-1", "VmFailover"}}), false);
      ASSERT_EQ(service_->GetCurrentRequestId(), 6);

      SetClusterState(c.state);
      Ref<Vask::Placement::PlacementRequestInfo> info(new Vask::Placement::PlacementRequestInfo());
      info->requestId = 6;
      const bool master = c.state == Vask::Inventory::InventoryManagerImpl::kMaster;
      if (master) {
         // The expectation matches on the pointer, so the simple engine must be given the very
         // info that was failed over and not one prepared anew.
         EXPECT_CALL(*simple_, ProcessRequest(info.GetPtr())).WillOnce(Return(true));
      } else {
         EXPECT_CALL(*simple_, ProcessRequest(_)).Times(0);
      }
      service_->FailoverToSimpleEngine(info.GetPtr());
      EXPECT_TRUE(Logged(c.level, c.line));
      // The request stops being current in both cases. If the slave case left it current, request
      // 7 below would stay pending for good.
      EXPECT_EQ(service_->GetCurrentRequestId(), -1);

      // No clock step has made the heartbeat stale, so request 7 goes to the remote engine again:
      // a failover concerns one request and does not switch the active engine.
      EXPECT_CALL(*remote_, ProcessRequest(_)).WillOnce(Return(false));
      Run(Request(7, {{"vm-1", "VmFailover"}}));
      EXPECT_EQ(Answers().back().requestId, 7);
      testing::Mock::VerifyAndClearExpectations(remote_.GetPtr());
      testing::Mock::VerifyAndClearExpectations(simple_.GetPtr());
   }
}

// The simple engine's answer to a request failed over lets the loop make the next request current
// before the failover has returned: the failover's end leaves that request current, so that no
// third one goes out while it waits.
TEST_F(PlacementServiceTest, TheEndOfAFailoverLeavesTheNextCurrentRequestAlone) {
   AddLiveHost("host-1");
   AddInventoryVm("vm-1");
   AddInventoryVm("vm-2");
   Locked([&] { return accept_ = true; });
   // Only the count is set, so the fixture's default action still answers these calls. The two
   // calls are for requests 6 and 8; a third, for request 9, would break the expectation.
   EXPECT_CALL(*remote_, ProcessRequest(_)).Times(2);
   Run(Request(6, {{"vm-1", "VmFailover"}}), false);
   Ref<Vask::Placement::PlacementRequestInfo> info(new Vask::Placement::PlacementRequestInfo());
   info->requestId = 6;
   // This body runs inside the failover call, so the order is forced: request 8 is queued, request
   // 6 is answered, and the loop makes 8 current, all before the failover can do its closing step.
   EXPECT_CALL(*simple_, ProcessRequest(info.GetPtr())).WillOnce([&](Vask::Placement::PlacementRequestInfo *) {
      // Made after the failover began: it goes to the active engine.
      EXPECT_TRUE(service_->SubmitRequest(Request(8, {{"vm-2", "VmFailover"}})));
      service_->ProcessPlacementUpdate(Update(6, "RequestCompleted").GetPtr());
      EXPECT_TRUE(ZarvTesting::Eventually([&] { return service_->GetCurrentRequestId() == 8; }));
      return true;
   });
   service_->FailoverToSimpleEngine(info.GetPtr());
   // The closing step has to compare ids: it ends request 6 only if 6 is still current. Resetting
   // the current id to -1 regardless would lose request 8 here and let request 9 out beside it.
   EXPECT_EQ(service_->GetCurrentRequestId(), 8);

   EXPECT_TRUE(service_->SubmitRequest(Request(9, {{"vm-1", "VmFailover"}})));
   ASSERT_TRUE(ZarvTesting::Eventually([&] { return !service_->IsProcessing(); }));
   Ref<Vask::PlacementRequest> pending = service_->GetPendingRequest();
   ASSERT_NE(pending, nullptr);
   EXPECT_EQ(pending->requestId, 9);
   ASSERT_EQ(HandedRequests().size(), 2u);
   EXPECT_EQ(HandedRequests()[0].requestId, 6);
   EXPECT_EQ(HandedRequests()[1].requestId, 8);
}

TEST_F(PlacementServiceTest, ARequestDroppedByAnExceptionIsAnsweredFailedAndTheQueueGoesOn) {
   struct Case {
      const char *what;
      std::function<void()> fail;
      const char *line;
   };
   const Case cases[] = {
      {"framework exception", [] { throw Brask::InvalidStateException("no snapshot"); }, "Exception is caught, "},
      {"foreign exception", [] { throw std::runtime_error("bad snapshot"); }, "Exception is caught, bad snapshot"},
   };
   AddLiveHost("host-1");
   AddInventoryVm("vm-1");
   int32_t id = 10;
   for (const Case &c : cases) {
      SCOPED_TRACE(c.what);
      // The exception is thrown while the request is being prepared, before any engine has seen
      // it. The loop itself must catch it, answer the request as failed and go on.
      EXPECT_CALL(*dataSource_, GetAllState(_, _, _)).WillOnce([&](auto &, auto &, auto &) { c.fail(); });
      Run(Request(id, {{"vm-1", "VmFailover"}}));
      EXPECT_TRUE(Logged(kLogVerbose, c.line));
      ASSERT_EQ(Answers().size(), 1u);
      EXPECT_EQ(Answers()[0].requestId, id);
      // Released is true here, unlike for a request whose VMs were all refused: nothing was
      // decided about the VMs, so they have to become available again.
      EXPECT_TRUE(Answers()[0].released);
      EXPECT_EQ(service_->GetCurrentRequestId(), -1);

      // The data source answers again: the next request is prepared and handed on.
      testing::Mock::VerifyAndClearExpectations(dataSource_.GetPtr());
      StubDataSource();
      Run(Request(id + 1, {{"vm-1", "VmFailover"}}));
      ASSERT_EQ(Answers().size(), 2u);
      EXPECT_EQ(Answers()[1].requestId, id + 1);
      EXPECT_FALSE(Answers()[1].released);
      EXPECT_EQ(HandedRequests().back().requestId, id + 1);
      Locked([&] {
         answers_.clear();
         return 0;
      });
      // A case uses two ids, one for the failing request and one for its successor: 10 and 11,
      // then 12 and 13.
      id += 2;
   }
}

TEST_F(PlacementServiceTest, ARequestDroppedByAnExceptionReturnsItsVmsToThePlacementManagersQueue) {
   Ref<Vask::Placement::PlacementManagerImpl> manager(new Vask::Placement::PlacementManagerImpl());
   Vask::Placement::PlacementManager::Publish(manager);
   Ref<Vask::PlacementRequest> request = Request(21, {{"vm-1", "VmFailover"}});
   // The state variable starts as the very value the test waits for, so a lookup that finds
   // nothing would look like success. The check on the return value rules that out.
   auto state = [&] {
      ZarvMutexHold hold(manager->GetRequestLock());
      Vask::Placement::VmState vmState = Vask::Placement::TO_BE_PLACED;
      Vask::PlacementType type;
      EXPECT_TRUE(manager->GetRepository()->GetVmStateAndType("vm-1", vmState, type));
      return vmState;
   };
   {
      // The repository is put by hand into the state it has while a request is out. Starting from
      // BEING_PLACED gives the later TO_BE_PLACED its meaning: only the failed answer can have
      // brought the VM back.
      ZarvMutexHold hold(manager->GetRequestLock());
      Vask::Placement::RecordRepository *repository = manager->GetRepository();
      ASSERT_TRUE(repository->AddVm(Vask::PlacementType::VmFailover, "vm-1"));
      repository->AddRequest(*request, 1);
      repository->SetVmState("vm-1", Vask::Placement::BEING_PLACED);
   }
   // With null the service answers to the process-wide manager again, which is the one published
   // above. This has to be set before the request is submitted.
   service_->SetResultTargetsForTest(nullptr);
   EXPECT_CALL(*dataSource_, GetAllState(_, _, _)).WillOnce([](auto &, auto &, auto &) {
      throw Brask::InvalidStateException("no snapshot");
   });

   EXPECT_TRUE(service_->SubmitRequest(request));
   ASSERT_TRUE(
      ZarvTesting::Eventually([&] { return !service_->IsProcessing() && state() == Vask::Placement::TO_BE_PLACED; }));
   {
      ZarvMutexHold hold(manager->GetRequestLock());
      EXPECT_EQ(manager->GetRepository()->GetRequestRecords().count(21), 0u);
   }
   EXPECT_TRUE(Logged(kLogInfo, "Removing failed Request 21"));
   manager->Shutdown();
   Vask::Placement::PlacementManager::Publish(nullptr);
}

TEST_F(PlacementServiceTest, ThePlacementManagerMakesTheProcessWideServiceOnlyInRemoteMode) {
   for (bool remote : {false, true}) {
      SCOPED_TRACE(remote);
      HostChangeTesting::ScopedRemotePlacement mode(remote);
      // The slot is emptied before the manager is built, so a service found afterwards can only
      // have been made by this manager under the mode just set.
      Vask::Placement::SetPlacementServiceForTest(nullptr);
      Ref<Vask::Placement::PlacementManagerImpl> manager(new Vask::Placement::PlacementManagerImpl());
      Ref<Vask::Placement::PlacementService> service = Vask::Placement::PlacementService::GetInstance();
      EXPECT_EQ(manager->GetPlacementService(), service);
      EXPECT_EQ(static_cast<bool>(service), remote);
      if (service) {
         auto *impl = dynamic_cast<PlacementServiceImpl *>(service.GetPtr());
         ASSERT_NE(impl, nullptr);
         EXPECT_EQ(impl->GetDataSource(), manager->GetDataSource().GetPtr());
      }
      manager->Shutdown();
   }
   Vask::Placement::SetPlacementServiceForTest(nullptr);
}

// A new master knows of its dead predecessor's VMs little more than their names (no virtual CPUs,
// no memory size), and the hosts here report no hardware, as the test cluster's hosts do: every VM
// placed must still count on its host for the rest of the pass, so that equally loaded survivors,
// the master's own host among them, share the VMs evenly.
TEST_F(PlacementServiceTest, ANewMasterSharesItsDeadPredecessorsVmsEvenlyAmongTheSurvivors) {
   constexpr int64_t kMB = 1048576;
   const std::string local = Vask::Inventory::InventoryManagerImpl::GetLocalHostId();
   // The real simple engine is registered with no remote one beside it, so the spread of VMs comes
   // from its own host selection and not from a mock.
   service_->SetDataSourceAndEngines(
      dataSource_.GetPtr(),
      Ref<Vask::Placement::PlacementEngine>(new Vask::Placement::SimplePlacementEngine(dataSource_.GetPtr())), nullptr);
   Vask::Placement::SetPlacementServiceForTest(Ref<Vask::Placement::PlacementService>(service_.GetPtr()));
   struct Unpublish {
      ~Unpublish() { Vask::Placement::SetPlacementServiceForTest(nullptr); }
   } unpublish;
   // No word from the management server: the simple engine places.
   clock_.Advance(kDovcTimeout + 1);
   std::map<std::string, int> perHost;
   // A recommendation names hosts by position in its host index, so a position must be looked up
   // before it is counted: with index {a, b} and positions {0, 1, 0}, a gets 2 and b gets 1.
   // Returning false leaves nothing for execution.
   ON_CALL(*targets_, ApplyRecommendation(_, _))
      .WillByDefault([&](Vask::SimpleHostRecommendation &rec, PlacementServiceImpl::ReservationResults &) {
         std::lock_guard<std::mutex> hold(mutex_);
         for (int32_t position : rec.GetRecommendedHosts()->GetValues()) {
            ++perHost[rec.GetHostIndex()->GetValues().at(static_cast<size_t>(position))];
         }
         return false;
      });

   int32_t requestId = 20;
   for (const std::vector<std::string> &slaves :
        {std::vector<std::string>{"host-1.example"}, std::vector<std::string>{"host-1.example", "host-2.example"}}) {
      SCOPED_TRACE(slaves.size() + 1);
      std::vector<std::string> survivors = slaves;
      survivors.push_back(local);
      // The second round, with three survivors, must not see the hosts, VMs or counts of the
      // first, which had two.
      Locked([&] {
         hosts_.clear();
         vms_.clear();
         restartCompat_.clear();
         perHost.clear();
      });
      {
         ZarvMutexHold hold(inventory_->GetLock());
         Hosts().clear();
         // The same load of running VMs on each survivor; the dead master would be the least
         // loaded of all.
         for (const std::string &id : survivors) {
            Ref<Vask::Inventory::Host> host(new Vask::Inventory::Host(id));
            host->cpuLoadMHz = 1200;
            host->memLoadMB = 12288;
            host->unreservedCpu = 20000;
            host->unreservedMem = 8192 * kMB;
            Hosts()[id] = host;
         }
         Hosts()["host-3.example"] = Ref<Vask::Inventory::Host>(new Vask::Inventory::Host("host-3.example"));
      }
      for (const std::string &id : survivors) {
         AddLiveHost(id);
      }
      AddLiveHost("host-3.example", 2);
      std::vector<std::pair<std::string, std::string>> entries;
      for (int i = 1; i <= 10; ++i) {
         AddInventoryVm("vm-" + std::to_string(i));
         entries.emplace_back("vm-" + std::to_string(i), "VmFailover");
      }

      Run(Request(++requestId, entries));

      EXPECT_TRUE(Answers().back().notPlaced.empty());
      std::map<std::string, int> placed = Locked([&] { return perHost; });
      // Ten VMs split 5 and 5 over two survivors, and 4, 3, 3 over three, so the difference may be
      // at most 1. A split of 5, 3, 2 differs by 3 and fails. The start values 10 and 0 are the
      // extremes a host can reach.
      int fewest = 10;
      int most = 0;
      int total = 0;
      for (const std::string &id : survivors) {
         fewest = std::min(fewest, placed[id]);
         most = std::max(most, placed[id]);
         total += placed[id];
      }
      EXPECT_EQ(total, 10);
      EXPECT_LE(most - fewest, 1) << placed[local] << " VMs on the master's own host";
      // The loop above has created an entry for each survivor, with 0 if it got nothing. A larger
      // map therefore means that some other host, such as the dead one, was given a VM.
      EXPECT_EQ(placed.size(), survivors.size());
   }
}

// A request waits for the management server while a slave loses its connection to the master: the
// simple engine that takes the request over leaves that slave out, although the request was
// prepared while it was live; once it is dead its own VMs go to the live hosts too.
TEST_F(PlacementServiceTest, AHostThatLostItsConnectionWhileARequestWaitedIsLeftOut) {
   constexpr int64_t kMB = 1048576;
   const std::string local = Vask::Inventory::InventoryManagerImpl::GetLocalHostId();
   const std::string cut = "host-2.example";
   service_->SetDataSourceAndEngines(
      dataSource_.GetPtr(),
      Ref<Vask::Placement::PlacementEngine>(new Vask::Placement::SimplePlacementEngine(dataSource_.GetPtr())),
      Ref<Vask::Placement::PlacementEngine>(remote_.GetPtr()));
   Vask::Placement::SetPlacementServiceForTest(Ref<Vask::Placement::PlacementService>(service_.GetPtr()));
   // A guard object is used because a failing ASSERT leaves the test at once, and the published
   // service must be withdrawn on that path too.
   struct Unpublish {
      ~Unpublish() { Vask::Placement::SetPlacementServiceForTest(nullptr); }
   } unpublish;
   std::map<std::string, int> perHost;
   ON_CALL(*targets_, ApplyRecommendation(_, _))
      .WillByDefault([&](Vask::SimpleHostRecommendation &rec, PlacementServiceImpl::ReservationResults &) {
         std::lock_guard<std::mutex> hold(mutex_);
         for (int32_t position : rec.GetRecommendedHosts()->GetValues()) {
            ++perHost[rec.GetHostIndex()->GetValues().at(static_cast<size_t>(position))];
         }
         return false;
      });
   {
      ZarvMutexHold hold(inventory_->GetLock());
      Hosts().clear();
      // The slave that is cut off is the least loaded: it would take every VM.
      for (const std::string &id : {local, cut}) {
         Ref<Vask::Inventory::Host> host(new Vask::Inventory::Host(id));
         host->cpuLoadMHz = id == local ? 1200 : 0;
         host->memLoadMB = id == local ? 12288 : 0;
         host->unreservedCpu = 20000;
         host->unreservedMem = 8192 * kMB;
         Hosts()[id] = host;
      }
   }
   AddLiveHost(local);
   AddLiveHost(cut);
   AddLiveHost("host-1.example", Vask::Cluster::kSlaveDead);
   std::vector<std::pair<std::string, std::string>> entries;
   for (const char *vm : {"vm-1", "vm-2", "vm-3"}) {
      AddInventoryVm(vm);
      entries.emplace_back(vm, "VmFailover");
   }
   Ref<Vask::Placement::PlacementRequestInfo> waiting;
   // Keeping a reference holds the prepared info after the engine has returned, so the same info
   // can be failed over later, as happens when the management server does not answer.
   EXPECT_CALL(*remote_, ProcessRequest(_)).WillOnce([&](Vask::Placement::PlacementRequestInfo *info) {
      waiting = info;
      return true;
   });
   Run(Request(30, entries), false);
   ASSERT_TRUE(waiting);
   // This pins the starting point: preparation did count the slave as a possible host. Its absence
   // from the result must then come from a check made when the simple engine takes over.
   ASSERT_EQ(waiting->compatibleHosts["vm-1"].count(cut), 1u);

   {
      // Only the inventory record changes. The data source still lists the slave as live and the
      // info still names it, so an engine that relied on those two would choose it.
      ZarvMutexHold hold(inventory_->GetLock());
      Hosts()[cut]->state = Vask::Cluster::kSlaveUnreachable;
   }
   service_->FailoverToSimpleEngine(waiting.GetPtr());

   ASSERT_TRUE(ZarvTesting::Eventually([&] { return !Answers().empty(); }));
   EXPECT_TRUE(Answers().back().notPlaced.empty());
   // Whole maps are compared, so the slave must be missing altogether, not just have fewer VMs,
   // and all three VMs must be on the local host.
   EXPECT_EQ(Locked([&] { return perHost; }), (std::map<std::string, int>{{local, 3}}));

   // Declared dead, the slave's VMs are placed in their turn, on the live host alone.
   {
      ZarvMutexHold hold(inventory_->GetLock());
      Hosts()[cut]->state = Vask::Cluster::kSlaveDead;
   }
   AddLiveHost(cut, Vask::Cluster::kSlaveDead);
   Locked([&] { perHost.clear(); });
   entries.clear();
   for (const char *vm : {"vm-4", "vm-5"}) {
      AddInventoryVm(vm);
      entries.emplace_back(vm, "VmFailover");
   }
   // The stale heartbeat sends request 31 straight to the simple engine. The remote engine is
   // expected to be called once only, for request 30.
   clock_.Advance(kDovcTimeout + 1);
   Run(Request(31, entries));
   EXPECT_TRUE(Answers().back().notPlaced.empty());
   EXPECT_EQ(Locked([&] { return perHost; }), (std::map<std::string, int>{{local, 2}}));
}

TEST(PlacementServiceRequestedVmId, ASecondaryBuiltForAPrimarysFtRequestIsReportedAsThatPrimary) {
   Ref<PlacementServiceImpl> service(new PlacementServiceImpl(kDovcTimeout));
   struct Case {
      uint32_t type;
      bool paired;
      const char *primaryType;  // the request's type for vm-1, null: none
      const char *expected;
   };
   // The lookup goes from the VM to the primary named in its pairing, then to that primary's type
   // in the request. For vm-1s paired with vm-1, "FtRestartSecondary" gives vm-1, while
   // "VmFailover" gives vm-1s because the secondary was then not built for an FT request. Without
   // a pairing, or for a VM that is itself a primary, the VM keeps its own id.
   const Case cases[] = {
      {Vask::Inventory::Vm::kFtSecondary, true, "FtRestartSecondary", "vm-1"},
      {Vask::Inventory::Vm::kFtSecondary, true, "FtReserveSecondary", "vm-1"},
      {Vask::Inventory::Vm::kFtSecondary, true, "VmFailover", "vm-1s"},
      {Vask::Inventory::Vm::kFtSecondary, true, nullptr, "vm-1s"},
      {Vask::Inventory::Vm::kFtSecondary, false, "FtRestartSecondary", "vm-1s"},
      {Vask::Inventory::Vm::kFtPrimary, true, "FtRestartSecondary", "vm-1s"},
   };
   for (const Case &c : cases) {
      Vask::Inventory::Vm vm;
      vm.id = "vm-1s";
      vm.type = c.type;
      if (c.paired) {
         vm.ftPairCfg = std::string("vm-1");
      }
      PlacementServiceImpl::PlacementTypes types;
      // A null type adds no entry at all, which covers a primary that is not part of the request.
      if (c.primaryType != nullptr) {
         types["vm-1"] = c.primaryType;
      }
      EXPECT_EQ(service->GetRequestedVmId(vm, types), c.expected)
         << c.type << " " << c.paired << " " << (c.primaryType ? c.primaryType : "-");
   }
}

}  // namespace
}  // namespace PlacementServiceTesting
