// The agent's service object: its tables as the change notifications fill them, read by a real
// property collector client the way the management server watches them, its role changes, its
// object lock and its methods (the cluster manager and placement service as mocks).

#include "zarv/vask/ravik/ravikAdapterServer.h"
#include "zarv/vask/ravik/ravikService.h"
#include "zarv/vask/ravik/ravikSessionAuthData.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <endian.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "lib/file/tempDirTestSupport.h"
#include "pektlQuery/pektlQueryTypes.h"
#include "tamsk/lib/brask/main/logCaptureTestSupport.h"
#include "tamsk/lib/brask/soap/httpReply.h"
#include "tamsk/lib/pektra/propertyCollector.h"
#include "tamsk/lib/pektra/soapBinding.h"
#include "tamsk/lib/public/pektra/version.h"
#include "tamsk/lib/pektra/typeInfo.h"
#include "testing/mocks/cluster/mockClusterManager.h"
#include "testing/mocks/placement/mockPlacementService.h"
#include "zarv/common/zarvCommon.h"
#include "zarv/common/zarvPektra.h"
#include "zarv/common/zarvPektraTestSupport.h"
#include "zarv/common/zarvTestSupport.h"
#include "zarv/vask/ravik/interfaces/clusterNotifications.h"
#include "zarv/vask/ravik/msg/msgLibTestSupport.h"
#include "zarv/vask/ravik/inventory/dsStateChange.h"
#include "zarv/vask/ravik/inventory/hostStateChange.h"
#include "zarv/vask/ravik/inventory/inventoryNotifications.h"
#include "zarv/vask/ravik/inventory/vm.h"
#include "zarv/vask/ravik/core/dumpRecorderTestSupport.h"
#include "zarv/vask/ravik/core/eventManager.h"
#include "zarv/vask/ravik/core/eventManagerTestSupport.h"
#include "zarv/vask/ravik/ravikDebugManager.h"
#include "zarv/vask/ravik/core/ravikDump.h"
#include "zarv/vask/ravik/ravikProfiler.h"
#include "zarv/vask/ravik/ravikServiceTestSupport.h"
#include "zarv/vask/ravik/zarvTeskEventManager.h"

namespace {

using Brask::Ref;
using Brask::Service::kLogError;
using Brask::Service::kLogInfo;
using Brask::Service::kLogVerbose;
using Brask::Service::kLogWarning;
using testing::_;
using testing::ElementsAre;
using testing::IsEmpty;
using testing::Return;
using testing::SetArgReferee;
using testing::UnorderedElementsAre;
namespace N = Vask::Notifications;

// Cluster states as the numbers that AnnounceState takes. The service reports them by name: the
// dump tests expect "Uninitialized (0)" before the first announcement and "Master (3)" later.
constexpr uint32_t kStartup = 1;
constexpr uint32_t kSlave = 2;
constexpr uint32_t kMaster = 3;

// Wraps one change in a notification and hands it to the subscribed handlers. The tests read the
// service's tables straight after this call, so they depend on the handlers having run when Notify
// returns.
template <class T>
void Announce(const Ref<T> &change) {
   N::Notification<T> notification(change);
   N::Notify(&notification);
}

// The tests expect state 0 to be shown as Live, 2 as Dead and 3 as Partitioned.
Ref<N::HostStateChange> HostState(const std::string &host, int32_t state) {
   Ref<N::HostStateChange> change(new N::HostStateChange(host));
   change->state.SetValue(state);
   return change;
}

// Leaves the state unset, so the change speaks of the removal alone.
Ref<N::HostStateChange> HostRemoved(const std::string &host) {
   Ref<N::HostStateChange> change(new N::HostStateChange(host));
   change->removed = true;
   return change;
}

// protectedValue / unprotect: -1 unset, 0 false, 1 true.
Ref<N::VmStateChange> VmState(const std::string &vm, int protectedValue, int unprotect = -1) {
   Ref<N::VmStateChange> change(new N::VmStateChange(vm));
   if (protectedValue >= 0) {
      change->_protected.Set(protectedValue != 0);
   }
   if (unprotect >= 0) {
      change->_unProtectReq.Set(unprotect != 0);
   }
   return change;
}

// kind is one of the DsStateChange constants, such as kLocked, kLockedRemotely or kUnlocked.
Ref<N::DsStateChange> DsState(const std::string &path, uint32_t kind) {
   Ref<N::DsStateChange> change(new N::DsStateChange());
   change->path = path;
   change->changeType = kind;
   return change;
}

// The service judges an event by its tag, which reads host:number:number. An empty host part, as
// in ":1:4", stands for an event made before the host had an id. The object is an EventEx but is
// returned as the base type, the one the notifications are made for.
Ref<Tamsk::Event::Event> Event(int32_t key, const std::string &tag) {
   Ref<Tamsk::Event::EventEx> event(new Tamsk::Event::EventEx());
   event->eventTypeId = "com.example.event";
   event->key = key;
   event->changeTag = tag;
   return event;
}

// The type and text of the next n frames the far end of a socket pair receives (up to a generous
// deadline for each read).
std::vector<std::pair<uint32_t, std::string>> ReadFrames(int fd, size_t n) {
   std::vector<std::pair<uint32_t, std::string>> frames;
   std::string pending;
   char buffer[65536];
   while (frames.size() < n) {
      // A frame begins with two little-endian 32-bit numbers, its length and its type. The length
      // counts these eight bytes too, so a length of 20 leaves 12 bytes of text. One read may
      // bring several frames, and this loop takes all that are complete, so the result can hold
      // more than n.
      while (pending.size() >= 8) {
         uint32_t length = 0;
         uint32_t type = 0;
         std::memcpy(&length, pending.data(), 4);
         std::memcpy(&type, pending.data() + 4, 4);
         length = le32toh(length);
         // A length below 8 would make the subtraction below wrap around. An incomplete frame
         // stays in pending until more bytes arrive.
         if (length < 8 || pending.size() < length) {
            break;
         }
         frames.emplace_back(le32toh(type), pending.substr(8, length - 8));
         pending.erase(0, length);
      }
      // Without this check a satisfied call would go on to poll and wait up to a minute for bytes
      // that may never come.
      if (frames.size() >= n) {
         break;
      }
      pollfd ready{fd, POLLIN, 0};
      // A timeout, an error or the peer's close ends the reading with the frames gathered so far,
      // so callers assert the count before they look at first and last.
      if (poll(&ready, 1, 60000) != 1) {
         break;
      }
      ssize_t got = ::read(fd, buffer, sizeof buffer);
      if (got <= 0) {
         break;
      }
      pending.append(buffer, static_cast<size_t>(got));
   }
   return frames;
}

// For comparing changes whose order within one report does not matter. It works on its own copy,
// so the caller's list keeps its order.
std::vector<std::string> Sorted(std::vector<std::string> values) {
   std::sort(values.begin(), values.end());
   return values;
}

// The mock's default actions hold the master handle, and so its connection: they go before the
// connection's socket pair does.
struct ForgetMaster {
   // Declare this after the connection in a test: locals are destroyed in reverse order, so the
   // mock then lets go of the master first.
   ClusterMocks::MockClusterManager &cluster;
   ~ForgetMaster() { testing::Mock::VerifyAndClear(&cluster); }
};

// Gives each test a registered service, a mock cluster manager and a log capture. Tests drive the
// service through role changes and announced notifications, then check it from three sides: the
// property getters, the changes a watching client sees, and the log lines.
class RavikServiceTest : public ZarvTesting::AppTest {
protected:
   RavikServiceTest() {
      MsgLib::Init(false);
      // GetHostId answers through a reference parameter, hence SetArgReferee. Tests therefore run
      // on a host named host-12 unless they set another answer, and tags that start with host-12
      // count as local.
      ON_CALL(*cluster_, GetHostId(_)).WillByDefault(SetArgReferee<0>(std::string("host-12")));
      Vask::Cluster::ClusterManager::PublishForTest(cluster_);
      ZarvPektra::SetWebServiceStartedForTest(true);
      ZarvPektra::RegisterMo(&*service_);
   }
   ~RavikServiceTest() override {
      // The watch goes first because it observes the service, and the service is released before
      // the mocks behind it are withdrawn. One dump test has released the service already, so
      // Release must bear a second call.
      watch_.reset();
      ZarvPektra::SetWebServiceStartedForTest(false);
      service_.Release();
      Vask::Placement::SetPlacementServiceForTest({});
      Vask::Cluster::ClusterManager::PublishForTest(nullptr);
   }

