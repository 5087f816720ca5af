// The reservation requests of a host: what reaches the master (through the real inventory, as
// type-28 frames), the isolated short-cut, replaced and resent requests, the master's answers by
// message and in-process, answers from anyone but the master, and the whole road from an APD
// timeout to the termination on a simulated clock.

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "testing/mocks/inventory/mockInventoryOperationProvider.h"
#include "zarv/common/zarvTime.h"
#include "zarv/vask/ravik/msg/msgLibTestSupport.h"
#include "zarv/vask/ravik/core/eventManagerTestSupport.h"
#include "zarv/vask/ravik/inventory/slaveUpdatesTestSupport.h"
#include "zarv/vask/ravik/policies/vmOperations/vmOpStatesTestSupport.h"
#include "zarv/vask/ravik/policies/vmOperations/vmOperationsManager.h"

namespace {

using Brask::Ref;
using Brask::Service::kLogError;
using Brask::Service::kLogInfo;
using Brask::Service::kLogVerbose;
using Brask::Service::kLogWarning;
using InventoryMocks::MockInventoryOperationProvider;
using InventoryMocks::MockStatsProvider;
using Vask::VmReservationResult;
using Vask::Inventory::InventoryManagerImpl;
using Vask::Notifications::VmReservationRequest;
using VmOpStatesTesting::FakeVmcpProvider;
using VmOpStatesTesting::TakeEvents;
using namespace Vask::Policies::VmOperations;
using testing::_;
using testing::NiceMock;

using ZarvCommon::kSecond;
// The two ids sort with vm-42 before vm-43. Requests go out in map order, so expectations that
// list kVm first rely on this.
const std::string kVm = "/dunmar/volumes/ds-1/vm-42/vm-42.cfg";
const std::string kOther = "/dunmar/volumes/ds-1/vm-43/vm-43.cfg";
// Event text as TakeEvents renders it: type, severity and, for kNotEnough, the reason. The tests
// compare whole strings.
const std::string kTerminating = "com.velmor.dovc.HA.VmcpTerminatingVm warning";
const std::string kNotEnough =
   "com.velmor.dovc.HA.VmcpNotTerminateVmWithInaccessibleDatastore warning reason=notEnoughResources";

Ref<VmReservationResult> Answer(const std::string &vmId, VmReservationResult::ResultValue value) {
   return Brask::MakeRef<VmReservationResult>(vmId, value, 1);
}

// Drives a real VmOperationsManager against a mocked cluster manager and the inventory fixture's
// captured frames. A test puts waiting states into the manager's table, sends their requests, then
// feeds answers back and checks progress, the pending map, log lines and events.
class ReservationRequestsTest : public InventoryTesting::SlaveUpdatesTest {
protected:
   ReservationRequestsTest() {
      // The inventory fixture's capture takes every line; one capture may exist at a time.
      Brask::Service::SetLoggerLevel("Policy", "trivia", false);
      ON_CALL(*manager_, GetHostId(_)).WillByDefault(testing::SetArgReferee<0>(std::string("host-3")));
      // Read through this on each call, so a test can set isolated_ after construction and the
      // next request sees it.
      ON_CALL(*manager_, IsIsolated()).WillByDefault([this] { return isolated_; });
      SetClusterState(InventoryManagerImpl::kSlave);
      vmOps_->SetHostOperations(host_.GetPtr(), Ref<Vask::Inventory::StatsProvider>(stats_.GetPtr()));
      vmOps_->SetVmcpConfigProvider(vmcp_.GetPtr());
      // Empties whatever events set-up produced, so that a later exact match on TakeEvents sees
      // only the test's own.
      TakeEvents();
   }
   ~ReservationRequestsTest() override {
      // Drops the fixture's reference first, then drains. Members are destroyed only after this
      // body, so work still queued finds the clock and the mocks alive.
      vmOps_ = Ref<VmOperationsManager>();
      Drain();
      // The logger level outlives the fixture, so it is put back for the tests that follow.
      Brask::Service::SetLoggerLevel("Policy", "info", false);
   }

   std::vector<std::string> PolicyLines(int level) { return ZarvTesting::Texts(capture_, level, "Policy"); }

