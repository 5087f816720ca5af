// The update loop, the connection state and the reconnect monitor against the host-management
// service double on a real socket.

#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>

#include "tamsk/lib/brask/system/clock.h"
#include "zarv/vask/ravik/interfaces/agentEndpoints.h"
#include "zarv/vask/ravik/inventory/hal/halCnxState.h"
#include "zarv/vask/ravik/inventory/hal/halCnxTestSupport.h"
#include "zarv/vask/ravik/inventory/hal/ravikHalPropertyListener.h"
#include "zarv/vask/ravik/inventory/hal/ravikInvtHost.h"
#include "zarv/vask/ravik/inventory/hal/ravikTaskInfo.h"

namespace {

using Brask::Ref;
using Brask::Service::kLogError;
using Brask::Service::kLogVerbose;
using Pektra::Core::ObjectUpdateKind;
using ::testing::ElementsAre;

// A filter over the objects the traversal reaches from obj (none: obj itself), reporting path.
Ref<Pektra::Core::FilterSpec> Filter(const Pektra::Type *type, const std::string &path, Pektra::MoRef *obj,
                                     const std::string &traversalPath = std::string(),
                                     const Pektra::Type *traversalType = nullptr) {
   Ref<Pektra::Core::PropertySpec> property(new Pektra::Core::PropertySpec());
   property->type = Pektra::TypeName(type->GetName());
   property->GetPathSet()->Append(Pektra::PropertyPath(path));
   Ref<Pektra::Core::ObjectSpec> object(new Pektra::Core::ObjectSpec());
   object->obj = obj;
   object->skip = false;
   if (traversalType != nullptr) {
      Ref<Pektra::Core::TraversalSpec> traversal(new Pektra::Core::TraversalSpec());
      traversal->name = std::string("t");
      traversal->type = Pektra::TypeName(traversalType->GetName());
      traversal->path = Pektra::PropertyPath(traversalPath);
      traversal->skip = false;
      object->skip = true;
      object->GetSelectSet()->Append(traversal.GetPtr());
   }
   Ref<Pektra::Core::FilterSpec> filter(new Pektra::Core::FilterSpec());
   filter->GetPropSet()->Append(property.GetPtr());
   filter->GetObjectSet()->Append(object.GetPtr());
   return filter;
}

Pektra::MoRef *RefOf(Pektra::ManagedObject *stub) { return stub != nullptr ? stub->_GetMoRef() : nullptr; }

// One object update as a listener saw it.
struct Seen {
   ObjectUpdateKind kind;
   std::string id;
   std::string value;
};

// A listener whose filter is built by a function of the current connection; it records what it gets
// and can be told to throw.
class RecordingListener : public RavikHalPropertyListener, public Brask::ObjectImpl {
public:
   using SpecMaker = std::function<Ref<Pektra::Core::FilterSpec>()>;
   RecordingListener(SpecMaker maker, bool partial) : _maker(std::move(maker)), _partial(partial) {}

   void ProcessUpdates(Pektra::DataArray<Pektra::Core::ObjectUpdate> *updates) override {
      std::lock_guard<std::mutex> hold(_mutex);
      ++_batches;
      for (uint32_t i = 0; i < updates->GetLength(); ++i) {
         Pektra::Core::ObjectUpdate *update = updates->Get(i);
         std::string value;
         for (uint32_t c = 0; update->changeSet && c < update->changeSet->GetLength(); ++c) {
            Pektra::Any *val = update->changeSet->Get(c)->val.GetPtr();
            if (auto *e = dynamic_cast<Pektra::Primitive<Tamsk::VirtualMachine::PowerState> *>(val)) {
               value = e->GetValue() == Tamsk::VirtualMachine::PowerState::poweredOn ? "on" : "off";
            }
         }
         _seen.push_back(Seen{update->kind, update->obj ? update->obj->GetId() : std::string(), value});
      }
      _changed.notify_all();
      if (_throwing) {
         Brask::ThrowTypeMismatchException(typeid(Tamsk::TaskInfo), typeid(Pektra::Core::ObjectUpdate));
      }
   }
   void GetFilterSpec(Ref<Pektra::Core::FilterSpec> &out) override { out = _maker(); }
   bool WantsPartialUpdates() override { return _partial; }

