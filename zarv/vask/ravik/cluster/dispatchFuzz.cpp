// Fuzz harness: every message the cluster manager's dispatch takes from a peer, and the persistence
// fetch (5 and 6) beside it, through the listener the connections' frames reach, on an agent that is
// master and on one that is slave. The first byte picks the agent (bit 0: the slave) and the
// connection (bit 1: a stranger, host-3, rather than the agent's peer host-2: its slave on the
// master, its master on the slave); the second picks the message type; the rest is the body. Both
// agents know one datastore, at a path with nothing on disk behind it. The persistence serves every
// kind and waits for a version of every kind from the slave's master, a version no reply names.
//
// Besides no crash and no sanitizer report, what must hold after each message:
// - a body its type's length rule refuses is answered with nothing and changes no stored state;
//   the slave, timestamp and ping messages close the connection for it;
// - what only a slave's master may send (confirm, heartbeat, timestamp, key-value proposal) does
//   nothing on the master or on the slave's other connections;
// - no message leaves a lock on the datastore, which no acquire can take;
// - a fetch request of another length or an unknown kind closes its connection unanswered; a reply
//   reaches the data handler only well formed, on the slave's master connection.

#include <endian.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <cstdio>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "tamsk/lib/pektra/typeInfo.h"
#include "testing/fuzz/fuzzHarness.h"
#include "testing/mocks/cluster/fakeClusterManager.h"
#include "testing/mocks/cluster/nullMsgConnection.h"
#include "zarv/common/zarvTestSupport.h"
#include "zarv/common/agentUtil.h"
#include "zarv/common/clusterBytes.h"
#include "zarv/vask/ravik/cluster/clusterDatastore.h"
#include "zarv/vask/ravik/cluster/clusterElection.h"
#include "zarv/vask/ravik/cluster/clusterMainLoopTestSupport.h"
#include "zarv/vask/ravik/cluster/clusterPingTestSupport.h"
#include "zarv/vask/ravik/cluster/clusterPersistence.h"
#include "zarv/vask/ravik/cluster/clusterSettings.h"
#include "zarv/vask/ravik/cluster/ravikData.h"

namespace {

using Brask::Ref;
using namespace Vask::Cluster;

// The dispatch's types, in the order a second byte picks them.
constexpr uint32_t kTypes[] = {0, 1, 2, 3, 4, 15, 16, 18, 19, 20, 21, 22, 23, 24, 25, 30, 31, 5, 6};
constexpr size_t kTypeCount = sizeof(kTypes) / sizeof(kTypes[0]);
const char *const kDatastore = "/vmfs/volumes/ds-fuzz";

// Counts what is sent on it and how often it was closed, and keeps nothing: a fuzz run sends
// millions of replies on the agents' peer connections.
class CountingConnection : public ClusterMocks::NullMsgConnection {
public:
   explicit CountingConnection(const std::string &address) : _address(address) {}
   void SendMsg(MsgLib::Msg *) override { sent.fetch_add(1); }
   void Close() override { closes.fetch_add(1); }
   void CloseAsync() override { closes.fetch_add(1); }
   void GetPeerAddress(std::string &address, uint32_t &port) override {
      address = _address;
      port = 8182;
   }