   // The watch is made at the first call and takes in the values of that moment. Tests therefore
   // call it at the point from which changes should count; whatever was announced earlier is not
   // reported.
   RavikServiceTesting::PropertyWatch &Watch() {
      if (!watch_) {
         // In the agent's API version, as the management server calls: the service's properties
         // are visible only there.
         watch_ = std::make_unique<RavikServiceTesting::PropertyWatch>(
            service_->_GetMoRef(), "vask.RavikService",
            std::vector<std::string>{"clusterState", "slave", "protectedVm", "vmUnprotectRequest", "lockedDatastore",
                                     "event", "vmPlacementRequest"},
            Pektra::GetManagedType<Vask::RavikService>(), "retrieveClusterInfo");
      }
      return *watch_;
   }
   // Returns what changed since the previous call and uses it up. Tests sometimes call it and drop
   // the result, to begin the next check with nothing pending.
   std::vector<std::string> Changes() { return Watch().Changes(); }
   std::vector<std::string> Lines(int level) { return ZarvTesting::Texts(log_, level, "RAVIK"); }
   // Compares whole lines, not parts of them, so the text must be the complete message at exactly
   // this level.
   bool Logged(int level, const std::string &text) {
      for (const std::string &line : Lines(level)) {
         if (line == text) {
            return true;
         }
      }
      return false;
   }
   // Reads the tags through the property getter in the order the service keeps, oldest event
   // first.
   std::vector<std::string> EventTags() {
      Ref<Pektra::DataArray<Tamsk::Event::Event>> events;
      service_->GetEvent(events);
      std::vector<std::string> tags;
      for (uint32_t i = 0; i < events->GetLength(); ++i) {
         tags.push_back(events->Get(i)->changeTag.value);
      }
      return tags;
   }
   // What the held events' texts measure.
   int64_t MeasuredEvents() {
      Ref<Pektra::DataArray<Tamsk::Event::Event>> events;
      service_->GetEvent(events);
      int64_t bytes = 0;
      for (uint32_t i = 0; i < events->GetLength(); ++i) {
         // Measures the events as they are now. Comparing the sum with GetHeldEventBytes shows
         // whether the service's running count was adjusted when events were cut, given a new tag
         // or dropped.
         bytes += static_cast<int64_t>(ZarvCommon::SerializeObject(events->Get(i), nullptr).size());
      }
      return bytes;
   }
   // A set gives a fixed order to a table that has none.
   std::set<std::string> Protected() {
      Ref<Pektra::Array<std::string>> vms;
      service_->GetProtectedVm(vms);
      return {vms->GetValues().begin(), vms->GetValues().end()};
   }
   // Pairs each datastore path with whether the current master holds its lock; false means that it
   // is busy, locked by someone else.
   std::vector<std::pair<std::string, bool>> Locked() {
      Ref<Pektra::DataArray<Vask::LockedDatastoreInfo>> locked;
      service_->GetLockedDatastore(locked);
      std::vector<std::pair<std::string, bool>> out;
      for (uint32_t i = 0; i < locked->GetLength(); ++i) {
         out.emplace_back(locked->Get(i)->key, locked->Get(i)->lockedByCurrentMaster);
      }
      return out;
   }