   // Waits (30 s at most) until at least count updates arrived.
   bool WaitFor(size_t count) {
      std::unique_lock<std::mutex> hold(_mutex);
      return _changed.wait_for(hold, std::chrono::seconds(30), [&] { return _seen.size() >= count; });
   }
   std::vector<Seen> SeenUpdates() {
      std::lock_guard<std::mutex> hold(_mutex);
      return _seen;
   }
   void SetThrowing(bool throwing) {
      std::lock_guard<std::mutex> hold(_mutex);
      _throwing = throwing;
   }

private:
   SpecMaker _maker;
   bool _partial;
   std::mutex _mutex;
   std::condition_variable _changed;
   std::vector<Seen> _seen;
   int _batches = 0;
   bool _throwing = false;
};

using ProxyEndpoint = Tamsk::ProxyService::LocalServiceSpec;

Ref<ProxyEndpoint> Endpoint(const std::string &serverNamespace, int32_t port, const std::string &accessMode) {
   Ref<ProxyEndpoint> endpoint(new ProxyEndpoint());
   endpoint->serverNamespace = serverNamespace;
   endpoint->accessMode = accessMode;
   endpoint->port = port;
   return endpoint;
}

// The agent's endpoints as its SOAP layer publishes them; the SOAP adapter's access mode is the
// test's.
class TestEndpoints : public Vask::AgentEndpoints, public Brask::ObjectImpl {
public:
   void MakeSoapAdapterServiceSpec(Ref<ProxyEndpoint> &out) override {
      std::lock_guard<std::mutex> hold(_mutex);
      out = Endpoint("/ravik", 9089, _soapMode);
   }
   void MakeDebugBrowserServiceSpec(Ref<ProxyEndpoint> &out) override {
      out = Endpoint("/mobravik", 9090, "httpsWithRedirect");
   }
   void SetSoapMode(const std::string &mode) {
      std::lock_guard<std::mutex> hold(_mutex);
      _soapMode = mode;
   }

private:
   std::mutex _mutex;
   std::string _soapMode = "httpsOnly";
};

// What the connect callback heard.
class StateLog {
public:
   void Add(RavikInvtHost::ConnectState state) {
      std::lock_guard<std::mutex> hold(_mutex);
      std::string text;
      RavikInvtHost::ConnectStateToString(state, text);
      _states.push_back(text);
      _changed.notify_all();
   }
   bool WaitFor(size_t count) {
      std::unique_lock<std::mutex> hold(_mutex);
      return _changed.wait_for(hold, std::chrono::seconds(30), [&] { return _states.size() >= count; });
   }
   std::vector<std::string> States() {
      std::lock_guard<std::mutex> hold(_mutex);
      return _states;
   }

private:
   std::mutex _mutex;
   std::condition_variable _changed;
   std::vector<std::string> _states;
};

class HalCnxUpdatesTest : public HalCnxTesting::HalCnxMonitoredTest {
protected:
   void SetUp() override {
      HalCnxMonitoredTest::SetUp();
      Vask::AgentEndpoints::Publish(endpoints_);
      states_ = std::make_shared<StateLog>();
      vms_ = MakeListener(
         [] {
            return Filter(Pektra::GetType<Tamsk::VirtualMachine>(), "runtime.powerState",
                          RefOf(HalCnx::GetVmFolder().GetPtr()), "childEntity", Pektra::GetType<Tamsk::Folder>());
         },
         true);
   }

   void StartService() {
      HalCnxServiceTest::StartService();
      Command("vm add vm-42");
   }

   // The listeners go once the connection is down, before the monitor starts afresh.
   void TearDown() override {
      DropConnection();
      for (const Ref<RecordingListener> &listener : listeners_) {
         HalCnx::UnregisterListener(listener.GetPtr());
      }
      HalCnx::CalydMonitor::Init();
      HalCnx::CalydMonitor::SetComponentHealthCalls({}, {});
      Vask::AgentEndpoints::Publish({});
      HalCnxServiceTest::TearDown();
   }

   Ref<RecordingListener> MakeListener(RecordingListener::SpecMaker maker, bool partial) {
      Ref<RecordingListener> listener(new RecordingListener(std::move(maker), partial));
      listeners_.push_back(listener);
      return listener;
   }
   void Register(RecordingListener *listener) { HalCnx::RegisterListener(listener); }

   // The monitor started, as the inventory's start does it, with every state the connect callback
   // hears recorded.
   void StartMonitor() {
      std::shared_ptr<StateLog> states = states_;
      ASSERT_TRUE(RavikInvtHost::SetConnectCallback([states](RavikInvtHost::ConnectState s) { states->Add(s); }));
   }
   // Up and logged in through the monitor.
   void ConnectThroughMonitor() {
      ASSERT_NO_FATAL_FAILURE(StartMonitor());
      ASSERT_TRUE(RavikInvtHost::IsConnected());
      ASSERT_TRUE(HalCnx::IsConnected());
   }

   // The service up with vm-42, the VM listener's first full state received.
   void ConnectWithVms() {
      StartService();
      AuthenticateToService();
      Register(vms_.GetPtr());
      ASSERT_NO_FATAL_FAILURE(ConnectThroughMonitor());
      ASSERT_TRUE(vms_->WaitFor(1));
   }

   size_t Count(const std::string &method) {
      std::vector<std::string> methods = Methods();
      return static_cast<size_t>(std::count(methods.begin(), methods.end(), method));
   }