   std::atomic<uint64_t> sent{0};
   std::atomic<uint64_t> closes{0};

private:
   const std::string _address;
};

struct Agent {
   bool master = false;
   std::unique_ptr<TempDir> dir;
   Ref<ClusterTesting::TestFactory> factory;
   Ref<ClusterManagerImpl> impl;
   Ref<ClusterDatastore> datastore;
   // host-2: the master's slave, or the slave's master.
   Ref<CountingConnection> peer;
};

Agent *gMaster = nullptr;
Agent *gSlave = nullptr;
Agent *gRegistered = nullptr;

// The fetch side: its own manager, whose master is the slave agent's.
struct Fetches {
   Ref<ClusterMocks::FakeClusterManager> manager{Brask::MakeRef<ClusterMocks::FakeClusterManager>()};
   Ref<ClusterPersistence> persistence;
   std::atomic<uint64_t> handled{0};
   Ref<RAVIKData> blob{new RAVIKData(reinterpret_cast<const uint8_t *>("zlib-bytes"), 10, true, 77)};
};
Fetches *gFetches = nullptr;
constexpr int64_t kAwaited = INT64_MAX;

// Every kind waits for a version from the master, again after a reply that ended its wait.
void AwaitEveryKind() {
   for (uint32_t kind = 0; kind < ClusterPersistence::kKindCount; ++kind) {
      if (!gFetches->persistence->GetPendingFetch(kind)) {
         gFetches->persistence->VersionChange(kind, kAwaited, "host-2", "127.0.0.2", 8182);
      }
   }
}

// Whether what a message queued has run: markers behind it on the membership queue and on both
// I/O queues (one thread each) ran. A condition rather than polling, so that a run is many
// messages a second.
bool Drained(ClusterManagerImpl &impl) {
   struct Markers {
      std::mutex lock;
      std::condition_variable ran;
      int count = 0;
      void Mark() {
         std::lock_guard<std::mutex> hold(lock);
         ++count;
         ran.notify_all();
      }
   };
   auto markers = std::make_shared<Markers>();
   impl.GetMembershipQueue()->Enqueue([markers] { markers->Mark(); });
   impl.QueueIo(false, "", [markers] { markers->Mark(); });
   impl.QueueIo(true, "", [markers] { markers->Mark(); });
   std::unique_lock<std::mutex> hold(markers->lock);
   return markers->ran.wait_for(hold, std::chrono::seconds(30), [&] { return markers->count == 3; });
}

Ref<MsgLib::Msg> SlaveMessage(const std::string &hostId) { return ClusterTesting::SlaveMsg(hostId); }

// The master's slave host-2 on a connection of its own, admitted by a pass as the main loop does.
void ConnectSlave(Agent &agent) {
   agent.peer = Brask::MakeRef<CountingConnection>("127.0.0.2");
   agent.impl->ReadComplete(agent.peer.GetPtr(), SlaveMessage("host-2").GetPtr());
   agent.impl->MainLoopPass();
}

Agent *Start(bool master) {
   auto *agent = new Agent();
   agent->master = master;
   agent->dir = std::make_unique<TempDir>();
   agent->factory = Brask::MakeRef<ClusterTesting::TestFactory>(agent->dir->path() + "/");
   agent->impl = Brask::MakeRef<ClusterManagerImpl>(agent->factory);
   agent->impl->Init();
   agent->impl->SetHostId("host-1");
   std::vector<Ref<Vask::HostInfo>> hosts;
   for (const char *n : {"1", "2", "3"}) {
      hosts.push_back(ClusterTesting::Host(std::string("host-") + n, std::string("127.0.0.") + n));
   }
   Ref<Vask::HostList> list = ClusterTesting::List("fd-1", 1, hosts);
   agent->impl->ReplaceHostList(ClusterHostList::Create(list, ClusterTesting::Xml(list)));
   agent->impl->GetMembershipQueue()->Start(true);
   agent->datastore = Brask::MakeRef<ClusterDatastore>(*agent->impl, kDatastore, ClusterDatastore::kNfs, "");
   agent->impl->RegisterDatastore(agent->datastore);
   if (master) {
      agent->impl->ChangeElectionState(7, ClusterElection::kMaster, {});
      agent->impl->MainLoopPass();
      ConnectSlave(*agent);
   } else {
      agent->peer = Brask::MakeRef<CountingConnection>("127.0.0.2");
      agent->impl->ChangeElectionState(5, ClusterElection::kSlave,
                                       Ref<ClusterMaster>(new ClusterMaster(agent->peer, "host-2")));
      agent->impl->MainLoopPass();
   }
   if (!Drained(*agent->impl)) {
      RavikFuzz::Fail("the agent did not settle after its start");
   }
   return agent;
}

// Whether the type's length rule refuses a body of this length.
bool LengthRefused(uint32_t type, const std::string &body) {
   const size_t n = body.size();
   auto u32 = [&](size_t at) {
      uint32_t v;
      std::memcpy(&v, body.data() + at, 4);
      return le32toh(v);
   };
   switch (type) {
   case 0:
      return n < 32 || u32(28) != n - 32;
   case 4:
      return n < 8;
   case 15:
   case 16:
      return n < 16;
   case 18:
   case 23:
      return n != 520;
   case 19:
      return n != 524;
   case 20:
      return n < 536;
   case 25:
      return n < 12 || 12 + static_cast<uint64_t>(u32(8)) != n;
   case 30:
      return n < 16;
   case 31:
      return n != 16;
   default:
      return false;
   }
}

bool ClosesWhenRefused(uint32_t type) { return type == 0 || type == 4 || type == 15 || type == 16; }

bool OnlyFromMaster(uint32_t type) { return type == 1 || type == 3 || type == 4 || type == 30; }

std::string Body(const Ref<MsgLib::Msg> &msg) { return std::string(msg->GetBody(), msg->GetBodyLength()); }

std::string Input(int agentAndConnection, uint32_t type, const std::string &body) {
   size_t index = 0;
   while (kTypes[index] != type) {
      ++index;
   }
   return std::string(1, static_cast<char>(agentAndConnection)) + std::string(1, static_cast<char>(index)) + body;
}

std::string Path(const std::string &tail) {
   std::ostringstream text;
   Vask::WriteString(kDatastore, text);
   return text.str() + tail;
}

std::string U64(uint64_t value) {
   value = htole64(value);
   return std::string(reinterpret_cast<const char *>(&value), 8);
}

}  // namespace