   // Declared first, so the capture is in place before the service is built and stays until after
   // it is destroyed.
   Brask::Service::LogCapture log_{{"RAVIK", "Default"}};
   // A nice mock lets calls without an expectation pass quietly, so a test names only the calls it
   // is about.
   Ref<testing::NiceMock<ClusterMocks::MockClusterManager>> cluster_ =
      Brask::MakeRef<testing::NiceMock<ClusterMocks::MockClusterManager>>();
   // Declared after cluster_, so it is destroyed while the mock still exists.
   RavikServiceTesting::ScopedService service_;
   // Null until Watch is called. Resetting it lets a test start a new watch from the present
   // values.
   std::unique_ptr<RavikServiceTesting::PropertyWatch> watch_;
};

// --- Roles ---

TEST_F(RavikServiceTest, ARoleChangeIsAnnouncedOnceAndMasterSubscribesTheMasterOnlyHandlers) {
   // Opened before the first role change, so that change is the first one reported.
   Watch();
   service_.AnnounceState(kStartup);
   EXPECT_THAT(Changes(), ElementsAre("assign clusterState"));
   // The same role a second time must not reach the watcher.
   service_.AnnounceState(kStartup);
   EXPECT_THAT(Changes(), IsEmpty());
   std::string state;
   service_->GetClusterState(state);
   EXPECT_EQ(state, "Startup");
   EXPECT_TRUE(Logged(kLogVerbose, "Cluster state changed: Uninitialized -> Startup"));

   // Before Master the VM changes never reach the service.
   Announce(VmState("/vmfs/vm-1/vm-1.vmx", 1));
   // The change is lost, not stored for later: the handler is not subscribed yet. The same change
   // is therefore announced again once the service is master.
   EXPECT_THAT(Protected(), IsEmpty());
   service_.AnnounceState(kMaster);
   Announce(VmState("/vmfs/vm-1/vm-1.vmx", 1));
   EXPECT_THAT(Protected(), ElementsAre("/vmfs/vm-1/vm-1.vmx"));
   EXPECT_THAT(Changes(), UnorderedElementsAre("assign clusterState", "add protectedVm[\"/vmfs/vm-1/vm-1.vmx\"]"));
}

// The counts run like this: 4 untagged, 598 local and 3 foreign events make 605. Turning slave
// removes the 3 foreign ones, which leaves 602, and the slave limit of 600 then takes the two
// oldest. So ":1:3" becomes the first tag and "host-12:1:602" the last.
TEST_F(RavikServiceTest, MasterToSlaveEmptiesTheMasterTablesKeepsLocalEventsAndSendsThemToTheNewMaster) {
   // Four untagged events from before the host had a role, then as master 598 of this host and
   // three of another host.
   std::vector<Ref<Tamsk::Event::Event>> events;
   // Runs on through the three batches, so the last number in a tag is also the event's place in
   // the whole list.
   int32_t key = 1;
   for (int i = 0; i < 4; ++i, ++key) {
      events.push_back(Event(key, ":1:" + std::to_string(key)));
   }
   // A notification built from a range delivers its events in one go, unlike Announce, which sends
   // one.
   N::Notification<Tamsk::Event::Event> untagged(events.cbegin(), events.cend());
   N::Notify(&untagged);
   // A master may hold 1000 events, so all 605 stay until the role changes.
   service_.AnnounceState(kMaster);
   events.clear();
   for (int i = 0; i < 598; ++i, ++key) {
      events.push_back(Event(key, "host-12:1:" + std::to_string(key)));
   }
   for (int i = 0; i < 3; ++i, ++key) {
      events.push_back(Event(key, "host-7:4:" + std::to_string(key)));
   }
   N::Notification<Tamsk::Event::Event> batch(events.cbegin(), events.cend());
   N::Notify(&batch);
   ASSERT_EQ(EventTags().size(), 605u);
   Announce(HostState("host-7", 0));
   Announce(VmState("/vmfs/vm-1/vm-1.vmx", 1));
   // An unprotect request counts only for a VM that is already protected, so the protection is
   // announced first.
   Announce(VmState("/vmfs/vm-1/vm-1.vmx", -1, 1));
   // This list also puts /vmfs/ds1 into the table of locked datastores, so that each master table
   // has something to lose.
   Ref<N::InitialProtectedList> list(new N::InitialProtectedList("/vmfs/ds1", {"/vmfs/vm-2/vm-2.vmx"}));
   Announce(list);
   // Opened after the filling, so the changes below stem from the role change alone.
   Watch();

   MsgLibTesting::Recorder masterSide;
   // The service writes to one end of the pair as if to the new master, and the test reads the
   // frames at the other.
   MsgLibTesting::SocketPairConnection pair(masterSide);
   Ref<Vask::Cluster::ClusterMaster> master(new Vask::Cluster::ClusterMaster(pair.connection, "host-1"));
   // Must be set before the role is announced, because the service sends its events during that
   // change.
   ON_CALL(*cluster_, GetMaster(_)).WillByDefault(SetArgReferee<0>(master));
   ForgetMaster forget{*cluster_};
   service_.AnnounceState(kSlave);

   std::vector<std::string> changes = Changes();
   std::vector<std::string> assigns;
   size_t removed = 0;
   for (const std::string &change : changes) {
      // The master tables are emptied as wholes, one assign each, while events leave one by one
      // under their own keys. Anything else in the report is an error. Searching backwards from
      // position 0 can only match at the start, which makes it a prefix test.
      if (change.rfind("assign ", 0) == 0) {
         assigns.push_back(change);
      } else if (change.rfind("remove event[", 0) == 0) {
         ++removed;
      } else {
         ADD_FAILURE() << change;
      }
   }
   EXPECT_THAT(assigns, UnorderedElementsAre("assign clusterState", "assign slave", "assign protectedVm",
                                             "assign vmUnprotectRequest", "assign lockedDatastore"));
   EXPECT_EQ(removed, 5u);  // three foreign, then the two oldest over 600
   std::vector<std::string> tags = EventTags();
   ASSERT_EQ(tags.size(), 600u);
   EXPECT_EQ(tags.front(), ":1:3");
   EXPECT_EQ(tags.back(), "host-12:1:602");
   EXPECT_TRUE(Logged(kLogVerbose, "Removed 3 non-local events"));
   EXPECT_TRUE(Logged(kLogVerbose, "Removed 2 excess events"));
   // Eight bytes too many or too few here would mean that one of the two removals missed the
   // running count.
   EXPECT_EQ(service_->GetHeldEventBytes(), MeasuredEvents());

   // The remaining events go to the new master, oldest first, one type-17 frame each.
   std::vector<std::pair<uint32_t, std::string>> frames = ReadFrames(pair.peer, 600);
   ASSERT_EQ(frames.size(), 600u);
   for (const auto &frame : frames) {
      EXPECT_EQ(frame.first, 17u);
   }
   // The angle brackets match the element's whole text, so ":1:3" is not found inside ":1:30" or
   // "host-12:1:3".
   EXPECT_NE(frames.front().second.find(">:1:3<"), std::string::npos);
   EXPECT_NE(frames.back().second.find(">host-12:1:602<"), std::string::npos);

   // A slave no longer hears the master-only changes.
   Announce(VmState("/vmfs/vm-3/vm-3.vmx", 1));
   // The tables stay empty because leaving the master role also ended the subscriptions.
   EXPECT_THAT(Protected(), IsEmpty());
}

// --- Tables ---

TEST_F(RavikServiceTest, SlaveStatesAskForOnePartitionDumpAndUnknownRemovalsAreLogged) {
   // The steps share one service and build on each other. host-7 is added as live and then turns
   // partitioned, which asks for a dump; the same state again changes nothing and asks for none.
   // host-8 arrives already partitioned and asks for one too. Removing a host that was never added
   // only logs a warning.
   service_.AnnounceState(kMaster);
   Watch();
   struct Step {
      Ref<N::HostStateChange> change;
      std::vector<std::string> changes;
      uint32_t dumps;
   } steps[] = {
      {HostState("host-7", 0), {"add slave[\"host-7\"]"}, 0},
      {HostState("host-7", 3), {"assign slave[\"host-7\"]"}, 1},
      {HostState("host-7", 3), {}, 0},
      {HostState("host-8", 3), {"add slave[\"host-8\"]"}, 1},
      {HostRemoved("host-9"), {}, 0},
      {HostRemoved("host-8"), {"remove slave[\"host-8\"]"}, 0},
   };
   for (const Step &step : steps) {
      // A machinery of the step's own: the hour that holds back a second Partition dump does not
      // hide what the next step asks for.
      DumpTesting::ScopedDumps dumps(true);
      // Counts over the whole captured log, which grows from step to step, so a step's own dumps
      // are the difference between two calls.
      auto written = [this] {
         const std::string text = DumpTesting::DumpLogText(log_);
         uint32_t n = 0;
         for (size_t at = text.find("Dump Reason=Partition"); at != std::string::npos;
              at = text.find("Dump Reason=Partition", at + 1)) {
            ++n;
         }
         return n;
      };
      // Taken before the change is announced, since the dump may be written at once on another
      // thread.
      const uint32_t before = written();
      Announce(step.change);
      EXPECT_EQ(Changes(), step.changes) << step.change->hostId;
      // A dump is written in the background; only when the machinery is idle does the log hold
      // everything the step caused, and a count of zero means something.
      ASSERT_TRUE(ZarvTesting::Eventually([&] { return dumps->IsIdle(); }));
      EXPECT_EQ(written() - before, step.dumps) << step.change->hostId;
   }
   EXPECT_TRUE(Logged(kLogWarning, "Could not find slave with hostId host-9"));
   Ref<Pektra::DataArray<Vask::SlaveInfo>> slaves;
   service_->GetSlave(slaves);
   // host-8 was removed by the last step, so host-7 is the one left.
   ASSERT_EQ(slaves->GetLength(), 1u);
   EXPECT_EQ(slaves->Get(0)->key, "host-7");
   EXPECT_EQ(slaves->Get(0)->state, "Partitioned");
}

// The steps follow one VM. The request made before protection must leave no trace, or the fourth
// step would not report an add. A repeated request is silent, and the end of protection takes the
// pending request with it.
TEST_F(RavikServiceTest, ProtectionAndUnprotectRequests) {
   service_.AnnounceState(kMaster);
   Watch();
   const std::string vm = "/vmfs/vm-1/vm-1.vmx";
   const std::string protectedPath = "protectedVm[\"" + vm + "\"]";
   const std::string unprotectPath = "vmUnprotectRequest[\"" + vm + "\"]";
   struct Step {
      int protectedValue, unprotect;
      std::vector<std::string> changes;
   } steps[] = {
      {-1, 1, {}},  // not protected: the request is ignored
      {1, -1, {"add " + protectedPath}},
      // Gone and back within one hold of the lock: the watcher sees the element replaced.
      {1, -1, {"assign " + protectedPath}},
      {-1, 1, {"add " + unprotectPath}},
      {-1, 1, {}},
      {0, -1, {"remove " + protectedPath, "remove " + unprotectPath}},
   };
   for (const Step &step : steps) {
      Announce(VmState(vm, step.protectedValue, step.unprotect));
      // Both sides are sorted because the last step removes two elements and their order in the
      // report is open.
      EXPECT_EQ(Sorted(Changes()), Sorted(step.changes)) << step.protectedValue << " " << step.unprotect;
   }
   EXPECT_THAT(Protected(), IsEmpty());
}

// A lock alone is not reported; the datastore appears once its list of protected VMs has come.
// From then on its entry stays while the lock changes hands, and only the unlock removes it.
TEST_F(RavikServiceTest, ALockedDatastoreIsListedWhenItsProtectedListArrivesAndBusyLater) {
   service_.AnnounceState(kMaster);
   Watch();
   const std::string ds = "/vmfs/ds1";
   const std::string path = "lockedDatastore[\"" + ds + "\"]";
   Announce(DsState(ds, N::DsStateChange::kLocked));
   EXPECT_THAT(Changes(), IsEmpty());
   EXPECT_TRUE(Logged(kLogVerbose, "Delaying reporting datastore /vmfs/ds1 is locked until CM reports protected vms"));

   // The same VM stands in the list twice on purpose: it must be added once, and the repetition
   // noted at verbose level and not as an error.
   Ref<N::InitialProtectedList> list(new N::InitialProtectedList(ds, {"/vmfs/vm-1/vm-1.vmx", "/vmfs/vm-1/vm-1.vmx"}));
   Announce(list);
   EXPECT_THAT(Changes(), UnorderedElementsAre("add " + path, "add protectedVm[\"/vmfs/vm-1/vm-1.vmx\"]"));
   EXPECT_THAT(Locked(), ElementsAre(std::make_pair(ds, true)));
   EXPECT_TRUE(Logged(kLogVerbose, "Vm /vmfs/vm-1/vm-1.vmx already in protected list"));
   EXPECT_FALSE(Logged(kLogError, "Vm /vmfs/vm-1/vm-1.vmx already in protected list"));

   // Another holder does not remove the entry; it only turns the owned flag to false.
   Announce(DsState(ds, N::DsStateChange::kLockedRemotely));
   EXPECT_THAT(Changes(), ElementsAre("assign " + path));
   EXPECT_THAT(Locked(), ElementsAre(std::make_pair(ds, false)));
   // The entry already says this, so the watcher must hear nothing.
   Announce(DsState(ds, N::DsStateChange::kLockedRemotely));
   EXPECT_THAT(Changes(), IsEmpty());
   // The same list again makes this host the holder once more, although its VM is protected
   // already.
   Announce(list);
   EXPECT_THAT(Locked(), ElementsAre(std::make_pair(ds, true)));
   EXPECT_TRUE(Logged(kLogVerbose, "Datastore /vmfs/ds1 changed from busy to locked"));
   // Drops the assign that the list caused, so the next check sees the removal alone.
   Changes();
   Announce(DsState(ds, N::DsStateChange::kUnlocked));
   EXPECT_THAT(Changes(), ElementsAre("remove " + path));
}

// Runs each role's limit with one event too many. The second case starts with the thousand events
// of the first, which the role change cuts to 600, and then replaces them all with 600 new ones.
TEST_F(RavikServiceTest, TheEventListKeepsItsLimitAndALoweredLimitActsAtTheNextEvent) {
   struct Case {
      uint32_t state;
      size_t limit;
   } cases[] = {{kMaster, 1000}, {kSlave, 600}};
   // Never starts over, because a master ignores a tag it has seen before.
   int32_t key = 1;
   for (const Case &c : cases) {
      service_.AnnounceState(c.state);
      for (size_t i = 0; i < c.limit; ++i, ++key) {
         Announce(Event(key, "host-12:1:" + std::to_string(key)));
      }
      ASSERT_EQ(EventTags().size(), c.limit);
      // Remembered before the extra event arrives, to show that it is the oldest one that makes
      // room.
      const std::string oldest = EventTags().front();
      Watch();
      Changes();
      Announce(Event(key, "host-12:1:" + std::to_string(key)));
      ++key;
      std::vector<std::string> tags = EventTags();
      ASSERT_EQ(tags.size(), c.limit) << c.state;
      EXPECT_NE(tags.front(), oldest) << c.state;
      std::vector<std::string> changes = Changes();
      // One add for the new event and one remove for the oldest.
      EXPECT_EQ(changes.size(), 2u) << ::testing::PrintToString(changes);
      // The next case opens a watch of its own after its refill, which keeps several hundred
      // changes out of it.
      watch_.reset();
   }

   // The setting alone does nothing to a running service; the configuration change announced next
   // makes it read its limits again.
   ZarvTesting::ScopedSetting lower("ravik.event.maxSlaveEvents", "5");
   Ref<N::ClusterConfigChange> config(new N::ClusterConfigChange(Ref<Vask::ConfigInfoEx>(), Vask::ClusterOptions()));
   Announce(config);
   EXPECT_EQ(service_->GetMaxSlaveEvents(), 5);
   // The lower limit is known by now, yet nothing has been removed. The next event brings the list
   // to 601, and 596 events go at once.
   EXPECT_EQ(EventTags().size(), 600u);
   Announce(Event(key, "host-12:1:" + std::to_string(key)));
   EXPECT_EQ(EventTags().size(), 5u);
}

// Events are told apart by tag and not by key: the first two have keys 1 and 2 but the same tag,
// so the second is dropped. A tag that cannot be parsed is logged as an error, and its event is
// not held.
TEST_F(RavikServiceTest, TheMasterDropsEventsItHasSeenAndEventsWithoutATag) {
   service_.AnnounceState(kMaster);
   Announce(Event(1, "host-7:2:5"));
   Announce(Event(2, "host-7:2:5"));
   Announce(Event(3, "host-7:2:6"));
   Announce(Event(4, "no tag"));
   EXPECT_THAT(EventTags(), ElementsAre("host-7:2:5", "host-7:2:6"));
   EXPECT_TRUE(Logged(kLogError, "Error parsing event tags - the event will be ignored"));
}

// Any member may send events up to the message limit, each naming a host of its own in its tag:
// neither the events held nor the hosts tracked may grow with what such events carry.
TEST_F(RavikServiceTest, TwoHundredEventFramesOfTwoMegabytesLeaveTheHeldEventsUnderTheirBound) {
   service_.AnnounceState(kMaster);
   // Frames are read from a real connection here, so the event manager has to be there to turn
   // them into notifications.
   ASSERT_TRUE(Vask::EventManagerImpl::Create());
   MsgLibTesting::Recorder recorder;
   MsgLibTesting::SocketPairConnection pair(recorder);
   // Names the sender. Half of the tags below name other hosts than this one.
   pair.connection->SetPeerId("host-17");
   constexpr size_t kCarried = 1990000;  // with the rest of the frame, just under the message limit
   // Two texts, each frame with its own three-digit number in the tag: half name hosts of their
   // own, half carry a long message from host-17.
   auto text = [](const std::string &tag, const std::string &message) {
      Ref<Tamsk::Event::EventEx> event(new Tamsk::Event::EventEx());
      event->eventTypeId = "com.example.event";
      event->changeTag = tag;
      if (!message.empty()) {
         event->fullFormattedMessage = message;
      }
      return EventTesting::EventText(event.GetPtr());
   };
   // The host part of this tag is 1990000 letters followed by the number 100. As the number
   // changes from frame to frame, so does the host, and each would need an entry of its own in the
   // tracking.
   std::string ownHost = text(std::string(kCarried, 'h') + "100:1:1", "");
   std::string longMessage = text("host-17:1:100", std::string(kCarried, 'm'));
   // The position of the three digits is looked up once. The loop then overwrites them in place
   // and does not build two megabytes of text anew for each frame.
   const size_t ownHostNumber = ownHost.find("100:1:1<");
   const size_t longMessageNumber = longMessage.find("host-17:1:100<") + std::string("host-17:1:").size();
   ASSERT_NE(ownHostNumber, std::string::npos);
   ASSERT_LE(std::max(ownHost.size(), longMessage.size()) + 24, MsgLib::kMaxMsgLength);
   // From 100 to 299 the number has three digits throughout, so the replacement never alters a
   // text's length. Even numbers make 100 frames with hosts of their own, odd ones 100 frames with
   // a long message.
   for (int i = 100; i < 300; ++i) {
      std::string &frameText = i % 2 == 0 ? ownHost : longMessage;
      frameText.replace(i % 2 == 0 ? ownHostNumber : longMessageNumber, 3, std::to_string(i));
      MsgLibTesting::WriteAll(pair.peer, EventTesting::EventFrame(frameText, -1));
   }
   // Frames of one connection are handled in order: this one held means every one before is done.
   MsgLibTesting::WriteAll(pair.peer,
                           EventTesting::EventFrame(EventTesting::EventText(Event(0, "host-17:1:1000").GetPtr()), -1));
   // Frames are handled on another thread, so the test has to wait. The bounds below are checked
   // only after the final event has arrived.
   EXPECT_TRUE(ZarvTesting::Eventually([&] {
      const std::vector<std::string> tags = EventTags();
      return !tags.empty() && tags.back() == "host-17:1:1000";
   }));
   EXPECT_LE(service_->GetHeldEventBytes(), service_->GetMaxHeldEventBytes());
   EXPECT_EQ(service_->GetHeldEventBytes(), MeasuredEvents());
   // The worst case is every tracked host having a name as long as the longest tag allowed.
   EXPECT_LE(service_->GetTrackedHostBytes(), static_cast<size_t>(Vask::ZarvTeskEventManager::kDefaultMaxTrackedHosts *
                                                                  RavikServiceImpl::kDefaultMaxChangeTagBytes));
   // Content that the service refuses or cuts must not cost the sender its connection.
   EXPECT_FALSE(pair.connection->IsClosing());
   // The listener registration would outlast this test, so it is replaced by an empty one.
   MsgLib::RegisterMsgTypeListener(Vask::kEventMsgType, {});
}

// Three limits act on an event as it arrives. A tag or a whole event that is too long gets the
// event refused, while a message that is too long is shortened and the event kept.
TEST_F(RavikServiceTest, AnOverLongTagOrEventIsRefusedAndAnOverLongMessageCut) {
   service_.AnnounceState(kMaster);
   int32_t key = 1;
   // Gives each event the next number, so none is taken for a repetition of an earlier one. The
   // first two events rely on having one-digit numbers, as their tag lengths are exact to the
   // byte.
   auto next = [&key](const std::string &host = "host-7") {
      Ref<Tamsk::Event::EventEx> event(new Tamsk::Event::EventEx());
      event->eventTypeId = "com.example.event";
      event->changeTag = host + ":1:" + std::to_string(key);
      event->key = key++;
      return event;
   };
   // With a limit of 1024 the host part has 1020 bytes, and the four of ":1:1" fill the rest. The
   // next event gets one letter more and so reaches 1025.
   const std::string atLimit(RavikServiceImpl::kDefaultMaxChangeTagBytes - 4, 'h');  // with ":1:1"
   Ref<Tamsk::Event::EventEx> longTag = next(atLimit);
   Ref<Tamsk::Event::EventEx> tooLongTag = next(atLimit + "h");
   Ref<Tamsk::Event::EventEx> longFull = next();
   longFull->fullFormattedMessage = std::string(20000, 'm');
   // A two-byte character across the limit goes whole.
   Ref<Tamsk::Event::EventEx> longMessage = next();
   // The text is 16383 letters, one two-byte character and 100 letters, 16485 bytes in all. A cut
   // at 16384 would split the character, so the cut falls before it and 16383 bytes stay.
   longMessage->message =
      std::string(RavikServiceImpl::kDefaultMaxMessageBytes - 1, 'a') + "\xc3\xa9" + std::string(100, 'b');
   Ref<Tamsk::Event::EventEx> tooLarge = next();
   // The type id alone is as long as the longest event allowed, so the serialized event is longer.
   // The warning shows only the first 256 bytes of that id.
   tooLarge->eventTypeId = std::string(Vask::kDefaultMaxEventBytes, 'x');
   // Measured before the event is announced, because the expected warning has to name this size.
   const std::string tooLargeBytes = std::to_string(ZarvCommon::SerializeObject(tooLarge.GetPtr(), nullptr).size());
   struct Case {
      const char *name;
      Ref<Tamsk::Event::EventEx> event;
      bool held;
      std::string warning;  // empty for none
   };
   const Case cases[] = {
      {"a tag at its limit", longTag, true, ""},
      {"a tag one byte longer", tooLongTag, false,
       "Change tag of event com.example.event is 1025 bytes long (limit 1024) - skipping event"},
      {"a long full message", longFull, true,
       "Cut fullFormattedMessage of event com.example.event from 20000 to 16384 bytes"},
      {"a long message", longMessage, true, "Cut message of event com.example.event from 16485 to 16383 bytes"},
      {"an event over the longest, named by a cut type id", tooLarge, false,
       "Event " + std::string(256, 'x') + " is " + tooLargeBytes + " bytes long (limit 65536) - skipping event"},
   };
   for (const Case &c : cases) {
      // Leaves only the warnings of the present case to compare.
      log_.Clear();
      // The conversion matters: from an EventEx reference Announce would build a notification of
      // another type than the one for Event.
      Announce(Ref<Tamsk::Event::Event>(c.event));
      const std::vector<std::string> tags = EventTags();
      // An accepted event goes to the end of the list, so the last tag tells whether this one was
      // held.
      EXPECT_EQ(!tags.empty() && tags.back() == c.event->changeTag.value, c.held) << c.name;
      EXPECT_EQ(Lines(kLogWarning),
                c.warning.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.warning})
         << c.name;
   }
   // Sizes only: a failure should not print 16 KB.
   EXPECT_EQ(longFull->fullFormattedMessage.value.size(), 16384u);
   // The service shortens the announced object itself, so the result can be read from the test's
   // own reference.
   EXPECT_EQ(longMessage->message.value.size(), 16383u);
   EXPECT_EQ(longMessage->message.value.back(), 'a');
   // That is 1020 bytes for the long host and 6 for host-7, which counts once however many events
   // name it.
   EXPECT_EQ(service_->GetTrackedHostBytes(), atLimit.size() + std::string("host-7").size())
      << "a refused tag names no tracked host";
   EXPECT_EQ(service_->GetHeldEventBytes(), MeasuredEvents());
}