   std::shared_ptr<StateLog> states_;
   Ref<TestEndpoints> endpoints_{new TestEndpoints()};
   Ref<RecordingListener> vms_;
   std::vector<Ref<RecordingListener>> listeners_;
};

TEST_F(HalCnxUpdatesTest, AListenerGetsTheFullStateThenAPowerChangeAsAModify) {
   StartService();
   AuthenticateToService();
   Register(vms_.GetPtr());
   EXPECT_EQ(Count("CreateFilter"), 0u) << "no filter before the first connection";
   ConnectThroughMonitor();
   EXPECT_THAT(states_->States(), ElementsAre("Connected"));
   // The VMs' filter and the publisher's task filter.
   EXPECT_EQ(Count("CreateFilter"), 2u);
   EXPECT_TRUE(HalCnx::IsListenerStarted());

   ASSERT_TRUE(vms_->WaitFor(1));
   std::vector<Seen> seen = vms_->SeenUpdates();
   EXPECT_EQ(seen[0].kind, ObjectUpdateKind::enter);
   EXPECT_EQ(seen[0].value, "off");

   Command("vm power vm-42 on");
   ASSERT_TRUE(vms_->WaitFor(2));
   seen = vms_->SeenUpdates();
   EXPECT_EQ(seen[1].kind, ObjectUpdateKind::modify);
   EXPECT_EQ(seen[1].id, seen[0].id);
   EXPECT_EQ(seen[1].value, "on");
   EXPECT_TRUE(Logged(Brask::Service::kLogTrivia, "MaxObjectUpdates from WFU = 50"));

   // Connected already: no second login, no callback.
   size_t logins = Count("Login");
   EXPECT_TRUE(RavikInvtHost::Connect());
   EXPECT_EQ(Count("Login"), logins);
   EXPECT_EQ(states_->States().size(), 1u);
}

TEST_F(HalCnxUpdatesTest, ABrokenWaitDisconnectsAndTheMonitorReconnectsWithTheFullState) {
   ZarvTesting::WatchedClock &clock = ZarvTesting::NewClock();
   Brask::System::ScopedClock scoped(clock);
   ZarvTesting::ScopedSetting period("ravik.calydMonitorPeriod", "5");
   HalCnx::CalydMonitor::Init();
   ASSERT_NO_FATAL_FAILURE(ConnectWithVms());

   // The drop must meet a wait that the service holds: one dropped before the agent sends its next
   // wait breaks nothing, since that wait goes out on a new connection. The next wait is either
   // held at once or, when it reached the collector before the stall, ends with this change and
   // the one after it is held.
   Command("waits stall");
   Command("vm power vm-42 on");
   ASSERT_TRUE(ZarvTesting::Eventually([&] { return service_->GetInventory().HeldCalls() > 0; }));
   Command("drop");
   ASSERT_TRUE(states_->WaitFor(2));
   EXPECT_THAT(states_->States(), ElementsAre("Connected", "NotConnected"));
   EXPECT_FALSE(RavikInvtHost::IsConnected());
   EXPECT_FALSE(HalCnx::IsConnected());
   // Logged after the callback heard of the loss.
   EXPECT_TRUE(ZarvTesting::Eventually([&] { return Logged(kLogError, "Lost the connection to calyd"); }));
   ASSERT_TRUE(
      ZarvTesting::Eventually([&] { return Logged(kLogVerbose, "Scheduling a reconnection to calyd in 5 seconds"); }));
   EXPECT_TRUE(Logged(kLogError, "Error calling WaitForUpdates: "));
   Command("waits resume");

   const size_t logins = Count("Login");
   const size_t seenBefore = vms_->SeenUpdates().size();
   clock.Advance(5 * 1000000);
   ASSERT_TRUE(states_->WaitFor(3));
   EXPECT_EQ(states_->States()[2], "Connected");
   EXPECT_GT(Count("Login"), logins);
   // The new connection starts without a version: the VM enters again, powered on.
   ASSERT_TRUE(vms_->WaitFor(seenBefore + 1));
   EXPECT_EQ(vms_->SeenUpdates()[seenBefore].kind, ObjectUpdateKind::enter);
   EXPECT_EQ(vms_->SeenUpdates()[seenBefore].value, "on");
}

TEST_F(HalCnxUpdatesTest, AThrowingListenerCountsAsABrokenWait) {
   ZarvTesting::WatchedClock &clock = ZarvTesting::NewClock();
   Brask::System::ScopedClock scoped(clock);
   HalCnx::CalydMonitor::Init();
   StartService();
   AuthenticateToService();
   vms_->SetThrowing(true);
   Register(vms_.GetPtr());
   // The first update breaks the connection, which may then be down again before the monitor's
   // start has returned: only what the callback heard tells that it was up.
   ASSERT_NO_FATAL_FAILURE(StartMonitor());
   ASSERT_TRUE(states_->WaitFor(2));
   EXPECT_THAT(states_->States(), ElementsAre("Connected", "NotConnected"));
   EXPECT_TRUE(Logged(kLogError, "Error calling WaitForUpdates: "));
   // The timer is armed after the callback heard of the loss.
   ASSERT_TRUE(
      ZarvTesting::Eventually([&] { return Logged(kLogVerbose, "Scheduling a reconnection to calyd in 20 seconds"); }));

   vms_->SetThrowing(false);
   clock.Advance(20 * 1000000);
   ASSERT_TRUE(states_->WaitFor(3));
   // The next connection reports the full state again.
   ASSERT_TRUE(vms_->WaitFor(2));
   EXPECT_EQ(vms_->SeenUpdates()[1].kind, ObjectUpdateKind::enter);
}

TEST_F(HalCnxUpdatesTest, AFailedListenerStartDisconnectsAgain) {
   StartService();
   AuthenticateToService();
   Ref<RecordingListener> failing =
      MakeListener([]() -> Ref<Pektra::Core::FilterSpec> { HalCnx::ThrowHostCommunication(); }, false);
   Register(failing.GetPtr());
   std::shared_ptr<StateLog> states = states_;
   ASSERT_TRUE(RavikInvtHost::SetConnectCallback([states](RavikInvtHost::ConnectState s) { states->Add(s); }));
   EXPECT_FALSE(RavikInvtHost::IsConnected());
   EXPECT_THAT(states_->States(), ElementsAre("Connected", "NotConnected"));
   EXPECT_TRUE(Logged(kLogError, "Error starting property collector listener: "));
   EXPECT_TRUE(Logged(kLogError, "Could not load data from calyd"));
   EXPECT_TRUE(Logged(kLogError, "Lost the connection to calyd"));
   EXPECT_FALSE(HalCnx::IsListenerStarted());
}

TEST_F(HalCnxUpdatesTest, AFailedLoginCallsNoCallback) {
   StartService();
   AuthenticateToService();
   Command("fail acquireLocalTicket times=5");
   std::shared_ptr<StateLog> states = states_;
   ASSERT_TRUE(RavikInvtHost::SetConnectCallback([states](RavikInvtHost::ConnectState s) { states->Add(s); }));
   EXPECT_FALSE(RavikInvtHost::IsConnected());
   EXPECT_TRUE(states_->States().empty());
   EXPECT_TRUE(Logged(kLogVerbose, "Scheduling a reconnection to calyd in 20 seconds"));
}

TEST_F(HalCnxUpdatesTest, InvalidPropertyLeavesThatListenerWithoutAFilterAndTheOthersRun) {
   StartService();
   AuthenticateToService();
   Ref<RecordingListener> invalid = MakeListener(
      [] {
         return Filter(Pektra::GetType<Tamsk::VirtualMachine>(), "no.such.property",
                       RefOf(HalCnx::GetVmFolder().GetPtr()), "childEntity", Pektra::GetType<Tamsk::Folder>());
      },
      false);
   Register(invalid.GetPtr());
   Register(vms_.GetPtr());
   ConnectThroughMonitor();
   EXPECT_TRUE(Logged(kLogError, "caught InvalidProperty::Exception for no.such.property - filter creation failed"))
      << ::testing::PrintToString(Lines(kLogError));
   ASSERT_TRUE(vms_->WaitFor(1));
   EXPECT_TRUE(invalid->SeenUpdates().empty());
}

Ref<Pektra::Core::FilterUpdate> FilterUpdateOf(Pektra::MoRef *filter, std::vector<Ref<Pektra::MoRef>> objects,
                                               const std::string &change = "name") {
   Ref<Pektra::Core::FilterUpdate> update(new Pektra::Core::FilterUpdate());
   update->filter = filter;
   for (const Ref<Pektra::MoRef> &obj : objects) {
      Ref<Pektra::Core::ObjectUpdate> object(new Pektra::Core::ObjectUpdate());
      object->obj = obj;
      object->kind = ObjectUpdateKind::enter;
      Ref<Pektra::Core::Change> value(new Pektra::Core::Change());
      value->name = Pektra::PropertyPath(change);
      if (change == "info") {
         Ref<Tamsk::TaskInfo> info(new Tamsk::TaskInfo());
         info->key = obj->GetId();
         info->state = Tamsk::TaskInfo::State::running;
         value->val = info.GetPtr();
      }
      object->GetChangeSet()->Append(value.GetPtr());
      update->GetObjectSet()->Append(object.GetPtr());
   }
   return update;
}

Ref<Pektra::MoRef> RefTo(const Pektra::Type *type, const std::string &id) {
   Ref<Pektra::MoRef> ref;
   Pektra::MoRef::Get(ref, type, id);
   return ref;
}

// The routing of one update set, with the filters set by hand: no service is needed.
TEST_F(HalCnxUpdatesTest, AnUpdateSetGoesToTheListenersByFilterAndTheRestToThePublisher) {
   Ref<RecordingListener> other = MakeListener([] { return Ref<Pektra::Core::FilterSpec>(); }, false);
   Register(vms_.GetPtr());
   Register(other.GetPtr());
   Ref<Pektra::MoRef> first = RefTo(Pektra::GetManagedType<Pektra::Core::PropertyFilter>(), "filter-1");
   Ref<Pektra::MoRef> second = RefTo(Pektra::GetManagedType<Pektra::Core::PropertyFilter>(), "filter-2");
   {
      ZarvMutexHold hold(HalCnx::GetListenerLock());
      for (HalCnxState::ListenerEntry &entry : HalCnxState::Get().listeners) {
         if (entry.listener.GetPtr() == vms_.GetPtr()) {
            entry.filter = first;
         } else if (entry.listener.GetPtr() == other.GetPtr()) {
            entry.filter = second;
         }
      }
   }
   Ref<Pektra::MoRef> vm = RefTo(Pektra::GetType<Tamsk::VirtualMachine>(), "vm-42");
   Ref<Pektra::MoRef> task = RefTo(Pektra::GetType<Tamsk::Task>(), "hostTask-routed");
   Ref<Pektra::Core::UpdateSet> set(new Pektra::Core::UpdateSet());
   set->version = "7";
   set->GetFilterSet()->Append(FilterUpdateOf(first.GetPtr(), {vm}).GetPtr());
   // The second update of one filter is not that listener's: it goes to the publisher.
   set->GetFilterSet()->Append(FilterUpdateOf(first.GetPtr(), {task}, "info").GetPtr());
   // Empty: consumed, not delivered.
   set->GetFilterSet()->Append(FilterUpdateOf(second.GetPtr(), {}).GetPtr());
   auto waiter = std::make_shared<RavikTaskInfoListener>();
   size_t unclaimed = HalCnx::GetPublisher()->GetUnclaimedCount();

   // The loop is stopped: the set is still delivered, and no wait follows.
   HalCnx::StopUpdates();
   HalCnx::OnWaitForUpdatesDone(nullptr, set.GetPtr());
   ASSERT_EQ(vms_->SeenUpdates().size(), 1u);
   EXPECT_EQ(vms_->SeenUpdates()[0].id, "vm-42");
   EXPECT_TRUE(other->SeenUpdates().empty());
   EXPECT_EQ(HalCnx::GetPublisher()->GetUnclaimedCount(), unclaimed + 1);
   EXPECT_FALSE(Logged(kLogError, "Error calling WaitForUpdates")) << ::testing::PrintToString(Lines(kLogError));
   {
      ZarvMutexHold hold(HalCnx::GetListenerLock());
      EXPECT_EQ(HalCnxState::Get().updateVersion, "7");
      EXPECT_FALSE(HalCnxState::Get().updateLoop);
   }
   HalCnx::GetPublisher()->RemoveChannel(task.GetPtr());
}

TEST(RavikInvtHostTest, ConnectStatesHaveTheirNames) {
   std::string text;
   RavikInvtHost::ConnectStateToString(RavikInvtHost::Connected, text);
   EXPECT_EQ(text, "Connected");
   RavikInvtHost::ConnectStateToString(RavikInvtHost::NotConnected, text);
   EXPECT_EQ(text, "NotConnected");
}

}  // namespace

