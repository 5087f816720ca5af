// A test program, not part of the agent: the runtime and one agent's cluster manager, read from a
// settings file and a data directory, with the election played by line commands and the inventory
// replaced by a recorder. Tests start one per host and read what it prints.
//
//   clusterNode --dir DIR [--config FILE] [--commands PATH]
//
// DIR holds the stored cluster data ("hostlist": this host's id, white space, the host list's XML).
// FILE has one "key=value" agent setting per line ("#" starts a comment). Commands come from PATH
// (a file or a named pipe) or else standard input; the program goes on running at their end, until
// "quit" or a signal:
//   state <n> <id>                        the election reports state n of election id
//   join <address> <port> <id> <master>   the election connects to the master and becomes its slave
//   complete                              prints the last complete cluster state announced
//   inventory                             prints the inventory calls recorded so far
//   slaves                                prints the admitted slaves and their states
//   setkey <key> <value>                  writes one key with quorum; prints the result
//   deletekey <key>                       deletes one key with quorum; prints the result
//   getkey <key>                          prints the key's value, or that it is absent
//   watch <key>                           prints "watched <key>" each time the key changes
//   isolation <address>                   pings that isolation address (the only one)
//   ds <kind> <path> <0|1|-> [full] [host=<id>]
//                                         an inventory datastore change (accessible false, true or
//                                         unset) of this host, or of the host with that id; "full"
//                                         makes it a full list
//   vm <0|1> <path>                       an inventory VM change: powered off or on
//   vmfull [<path>...]                    a full VM list: these VMs are powered on
//   datastores                            prints the accessible datastore count and the heartbeat
//                                         datastores' total and active counts
//   lockcheck <path>                      checks the datastore's lock; prints "lock <path> <state>"
//   dscheck                               the next pass checks the datastores; prints "dscheck
//                                         queued"
//   hostlist <file>                       the host list's XML in the file replaces the current one
//   hbcheck <path> <mount> <slave> <s>    the master's heartbeat check of that slave on the datastore,
//                                         read through that mount host, s seconds past the clock
//   hbvalue <path> <slave>                prints the slave's last heartbeat value on the datastore
//   execute <vm>@<host>...                as master, restarts each VM on its host (a failover
//                                         recommendation); prints "executed <0|1>"
//   quit
// Every line of its own begins with "node: "; the cluster manager's log goes to standard output too.
// The node runs the execution manager over a placement that only prints the outcomes it is handed
// ("results <type> <host> <vm>=<fault>... op <opId>") and shares that cannot be computed, so that
// every failover action is refused on the host it reaches and its failure travels back.
// Each change of the isolated flag prints "isolation <0|1>".

#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tamsk/lib/brask/main/config.h"
#include "tamsk/lib/brask/main/exception.h"
#include "tamsk/lib/brask/main/service.h"
#include "tamsk/lib/brask/system/thread.h"
#include "tamsk/lib/brask/system/threadContext.h"
#include "tamsk/lib/pektra/typeInfo.h"
#include "testing/mocks/cluster/recordingInventoryFactory.h"
#include "vask/vaskTypes.h"
#include "zarv/common/zarvCommon.h"
#include "zarv/common/zarvConfig.h"
#include "zarv/common/zarvMutex.h"
#include "zarv/vask/public/ravikNotification.h"
#include "zarv/vask/ravik/cluster/clusterDatastore.h"
#include "zarv/vask/ravik/cluster/clusterElection.h"
#include "zarv/vask/ravik/cluster/clusterManagerImpl.h"
#include "zarv/vask/ravik/interfaces/clusterNotifications.h"
#include "zarv/vask/ravik/cluster/clusterPersistence.h"
#include "zarv/vask/ravik/cluster/clusterSlave.h"
#include "zarv/vask/ravik/execution/executionCommand.h"
#include "zarv/vask/ravik/execution/executionManager.h"
#include "zarv/vask/ravik/placement/placementManager.h"
#include "zarv/common/workItems.h"