// The bound has room for three and a half events. Three fit; the fourth and the fifth each push
// out the oldest, which leaves 3 to 5 and gives two equal warnings.
TEST_F(RavikServiceTest, TheHeldEventsKeepTheirBoundInBytesTheOldestGoingFirst) {
   // Tags of one length: every event measures the same.
   const int64_t one =
      static_cast<int64_t>(ZarvCommon::SerializeObject(Event(1, "host-12:1:1").GetPtr(), nullptr).size());
   ZarvTesting::ScopedSetting bound("ravik.event.maxHeldEventBytes", std::to_string(3 * one + one / 2));
   // The service was built before the setting changed, so it has to be told to read its limits
   // again.
   service_->ApplyEventLimits();
   ASSERT_EQ(service_->GetMaxHeldEventBytes(), 3 * one + one / 2);
   for (int32_t key = 1; key <= 5; ++key) {
      Announce(Event(key, "host-12:1:" + std::to_string(key)));
   }
   EXPECT_THAT(EventTags(), ElementsAre("host-12:1:3", "host-12:1:4", "host-12:1:5"));
   EXPECT_EQ(service_->GetHeldEventBytes(), 3 * one);
   const std::string dropped = "Dropped the 1 oldest events: the events held would take more than " +
                               std::to_string(3 * one + one / 2) + " bytes";
   EXPECT_EQ(Lines(kLogWarning), (std::vector<std::string>{dropped, dropped}));

   // An event the bound cannot hold at all takes nothing away.
   log_.Clear();
   // Its message alone measures four events, more than the whole bound. It must be refused at the
   // outset, because making room for it would empty the list in vain.
   Ref<Tamsk::Event::Event> large = Event(6, "host-12:1:6");
   large->fullFormattedMessage = std::string(4 * one, 'm');
   Announce(large);
   EXPECT_THAT(EventTags(), ElementsAre("host-12:1:3", "host-12:1:4", "host-12:1:5"));
   // A second warning would mean that events had been dropped for it.
   ASSERT_EQ(Lines(kLogWarning).size(), 1u);
   EXPECT_THAT(Lines(kLogWarning)[0],
               testing::EndsWith(" bytes long (limit " + std::to_string(3 * one + one / 2) + ") - skipping event"));
}