namespace {

// The rulesets as the double holds them: key to enabled.
std::map<std::string, bool> Rulesets(HalCnxTesting::HostServiceDouble &service) {
   Ref<Tamsk::Host::FirewallInfo> info;
   service.GetInventory().GetFirewall().GetFirewallInfo(info);
   std::map<std::string, bool> out;
   for (uint32_t i = 0; info->ruleset && i < info->ruleset->GetLength(); ++i) {
      out[info->ruleset->Get(i)->key] = info->ruleset->Get(i)->enabled;
   }
   return out;
}

// "namespace port mode" of each endpoint the double's reverse proxy holds, in its order.
std::vector<std::string> Endpoints(HalCnxTesting::HostServiceDouble &service) {
   Ref<Pektra::DataArray<Tamsk::ProxyService::ServiceSpec>> list;
   ZarvTesting::OnPool([&] { service.GetInventory().GetProxyService().GetEndpointList(list); });
   std::vector<std::string> out;
   for (uint32_t i = 0; list && i < list->GetLength(); ++i) {
      auto *local = dynamic_cast<ProxyEndpoint *>(list->Get(i));
      out.push_back(list->Get(i)->serverNamespace + " " + (local ? std::to_string(local->port) : "-") + " " +
                    list->Get(i)->accessMode);
   }
   return out;
}

TEST_F(HalCnxUpdatesTest, EachConnectionPointsTheReverseProxyAtTheAgentsTwoEndpoints) {
   StartService();
   AuthenticateToService();
   Testing::HostService::ProxyServiceImpl &proxy = service_->GetInventory().GetProxyService();
   const Ref<ProxyEndpoint> soap = Endpoint("/ravik", 9089, "httpsOnly");
   const Ref<ProxyEndpoint> browser = Endpoint("/mobravik", 9090, "httpsWithRedirect");
   struct Case {
      const char *name;
      std::vector<Ref<ProxyEndpoint>> before;
      const char *soapMode;
      std::vector<std::string> after;
      size_t removed;
      size_t added;
   } const cases[] = {
      {"none yet: the SOAP adapter's first",
       {},
       "httpsOnly",
       {"/ravik 9089 httpsOnly", "/mobravik 9090 httpsWithRedirect"},
       0,
       2},
      {"both right", {soap, browser}, "httpsOnly", {"/ravik 9089 httpsOnly", "/mobravik 9090 httpsWithRedirect"}, 0, 0},
      {"the SOAP adapter on another port, no browser, another service's left alone",
       {Endpoint("/metrics", 8400, "httpsOnly"), Endpoint("/ravik", 9189, "httpsOnly")},
       "httpsOnly",
       {"/metrics 8400 httpsOnly", "/ravik 9089 httpsOnly", "/mobravik 9090 httpsWithRedirect"},
       1,
       2},
      {"without TLS",
       {soap, browser},
       "httpAndHttps",
       {"/mobravik 9090 httpsWithRedirect", "/ravik 9089 httpAndHttps"},
       1,
       1},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.name);
      ZarvTesting::OnPool([&] {
         for (const char *serverNamespace : {"/ravik", "/mobravik", "/metrics"}) {
            proxy.SetEndpoint(serverNamespace, nullptr);
         }
         for (const Ref<ProxyEndpoint> &endpoint : c.before) {
            proxy.SetEndpoint(endpoint->serverNamespace, endpoint.GetPtr());
         }
      });
      endpoints_->SetSoapMode(c.soapMode);
      capture_.Clear();
      ASSERT_TRUE(RavikInvtHost::Connect());
      EXPECT_EQ(Endpoints(*service_), c.after);
      EXPECT_EQ(Count("RemoveEndpoint"), c.removed);
      EXPECT_EQ(Count("AddEndpoint"), c.added);
      EXPECT_EQ(Logged(kLogVerbose, "Updating proxy endpoint for /ravik"), c.removed != 0);
      RavikInvtHost::Disconnect();
   }
}