namespace {

using namespace Vask::Cluster;
using Brask::Ref;

std::mutex g_outputLock;

void Print(const std::string &line) {
   std::lock_guard<std::mutex> hold(g_outputLock);
   std::printf("node: %s\n", line.c_str());
   std::fflush(stdout);
}

std::string StateText(const Vask::Notifications::CompleteClusterState &state) {
   std::ostringstream out;
   out << "complete state " << state.clusterState << " master "
       << (state.masterHostId.empty() ? "-" : state.masterHostId) << " quorum " << (state.quorum ? "true" : "false")
       << " slaves {";
   bool first = true;
   for (const auto &[id, slaveState] : state.slaveStates) {
      out << (first ? "" : ", ") << id << ": " << slaveState;
      first = false;
   }
   out << "}";
   return out.str();
}

// The scripted election has no cluster manager of its own to ask for the datastore count.
class NodeElection : public ClusterElection {
public:
   void UpdateDatastoreCount() override {}
};

// The neighbours of the node: the scripted election never runs, the persistence works in the
// node's directory and the inventory only records.
class NodeFactory : public ClusterMocks::RecordingInventoryFactory {
public:
   explicit NodeFactory(const std::string &directory) : _directory(directory) {
      onCall = [](const std::string &call) { Print("inventory " + call); };
   }