// --- The service's section of a state dump ---

class RavikServiceDumpTest : public RavikServiceTest {
protected:
   // The service's section of a dump written into a file of the log directory.
   std::string Section(const std::string &name, uint32_t reason) {
      RavikDump::Get()->DumpState(Pektra::Optional<std::string>(name), reason);
      const std::string dump = ReadFileText(logDir_ / name);
      const size_t begin = dump.find("\nMODULE=RavikService \n");
      // A missing section gives an empty text, which the check on a released service relies on.
      if (begin == std::string::npos) {
         return std::string();
      }
      return dump.substr(begin, dump.find("END DUMP\n", begin) - begin);
   }
   // The section with the members of each table in order: the tables list them in hash order.
   // The events keep theirs.
   static std::string Tables(const std::string &section) {
      std::string out;
      std::vector<std::string> members;
      bool events = false;
      size_t start = 0;
      // Works through the section line by line, each with its newline. Lines that begin with a tab
      // are members: they are collected until the next heading and then written out sorted in
      // front of it.
      while (start < section.size()) {
         // A last line without a newline ends at the section's last byte, so the loop still moves
         // on and comes to an end.
         const size_t end = std::min(section.find('\n', start), section.size() - 1);
         const std::string line = section.substr(start, end - start + 1);
         start = end + 1;
         if (line[0] == '\t' && !events) {
            members.push_back(line);
            continue;
         }
         std::sort(members.begin(), members.end());
         for (const std::string &member : members) {
            out += member;
         }
         members.clear();
         // From the Events heading on, lines are copied as they come, because their order is part
         // of what the tests check.
         events = events || line.rfind("Events (", 0) == 0;
         out += line;
      }
      // Writes out the members still waiting when no further heading follows them.
      std::sort(members.begin(), members.end());
      for (const std::string &member : members) {
         out += member;
      }
      return out;
   }
   // The master's tables: two slaves, two protected VMs (one with an unprotect request) and two
   // datastores, one locked for this master and one busy.
   void FillMasterTables() {
      service_.AnnounceState(kMaster);
      Announce(HostState("host-7", 0));
      Announce(HostState("host-8", 2));
      // One list does two things: it protects both VMs and enters /vmfs/ds1 as locked by this
      // master. It must come before the unprotect request, which needs its VM protected.
      Ref<N::InitialProtectedList> list(
         new N::InitialProtectedList("/vmfs/ds1", {"/vmfs/vm-1/vm-1.vmx", "/vmfs/vm-2/vm-2.vmx"}));
      Announce(list);
      Announce(VmState("/vmfs/vm-2/vm-2.vmx", -1, 1));
      Announce(DsState("/vmfs/ds2", N::DsStateChange::kLockedRemotely));
   }