   // The VM's TerminateState, installed as the table's entry, waiting for the master.
   Ref<TerminateState> Awaiting(const std::string &vmId) {
      // A second call for the same VM builds a new state and replaces the table's entry. The older
      // state lives on only through the test's handle.
      Ref<MonitorComponentState> component = Brask::MakeRef<MonitorComponentState>(vmId);
      component->Component(vmId, StorageComponent, ApdTimeout, vmcp_.GetPtr());
      Ref<TerminateState> state = Brask::MakeRef<TerminateState>(vmId, true, component);
      // The completion visitor ignores a state with any other progress, so without this an answer
      // would leave it untouched.
      state->SetReservationRequested();
      // The table belongs to the manager and is guarded by its lock, which its own threads may
      // take at the same moment.
      ZarvMutexHold hold(vmOps_->GetLock());
      vmOps_->GetTable()->GetEntry(vmId) = Ref<State>(state);
      return state;
   }
   // Reads under the manager's lock, because an answer arriving on a connection changes the state
   // from another thread.
   uint32_t ProgressOf(const Ref<TerminateState> &state) {
      ZarvMutexHold hold(vmOps_->GetLock());
      return state->GetProgress();
   }
   void Request(const std::vector<Ref<TerminateState>> &states) {
      // Keyed by VM id, so the requests leave in id order whatever the order of the argument, and
      // two states of one VM would collapse to the later one.
      std::map<std::string, Ref<TerminateState>> vms;
      for (const auto &state : states) {
         vms[state->vmId] = state;
      }
      vmOps_->PerformVmReservationRequest(vms);
      // Starting an operation only queues its request in the inventory; draining lets it be sent
      // before the caller looks.
      Drain();
   }
   // What reached the master, as it reads it; the events this slave posts travel beside them.
   std::vector<Ref<VmReservationRequest>> Requests() {
      // The result covers the whole test so far, not just the latest step: after two requests and
      // one resend of both it holds four.
      Drain();
      std::vector<Ref<VmReservationRequest>> out;
      for (const std::string &frame : Sent()) {
         // The type is a little-endian 32-bit number at offset 4, here 17. The explicit length 4
         // is needed because a plain literal would end at its first zero byte.
         if (frame.substr(4, 4) == std::string("\x11\0\0\0", 4)) {
            continue;
         }
         // 0x1c is 28, the type of a reservation request. Any other kind of frame fails the test
         // here instead of being misread below.
         EXPECT_EQ(frame.substr(4, 4), std::string("\x1c\0\0\0", 4));
         Ref<VmReservationRequest> request(new VmReservationRequest());
         // The body starts at byte 12, after the frame's header.
         EXPECT_TRUE(request->Deserialize(frame.substr(12)));
         out.push_back(request);
      }
      return out;
   }
   std::vector<std::string> Pending() {
      std::vector<std::string> vms = vmOps_->GetPendingReservationVms();
      // Sorted so that the comparisons do not depend on the order in which the manager's map is
      // walked.
      std::sort(vms.begin(), vms.end());
      return vms;
   }

