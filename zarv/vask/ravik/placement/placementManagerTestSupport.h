#pragma once

// The placement manager's tests: a fresh manager over a fresh inventory, a mocked cluster manager
// that names this host, a simulated clock, and the "Placement" lines.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tamsk/lib/brask/main/exception.h"
#include "tamsk/lib/brask/system/clock.h"
#include "testing/mocks/cluster/mockClusterManager.h"
#include "zarv/common/zarvTestSupport.h"
#include "zarv/vask/ravik/core/dumpRecorderTestSupport.h"
#include "zarv/vask/ravik/core/eventManagerTestSupport.h"
#include "zarv/vask/ravik/interfaces/clusterNotifications.h"
#include "zarv/vask/ravik/inventory/hostStateChangeTestSupport.h"
#include "zarv/vask/ravik/inventory/inventoryTestSupport.h"
#include "zarv/vask/ravik/placement/placementDataSource.h"
#include "zarv/vask/ravik/placement/placementManager.h"
#include "zarv/vask/ravik/placement/placementPolicySettings.h"
#include "zarv/vask/ravik/placement/recordRepository.h"
#include "zarv/vask/ravik/vmcp/vmcpVmReservationManager.h"

namespace PlacementTesting {

using Brask::Ref;
using Vask::PlacementType;
using Vask::Placement::PlacementManagerImpl;

const std::string kOwnHost = "host-0";
constexpr uint32_t kStartup = 1;
constexpr uint32_t kSlave = 2;
constexpr uint32_t kMaster = 3;

// A host reference as configurations carry them.
inline Ref<Pektra::MoRef> HostRef(const std::string &id) {
   Ref<Pektra::MoRef> ref;
   Pektra::MoRef::Get(ref, Pektra::GetManagedType<Tamsk::HostSystem>(), id);
   return ref;
}

inline Ref<Pektra::MoRef> VmRef(const std::string &id) {
   Ref<Pektra::MoRef> ref;
   Pektra::MoRef::Get(ref, Pektra::GetManagedType<Tamsk::VirtualMachine>(), id);
   return ref;
}

class PlacementFixture : public InventoryTesting::InventoryFixture {
protected:
   PlacementFixture() {
      // The inventory fixture's capture takes every logger's lines; this one has to show them all.
      Brask::Service::SetLoggerLevel("Placement", "trivia", false);
      ON_CALL(*cluster_, GetHostId(testing::_)).WillByDefault(testing::SetArgReferee<0>(kOwnHost));
      Vask::Cluster::ClusterManager::PublishForTest(Ref<Vask::Cluster::ClusterManager>(cluster_.GetPtr()));
      // Made in local mode (localMode_): the manager's own tests run without the placement service.
      manager_ = Brask::MakeRef<PlacementManagerImpl>();
      dataSource_ = manager_->GetDataSource();
   }
   ~PlacementFixture() override {
      // Every pass still armed runs now, on the test's clock, finds the manager no longer master
      // and lets it go; then the state dumps the passes asked for are written. Neither may run
      // once the test process ends. A timer pass still running re-arms when it ends: the clock
      // moves only once it has.
      Become(kSlave);
      manager_->Shutdown();
      EXPECT_TRUE(clock_.AdvanceWhenIdle(3600000000)) << Brask::System::SimulatedClock::LastBusyThreads();
      EXPECT_TRUE(ZarvTesting::Eventually([this] { return manager_->GetRefCount() == 1; }));
      EXPECT_TRUE(DumpTesting::WaitForFailoverDumps());
      Vask::Vmcp::VmcpVmReservationManagerImpl::SetInstance(nullptr);
      Vask::Cluster::ClusterManager::PublishForTest({});
      Brask::Service::SetLoggerLevel("Placement", "info", false);
   }

   // Until every state dump the failover events asked for has been written.
   void WaitForFailoverDumps() { EXPECT_TRUE(DumpTesting::WaitForFailoverDumps()); }

   void Become(uint32_t state) {
      Vask::Notifications::Notification<Vask::Notifications::ClusterStateChange> n(
         new Vask::Notifications::ClusterStateChange(state));
      manager_->Handle(&n);
   }
   void Place(const PlacementManagerImpl::PlacementMap &vms) { manager_->PlaceVms(vms); }
   void Configure(const Ref<Vask::ConfigInfoEx> &config, const Vask::ClusterOptions &options = {}) {
      Vask::Notifications::Notification<Vask::Notifications::ClusterConfigChange> n(
         new Vask::Notifications::ClusterConfigChange(config, options));
      manager_->Handle(&n);
   }

   // The record's state and type, under the manager's lock; false without a record.
   bool Record(const std::string &vm, Vask::Placement::VmState &state, PlacementType &type) {
      ZarvMutexHold hold(manager_->GetRequestLock());
      return manager_->GetRepository()->GetVmStateAndType(vm, state, type);
   }
   size_t RecordCount() {
      ZarvMutexHold hold(manager_->GetRequestLock());
      return manager_->GetRepository()->GetVmRecords().size();
   }

   std::vector<std::string> Lines(int level) { return ZarvTesting::Texts(capture_, level, "Placement"); }
   int CountLine(int level, const std::string &text) {
      int n = 0;
      for (const std::string &line : Lines(level)) {
         n += line == text ? 1 : 0;
      }
      return n;
   }
   bool LoggedLine(int level, const std::string &text) { return CountLine(level, text) > 0; }

   // Local mode unless a test switches, and made so: no placement service works on its own
   // thread over a manager that the test ends.
   HostChangeTesting::ScopedRemotePlacement localMode_{false};
   ZarvTesting::WatchedClock &clock_ = ZarvTesting::NewClock();
   Brask::System::ScopedClock useClock_{clock_};
   DumpTesting::ScopedDumps dumpMachinery_;
   Ref<testing::NiceMock<ClusterMocks::MockClusterManager>> cluster_{
      new testing::NiceMock<ClusterMocks::MockClusterManager>()};
   Ref<PlacementManagerImpl> manager_;
   Ref<Vask::Placement::PlacementDataSource> dataSource_;
   EventTesting::ScopedEventHost eventHost_{kOwnHost};
};

}  // namespace PlacementTesting
