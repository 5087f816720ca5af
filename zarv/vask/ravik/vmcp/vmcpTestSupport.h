/*
 * Drives a reservation manager through role changes, requests and recommendations, and reads back
 * what it keeps, sends and logs. The constructor puts the fakes in place before Init, and the
 * destructor withdraws the manager before them. A test sets the cluster role with Become, then
 * sends a bare request with Request or carries one through to its recommendation with Reserve. The
 * slave map and the caught results are shared with callbacks from the manager's side, so both are
 * kept under one mutex.
 */
#pragma once

// The reservation manager's tests: a fresh process-wide manager over a fresh inventory, placement's
// recording fake, a mocked cluster manager that names this host and lists the slaves a test made,
// results for this host caught in-process, and the "Vmcp" lines.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "tamsk/lib/brask/system/clock.h"
#include "testing/mocks/cluster/mockClusterManager.h"
#include "testing/mocks/cluster/mockMsgConnection.h"
#include "testing/mocks/placement/mockPlacementManager.h"
#include "zarv/common/zarvTime.h"
#include "zarv/vask/ravik/cluster/clusterHostList.h"
#include "zarv/vask/ravik/interfaces/clusterNotifications.h"
#include "zarv/vask/ravik/cluster/clusterSlave.h"
#include "zarv/vask/ravik/inventory/inventoryTestSupport.h"
#include "zarv/vask/ravik/vmcp/vmcpVmReservationManager.h"

namespace VmcpTesting {

using Brask::Ref;
using Vask::PlacementType;
using Vask::VmReservationResult;
using Vask::Vmcp::VmcpVmReservationManagerImpl;

using ZarvCommon::kSecond;
// The mocked cluster manager gives this as the node's own id, so results for "host-0" go to the
// local sink, while other hosts have to be added with AddSlave to be reached.
const std::string kOwnHost = "host-0";

class VmcpFixture : public InventoryTesting::InventoryFixture {
protected:
   VmcpFixture() {
      Vask::Placement::PlacementManager::Publish(Ref<Vask::Placement::PlacementManager>(placement_.GetPtr()));
      ON_CALL(*cluster_, GetHostId(testing::_)).WillByDefault(testing::SetArgReferee<0>(kOwnHost));
      // The callback takes mutex_, which is not recursive: a test must not hold it while calling
      // into the manager.
      ON_CALL(*cluster_, GetSlaves(testing::_)).WillByDefault([this](auto &out) {
         std::lock_guard<std::mutex> hold(mutex_);
         out.insert(slaves_.begin(), slaves_.end());
      });
      Vask::Cluster::ClusterManager::PublishForTest(Ref<Vask::Cluster::ClusterManager>(cluster_.GetPtr()));
      // The sink captures this fixture, so the destructor has to clear it before local_ and mutex_
      // are gone.
      Vask::Vmcp::SetLocalReservationResultsSink([this](const Ref<VmReservationResult> &result) {
         std::lock_guard<std::mutex> hold(mutex_);
         local_.push_back(result);
      });
      Vask::Vmcp::Init();
      manager_ = VmcpVmReservationManagerImpl::GetInstance();
      // The inventory fixture's capture takes every logger's lines; this one has to show them all.
      Brask::Service::SetLoggerLevel("Vmcp", "trivia", false);
   }
   ~VmcpFixture() override {
      // The logger lives as long as the process, so a raised level would carry over into later
      // tests.
      Brask::Service::SetLoggerLevel("Vmcp", "info", false);
      // The process-wide instance goes first, while the sink and the fakes are still in place; the
      // object itself lives on at least until manager_ is released.
      VmcpVmReservationManagerImpl::SetInstance(nullptr);
      Vask::Vmcp::SetLocalReservationResultsSink({});
      Vask::Cluster::ClusterManager::PublishForTest({});
      Vask::Placement::PlacementManager::Publish({});
      // The hold ends with this body, before the members, mutex_ among them, are destroyed.
      std::lock_guard<std::mutex> hold(mutex_);
      slaves_.clear();
   }