// A process without the SOAP layer (these tests, or an agent before its start) has no endpoints
// to offer: the proxy keeps what it has.
TEST_F(HalCnxUpdatesTest, WithoutPublishedEndpointsTheReverseProxyIsLeftAlone) {
   StartService();
   AuthenticateToService();
   Vask::AgentEndpoints::Publish({});
   Testing::HostService::ProxyServiceImpl &proxy = service_->GetInventory().GetProxyService();
   ZarvTesting::OnPool([&] {
      proxy.SetEndpoint("/mobravik", nullptr);
      proxy.SetEndpoint("/metrics", nullptr);
      proxy.SetEndpoint("/ravik", Endpoint("/ravik", 9189, "httpsOnly").GetPtr());
   });
   capture_.Clear();
   ASSERT_TRUE(RavikInvtHost::Connect());
   EXPECT_EQ(Endpoints(*service_), (std::vector<std::string>{"/ravik 9189 httpsOnly"}));
   EXPECT_EQ(Count("RemoveEndpoint"), 0u);
   EXPECT_EQ(Count("AddEndpoint"), 0u);
   RavikInvtHost::Disconnect();
}

// A listener start that throws (here the reverse proxy's fault) must not leave the agent marked
// connected with no update loop: the next attempt would report success and nothing would follow.
TEST_F(HalCnxUpdatesTest, AListenerStartThatThrowsDisconnectsAgain) {
   StartService();
   AuthenticateToService();
   ZarvTesting::OnPool([&] { service_->GetInventory().GetProxyService().SetEndpoint("/ravik", nullptr); });
   Command("fail addEndpoint times=1");
   std::shared_ptr<StateLog> states = states_;
   ASSERT_TRUE(RavikInvtHost::SetConnectCallback([states](RavikInvtHost::ConnectState s) { states->Add(s); }));
   EXPECT_FALSE(RavikInvtHost::IsConnected());
   EXPECT_THAT(states_->States(), ElementsAre("Connected", "NotConnected"));
   EXPECT_TRUE(Logged(kLogError, "Lost the connection to calyd"));
   EXPECT_FALSE(HalCnx::IsListenerStarted());

   EXPECT_TRUE(RavikInvtHost::Connect());
   EXPECT_TRUE(HalCnx::IsListenerStarted());
   EXPECT_EQ(Count("CreateFilter"), 1u) << "the task publisher's";
}