namespace RavikFuzz {

void Initialize() {
   if (!PingTesting::CanOpenIcmp()) {
      std::fprintf(stderr, "fuzz: skipped: %s\n", PingTesting::kNoIcmpReason);
      std::exit(77);
   }
   ZarvTesting::Settings();
   // The host list goes to the manager as the API's XML.
   Pektra::InitTypeSystem();
   // Set for the process: each agent's I/O queues take their thread count when they are made.
   static ZarvTesting::ScopedSetting *ioThreads = new ZarvTesting::ScopedSetting("ravik.ioThreads", "1");
   (void)ioThreads;
   Vask::Notifications::StartNotificationsModule();
   gMaster = Start(true);
   gSlave = Start(false);
   gFetches = new Fetches();
   Ref<Vask::HostInfo> host(new Vask::HostInfo());
   host->hostId = "host-2";
   gFetches->manager->SetHost("host-2", host);
   gFetches->manager->SetMaster(Brask::MakeRef<ClusterMaster>(gSlave->peer, "host-2"));
   gFetches->persistence = Brask::MakeRef<ClusterPersistence>(gFetches->manager.GetPtr());
   // Takes the fetch messages' slots of the listener table.
   gFetches->persistence->Init();
   for (uint32_t kind = 0; kind < ClusterPersistence::kKindCount; ++kind) {
      gFetches->persistence->SetHandlers(
         kind, [](uint32_t, int64_t, const uint8_t *, uint32_t, bool, uint32_t) { gFetches->handled.fetch_add(1); },
         [](uint32_t k, int64_t requested, const ClusterPersistence::FetchReply &reply, MsgLib::Msg *m) {
            reply(k, requested, 9, gFetches->blob, m);
         });
   }
   AwaitEveryKind();
   ClusterSettings settings = GetClusterSettings();
   settings.clusterPollIntervalMs = 1;
   SetClusterSettings(settings);
   // The agents live as long as the process, as the agent's manager does; their directories do not
   // outlive it.
   std::atexit([] {
      for (Agent *agent : {gMaster, gSlave}) {
         testing::Mock::AllowLeak(agent->factory->election.GetPtr());
         testing::Mock::AllowLeak(agent->factory->persistence.GetPtr());
         std::filesystem::remove_all(agent->dir->path());
      }
   });
}

std::vector<std::string> Seeds() {
   DatastoreReleasedMsg released;
   released.instanceId = 3;
   released.path = kDatastore;
   AcquireDatastoreMsg acquire;
   acquire.instanceId = 4;
   acquire.path = kDatastore;
   AcquireDatastoreReply reply;
   reply.status = 0;
   reply.path = kDatastore;
   LostLockMsg lost;
   lost.error = 5;
   lost.path = kDatastore;
   std::string ping(16, '\0');
   ping[8] = 2;
   ping[12] = 1;
   std::string kvProposal = U64(9) + U64(1) + "key=value";
   std::string kvReply = U64(9) + U64(1);
   const std::string fetch = Body(ClusterPersistence::BuildFetchRequest(1, 4));
   Ref<MsgLib::Msg> fetchReply;
   const RAVIKData data(reinterpret_cast<const uint8_t *>("zlib-bytes"), 10, true, 77);
   ClusterPersistence::BuildFetchReply(2, 5, 9, &data, fetchReply);
   std::string hbReply(12, '\0');
   const std::string hbText = Path(" 1");
   hbReply[0] = 1;
   hbReply[8] = static_cast<char>(hbText.size());
   hbReply += hbText;
   return {
      Input(0, 0, Body(SlaveMessage("host-3"))),
      Input(2, 0, Body(SlaveMessage("host-2"))),
      Input(1, 0, Body(SlaveMessage("host-9"))),
      Input(1, 1, ""),
      Input(0, 2, ""),
      Input(1, 3, ""),
      Input(3, 3, ""),
      Input(1, 4, U64(1700000000000000ull)),
      Input(0, 15, ping),
      Input(0, 16, ping),
      Input(0, 18, Body(released.Build())),
      Input(1, 19, Body(acquire.Build())),
      Input(0, 19, Body(acquire.Build())),
      Input(0, 20, Body(reply.Build())),
      Input(1, 21, Path(" 0 3 1 8 /d/a.cfg 0 0 7")),
      Input(1, 21, Path(" 0 4194304 1 8 /d/c.cfg 4194303 1 9 1 1024 0 0 0 ")),
      Input(0, 22, Path(" 1")),
      Input(0, 22, Path(" 0 5 2")),
      Input(0, 23, Body(lost.Build())),
      Input(1, 24, Path(" 0 1 host-3 4 /x/y")),
      Input(0, 25, hbReply),
      Input(1, 30, kvProposal),
      Input(0, 31, kvReply),
      Input(0, 5, fetch),
      Input(1, 6, Body(fetchReply)),
      Input(0, 6, Body(fetchReply)),
   };
}

}  // namespace RavikFuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
   if (size < 2) {
      return 0;
   }
   Agent &agent = (data[0] & 1) ? *gSlave : *gMaster;
   const bool stranger = (data[0] & 2) != 0;
   const uint32_t type = kTypes[data[1] % kTypeCount];
   const std::string body(reinterpret_cast<const char *>(data + 2), size - 2);
   ClusterManagerImpl &impl = *agent.impl;
   const bool fetchMessage = type == 5 || type == 6;
   if (!fetchMessage && gRegistered != &agent) {
      // The listener table holds one manager's listener per type, as in the agent.
      impl.RegisterMessageTypes();
      gRegistered = &agent;
   }
   Ref<CountingConnection> connection = stranger ? Brask::MakeRef<CountingConnection>("127.0.0.3") : agent.peer;
   if (stranger) {
      connection->SetPeerId("host-3");
   }

   const uint64_t sentBefore = connection->sent.load();
   const uint64_t closesBefore = connection->closes.load();
   const size_t newSlavesBefore = impl.GetNewSlaves().size();
   const int32_t clockBefore = impl.GetSlaveClockDifference();
   const int64_t deadlineBefore = agent.factory->election->GetMasterDeadline();
   const bool confirmBefore = impl.ReceivedMasterConfirm();
   const uint64_t handledBefore = gFetches->handled.load();

   Ref<MsgLib::Msg> msg(new MsgLib::Msg(static_cast<uint32_t>(body.size()), type));
   std::memcpy(msg->GetBody(), body.data(), body.size());
   const MsgLib::Listener *listener = MsgLib::GetMsgTypeListener(type);
   if (listener == nullptr) {
      RavikFuzz::Fail("no listener for type " + std::to_string(type));
   }
   (*listener)(connection.GetPtr(), msg.GetPtr());
   if (!Drained(impl)) {
      RavikFuzz::Fail("what the message queued never ended");
   }

   const std::string what = "message " + std::to_string(type) + " of " + std::to_string(body.size()) + " bytes on " +
                            (agent.master ? "the master" : "the slave") + (stranger ? " from a stranger" : "");
   const bool lengthRefused = LengthRefused(type, body);
   const bool notFromMaster = OnlyFromMaster(type) && (agent.master || stranger);
   if (lengthRefused || notFromMaster) {
      if (connection->sent.load() != sentBefore) {
         RavikFuzz::Fail("a refused " + what + " was answered");
      }
      if (impl.GetNewSlaves().size() != newSlavesBefore || impl.GetSlaveClockDifference() != clockBefore ||
          agent.factory->election->GetMasterDeadline() != deadlineBefore ||
          impl.ReceivedMasterConfirm() != confirmBefore) {
         RavikFuzz::Fail("a refused " + what + " changed the agent's state");
      }
   }
   if (lengthRefused && ClosesWhenRefused(type) && connection->closes.load() == closesBefore) {
      RavikFuzz::Fail("a refused " + what + " left its connection open");
   }
   if (type == 5 && (body.size() != 16 || GetU32(body.data()) >= ClusterPersistence::kKindCount) &&
       (connection->sent.load() != sentBefore || connection->closes.load() == closesBefore)) {
      RavikFuzz::Fail("a refused " + what + " was answered or left its connection open");
   }
   if (type == 6 && gFetches->handled.load() != handledBefore) {
      const bool fromMaster = !agent.master && !stranger;
      const bool wellFormed = body.size() >= 32 && GetU32(body.data()) < ClusterPersistence::kKindCount &&
                              32 + static_cast<uint64_t>(GetU32(body.data() + 24)) == body.size();
      if (!fromMaster || !wellFormed) {
         RavikFuzz::Fail(what + " reached the data handler");
      }
   }
   if (type == 6) {
      AwaitEveryKind();
   }
   if (agent.datastore->IsLocked()) {
      RavikFuzz::Fail(what + " left a lock on a datastore that is not there");
   }

   // A slave message queues a slave for the main loop: a pass takes it, as in the agent, so that
   // the queue stays short; on the master it may have replaced host-2's connection.
   if (!impl.GetNewSlaves().empty()) {
      impl.MainLoopPass();
      if (!Drained(impl)) {
         RavikFuzz::Fail("the pass after " + what + " never ended");
      }
      if (agent.master) {
         ClusterManager::SlaveMap slaves;
         impl.GetSlaves(slaves);
         auto found = slaves.find("host-2");
         if (found == slaves.end() || found->second->GetConnection() != agent.peer.GetPtr()) {
            ConnectSlave(agent);
         }
      }
   }
   return 0;
}