   // The change is handed straight to the manager's handler, so it has been handled when this
   // returns.
   void Become(uint32_t state) {
      Vask::Notifications::Notification<Vask::Notifications::ClusterStateChange> n(
         new Vask::Notifications::ClusterStateChange(state));
      manager_->Handle(&n);
   }
   // The time is the caller's to choose, so a test can send a request that is older or newer than
   // the clock.
   void Request(const std::string &vm, const std::string &host, int64_t time,
                PlacementType type = PlacementType::VmReservation) {
      manager_->ProcessVmReservationRequest({{vm, type}}, host, time);
   }
   // A request placed and recommended onto target; the results it produced.
   VmcpVmReservationManagerImpl::ResultsMap Reserve(const std::string &vm, const std::string &host,
                                                    const std::string &target = "host-9",
                                                    PlacementType type = PlacementType::VmReservation) {
      // The request is stamped with the simulated time, then answered by hand in place of
      // placement. Reserve("vm-1", "host-2") asks on behalf of host-2 and recommends host-9.
      Request(vm, host, clock_.MonotonicMicros(), type);
      VmcpVmReservationManagerImpl::ResultsMap results;
      manager_->ProcessRecommendation(vm, target, PlacementTypeName(type), results);
      return results;
   }
   // Recommendations carry the type as its enum name, while requests to the manager take the enum
   // value.
   static std::string PlacementTypeName(PlacementType type) {
      return Pektra::GetEnumType<PlacementType>()->GetValueName(static_cast<int32_t>(type));
   }
   bool HasReservation(const std::string &vm) {
      VmcpVmReservationManagerImpl::ReservedVms reserved;
      manager_->GetReservedVms(reserved);
      return reserved.count(vm) != 0;
   }
   bool HasRequest(const std::string &vm) {
      // This goes to the repository directly, so it takes the manager's lock itself, which
      // HasReservation leaves to the manager.
      ZarvMutexHold hold(manager_->GetLock());
      return manager_->GetRepository()->HasReservationRequest(vm);
   }

   // A slave of this master; without a connection its sends fail.
   Ref<testing::NiceMock<ClusterMocks::MockMsgConnection>> AddSlave(const std::string &hostId, bool connected = true) {
      // The mock is made and returned even for connected = false, but then the slave holds null
      // and the returned mock sees no traffic from it.
      Ref<testing::NiceMock<ClusterMocks::MockMsgConnection>> connection(
         new testing::NiceMock<ClusterMocks::MockMsgConnection>());
      Ref<Vask::HostInfo> info(new Vask::HostInfo());
      info->hostId = hostId;
      Ref<Vask::Cluster::ClusterSlave> slave(new Vask::Cluster::ClusterSlave(
         services_.GetPtr(), 1, connected ? Ref<MsgConnection>(connection.GetPtr()) : nullptr,
         Ref<Vask::Cluster::ClusterHostInfo>(new Vask::Cluster::ClusterHostInfo(info)), 1, 0));
      std::lock_guard<std::mutex> hold(mutex_);
      // A second slave with the same host id replaces the first.
      slaves_[hostId] = slave;
      return connection;
   }
   // Returns a copy of the list, so the caller can walk it without the lock; the results
   // themselves are shared.
   std::vector<Ref<VmReservationResult>> Local() {
      std::lock_guard<std::mutex> hold(mutex_);
      return local_;
   }

   std::vector<std::string> Lines(int level) { return ZarvTesting::Texts(capture_, level, "Vmcp"); }
   bool LoggedVmcp(int level, const std::string &text) {
      for (const std::string &line : Lines(level)) {
         // The whole line has to match, not a part of it.
         if (line == text) {
            return true;
         }
      }
      return false;
   }

   // The clock is declared ahead of the other members, so it is in use before the mocks are made
   // and is put back after they are gone.
   ZarvTesting::WatchedClock &clock_ = ZarvTesting::NewClock();
   Brask::System::ScopedClock useClock_{clock_};
   Ref<PlacementMocks::RecordingPlacementManager> placement_{new PlacementMocks::RecordingPlacementManager()};
   Ref<testing::NiceMock<ClusterMocks::MockClusterManager>> cluster_{
      new testing::NiceMock<ClusterMocks::MockClusterManager>()};
   Ref<testing::NiceMock<ClusterMocks::MockClusterManagerServices>> services_{
      new testing::NiceMock<ClusterMocks::MockClusterManagerServices>()};
   std::mutex mutex_;
   Vask::Cluster::ClusterManager::SlaveMap slaves_;  // under mutex_
   std::vector<Ref<VmReservationResult>> local_;  // under mutex_
   // Declared last, so this reference is dropped before the mocks and the clock.
   Ref<VmcpVmReservationManagerImpl> manager_;
};

}  // namespace VmcpTesting