TEST_F(HalCnxUpdatesTest, TheFirewallOpensAndClosesTheAgentsRulesetAndNeverDisablesFaultTolerance) {
   StartService();
   AuthenticateToService();
   // Without a firewall system, nothing to do and nothing called. A disconnection keeps the one
   // an earlier test's connection found, so it is dropped here.
   Brask::AtomicStore(HalCnxState::Get().firewallSystem, Ref<Tamsk::Host::FirewallSystem>());
   EXPECT_TRUE(HalCnx::ConfigureFirewall(true, 8182, 8182));
   EXPECT_TRUE(Logged(kLogVerbose, "No firewall system"));
   EXPECT_TRUE(Calls().empty());

   using Rule = Testing::HostService::FirewallSystemImpl::Rule;
   service_->GetInventory().GetFirewall().PutRuleset("faultTolerance", false, {});
   ConnectThroughMonitor();
   EXPECT_TRUE(HalCnx::ConfigureFirewall(true, 8182, 8182));
   EXPECT_TRUE(Logged(kLogVerbose, "Enabling faultTolerance firewall ruleset"));
   EXPECT_TRUE(Logged(kLogVerbose, "Enabling ravik firewall ruleset"));
   EXPECT_EQ(Rulesets(*service_), (std::map<std::string, bool>{{"faultTolerance", true}, {"ravik", true}}));
   EXPECT_TRUE(HalCnx::ConfigureFirewall(true, 8182, 8182));
   EXPECT_TRUE(Logged(kLogVerbose, "Firewall already configured for ravik"));

   capture_.Clear();
   EXPECT_TRUE(HalCnx::ConfigureFirewall(false, 8182, 8182));
   EXPECT_TRUE(Logged(kLogVerbose, "Configuring firewall to close tcp(8182) and udp(8182)"));
   EXPECT_TRUE(Logged(kLogVerbose, "Disabling ravik firewall ruleset"));
   EXPECT_TRUE(Logged(kLogVerbose, "Skip disabling FT firewall ruleset"));
   EXPECT_EQ(Rulesets(*service_), (std::map<std::string, bool>{{"faultTolerance", true}, {"ravik", false}}));
   EXPECT_EQ(Count("RefreshFirewall"), 0u);

   // Rules for other ports, or one rule short: the walk leaves the ruleset alone, and it is enabled
   // after a refresh.
   struct Case {
      const char *name;
      std::vector<Rule> rules;
   } const cases[] = {
      {"no outbound udp", {{8182, false, "tcp"}, {8182, true, "tcp"}, {8182, false, "udp"}}},
      {"another tcp port", {{902, false, "tcp"}, {902, true, "tcp"}, {8182, false, "udp"}, {8182, true, "udp"}}},
      {"udp as tcp", {{8182, false, "tcp"}, {8182, true, "tcp"}, {8182, false, "tcp"}, {8182, true, "tcp"}}},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.name);
      service_->GetInventory().GetFirewall().PutRuleset("ravik", false, c.rules);
      capture_.Clear();
      EXPECT_TRUE(HalCnx::ConfigureFirewall(true, 8182, 8182));
      EXPECT_FALSE(Logged(kLogVerbose, "Enabling ravik firewall ruleset"));
      std::vector<std::string> methods = Methods();
      methods.erase(std::remove(methods.begin(), methods.end(), "WaitForUpdatesEx"), methods.end());
      EXPECT_EQ(methods, (std::vector<std::string>{"RetrieveProperties", "RefreshFirewall", "EnableRuleset"}));
      EXPECT_TRUE(Rulesets(*service_)["ravik"]);
   }
}

}  // namespace