   ZarvTesting::WatchedClock &clock_ = ZarvTesting::NewClock();
   // Members are built in declaration order and destroyed in reverse: the simulated clock is in
   // place before vmOps_ is created and is removed only after it has gone. Keep vmOps_ below it.
   Brask::System::ScopedClock useClock_{clock_};
   bool isolated_ = false;
   Ref<FakeVmcpProvider> vmcp_{new FakeVmcpProvider()};
   Ref<NiceMock<MockInventoryOperationProvider>> host_{new NiceMock<MockInventoryOperationProvider>()};
   Ref<NiceMock<MockStatsProvider>> stats_{new NiceMock<MockStatsProvider>()};
   Ref<VmOperationsManager> vmOps_ = VmOperationsManager::Create(nullptr);
};

// --- Requests --------------------------------------------------------------------------------

TEST_F(ReservationRequestsTest, EachVmIsAskedForOnceInItsOwnRequestStampedNow) {
   // Moves the clock off its starting value, so the expected stamp can only match if it is taken
   // when the request starts.
   clock_.Advance(5 * kSecond);
   const int64_t now = clock_.MonotonicMicros();
   Request({Awaiting(kVm), Awaiting(kOther)});
   std::vector<Ref<VmReservationRequest>> sent = Requests();
   // Two VMs give two frames, since each operation builds its own request with a single VM in it.
   ASSERT_EQ(sent.size(), 2u);
   // placementType=2 is the printed value of PlacementType::VmReservation, which Start sets for
   // the VM.
   EXPECT_EQ(sent[0]->ToString(),
             "hostId=host-3 issueTime=" + std::to_string(now) + " vmId=" + kVm + " placementType=2");
   EXPECT_EQ(sent[1]->ToString(),
             "hostId=host-3 issueTime=" + std::to_string(now) + " vmId=" + kOther + " placementType=2");
   EXPECT_EQ(Pending(), (std::vector<std::string>{kVm, kOther}));
   EXPECT_THAT(PolicyLines(kLogInfo), testing::Contains("Requesting reservation on a list of 2 VMs"));

   // Nothing to ask: no line.
   capture_.Clear();
   // An empty map returns before the log line and before the host's identity is looked up.
   vmOps_->PerformVmReservationRequest({});
   EXPECT_TRUE(PolicyLines(kLogInfo).empty());
}

TEST_F(ReservationRequestsTest, AnIsolatedHostAsksNobodyAndGrantsOnlyAnAggressiveRestart) {
   isolated_ = true;
   Ref<TerminateState> conservative = Awaiting(kVm);
   Request({conservative});
   EXPECT_TRUE(Requests().empty());
   // The isolated path completes inside the call and never enters the map; the erase in
   // ReservationCompleted then finds nothing, which is harmless.
   EXPECT_TRUE(Pending().empty());
   // UNKNOWN_RESOURCE, logged as 2, is a refusal unless the restart is aggressive. The same answer
   // leads to TerminateReady for the second VM below.
   EXPECT_EQ(ProgressOf(conservative), TerminateState::TerminateDone);
   EXPECT_THAT(PolicyLines(kLogVerbose),
               testing::IsSupersetOf({"Local host is isolated. Return UNKNOWN_RESOURCE for VM " + kVm,
                                      "Result of VM reservation for VM " + kVm + ": 2"}));
   EXPECT_THAT(TakeEvents(), testing::ElementsAre(kNotEnough));
   // Each completion arms the rescan, a refusal as well as a grant, so the VM is looked at again
   // later.
   EXPECT_TRUE(vmOps_->IsRescanPending());

   vmcp_->settings->vmStorageProtectionForAPD = std::string("restartAggressive");
   Ref<TerminateState> aggressive = Awaiting(kOther);
   Request({aggressive});
   EXPECT_TRUE(Requests().empty());
   EXPECT_EQ(ProgressOf(aggressive), TerminateState::TerminateReady);
}

TEST_F(ReservationRequestsTest, ASecondRequestReplacesTheFirstAndTakesTheFirstAnswer) {
   Ref<TerminateState> first = Awaiting(kVm);
   Request({first});
   // This also replaces the VM's entry in the table, so from here on only the second state can be
   // reached by an answer.
   Ref<TerminateState> second = Awaiting(kVm);
   Request({second});
   EXPECT_THAT(
      PolicyLines(kLogError),
      testing::ElementsAre("VM " + kVm + " already in _vmcpReservationRequests. Overwrite with the new request"));
   // Both requests reached the master although only the newer one is still pending: replacing the
   // map's entry does not recall a frame already sent.
   EXPECT_EQ(Requests().size(), 2u);
   EXPECT_EQ(Pending(), std::vector<std::string>{kVm});

   // Two entries for one VM in one message. The first takes the request out of the map, so the
   // second, NO_RESOURCE, finds nothing, is logged and cannot undo the grant.
   Ref<VmReservationResult> twice = Answer(kVm, VmReservationResult::RESOURCE_RESERVED);
   twice->Add(kVm, VmReservationResult::NO_RESOURCE, 2);
   vmOps_->ApplyReservationResults(twice);
   // The answer is the newer request's; the first state is not the table's any more.
   EXPECT_EQ(ProgressOf(second), TerminateState::TerminateReady);
   // The visitor is applied to the state the table holds now, not to the one that was stored with
   // a request.
   EXPECT_EQ(ProgressOf(first), TerminateState::TerminateReservationRequested);
   EXPECT_THAT(PolicyLines(kLogWarning), testing::ElementsAre("Can't find cached vmId " + kVm + ", ignore"));
   EXPECT_TRUE(Pending().empty());
}

// The answer each result gives a state that waits for it.
TEST_F(ReservationRequestsTest, EachResultMovesTheWaitingStateItsWay) {
   // One row: the master's result, the VM's APD setting, the progress expected afterwards and the
   // terminate count expected on its component.
   struct Case {
      VmReservationResult::ResultValue value;
      const char *apd;
      uint32_t progress;
      uint32_t terminates;
   };
   // An aggressive restart helps only with UNKNOWN_RESOURCE; a plain NO_RESOURCE still refuses it.
   // Only RESERVATION_FAILED passes true to ReservationFailed, and only that row expects a count
   // of 1.
   const std::vector<Case> cases = {
      {VmReservationResult::RESOURCE_RESERVED, "restartConservative", TerminateState::TerminateReady, 0},
      {VmReservationResult::NO_RESOURCE, "restartAggressive", TerminateState::TerminateDone, 0},
      {VmReservationResult::UNKNOWN_RESOURCE, "restartConservative", TerminateState::TerminateDone, 0},
      {VmReservationResult::UNKNOWN_RESOURCE, "restartAggressive", TerminateState::TerminateReady, 0},
      // An invalid request counts as an attempt.
      {VmReservationResult::RESERVATION_FAILED, "restartAggressive", TerminateState::TerminateDone, 1},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(std::to_string(c.value) + " " + c.apd);
      vmcp_->settings->vmStorageProtectionForAPD = std::string(c.apd);
      // A new state with a new component in each round, so the terminate count does not carry over
      // from the row before.
      Ref<TerminateState> state = Awaiting(kVm);
      Request({state});
      vmOps_->ApplyReservationResults(Answer(kVm, c.value));
      EXPECT_EQ(ProgressOf(state), c.progress);
      EXPECT_EQ(state->GetComponentState()->GetTerminateCount(), c.terminates);
      EXPECT_TRUE(Pending().empty());
   }
}

TEST_F(ReservationRequestsTest, ALateOrUnknownAnswerChangesNoState) {
   vmOps_->ApplyReservationResults(Answer(kOther, VmReservationResult::RESOURCE_RESERVED));
   EXPECT_THAT(PolicyLines(kLogWarning), testing::ElementsAre("Can't find cached vmId " + kOther + ", ignore"));
   // An answer without a pending request is skipped before the completion, so nothing is armed.
   // Compare the late answer below, which does arm a rescan.
   EXPECT_FALSE(vmOps_->IsRescanPending());

   // The storage came back: the VM left the state that asked.
   Ref<TerminateState> state = Awaiting(kVm);
   Request({state});
   // The new report changes what the table holds for the VM but does not withdraw the request,
   // which stays pending until it is answered.
   EXPECT_TRUE(vmOps_->MonitorComponent(kVm, StorageComponent, ApdStart));
   ASSERT_EQ(Pending(), std::vector<std::string>{kVm});
   vmOps_->ApplyReservationResults(Answer(kVm, VmReservationResult::RESOURCE_RESERVED));
   EXPECT_EQ(ProgressOf(state), TerminateState::TerminateReservationRequested);
   EXPECT_TRUE(Pending().empty());
   // ReservationCompleted erases the request and arms the rescan whether or not the visitor found
   // a state to change.
   ASSERT_TRUE(vmOps_->IsRescanPending());
   // Armed 3 s ahead.
   clock_.Advance(3 * kSecond - 1);
   ZarvTesting::Briefly();
   EXPECT_TRUE(vmOps_->IsRescanPending());
   clock_.Advance(1);
   EXPECT_TRUE(ZarvTesting::Eventually([&] { return !vmOps_->IsRescanPending(); }));
}

TEST_F(ReservationRequestsTest, ANewMasterIsAskedAgainAndAnUninitializedHostForgets) {
   Request({Awaiting(kVm), Awaiting(kOther)});
   ASSERT_EQ(Requests().size(), 2u);

   // Neither resends nor drops.
   for (uint32_t state :
        std::vector<uint32_t>{InventoryManagerImpl::kStartup, InventoryManagerImpl::kIsolatedMaster, 7u}) {
      // All three values fall to the switch's default branch, which leaves the map and the wire
      // alone.
      vmOps_->ResendPendingReservationRequests(state);
   }
   EXPECT_EQ(Requests().size(), 2u);
   EXPECT_EQ(Pending().size(), 2u);

   capture_.Clear();
   size_t sent = 2;
   // Both roles ask again: a host that has just become master still has its own requests to
   // settle.
   for (uint32_t state : {InventoryManagerImpl::kSlave, InventoryManagerImpl::kMaster}) {
      clock_.Advance(10 * kSecond);
      const int64_t now = clock_.MonotonicMicros();
      vmOps_->ResendPendingReservationRequests(state);
      std::vector<Ref<VmReservationRequest>> requests = Requests();
      ASSERT_EQ(requests.size(), sent + 2);
      // Requests returns all frames so far, so only the tail is new: indexes 2 and 3 in the first
      // round, 4 and 5 in the second.
      for (size_t i = sent; i < requests.size(); ++i) {
         // Start builds a fresh request every time, so a resend carries the time of the resend and
         // not that of the first attempt.
         EXPECT_EQ(requests[i]->_issueTime, now);
         EXPECT_EQ(requests[i]->_hostId, "host-3");
      }
      sent += 2;
   }
   EXPECT_THAT(PolicyLines(kLogInfo),
               testing::ElementsAre(
                  "There is a new master elected. Resend all the pending 2 reservation requests to the new master",
                  "There is a new master elected. Resend all the pending 2 reservation requests to the new master"));
   // Resending leaves the operations in the map; only an answer or the uninitialized state removes
   // them.
   EXPECT_EQ(Pending().size(), 2u);

   capture_.Clear();
   // The map is cleared without completing the operations, so the waiting states are told nothing.
   vmOps_->ResendPendingReservationRequests(InventoryManagerImpl::kUninitialized);
   EXPECT_TRUE(Pending().empty());
   EXPECT_THAT(PolicyLines(kLogInfo),
               testing::ElementsAre("Host is in Uninitailized state. Remove all the pending 2 requests"));
   // Nothing pending: nothing to say.
   capture_.Clear();
   vmOps_->ResendPendingReservationRequests(InventoryManagerImpl::kUninitialized);
   vmOps_->ResendPendingReservationRequests(InventoryManagerImpl::kMaster);
   EXPECT_TRUE(PolicyLines(kLogInfo).empty());
   EXPECT_EQ(Requests().size(), sent);
}

// --- The master's message ------------------------------------------------------------------------

TEST_F(ReservationRequestsTest, OnlyTheConnectionToTheMasterIsAnswered) {
   Ref<TerminateState> state = Awaiting(kVm);
   Request({state});
   // The same valid grant is delivered three times. Only the sender and the known master differ,
   // so the two refusals cannot come from its content.
   Ref<MsgLib::Msg> msg = Answer(kVm, VmReservationResult::RESOURCE_RESERVED)->ToMsg();

   // A slave's connection, or any while there is no master, grants nothing.
   vmOps_->HandleVmReservationResultMsg(fromSlave_.GetPtr(), msg.GetPtr());
   NoMaster();
   vmOps_->HandleVmReservationResultMsg(toMaster_.GetPtr(), msg.GetPtr());
   EXPECT_THAT(PolicyLines(kLogError),
               testing::ElementsAre(
                  "Dropping RAVIKVmReservationResultMsg from host-9 (10.0.0.9) since it is not the current master",
                  "Dropping RAVIKVmReservationResultMsg from  () since it is not the current master"));
   EXPECT_EQ(ProgressOf(state), TerminateState::TerminateReservationRequested);
   EXPECT_EQ(Pending(), std::vector<std::string>{kVm});

   // The master's frame that does not read changes nothing either.
   ON_CALL(*manager_, GetMaster(_)).WillByDefault(testing::SetArgReferee<0>(master_));
   capture_.Clear();
   // Three bytes are too few to read a result from. FromMsg then gives null and the pending
   // request stays as it was.
   Ref<MsgLib::Msg> shortMsg(new MsgLib::Msg(3, VmReservationResult::kMsgType));
   vmOps_->HandleVmReservationResultMsg(toMaster_.GetPtr(), shortMsg.GetPtr());
   EXPECT_THAT(PolicyLines(kLogError), testing::ElementsAre("Short RAVIKVmReservationResultMsg"));
   EXPECT_EQ(Pending(), std::vector<std::string>{kVm});

   vmOps_->HandleVmReservationResultMsg(toMaster_.GetPtr(), msg.GetPtr());
   EXPECT_EQ(ProgressOf(state), TerminateState::TerminateReady);
   EXPECT_TRUE(Pending().empty());
}

// A TCP socket on loopback that takes one connection.
class LoopbackListener {
public:
   LoopbackListener() {
      // The address is zeroed, so the port is 0 and the kernel picks a free one; getsockname reads
      // it back. Parallel test runs therefore do not collide on a fixed port.
      _fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in address{};
      address.sin_family = AF_INET;
      address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      socklen_t length = sizeof(address);
      EXPECT_EQ(0, ::bind(_fd, reinterpret_cast<sockaddr *>(&address), sizeof(address)));
      // Once the socket listens, the kernel completes a connection by itself, so the test can
      // connect first and call Accept afterwards from the same thread.
      EXPECT_EQ(0, ::listen(_fd, 1));
      EXPECT_EQ(0, ::getsockname(_fd, reinterpret_cast<sockaddr *>(&address), &length));
      port = ntohs(address.sin_port);
   }
   ~LoopbackListener() {
      if (accepted >= 0) {
         ::close(accepted);
      }
      ::close(_fd);
   }
   // Blocks until a peer has connected. On failure accepted is -1, which the destructor skips and
   // the test checks for.
   void Accept() { accepted = ::accept4(_fd, nullptr, nullptr, SOCK_CLOEXEC); }

