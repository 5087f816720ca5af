// The local engine's front: its construction, the service's requests in its own form, and the
// readiness questions of restart ordering.

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tamsk/lib/brask/system/clock.h"
#include "vask/vaskTypes.h"
#include "zarv/common/zarvTestSupport.h"
#include "zarv/lodun/algo/kaspLog.h"
#include "zarv/vask/ravik/placement/kaspSnapshotTestSupport.h"
#include "testing/mocks/placement/mockPlacementService.h"
#include "zarv/vask/ravik/placement/placementService.h"

namespace {

using namespace KaspSnapshotTesting;
using Brask::Ref;
using testing::_;

// Adds nothing to the snapshot fixture, whose source_ and engine_ the tests use. None of these
// tests starts a batch: the request test captures what would be queued, and the readiness tests
// read and write the engine's table directly, so everything runs on the test's own thread.
class LocalKaspEngineTest : public SnapshotTest {};

TEST_F(LocalKaspEngineTest, TheLibrarysLoggerFollowsThePlacementLoggerOnlyAtTrivia) {
   Brask::Service::Logger *placement = Vask::Placement::PlacementLogger();
   int32_t saved = placement->level;
   // Pairs of placement level and expected library level. Only 7 is carried over; 6 and 4 both
   // give 3. The last pair follows the 7 on purpose of order: the third engine must bring the
   // library's logger back down to 3, not just leave it alone.
   for (const auto &[placementLevel, kaspLevel] : {std::pair{6, 3}, std::pair{7, 7}, std::pair{4, 3}}) {
      placement->level = placementLevel;
      // The level is compared once, in the constructor, so each pair needs an engine of its own.
      Ref<Engine> engine(new Engine(source_));
      EXPECT_EQ(static_cast<int32_t>(KaspLogger()->level), kaspLevel) << "Placement at " << placementLevel;
   }
   placement->level = saved;
}

TEST_F(LocalKaspEngineTest, AFreshEngineIsLocalUnregisteredAndIdle) {
   EXPECT_TRUE(engine_->IsLocal());
   // No placement manager has registered this engine, so it has no id yet.
   EXPECT_EQ(engine_->GetId(), -1);
   EXPECT_FALSE(engine_->IsProcessing());
   EXPECT_EQ(engine_->GetPendingCount(), 0u);
   // The balancing instance belongs to a batch, so there is none before the first one.
   EXPECT_FALSE(engine_->GetBalancingService());
}

// Keeps what the front sends instead of queueing it.
class CapturingEngine : public Engine {
public:
   using Engine::Engine;
   // ProcessRequest ends in this virtual call, so overriding it keeps the request off the pending
   // list and starts no worker. The counted reference stored here keeps the request alive after
   // ProcessRequest drops its own.
   bool SendPlacementRequest(Vask::PlacementRequest *request) override {
      sent.emplace_back(request);
      return true;
   }
   std::vector<Ref<Vask::PlacementRequest>> sent;
};

TEST_F(LocalKaspEngineTest, AServiceRequestBecomesOneRequestInTheServicesOrder) {
   Ref<testing::StrictMock<PlacementMocks::MockPlacementService>> service(
      new testing::StrictMock<PlacementMocks::MockPlacementService>());
   // ProcessRequest fetches the service by GetInstance on each call, so the mock must be installed
   // first. Being strict, it fails the test on any service call other than the one expected below.
   Vask::Placement::SetPlacementServiceForTest(service);
   Ref<CapturingEngine> engine(new CapturingEngine(source_));
   Ref<Vask::Placement::PlacementRequestInfo> info(new Vask::Placement::PlacementRequestInfo());
   info->requestId = 17;
   // The service's record of a secondary to restart answers under its primary's id.
   Ref<Vm> secondary = MakeVm("vm-secondary", Vm::kPoweredOff, 0, 0, Vm::kFtSecondary);
   // The order is deliberately not sorted by id, so the comparison at the end tells list order
   // from id order.
   info->vms = {MakeVm("vm-2"), secondary, MakeVm("vm-1")};
   // Types are keyed by the id the service answers with. The secondary's type therefore stands
   // under vm-primary; a lookup by the VM's own id would leave its entry untyped.
   info->placementTypes = {{"vm-1", "VmReservation"}, {"vm-2", "VmFailover"}, {"vm-primary", "FtRestartSecondary"}};
   EXPECT_CALL(*service, GetRequestedVmId(_, _)).WillRepeatedly([](const Vm &vm, const auto &) {
      return vm.id == "vm-secondary" ? std::string("vm-primary") : vm.id;
   });

   EXPECT_TRUE(engine->ProcessRequest(info.GetPtr()));
   // Clears the global service so that no later test meets this mock.
   Vask::Placement::SetPlacementServiceForTest(nullptr);

   ASSERT_EQ(engine->sent.size(), 1u);
   const Vask::PlacementRequest &request = *engine->sent[0];
   EXPECT_EQ(request.requestId, 17);
   ASSERT_TRUE(request.entries);
   std::vector<std::pair<std::string, std::string>> entries;
   for (uint32_t i = 0; i < request.entries->GetLength(); ++i) {
      const Vask::PlacementRequestEntry &entry = *request.entries->Get(i);
      entries.emplace_back(entry.vmCfgPath, entry.type);
      EXPECT_FALSE(entry.excludeHosts && entry.excludeHosts->GetLength() != 0);
   }
   EXPECT_EQ(entries, (std::vector<std::pair<std::string, std::string>>{
                         {"vm-2", "VmFailover"}, {"vm-primary", "FtRestartSecondary"}, {"vm-1", "VmReservation"}}));
   EXPECT_FALSE(request.visibleHosts && request.visibleHosts->GetLength() != 0);
}

TEST_F(LocalKaspEngineTest, DependenciesWaitWhileTheyAwaitTheirReadiness) {
   ON_CALL(*source_, GetVmDependencies("vm-1", _))
      .WillByDefault([](const std::string &, std::vector<std::string> &out) {
         out = {"vm-db", "vm-web"};
      });
   // Both dependencies are named, but neither has a readiness record, and a dependency without a
   // record holds nothing back.
   EXPECT_TRUE(engine_->HasNoWaitingDependencies("vm-1"));
   EXPECT_TRUE(engine_->HasNoWaitingDependencies("vm-without-dependencies"));

   // One record among the two dependencies is enough to block vm-1; a default record counts as
   // still waiting.
   engine_->GetReadinessTable()["vm-web"] = Engine::ReadinessRecord();
   EXPECT_FALSE(engine_->HasNoWaitingDependencies("vm-1"));
}

TEST_F(LocalKaspEngineTest, AReadinessWaitStartsOnce) {
   // Never freed: the fixture's pool threads read the installed clock at any moment, also while
   // the test puts the system clock back.
   ZarvTesting::WatchedClock &clock = ZarvTesting::NewClock();
   Brask::System::ScopedClock useClock(clock);
   const int64_t start = clock.MonotonicMicros();
   Engine::ReadinessTable &table = engine_->GetReadinessTable();
   // The record must exist beforehand, because noting a start does not create one; vm-unknown
   // below checks that.
   table["vm-1"] = Engine::ReadinessRecord();

   engine_->NoteReadinessStart("vm-1");
   clock.Advance(1000000);
   engine_->NoteReadinessStart("vm-1");
   engine_->NoteReadinessStart("vm-unknown");

   // The second call came 1000000 microseconds later and must leave the first time in place:
   // start, not start + 1000000.
   EXPECT_EQ(table.at("vm-1").startTime, start);
   EXPECT_EQ(table.count("vm-unknown"), 0u);
}

}  // namespace