   Ref<ClusterElection> CreateElection(ClusterManagerImpl &) override {
      return Ref<ClusterElection>(new NodeElection());
   }
   Ref<ClusterPersistence> CreatePersistence(ClusterManagerImpl &owner) override {
      return Ref<ClusterPersistence>(new ClusterPersistence(&owner, _directory, nullptr));
   }
   Vask::KelmarkLink *GetKelmarkLink() override { return nullptr; }

private:
   std::string _directory;
};

class StateListener : public Vask::Notifications::NotificationHandler<Vask::Notifications::CompleteClusterStateChange>,
                      public Brask::ObjectImpl {
public:
   void Handle(const Vask::Notifications::Notification<Vask::Notifications::CompleteClusterStateChange> *n) override {
      for (const auto &change : n->changes) {
         std::string text = StateText(change->state);
         {
            std::lock_guard<std::mutex> hold(_lock);
            _last = text;
         }
         Print(text);
      }
   }
   std::string Last() {
      std::lock_guard<std::mutex> hold(_lock);
      return _last.empty() ? "complete none" : _last;
   }

private:
   std::mutex _lock;
   std::string _last;
};

class IsolationListener : public Vask::Notifications::NotificationHandler<Vask::Notifications::IsolationChange>,
                          public Brask::ObjectImpl {
public:
   void Handle(const Vask::Notifications::Notification<Vask::Notifications::IsolationChange> *n) override {
      for (const auto &change : n->changes) {
         Print("isolation " + std::to_string(change->isolated));
      }
   }
};

// Placement as far as execution reaches it: every VM may go where it was sent, and outcomes are
// printed in VM order.
class NodePlacement : public Vask::Placement::PlacementManager, public Brask::ObjectImpl {
public:
   void PlaceVms(const PlacementMap &) override {}
   void RemoveVms(const RemovalList &) override {}
   void GetRestartPriorityByKind(int32_t, const std::string &, bool &enabled, uint32_t &priority) override {
      enabled = true;
      priority = 0;
   }
   void ProcessExecutionUpdates(Vask::PlacementType type, const std::string &host, const FailedVms &failed,
                                const std::string &opId) override {
      std::string line = "results " + std::to_string(static_cast<int32_t>(type)) + " " + host;
      for (const auto &[vm, fault] : std::map<std::string, std::string>(failed.begin(), failed.end())) {
         line += " " + vm + "=" + fault;
      }
      Print(line + " op " + opId);
   }
   void GetVmsBeingPlaced(ExecutingVms &) override {}
   bool SetExecutionHost(const std::string &, const std::string &) override { return true; }
   void ProcessPlacementFaults(const PlacementFaultMap &) override {}
   Ref<Vask::ConfigInfoEx> GetClusterConfig() override { return Ref<Vask::ConfigInfoEx>(); }
   Vask::ClusterOptions GetPolicySettings() override { return Vask::ClusterOptions(); }
   void Reevaluate(const std::vector<Ref<Vask::Notifications::HostStateChange>> &) override {}
   void SetClusterConfig(const Ref<Vask::ConfigInfoEx> &) override {}
};

class NodeShares : public Vask::Execution::ShareSource, public Brask::ObjectImpl {
public:
   void ComputeFlattenedShares(double &, double &) override { throw Brask::Exception("the test node has no shares"); }
};

[[noreturn]] void Usage(const char *program) {
   std::fprintf(stderr, "usage: %s --dir DIR [--config FILE] [--commands PATH]\n", program);
   std::exit(2);
}

// The runtime as the agent sets it up, over a scratch configuration holding the file's settings.
void StartRuntime(const std::string &configPath) {
   Brask::System::AddHookPair(&ZarvThreadContext::Create, &ZarvThreadContext::Destroy);
   Ref<Brask::Service::Config> config;
   Brask::Service::CreateScratchConfig(config);
   Ref<Brask::Service::Config::View> root;
   config->GetRootView(root);
   root->SetBool("log/outputToFiles", false);
   root->SetBool("log/outputToConsole", true);
   root->SetString("log/level", "verbose");
   root->SetBool("brask/sysCommand/enable", false);
   root->SetBool("brask/threadPool/catchWorkItemExceptions", true);
   root->SetString(ZarvConfig::KeyToPath("ravik.useSSL"), "false");
   if (!configPath.empty()) {
      std::ifstream in(configPath);
      if (!in) {
         throw std::runtime_error("cannot read " + configPath);
      }
      std::string line;
      while (std::getline(in, line)) {
         if (line.empty() || line[0] == '#') {
            continue;
         }
         size_t eq = line.find('=');
         if (eq == std::string::npos || eq == 0) {
            throw std::runtime_error("not key=value: " + line);
         }
         root->SetString(ZarvConfig::KeyToPath(line.substr(0, eq).c_str()), line.substr(eq + 1));
      }
   }
   Brask::Service::CreateApp();
   Brask::Service::GetApp()->Init(config.GetPtr());
   ZarvCommon::InitLogging("");
}

void RunCommand(const std::string &line, ClusterManagerImpl &impl, NodeFactory &factory, StateListener &listener) {
   std::istringstream in(line);
   std::string verb;
   in >> verb;
   if (verb.empty()) {
      return;
   }
   if (verb == "state") {
      uint32_t state = 0;
      uint64_t id = 0;
      if (!(in >> state >> id)) {
         Print("bad command: " + line);
         return;
      }
      impl.ChangeElectionState(id, state, Ref<ClusterMaster>());
   } else if (verb == "join") {
      std::string address;
      std::string master;
      uint32_t port = 0;
      uint64_t id = 0;
      if (!(in >> address >> port >> id >> master)) {
         Print("bad command: " + line);
         return;
      }
      impl.ChangeElectionState(id, ClusterElection::kSlaveConnecting, Ref<ClusterMaster>());
      Ref<ClusterMaster> handle;
      if (!impl.ConnectToMaster(address, port, id, master, handle)) {
         Print("join failed");
         return;
      }
      impl.ChangeElectionState(id, ClusterElection::kSlave, handle);
      Print("joined " + master);
   } else if (verb == "complete") {
      Print(listener.Last());
   } else if (verb == "inventory") {
      for (const std::string &call : factory.Calls()) {
         Print("recorded " + call);
      }
      Print("end");
   } else if (verb == "slaves") {
      ClusterManager::SlaveMap slaves;
      impl.GetSlaves(slaves);
      for (const auto &[id, slave] : slaves) {
         Print("slave " + id + " " + SlaveStateToString(slave->GetState()));
      }
      Print("end");
   } else if (verb == "setkey" || verb == "deletekey" || verb == "getkey" || verb == "watch") {
      std::string key;
      std::string value;
      if (!(in >> key) || (verb == "setkey" && !(in >> value))) {
         Print("bad command: " + line);
         return;
      }
      if (verb == "setkey") {
         Print("setkey " + key + " " + (impl.SetKey(key, value) ? "true" : "false"));
      } else if (verb == "deletekey") {
         Print("deletekey " + key + " " + (impl.DeleteKey(key) ? "true" : "false"));
      } else if (verb == "getkey") {
         Print("getkey " + key + " " + (impl.GetKey(key, value) ? "= " + value : "absent"));
      } else {
         impl.WatchKey(
            key, [](const std::string &changed) { Print("watched " + changed); }, true);
         Print("watching " + key);
      }
   } else if (verb == "isolation") {
      std::string address;
      if (!(in >> address)) {
         Print("bad command: " + line);
         return;
      }
      Vask::ClusterOptions options;
      options.isolationAddresses = {address};
      options.useDefaultIsolationAddress = 0;
      impl.UpdateIsolationAddresses(options);
      impl.StartIsolationPinger();
      Print("isolation address set");
   } else if (verb == "ds") {
      uint32_t kind = 0;
      std::string path;
      std::string accessible;
      std::string full;
      if (!(in >> kind >> path >> accessible) || (accessible != "0" && accessible != "1" && accessible != "-")) {
         Print("bad command: " + line);
         return;
      }
      Ref<Vask::Notifications::DsStateChange> change(new Vask::Notifications::DsStateChange());
      Vask::Notifications::DsStateChange::Item item;
      std::string option;
      while (in >> option) {
         if (option == "full") {
            full = option;
         } else if (option.rfind("host=", 0) == 0) {
            item.mountHost = option.substr(5);
         } else {
            Print("bad command: " + line);
            return;
         }
      }
      item.path = path;
      item.kind = kind;
      item.type = 1;
      if (accessible != "-") {
         item.accessible = accessible == "1";
      }
      change->items.push_back(item);
      change->fullList = full == "full" ? 1 : 0;
      Vask::Notifications::Notification<Vask::Notifications::DsStateChange> notification(change);
      impl.Handle(&notification);
      Print("queued ds " + path);
   } else if (verb == "vm" || verb == "vmfull") {
      using Vask::Notifications::VmStateChange;
      std::vector<Ref<VmStateChange>> changes;
      std::string on;
      std::string path;
      if (verb == "vm" && (!(in >> on >> path) || (on != "0" && on != "1"))) {
         Print("bad command: " + line);
         return;
      }
      if (verb == "vm") {
         changes.push_back(Brask::MakeRef<VmStateChange>(path));
         changes.back()->_pwrLocalHost.Set(on == "1");
      } else {
         while (in >> path) {
            changes.push_back(Brask::MakeRef<VmStateChange>(path));
            changes.back()->_pwrLocalHost.Set(true);
         }
      }
      Vask::Notifications::Notification<VmStateChange> notification(changes.cbegin(), changes.cend());
      notification.reserved = verb == "vm" ? 0 : 1;
      impl.Handle(&notification);
      Print("queued " + verb);
   } else if (verb == "datastores") {
      uint32_t total = 0;
      uint32_t active = 0;
      impl.GetHeartbeatDatastoreCounts(total, active);
      Print("datastores accessible " + std::to_string(impl.GetAccessibleDatastoreCount()) + " hb " +
            std::to_string(total) + " active " + std::to_string(active));
   } else if (verb == "dscheck") {
      impl.CheckDatastoresForTest();
      Print("dscheck queued");
   } else if (verb == "lockcheck") {
      std::string path;
      if (!(in >> path)) {
         Print("bad command: " + line);
         return;
      }
      if (!impl.CheckIfDatastoreLocked(path, [](const std::string &checked, ClusterManager::LockState state) {
             Print("lock " + checked + " " + std::to_string(state));
          })) {
         Print("lock " + path + " unknown");
      }
   } else if (verb == "hostlist") {
      std::string file;
      if (!(in >> file)) {
         Print("bad command: " + line);
         return;
      }
      std::ifstream text(file);
      std::ostringstream xml;
      xml << text.rdbuf();
      Ref<Pektra::Any> any = ZarvCommon::DeserializeObject(xml.str(), true);
      Ref<Vask::HostList> list(Pektra::NarrowValue<Vask::HostList>(any.GetPtr()));
      if (!text || !list) {
         Print("bad host list: " + file);
         return;
      }
      impl.SetHostList(list.GetPtr());
      Print("host list version " + std::to_string(list->version));
   } else if (verb == "hbcheck" || verb == "hbvalue") {
      std::string path;
      std::string mountId;
      std::string slaveId;
      int64_t seconds = 0;
      const bool parsed = verb == "hbcheck" ? static_cast<bool>(in >> path >> mountId >> slaveId >> seconds)
                                            : static_cast<bool>(in >> path >> slaveId);
      Ref<ClusterDatastore> datastore = parsed ? impl.FindDatastore(path) : Ref<ClusterDatastore>();
      if (!datastore) {
         Print("bad command: " + line);
         return;
      }
      if (verb == "hbvalue") {
         Ref<ClusterDatastore::HeartbeatSlave> entry = datastore->GetHeartbeatSlave(slaveId, false);
         ZarvMutexHold hold(datastore->GetLock());
         Print("hbvalue " + slaveId + " " + (entry ? std::to_string(entry->lastTimestamp) : std::string("none")));
         return;
      }
      ClusterManager::SlaveMap slaves;
      impl.GetSlaves(slaves);
      auto mount = slaves.find(mountId);
      auto slave = slaves.find(slaveId);
      if (mount == slaves.end() || slave == slaves.end()) {
         Print("hbcheck unknown slave");
         return;
      }
      if (!datastore->GetMountHost(mountId)) {
         datastore->AddRemoteMountHost(mount->second.GetPtr(), true);
      }
      if (!datastore->GetHeartbeatSlave(slaveId, false)) {
         datastore->StartHBDatastoreChecking(slave->second.GetPtr());
      }
      datastore->CheckSlaveHeartbeats(static_cast<uint64_t>(Brask::System::GetMonotonicMicros() + seconds * 1000000));
      Print("hbcheck " + std::to_string(seconds));
   } else if (verb == "execute") {
      std::vector<std::string> vms;
      std::vector<std::string> hosts;
      std::vector<int32_t> indexes;
      std::string item;
      while (in >> item) {
         size_t at = item.find('@');
         if (at == std::string::npos) {
            Print("bad command: " + line);
            return;
         }
         vms.push_back(item.substr(0, at));
         hosts.push_back(item.substr(at + 1));
         indexes.push_back(static_cast<int32_t>(indexes.size()));
      }
      Ref<Vask::SimpleHostRecommendation> recommendation(new Vask::SimpleHostRecommendation());
      recommendation->vms = new Pektra::Array<std::string>(vms);
      recommendation->types = new Pektra::Array<std::string>(std::vector<std::string>(vms.size(), "VmFailover"));
      recommendation->hostIndex = new Pektra::Array<std::string>(hosts);
      recommendation->recommendedHosts = new Pektra::Array<int32_t>(indexes);
      bool executed = Vask::Execution::ExecutionManager::Get()->ExecuteRecommendations(recommendation);
      Print(std::string("executed ") + (executed ? "1" : "0"));
   } else if (verb == "quit") {
      Print("bye");
      std::_Exit(0);
   } else {
      Print("unknown command: " + line);
   }
}

}  // namespace