   // Declared before the setting that reads its path. In the reverse order of destruction the
   // setting is put back before the directory goes.
   TempDir logDir_;
   ZarvTesting::ScopedSetting logDirectory_{"log.directory", logDir_.path()};
};

// A dump that a user asks for has a heading with a count for each table, even when all are empty,
// as in the first check before any role is announced. Events are listed newest first, so keys 1 to
// 3 appear as 3, 2, 1.
TEST_F(RavikServiceDumpTest, AUserDumpListsTheTablesAndEveryEventNewestFirst) {
   EXPECT_EQ(Section("d0", N::DumpStateChange::kUser),
             "\nMODULE=RavikService \n"
             "Cluster state: Uninitialized (0)\n"
             "\nSlave states (0):\n"
             "\nProtected vms (0):\n"
             "\nUnprotect request vms (0):\n"
             "\nLocked datastores (0):\n"
             "\nEvents (0):\n");

   FillMasterTables();
   for (int32_t key = 1; key <= 3; ++key) {
      Announce(Event(key, "host-7:2:" + std::to_string(key)));
   }
   // Through the API method, as the management server asks for it.
   service_->DumpDebugInfo(Pektra::Optional<std::string>("d1"));
   const std::string dump = ReadFileText(logDir_ / "d1");
   // The reason must stand directly before the service's section, so asking through the API method
   // counts as a user's dump.
   EXPECT_NE(dump.find("Dump Reason=User\n\nMODULE=RavikService \nCluster state: Master (3)\n"), std::string::npos)
      << dump;
   EXPECT_EQ(Tables(Section("d2", N::DumpStateChange::kUser)),
             "\nMODULE=RavikService \n"
             "Cluster state: Master (3)\n"
             "\nSlave states (2):\n"
             "\thost-7: Live\n"
             "\thost-8: Dead\n"
             "\nProtected vms (2):\n"
             "\t/vmfs/vm-1/vm-1.vmx\n"
             "\t/vmfs/vm-2/vm-2.vmx\n"
             "\nUnprotect request vms (1):\n"
             "\t/vmfs/vm-2/vm-2.vmx\n"
             "\nLocked datastores (2):\n"
             "\t/vmfs/ds1 owned=true\n"
             "\t/vmfs/ds2 owned=false\n"
             "\nEvents (3):\n"
             "\tEventEx=com.example.event vm= host= tag=host-7:2:3\n"
             "\tEventEx=com.example.event vm= host= tag=host-7:2:2\n"
             "\tEventEx=com.example.event vm= host= tag=host-7:2:1\n");

   // A released service writes nothing more, and the machinery no longer holds it.
   service_.Release();
   EXPECT_EQ(Section("d3", N::DumpStateChange::kUser), "");
}

// An automatic dump leaves out the protected VMs, the unprotect requests and the datastores. Its
// Events heading still counts all 25 held events, but only the 20 newest follow, with the numbers
// 24 down to 5.
TEST_F(RavikServiceDumpTest, AnAutomaticDumpHasNoTablesAndTheTwentyNewestOfAllEvents) {
   FillMasterTables();
   for (int32_t key = 0; key < 25; ++key) {
      Announce(Event(key, "host-7:2:" + std::to_string(key)));
   }
   std::string expected =
      "\nMODULE=RavikService \n"
      "Cluster state: Master (3)\n"
      "\nSlave states (2):\n"
      "\thost-7: Live\n"
      "\thost-8: Dead\n"
      "\nEvents (25):\n";
   for (int32_t key = 24; key >= 5; --key) {
      expected += "\tEventEx=com.example.event vm= host= tag=host-7:2:" + std::to_string(key) + "\n";
   }
   // The four automatic reasons must give the same text, so one expectation serves them all.
   for (uint32_t reason : {N::DumpStateChange::kFailoverStart, N::DumpStateChange::kFailoverEnd,
                           N::DumpStateChange::kIsolation, N::DumpStateChange::kPartition}) {
      EXPECT_EQ(Tables(Section("auto-" + std::to_string(reason), reason)), expected) << reason;
   }
}

// --- The object and its lock ---

TEST_F(RavikServiceTest, UnsetPropertiesAndTheReentrantObjectLock) {
   // Begins with a reference that is set, so a getter that leaves its argument untouched would be
   // noticed.
   Ref<Pektra::MoRef> unset(service_->_GetMoRef());
   service_->GetDebugManager(unset);
   EXPECT_FALSE(unset);
   unset = service_->_GetMoRef();
   service_->GetProfileManager(unset);
   EXPECT_FALSE(unset);
   Ref<Vask::PlacementRequest> request;
   service_->GetVmPlacementRequest(request);
   // Before anything is published the getter still hands out a request object, marked by the id
   // -1, and not null.
   EXPECT_EQ(request->requestId, -1);

   EXPECT_EQ(service_->GetMutex().GetName(), "ZarvMoMutexed(vask.RavikService)#ravikService");
   EXPECT_EQ(service_->GetTaskManager()->GetMutex().GetName(), "ZarvMoMutexed(tamsk.TaskManager)#ravikTaskManager");
   // The same thread takes the lock for writing, then for reading, and a third time inside the
   // getter. A lock that cannot be taken again by its holder would block here forever.
   service_->WriteLock();
   service_->ReadLock();
   std::string state;
   service_->GetClusterState(state);  // takes the lock a third time
   service_->Unlock();
   // One of the two holds is left, and it still counts as a write lock.
   EXPECT_TRUE(service_->IsWriteLockedByCurrentThread());
   // Starts as true, so the check passes only if the other thread has really answered. The
   // question is always about the asking thread, and that one holds nothing.
   bool seenElsewhere = true;
   std::thread([&] { seenElsewhere = !service_->IsNotLockedByCurrentThread(); }).join();
   EXPECT_FALSE(seenElsewhere);
   service_->Unlock();
   EXPECT_TRUE(service_->IsNotLockedByCurrentThread());
}

TEST_F(RavikServiceTest, TheProfilerPropertyNamesTheServedProfiler) {
   Ref<Pektra::MoRef> named;
   service_->GetProfiler(named);
   // There is nothing to name until the profiler has been made.
   EXPECT_FALSE(named);
   ASSERT_TRUE(RavikMoProfiler::Init());
   service_->GetProfiler(named);
   ASSERT_TRUE(named);
   EXPECT_EQ(named->GetId(), "zarva-profiler");
   EXPECT_EQ(named->GetObjectType(), Pektra::GetManagedType<Zarv::Profiler::Profiler>());
   // The profiler belongs to the process and not to the fixture, so the test takes it down itself.
   RavikMoProfiler::Release();
}

// The lock of an object may be asked for by many threads before it has been used at all. They must
// all get the same one.
TEST_F(RavikServiceTest, SixteenFirstUsersShareOneLock) {
   Ref<RavikDebugManager> object(new RavikDebugManager("ravikDebugManager-race"));
   std::atomic<int> ready{0};
   // Sized in advance, so that each thread writes to a slot of its own and the vector never moves.
   // A slot left null would show up as a second value in the set below.
   std::vector<ZarvMutex *> seen(16, nullptr);
   std::vector<std::thread> threads;
   for (int i = 0; i < 16; ++i) {
      threads.emplace_back([&, i] {
         ready.fetch_add(1);
         // Spinning until all sixteen have arrived makes their first calls fall as close together
         // as possible.
         while (ready.load() < 16) {
         }
         seen[i] = &object->GetMutex();
         // Taking the lock as well lets the threads compete for it, and does not merely compare
         // addresses.
         ZarvMoMutexedHold hold(*object);
      });
   }
   // The slots may be read only after every writer has finished.
   for (std::thread &thread : threads) {
      thread.join();
   }
   EXPECT_THAT(std::set<ZarvMutex *>(seen.begin(), seen.end()), testing::SizeIs(1));
   EXPECT_EQ(seen[0]->GetName(), "ZarvMoMutexed(vask.DebugManager)#ravikDebugManager-race");
}

// --- Methods ---