   uint32_t port = 0;
   int accepted = -1;

private:
   int _fd = -1;
};

TEST_F(ReservationRequestsTest, TheMastersAnswerCrossesARealConnection) {
   MsgLib::Init(false);
   MsgLib::SetLocalPelvoSkarnics({});
   MsgLibTesting::ScopedListeners listeners;
   // The listener captures this handle by value, so the manager stays alive for as long as a
   // message can be delivered to it.
   Ref<VmOperationsManager> vmOps = vmOps_;
   listeners.Register(VmReservationResult::kMsgType, [vmOps](MsgConnection *connection, MsgLib::Msg *msg) {
      vmOps->HandleVmReservationResultMsg(connection, msg);
   });
   LoopbackListener listener;
   Ref<MsgConnection> toMaster;
   MsgLibTesting::OnPool([&] { MsgLib::Connect("host-1", "", "127.0.0.1", listener.port, {}, 10000, {}, toMaster); });
   ASSERT_TRUE(toMaster);
   // As the slave's side of the election does once it is connected.
   MsgLibTesting::OnPool([&] { toMaster->StartRead(); });
   listener.Accept();
   ASSERT_GE(listener.accepted, 0);
   // The handler compares connection pointers, so the master must hold the very connection the
   // answer will arrive on; an equal peer id would not do.
   Ref<Vask::Cluster::ClusterMaster> master(new Vask::Cluster::ClusterMaster(toMaster, "host-1"));
   // By reference, so that the handle and its connection can go before the end; under a lock,
   // since the agent's threads ask for the master while the test lets it go.
   std::mutex masterLock;
   ON_CALL(*manager_, GetMaster(_)).WillByDefault([&master, &masterLock](Ref<Vask::Cluster::ClusterMaster> &out) {
      std::lock_guard<std::mutex> hold(masterLock);
      out = master;
   });

   Ref<TerminateState> granted = Awaiting(kVm);
   Ref<TerminateState> refused = Awaiting(kOther);
   Request({granted, refused});
   Ref<VmReservationResult> answer = Answer(kVm, VmReservationResult::RESOURCE_RESERVED);
   // Copied with the explicit length, since the frame contains zero bytes.
   const std::string bytes = [&] {
      Ref<MsgLib::Msg> msg = answer->ToMsg();
      return std::string(msg->GetBuffer(), msg->GetLength());
   }();

   // Another agent's connection says the same: dropped.
   MsgLibTesting::Recorder recorder;
   MsgLibTesting::SocketPairConnection stranger(recorder);
   stranger.connection->SetPeerId("host-9");
   // A well-formed grant for a pending VM: the connection it comes from is the only reason to drop
   // it. The address in the log is empty because a socket pair has none.
   MsgLibTesting::WriteAll(stranger.peer, bytes);
   ASSERT_TRUE(ZarvTesting::Eventually([&] { return !PolicyLines(kLogError).empty(); }));
   EXPECT_THAT(
      PolicyLines(kLogError),
      testing::ElementsAre("Dropping RAVIKVmReservationResultMsg from host-9 () since it is not the current master"));
   EXPECT_EQ(Pending().size(), 2u);

   // The master's answer, in two writes.
   Ref<VmReservationResult> both = Answer(kVm, VmReservationResult::RESOURCE_RESERVED);
   both->Add(kOther, VmReservationResult::NO_RESOURCE, 2);
   Ref<MsgLib::Msg> msg = both->ToMsg();
   const std::string frame(msg->GetBuffer(), msg->GetLength());
   // The body starts at byte 12, so cutting at 10 splits the header itself; the reader has to keep
   // the partial frame until the rest arrives.
   MsgLibTesting::WriteAll(listener.accepted, frame.substr(0, 10));
   MsgLibTesting::WriteAll(listener.accepted, frame.substr(10));
   // Both entries are applied under one hold of the manager's lock, so this sees two pending VMs
   // or none, and the progress checked next is final.
   ASSERT_TRUE(ZarvTesting::Eventually([&] { return Pending().empty(); }));
   EXPECT_EQ(ProgressOf(granted), TerminateState::TerminateReady);
   EXPECT_EQ(ProgressOf(refused), TerminateState::TerminateDone);

   {
      std::lock_guard<std::mutex> hold(masterLock);
      master = Ref<Vask::Cluster::ClusterMaster>();
   }
   MsgLibTesting::CloseAndSettle(toMaster.GetPtr());
}

// --- From the storage failure to the termination ----------------------------------------------

class ComponentProtectionRoadTest : public ReservationRequestsTest {
protected:
   ComponentProtectionRoadTest() {
      // Reports success at once, inside the call. An EXPECT_CALL without an action of its own
      // still uses this default, so the tests below need only state how often it is called.
      ON_CALL(*host_, TerminateAsync(kVm, _, _))
         .WillByDefault([](const std::string &, const auto &onDone, const auto &) { onDone(); });
   }
   // One pending-work pass, and what it sent.
   void Pass() {
      vmOps_->ProcessPendingWork();
      Drain();
   }
   void After(int64_t seconds) {
      // The clock moves before the pass, so the pass sees the new time; time that is skipped over
      // gets no passes in between.
      clock_.Advance(seconds * kSecond);
      Pass();
   }
   // Storage in APD past its timeout, seen now; the request goes out after more than 180 s.
   void ApdTimeoutUntilRequested() {
      // A failed ASSERT leaves only this helper, not the test that called it, and needs the helper
      // to return void.
      ASSERT_TRUE(vmOps_->MonitorComponent(kVm, StorageComponent, ApdTimeout));
      Pass();
      // At exactly 180 s nothing may be sent yet; the extra second takes the wait past the limit
      // and the request goes out.
      After(180);
      ASSERT_TRUE(Requests().empty());
      After(1);
      std::vector<Ref<VmReservationRequest>> sent = Requests();
      ASSERT_EQ(sent.size(), 1u);
      EXPECT_EQ(sent[0]->ToString(), "hostId=host-3 issueTime=" + std::to_string(clock_.MonotonicMicros()) +
                                        " vmId=" + kVm + " placementType=2");
      EXPECT_EQ(Pending(), std::vector<std::string>{kVm});
   }
};

TEST_F(ComponentProtectionRoadTest, APermanentDeviceLossTerminatesAtOnceWithoutAsking) {
   EXPECT_CALL(*host_, TerminateAsync(kVm, _, _)).Times(1);
   ASSERT_TRUE(vmOps_->MonitorComponent(kVm, StorageComponent, PermanentDeviceLoss));
   Pass();
   // The loss is permanent, so the VM goes straight to its termination, with neither the delay nor
   // a question to the master.
   EXPECT_TRUE(Requests().empty());
   EXPECT_TRUE(Pending().empty());
   EXPECT_THAT(TakeEvents(), testing::Contains(kTerminating));
}

TEST_F(ComponentProtectionRoadTest, AReservedResourceLetsTheApdTimeoutTerminate) {
   EXPECT_CALL(*host_, TerminateAsync(kVm, _, _)).Times(0);
   ApdTimeoutUntilRequested();
   // Waiting for the master: later passes neither ask again nor terminate.
   After(200);
   EXPECT_EQ(Requests().size(), 1u);
   // Settles the Times(0) above so that a new count can begin. It clears expectations only; the
   // default action that reports success stays.
   testing::Mock::VerifyAndClearExpectations(host_.GetPtr());

   EXPECT_CALL(*host_, TerminateAsync(kVm, _, _)).Times(1);
   vmOps_->ApplyReservationResults(Answer(kVm, VmReservationResult::RESOURCE_RESERVED));
   EXPECT_TRUE(Pending().empty());
   // The grant only marks the state as ready; the termination itself is started by the next pass.
   Pass();
   EXPECT_THAT(TakeEvents(), testing::Contains(kTerminating));
   EXPECT_EQ(Requests().size(), 1u);
}

TEST_F(ComponentProtectionRoadTest, NoResourceDefersTheTerminateAndAsksAgainLater) {
   EXPECT_CALL(*host_, TerminateAsync(kVm, _, _)).Times(0);
   ApdTimeoutUntilRequested();
   TakeEvents();
   vmOps_->ApplyReservationResults(Answer(kVm, VmReservationResult::NO_RESOURCE));
   EXPECT_THAT(TakeEvents(), testing::ElementsAre(kNotEnough));
   // The delay starts over after the refusal: again nothing at 180 s, and the second request one
   // second later.
   Pass();
   After(180);
   EXPECT_EQ(Requests().size(), 1u);
   After(1);
   EXPECT_EQ(Requests().size(), 2u);
   // The refused request had left the map, so the new one enters it without replacing anything.
   EXPECT_EQ(Pending(), std::vector<std::string>{kVm});
}

TEST_F(ComponentProtectionRoadTest, StorageBackBeforeTheDelayNeverTerminates) {
   EXPECT_CALL(*host_, TerminateAsync(_, _, _)).Times(0);
   // Each round stays in timeout for only 100 s. Three rounds make 300 s, so a delay that added up
   // across rounds would pass 180 s and ask the master.
   for (int round = 0; round < 3; ++round) {
      ASSERT_TRUE(vmOps_->MonitorComponent(kVm, StorageComponent, ApdStart));
      Pass();
      ASSERT_TRUE(vmOps_->MonitorComponent(kVm, StorageComponent, ApdTimeout));
      After(100);
      ASSERT_TRUE(vmOps_->MonitorComponent(kVm, StorageComponent, ComponentOk));
      After(100);
   }
   // Long enough for any delay left over from the last round to run out and be noticed.
   After(400);
   EXPECT_TRUE(Requests().empty());
   EXPECT_TRUE(Pending().empty());
}

TEST_F(ComponentProtectionRoadTest, StorageBackAfterTheTimeoutResetsWhenTheVmAsksForIt) {
   vmcp_->settings->vmReactionOnAPDCleared = std::string("reset");
   EXPECT_CALL(*host_, TerminateAsync(_, _, _)).Times(0);
   // A reset takes the VM's screenshot first.
   ON_CALL(*host_, CreateScreenshotAsync(kVm, _, _))
      .WillByDefault([](const std::string &, const auto &onDone, const auto &) { onDone(nullptr); });
   // WillOnce also demands the call: the test fails if the reset does not happen or happens twice.
   EXPECT_CALL(*host_, ResetAsync(kVm, _, _)).WillOnce([](const std::string &, const auto &onDone, const auto &) {
      onDone();
   });
   ASSERT_TRUE(vmOps_->MonitorComponent(kVm, StorageComponent, ApdTimeout));
   // 30 s is well within the 180 s delay, so the master has not been asked when the storage
   // returns.
   After(30);
   ASSERT_TRUE(vmOps_->MonitorComponent(kVm, StorageComponent, ComponentOk));
   Pass();
   Pass();
   EXPECT_TRUE(Requests().empty());
   std::vector<std::string> reasons;
   for (const Ref<Tamsk::Event::Event> &event : EventTesting::TakePlainEvents()) {
      // Events of other types are passed over, while the exact match below still requires a single
      // reset event with this reason.
      if (auto *reset = dynamic_cast<Tamsk::Event::VmTeskBeingResetEvent *>(event.GetPtr())) {
         reasons.push_back(reset->reason.value);
      }
   }
   EXPECT_THAT(reasons, testing::ElementsAre("vmcpResetApdCleared"));
}

}  // namespace