int main(int argc, char **argv) {
   std::string directory;
   std::string configPath;
   std::string commandsPath;
   for (int i = 1; i < argc; ++i) {
      std::string arg = argv[i];
      if (i + 1 >= argc) {
         Usage(argv[0]);
      }
      std::string value = argv[++i];
      if (arg == "--dir") {
         directory = value;
      } else if (arg == "--config") {
         configPath = value;
      } else if (arg == "--commands") {
         commandsPath = value;
      } else {
         Usage(argv[0]);
      }
   }
   if (directory.empty()) {
      Usage(argv[0]);
   }
   if (directory.back() != '/') {
      directory += '/';
   }
   try {
      Pektra::InitTypeSystem();
      StartRuntime(configPath);
      Vask::Notifications::StartNotificationsModule();
      Ref<NodeFactory> factory(new NodeFactory(directory));
      Ref<ClusterManagerImpl> impl(new ClusterManagerImpl(factory));
      impl->Init();
      // The execution manager reaches the cluster manager, placement and the shares through their
      // published references, and learns the role from the inventory's announcements, which the
      // recording inventory leaves to the node.
      ClusterManager::PublishForTest(Ref<ClusterManager>(impl.GetPtr()));
      Vask::Placement::PlacementManager::Publish(Ref<Vask::Placement::PlacementManager>(new NodePlacement()));
      Vask::Execution::ShareSource::Publish(Ref<Vask::Execution::ShareSource>(new NodeShares()));
      factory->onCall = [](const std::string &call) {
         Print("inventory " + call);
         uint32_t state = 0;
         if (std::sscanf(call.c_str(), "clusterState %u", &state) == 1) {
            Ref<Vask::Notifications::ClusterStateChange> change(new Vask::Notifications::ClusterStateChange(state));
            Vask::Notifications::Notification<Vask::Notifications::ClusterStateChange> notification(change);
            Vask::Notifications::Notify(&notification);
         }
      };
      Vask::Execution::ExecutionManager::Init();
      Ref<StateListener> listener(new StateListener());
      Vask::Notifications::AddListener<Vask::Notifications::CompleteClusterStateChange>(listener.GetPtr());
      Ref<IsolationListener> isolation(new IsolationListener());
      Vask::Notifications::AddListener<Vask::Notifications::IsolationChange>(isolation.GetPtr());
      Vask::Notifications::AddListener<Vask::Notifications::ClusterConfigChange>(impl.GetPtr());
      Vask::Notifications::AddListener<Vask::Notifications::HostAgentCnxChange>(impl.GetPtr());
      impl->Start();
      std::string hostId;
      impl->GetHostId(hostId);
      Print("started " + hostId + " port " + std::to_string(impl->GetListenPort()));

      // Connections are made on the process pool, so the commands run there.
      std::mutex doneLock;
      std::condition_variable done;
      bool finished = false;
      ZarvUtilScheduleWorkItem(
         "NodeCommands",
         [&] {
            std::ifstream file;
            std::istream *in = &std::cin;
            if (!commandsPath.empty()) {
               file.open(commandsPath);
               in = &file;
            }
            std::string line;
            while (std::getline(*in, line)) {
               try {
                  RunCommand(line, *impl, *factory, *listener);
               } catch (const Brask::Exception &e) {
                  Print(std::string("command failed: ") + e.GetMessage());
               }
            }
            Print("commands ended");
            std::lock_guard<std::mutex> hold(doneLock);
            finished = true;
            done.notify_all();
         },
         false);
      std::unique_lock<std::mutex> hold(doneLock);
      done.wait(hold, [&] { return finished; });
      // The cluster manager goes on until the test ends the process.
      hold.unlock();
      for (;;) {
         ::pause();
      }
   } catch (const std::exception &e) {
      std::fprintf(stderr, "clusterNode: %s\n", e.what());
      return 1;
   }
}