// What a served call's answer holds: the body of the SOAP reply that the adapter writes.
class WrittenReply : public Brask::Soap::Reply, public Brask::ObjectImpl {
public:
   // The reply may be written in several pieces, so they are joined.
   void Write(const char *data, int32_t length) override { body.append(data, length); }
   void Close() override {}
   void WriteBody(Brask::Xml::Node *) override {}
   void SetAppliedSoapAction(const std::string &) override {}
   void WriteFault(int, const std::string &, const std::string &, Brask::Xml::ElementNode *) override {}
   void CreateFaultDetail(Ref<Brask::Xml::ElementNode> &) override {}
   void Complete() override {}
   void CompleteFault() override {}
   void Reset() override {}
   // What was written before an error is not part of the answer, so it is thrown away.
   void ResetToError() override { body.clear(); }
   void ResetToErrorAndClose() override { body.clear(); }

   std::string body;
};

// A slave refuses the metadata with a fault and does not bother the cluster manager; a master
// passes the same object on.
TEST_F(RavikServiceTest, VmMetadataIsTakenOnlyOnTheMaster) {
   service_.AnnounceState(kSlave);
   Ref<Vask::VirtualMachineMetadata> metadata(new Vask::VirtualMachineMetadata());
   EXPECT_CALL(*cluster_, SetVmMetadata(_, _)).Times(0);
   // Stays null when nothing is thrown, and the assertion after the catch reports that.
   Ref<Pektra::MethodFault> refused;
   try {
      service_->SetVmMetadata(metadata.GetPtr());
   } catch (const Tamsk::Fault::InvalidState::Exception &e) {
      refused = e.GetFault();
   }
   ASSERT_TRUE(refused);
   // The caller's mistake, not the agent's: said at info, and answered with the fault the method
   // declares, so that the caller reads it as such rather than as a system error of the agent.
   EXPECT_TRUE(Logged(kLogInfo, "Ignoring virtual machine metadata update since I am not a master (Slave)"));
   EXPECT_THAT(Lines(kLogError), testing::IsEmpty());
   // Runs the fault through the real response writer to see what a client would receive. The
   // method is set first, because the answer depends on which faults that method declares.
   Ref<WrittenReply> reply(new WrittenReply());
   Ref<Pektra::SoapActivationResponseImpl> response(
      new Pektra::SoapActivationResponseImpl(Pektra::GetVersion("vask.version.version1"), reply.GetPtr(),
                                             Brask::Service::GetDefaultLogger(), nullptr, nullptr, ""));
   response->SetMethod(Pektra::GetManagedType<Vask::RavikService>()->FindMethod("setVmMetadata"), false);
   response->SetFault(refused.GetPtr());
   EXPECT_THAT(reply->body, testing::HasSubstr("<detail><InvalidStateFault "));
   EXPECT_THAT(ZarvTesting::Texts(log_, kLogError, "Default"), testing::IsEmpty());
   // Ends the ban on the call before the master part, which expects it.
   testing::Mock::VerifyAndClearExpectations(&*cluster_);

   service_.AnnounceState(kMaster);
   EXPECT_CALL(*cluster_, SetVmMetadata(metadata.GetPtr(), false));
   service_->SetVmMetadata(metadata.GetPtr());
}

// Events go only when both fault domains are known and differ. A first assignment from an empty id
// and a list that names none both keep them. Each case adds two events and the first three drop
// nothing, so the last one removes eight.
TEST_F(RavikServiceTest, AChangedFaultDomainDropsTheEvents) {
   struct Case {
      const char *current;
      const char *incoming;
      bool dropped;
   } cases[] = {{"", "fd-2", false}, {"fd-1", "fd-1", false}, {"fd-1", "", false}, {"fd-1", "fd-2", true}};
   int32_t key = 1;
   for (const Case &c : cases) {
      Announce(Event(key, "host-12:1:" + std::to_string(key)));
      ++key;
      Announce(Event(key, "host-12:1:" + std::to_string(key)));
      ++key;
      const size_t held = EventTags().size();
      Watch();
      Changes();
      ON_CALL(*cluster_, GetFaultDomainId()).WillByDefault(Return(std::string(c.current)));
      Ref<Vask::HostList> list(new Vask::HostList());
      list->faultDomainId = c.incoming;
      // With a version set, even the case without a fault domain does not count as a first list,
      // which would reset the replicated data.
      list->version = 3;
      EXPECT_CALL(*cluster_, SetHostList(list.GetPtr()));
      service_->SetHostList(list.GetPtr(), {});
      EXPECT_EQ(EventTags().size(), c.dropped ? 0u : held) << c.current << " -> " << c.incoming;
      EXPECT_EQ(service_->GetHeldEventBytes(), MeasuredEvents()) << c.current << " -> " << c.incoming;
      // The list is emptied in one step, so the watcher sees a single assign and not a removal for
      // each event.
      EXPECT_EQ(Changes(), c.dropped ? std::vector<std::string>{"assign event"} : std::vector<std::string>{})
         << c.current << " -> " << c.incoming;
   }
   EXPECT_TRUE(Logged(kLogVerbose, "Changing fault domain id (fd-1 -> fd-2)"));
   EXPECT_TRUE(Logged(kLogVerbose, "Removing 8 events"));
}

TEST_F(RavikServiceTest, ANewHostIdAdoptsTheUntaggedEvents) {
   Announce(Event(1, ":1:1"));
   Announce(Event(2, "host-3:1:2"));
   Announce(Event(3, ":1:3"));
   Watch();
   // The host has no id yet, which is the condition for taking over the events whose host part is
   // empty.
   ON_CALL(*cluster_, GetHostId(_)).WillByDefault(SetArgReferee<0>(std::string()));
   // Both calls below pass the id on, although the second one changes nothing.
   EXPECT_CALL(*cluster_, SetHostId("host-12")).Times(2);
   Ref<Vask::HostList> list(new Vask::HostList());
   list->version = 4;
   list->faultDomainId = "fd-1";
   service_->SetHostList(list.GetPtr(), std::string("host-12"));
   // The event of host-3 keeps its tag; only empty host parts are filled in.
   EXPECT_THAT(EventTags(), ElementsAre("host-12:1:1", "host-3:1:2", "host-12:1:3"));
   EXPECT_EQ(service_->GetHeldEventBytes(), MeasuredEvents()) << "the adopted tags are longer";
   EXPECT_THAT(Changes(), UnorderedElementsAre("assign event[1]", "assign event[3]"));
   EXPECT_TRUE(Logged(kLogVerbose, "Fixed event with tag host-12:1:1"));
   EXPECT_TRUE(Logged(kLogVerbose, "Fixed event with tag host-12:1:3"));

   // The same id again changes nothing.
   ON_CALL(*cluster_, GetHostId(_)).WillByDefault(SetArgReferee<0>(std::string("host-12")));
   // This event stays as it is: events are taken over when the id changes, not at each list.
   Announce(Event(4, ":1:4"));
   Changes();
   service_->SetHostList(list.GetPtr(), std::string("host-12"));
   EXPECT_THAT(Changes(), IsEmpty());
}

// A refused list is refused before the call changes anything: the host id, the held events and the
// cluster's list stay as they are.
TEST_F(RavikServiceTest, AHostListWithAControlCharacterChangesNothing) {
   // Accepting either list would show in these events. The new host id would fill in the first
   // tag, and the change from fd-1 to fd-2 would empty the list.
   Announce(Event(1, ":1:1"));
   Announce(Event(2, "host-3:1:2"));
   ON_CALL(*cluster_, GetFaultDomainId()).WillByDefault(Return(std::string("fd-1")));
   ON_CALL(*cluster_, GetHostId(_)).WillByDefault(SetArgReferee<0>(std::string()));
   EXPECT_CALL(*cluster_, SetHostId(_)).Times(0);
   EXPECT_CALL(*cluster_, SetHostList(_)).Times(0);
   struct Case {
      std::string hostName;
      Pektra::Optional<std::string> hostId;
   };
   // The newline stands once in a host name inside the list and once in the host id passed beside
   // it, as both have to be checked.
   const Case cases[] = {{"host-12.example\nEND DUMP", std::string("host-12")},
                         {"host-12.example", std::string("host-12\n")}};
   for (const Case &c : cases) {
      Ref<Vask::HostList> list(new Vask::HostList());
      list->faultDomainId = "fd-2";
      list->version = 4;
      Ref<Vask::HostInfo> host(new Vask::HostInfo());
      host->hostId = "host-12";
      host->hostName = c.hostName;
      list->GetHost()->Append(host.GetPtr());
      EXPECT_THROW(service_->SetHostList(list.GetPtr(), c.hostId), Pektra::Fault::InvalidArgument::Exception);
   }
   EXPECT_THAT(EventTags(), ElementsAre(":1:1", "host-3:1:2"));
}