namespace {

TEST_F(HalCnxUpdatesTest, AHostTaskReachesATaskListenerUntilItSucceeds) {
   StartService();
   AuthenticateToService();
   ConnectThroughMonitor();
   auto listener = std::make_shared<RavikTaskInfoListener>();
   Ref<Pektra::MoRef> vmRef = RefTo(Pektra::GetType<Tamsk::VirtualMachine>(), "1");
   Ref<Tamsk::VirtualMachine> vm;
   HalCnx::GetStub<Tamsk::VirtualMachine>(vmRef->GetId(), vm);
   Ref<Pektra::MoRef> task;
   vm->PowerOnVM(nullptr, task);
   ASSERT_TRUE(task);

   std::mutex mutex;
   std::condition_variable answered;
   int answers = 0;
   Ref<TaskInfoChannel> channel;
   Ref<Tamsk::TaskInfo> result;
   std::vector<Tamsk::TaskInfo::State> states;
   for (int round = 0; round < 20 && (states.empty() || states.back() != Tamsk::TaskInfo::State::success); ++round) {
      int before;
      {
         std::lock_guard<std::mutex> hold(mutex);
         before = answers;
      }
      listener->Listen(
         task.GetPtr(), 30 * 1000, true, channel, result,
         [&] {
            std::lock_guard<std::mutex> hold(mutex);
            ++answers;
            answered.notify_all();
         },
         [&](Pektra::MethodFault *) {
            std::lock_guard<std::mutex> hold(mutex);
            ++answers;
            answered.notify_all();
         });
      std::unique_lock<std::mutex> hold(mutex);
      ASSERT_TRUE(answered.wait_for(hold, std::chrono::seconds(30), [&] { return answers > before; }));
      ASSERT_TRUE(result);
      states.push_back(result->state);
   }
   ASSERT_FALSE(states.empty());
   EXPECT_EQ(states.back(), Tamsk::TaskInfo::State::success);
   listener->StopListening();
}

}  // namespace