// A list with neither version nor fault domain resets the metadata and the configuration to new,
// empty objects. The same list with version 1 leaves both alone.
TEST_F(RavikServiceTest, AFirstHostListWithoutFaultDomainResetsTheReplicatedData) {
   Ref<Vask::VirtualMachineMetadata> metadata;
   Ref<Vask::ConfigInfoEx> config;
   // Keeps a reference to the argument, so the object can be examined after the call has returned.
   EXPECT_CALL(*cluster_, SetVmMetadata(_, false)).WillOnce([&](Vask::VirtualMachineMetadata *m, bool) {
      metadata = m;
   });
   EXPECT_CALL(*cluster_, SetClusterConfig(_)).WillOnce([&](Vask::ConfigInfoEx *c) { config = c; });
   Ref<Vask::HostList> list(new Vask::HostList());
   service_->SetHostList(list.GetPtr(), {});
   ASSERT_TRUE(metadata);
   // The parts must exist even though they are empty.
   EXPECT_TRUE(metadata->dictionary && metadata->compatMatrix && metadata->protectionList);
   ASSERT_TRUE(config);
   EXPECT_TRUE(config->teskConfig && config->lodunConfig);

   testing::Mock::VerifyAndClearExpectations(&*cluster_);
   EXPECT_CALL(*cluster_, SetVmMetadata(_, _)).Times(0);
   EXPECT_CALL(*cluster_, SetClusterConfig(_)).Times(0);
   list->version = 1;
   service_->SetHostList(list.GetPtr(), {});
}

// The master is named only in two roles. A slave gives the id of the master it is connected to, if
// it has one; a master gives its own, host-12, whatever the cluster manager answers. At startup a
// known master is still left out.
TEST_F(RavikServiceTest, ClusterInfoNamesTheMasterWhereOneIsKnown) {
   ON_CALL(*cluster_, GetHostListVersion()).WillByDefault(Return(7));
   ON_CALL(*cluster_, GetFaultDomainId()).WillByDefault(Return(std::string("fd-1")));
   ON_CALL(*cluster_, GetClusterConfigVersion()).WillByDefault(Return(8));
   ON_CALL(*cluster_, GetVmMetadataVersion()).WillByDefault(Return(9));
   MsgLibTesting::Recorder recorder;
   MsgLibTesting::SocketPairConnection pair(recorder);
   Ref<Vask::Cluster::ClusterMaster> master(new Vask::Cluster::ClusterMaster(pair.connection, "host-1"));
   ForgetMaster forget{*cluster_};
   struct Case {
      uint32_t state;
      bool masterKnown;
      const char *masterId;  // null: unset
   } cases[] = {
      {kStartup, true, nullptr}, {kSlave, false, nullptr}, {kSlave, true, "host-1"}, {kMaster, true, "host-12"}};
   for (const Case &c : cases) {
      service_.AnnounceState(c.state);
      // Set anew for each case; the latest default action is the one that applies.
      ON_CALL(*cluster_, GetMaster(_))
         .WillByDefault(SetArgReferee<0>(c.masterKnown ? master : Ref<Vask::Cluster::ClusterMaster>()));
      Ref<Vask::ClusterInfo> info;
      service_->RetrieveClusterInfo(info);
      EXPECT_EQ(info->masterId.isSet, c.masterId != nullptr) << c.state;
      if (c.masterId != nullptr) {
         EXPECT_EQ(info->masterId.value, c.masterId);
      }
      EXPECT_EQ(info->hostListVersion, 7);
      EXPECT_EQ(info->faultDomainId, "fd-1");
      EXPECT_EQ(info->configVersion, 8);
      EXPECT_EQ(info->vmMetadataVersion, 9);
   }
}

TEST_F(RavikServiceTest, TheManagementServersPlacementCallsCountOnlyOnTheMaster) {
   // A strict mock fails on a call without an expectation, so the loop over the other roles needs
   // no checks of its own.
   Ref<testing::StrictMock<PlacementMocks::MockPlacementService>> placement(
      new testing::StrictMock<PlacementMocks::MockPlacementService>());
   Vask::Placement::SetPlacementServiceForTest(Ref<Vask::Placement::PlacementService>(placement.GetPtr()));
   Ref<Vask::PlacementUpdate> update(new Vask::PlacementUpdate());
   update->requestId = 12;
   // The state 4 stands for one more role that is not master.
   for (uint32_t state : {kStartup, kSlave, 4u}) {
      service_.AnnounceState(state);
      service_->SetPlacementUpdate(update.GetPtr());
      service_->SetHeartBeat();
      service_->SetClusterViewMismatch();
   }
   service_.AnnounceState(kMaster);
   // The request id is taken from the update and passed beside it.
   EXPECT_CALL(*placement, SetPlacementUpdate(12, update.GetPtr())).WillOnce(Return(true));
   EXPECT_CALL(*placement, SetHeartBeat());
   EXPECT_CALL(*placement, SetClusterViewMismatch());
   service_->SetPlacementUpdate(update.GetPtr());
   service_->SetHeartBeat();
   service_->SetClusterViewMismatch();
   EXPECT_TRUE(Logged(kLogVerbose, "Receiving the placement update - 12"));
   EXPECT_TRUE(Logged(kLogVerbose, "Set the cluster view mismatch flag "));

   // Without a placement service there is nobody to tell.
   Vask::Placement::SetPlacementServiceForTest({});
   // The host is still master here, so only the missing service stops the call, which must end
   // quietly.
   service_->SetPlacementUpdate(update.GetPtr());
}

TEST_F(RavikServiceTest, ThePublishedPlacementRequestIsAnnounced) {
   Watch();
   Ref<Vask::PlacementRequest> request(new Vask::PlacementRequest());
   request->requestId = 5;
   // A static call, which has to find the registered service by itself for the watcher to see the
   // change.
   EXPECT_TRUE(RavikServiceImpl::PublishVmPlacementRequest(request.GetPtr()));
   EXPECT_THAT(Changes(), ElementsAre("assign vmPlacementRequest"));
   EXPECT_EQ(service_.Published()->requestId, 5);
}

TEST_F(RavikServiceTest, LogoutWithoutALoginDoesNothing) {
   Ref<Brask::Session> session;
   Brask::CreateSession("52a1", -1, session);
   Ref<Pektra::Activation> activation = ZarvTesting::MakeActivation(
      service_->_GetMoRef(), Pektra::GetManagedType<Vask::RavikService>(), "logout", {}, nullptr, session.GetPtr());
   // Logout takes no arguments: it finds its session through the current activation, which this
   // scope puts in place until the test ends.
   Pektra::ActivationScope scope(activation.GetPtr(), Pektra::GetCurrentActivation());
   service_->RavikServiceLogout();
   EXPECT_TRUE(Logged(kLogVerbose, "Session 52a1 is not logged in - nothing to do"));
   // A session without login data must stay open.
   EXPECT_FALSE(session->IsClosed());

   // The login data is what makes the session count as logged in; the second call therefore closes
   // it.
   session->SetAuthData(Ref<RavikSessionAuthData>(new RavikSessionAuthData("zarvuser", false)).GetPtr());
   service_->RavikServiceLogout();
   EXPECT_TRUE(Logged(kLogVerbose, "Logging out of session (id=52a1, user=zarvuser)"));
   EXPECT_TRUE(session->IsClosed());
}

// Uses no fixture, so the statement that runs in the child process sets up the settings and the
// service itself. Returning from the shutdown call fails the test just as another exit status
// would.
TEST(RavikServiceShutdownTest, ShutdownEndsTheProcessWithStatusZero) {
   // In this style the child runs the test program afresh and does not merely continue from a
   // fork, in which threads started earlier would be missing.
   GTEST_FLAG_SET(death_test_style, "threadsafe");
   EXPECT_EXIT(
      {
         ZarvTesting::Settings();
         Ref<RavikServiceImpl> service(new RavikServiceImpl("ravikService"));
         service->RavikServiceShutdown();
      },
      testing::ExitedWithCode(0), "");
}

}  // namespace