namespace {

// Counts the component-health support's two calls.
struct HealthCalls {
   std::atomic<int> starts{0};
   std::atomic<int> connected{0};
};

TEST_F(HalCnxUpdatesTest, ComponentHealthStartsOnceAnOutageReachesItsThirdCheckAndHearsOfTheReturn) {
   for (const bool enabled : {true, false}) {
      SCOPED_TRACE(enabled ? "component health on" : "component health off");
      ZarvTesting::WatchedClock &clock = ZarvTesting::NewClock();
      Brask::System::ScopedClock scoped(clock);
      HalCnx::CalydMonitor::Init();
      auto calls = std::make_shared<HealthCalls>();
      HalCnx::CalydMonitor::SetComponentHealthCalls([calls] { ++calls->starts; }, [calls] { ++calls->connected; });
      HalCnx::CalydMonitor::SetComponentHealthEnabled(enabled);
      StartService();
      AuthenticateToService();
      Command("stop");

      auto scheduled = [&] {
         std::vector<std::string> lines = Lines(kLogVerbose);
         return static_cast<size_t>(
            std::count(lines.begin(), lines.end(), "Scheduling a reconnection to calyd in 20 seconds"));
      };
      ASSERT_NO_FATAL_FAILURE(StartMonitor());
      for (size_t check = 1; check < 4; ++check) {
         ASSERT_TRUE(ZarvTesting::Eventually([&] { return scheduled() == check; })) << "check " << check;
         clock.Advance(20 * 1000000);
      }
      ASSERT_TRUE(ZarvTesting::Eventually([&] { return scheduled() == 4; }));
      EXPECT_EQ(HalCnx::CalydMonitor::Get()->GetFailureCount(), 4u);
      if (enabled) {
         // Posted by the third check, not again by the fourth.
         EXPECT_TRUE(ZarvTesting::Eventually([&] { return calls->starts.load() == 1; }));
      }
      ZarvTesting::Briefly();
      EXPECT_EQ(calls->starts.load(), enabled ? 1 : 0);
      EXPECT_EQ(calls->connected.load(), 0);

      Command("start");
      clock.Advance(20 * 1000000);
      ASSERT_TRUE(states_->WaitFor(1));
      ASSERT_TRUE(ZarvTesting::Eventually([&] { return calls->connected.load() == 1; }));
      EXPECT_EQ(HalCnx::CalydMonitor::Get()->GetFailureCount(), 0u);
      EXPECT_EQ(calls->starts.load(), enabled ? 1 : 0);
      EXPECT_EQ(scheduled(), 4u) << "a successful check arms nothing";

      TearDown();
      SetUp();
   }
}

}  // namespace

namespace {

TEST_F(HalCnxUpdatesTest, AQuietHostKeepsItsConnection) {
   ZarvTesting::WatchedClock &clock = ZarvTesting::NewClock();
   Brask::System::ScopedClock scoped(clock);
   HalCnx::CalydMonitor::Init();
   ASSERT_NO_FATAL_FAILURE(ConnectWithVms());
   const size_t logins = Count("Login");
   const size_t waits = Count("WaitForUpdatesEx");
   // Ten quiet minutes, in steps short enough for every timer on the way to run, each once the
   // last is done with. The double answers each quiet wait after 240 s, before the agent's HTTP
   // client would give up on it.
   for (int second = 0; second < 600; second += 10) {
      ASSERT_TRUE(clock.AdvanceWhenIdle(10 * 1000000)) << Brask::System::SimulatedClock::LastBusyThreads();
   }
   EXPECT_TRUE(ZarvTesting::Eventually([&] { return Count("WaitForUpdatesEx") >= waits + 2; }));
   EXPECT_THAT(states_->States(), ElementsAre("Connected"));
   EXPECT_FALSE(Logged(kLogError, "Error calling WaitForUpdates")) << ::testing::PrintToString(Lines(kLogError));
   EXPECT_EQ(Count("Login"), logins);
   Command("vm power vm-42 on");
   ASSERT_TRUE(vms_->WaitFor(2));
   EXPECT_EQ(vms_->SeenUpdates()[1].value, "on");
}

}  // namespace

namespace {

TEST_F(HalCnxUpdatesTest, AFaultAnswerIsWaitedForAgainFromTheSameVersion) {
   ASSERT_NO_FATAL_FAILURE(ConnectWithVms());
   // The fault meets the next wait that reaches the service: the one outstanding now, or the one
   // after the change ends it.
   Command("fail waitForUpdatesEx times=1 fault=NotFound");
   Command("vm power vm-42 on");
   // Each change is seen before the next is made, so the collector cannot fold them into one.
   ASSERT_TRUE(vms_->WaitFor(2));
   ASSERT_TRUE(ZarvTesting::Eventually([&] { return Logged(kLogError, "Error calling WaitForUpdates: "); }));
   Command("vm power vm-42 off");
   ASSERT_TRUE(vms_->WaitFor(3));
   std::vector<Seen> seen = vms_->SeenUpdates();
   // Changes only: the version survived the fault, and so did the connection.
   EXPECT_EQ(seen[1].kind, ObjectUpdateKind::modify);
   EXPECT_EQ(seen[1].value, "on");
   EXPECT_EQ(seen[2].kind, ObjectUpdateKind::modify);
   EXPECT_EQ(seen[2].value, "off");
   EXPECT_THAT(states_->States(), ElementsAre("Connected"));
   EXPECT_FALSE(Logged(kLogError, "Lost the connection to calyd"));
}

}  // namespace
