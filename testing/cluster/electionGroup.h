#pragma once

// Several elections in one process, each on its own UDP port of the loopback address and with its
// own fake cluster manager, on one simulated clock. The clock moves only when every election is
// quiet: each has finished a receive slice with nothing to read since the last move (or waits for a
// change), and no datagram went out or came in during the last round, so each step of simulated
// time sees every datagram that the previous steps produced.

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tamsk/lib/brask/main/ref.h"
#include "tamsk/lib/brask/system/clock.h"
#include "testing/mocks/cluster/fakeClusterManager.h"
#include "vask/vaskTypes.h"
#include "zarv/vask/ravik/cluster/clusterElection.h"
#include "zarv/vask/ravik/cluster/clusterHostList.h"

namespace ClusterTesting {

// A UDP port of the loopback address that was free a moment ago.
inline uint32_t FreeUdpPort() {
   int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
   sockaddr_in address{};
   address.sin_family = AF_INET;
   address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
   ::bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address);
   socklen_t length = sizeof address;
   ::getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length);
   ::close(fd);
   return ntohs(address.sin_port);
}

// A host list of hosts that all live at 127.0.0.1.
inline Brask::Ref<Vask::Cluster::ClusterHostList> LoopbackHostList(const std::vector<std::string> &hostIds,
                                                                     int64_t version = 1,
                                                                     const std::string &faultDomainId = "fd-1") {
   Brask::Ref<Vask::HostList> list(new Vask::HostList());
   list->version = version;
   list->faultDomainId = faultDomainId;
   for (const std::string &id : hostIds) {
      Brask::Ref<Vask::HostInfo> host(new Vask::HostInfo());
      host->hostId = id;
      host->hostName = id + ".example";
      host->sslThumbprint = "AA:" + id;
      host->GetIpAddress()->Append("127.0.0.1");
      list->GetHost()->Append(host.GetPtr());
   }
   return Vask::Cluster::ClusterHostList::Create(list, "hosts");
}

class ElectionGroup {
public:
   struct Node {
      std::string hostId;
      uint32_t port = 0;
      Brask::Ref<ClusterMocks::FakeClusterManager> manager;
      Brask::Ref<Vask::Cluster::ClusterElection> election;
      std::thread loop;
      bool running = false;
   };

   // Every election knows every host id of hostIds; extraPorts gives the ports of listed hosts
   // that the test plays itself (no election runs for them).
   ElectionGroup(Brask::System::SimulatedClock &clock, const std::vector<std::string> &hostIds,
                 const std::vector<std::string> &electionIds,
                 const std::vector<std::pair<std::string, uint32_t>> &extraPorts = {},
                 Vask::Cluster::ElectionSettings settings = Vask::Cluster::ElectionSettings())
       : _clock(clock) {
      for (const std::string &id : electionIds) {
         auto node = std::make_unique<Node>();
         node->hostId = id;
         node->port = FreeUdpPort();
         _ports.emplace_back(id, node->port);
         _nodes.push_back(std::move(node));
      }
      _ports.insert(_ports.end(), extraPorts.begin(), extraPorts.end());
      _hostList = LoopbackHostList(hostIds);
      for (auto &node : _nodes) {
         Vask::Cluster::ElectionSettings own = settings;
         own.udpPort = node->port;
         node->manager = Brask::MakeRef<ClusterMocks::FakeClusterManager>();
         node->election = Brask::MakeRef<Vask::Cluster::ClusterElection>(node->manager.GetPtr(), own, _hostList,
                                                                        node->hostId);
         node->election->SetDestinationPortForTest([this](const std::string &hostId) { return PortOf(hostId); });
      }
   }
   ~ElectionGroup() { Stop(); }
   ElectionGroup(const ElectionGroup &) = delete;
   ElectionGroup &operator=(const ElectionGroup &) = delete;

   Node &operator[](size_t i) { return *_nodes[i]; }
   size_t size() const { return _nodes.size(); }
   const Brask::Ref<Vask::Cluster::ClusterHostList> &HostList() const { return _hostList; }

   uint32_t PortOf(const std::string &hostId) const {
      for (const auto &entry : _ports) {
         if (entry.first == hostId) {
            return entry.second;
         }
      }
      return 0;
   }

   // Clears what keeps a host out of the election (host agent, TCP listener, datastore count as its
   // goodness).
   static void Qualify(Node &node, int32_t goodness) {
      node.manager->accessibleDatastores.store(goodness);
      node.election->UpdateDatastoreCount();
      node.election->ClearUninitializedReason(Vask::Cluster::ClusterElection::kReasonHostAgent);
      node.election->ClearUninitializedReason(Vask::Cluster::ClusterElection::kReasonTcpSockets);
   }

   // On a thread of its own, or as the agent runs it, on the process pool (which connections
   // to other agents need).
   void Start(size_t i, bool onPool = false) {
      Node &node = *_nodes[i];
      Vask::Cluster::ClusterElection *election = node.election.GetPtr();
      if (onPool) {
         election->Start();
      } else {
         node.loop = std::thread([election] { election->Run(); });
      }
      node.running = true;
   }
   void StartAll(bool onPool = false) {
      for (size_t i = 0; i < _nodes.size(); ++i) {
         Start(i, onPool);
      }
   }
   // Ends one election's loop: it falls silent, as a host that died.
   void Stop(size_t i) {
      _nodes[i]->election->Shutdown();
      if (_nodes[i]->loop.joinable()) {
         _nodes[i]->loop.join();
      }
      _nodes[i]->running = false;
   }
   void Stop() {
      for (auto &node : _nodes) {
         node->election->Shutdown();
      }
      for (size_t i = 0; i < _nodes.size(); ++i) {
         Stop(i);
      }
   }
   bool Running(size_t i) const { return _nodes[i]->running; }

   // Waits until every running election is quiet and the last round saw no traffic.
   bool Settle() {
      for (int round = 0; round < 1000; ++round) {
         uint64_t traffic = Traffic();
         std::vector<uint64_t> quiet;
         for (auto &node : _nodes) {
            quiet.push_back(node->election->GetQuietCount());
         }
         bool allQuiet = ZarvTesting::Eventually([&] {
            for (size_t i = 0; i < _nodes.size(); ++i) {
               Node &node = *_nodes[i];
               if (node.running && !node.election->IsParked() &&
                   node.election->GetQuietCount() < quiet[i] + 2) {
                  return false;
               }
            }
            return true;
         });
         if (!allQuiet) {
            return false;
         }
         if (Traffic() == traffic) {
            return true;
         }
      }
      return false;
   }

   // Moves the clock in steps, settling after each, until done holds or limit micros passed; the
   // simulated micros that passed. everyStep runs before each step.
   int64_t RunUntil(const std::function<bool()> &done, int64_t limit, int64_t step = 100000,
                    const std::function<void()> &everyStep = nullptr) {
      Settle();
      int64_t passed = 0;
      while (!done() && passed < limit) {
         if (everyStep) {
            everyStep();
            Settle();
         }
         _clock.Advance(step);
         passed += step;
         Settle();
      }
      return passed;
   }
   int64_t RunFor(int64_t micros, int64_t step = 100000, const std::function<void()> &everyStep = nullptr) {
      return RunUntil([] { return false; }, micros, step, everyStep);
   }

   uint32_t StateOf(size_t i) { return _nodes[i]->election->GetState(); }
   // How many running elections are in the state.
   size_t CountIn(uint32_t state) {
      size_t n = 0;
      for (size_t i = 0; i < _nodes.size(); ++i) {
         n += Running(i) && StateOf(i) == state ? 1 : 0;
      }
      return n;
   }
   // One master and every other running election a slave.
   bool Converged() {
      size_t running = 0;
      for (size_t i = 0; i < _nodes.size(); ++i) {
         running += Running(i) ? 1 : 0;
      }
      return CountIn(Vask::Cluster::ClusterElection::kMaster) == 1 &&
             CountIn(Vask::Cluster::ClusterElection::kSlave) == running - 1;
   }
   // The running master's index, or size() when there is none.
   size_t MasterIndex() {
      for (size_t i = 0; i < _nodes.size(); ++i) {
         if (Running(i) && StateOf(i) == Vask::Cluster::ClusterElection::kMaster) {
            return i;
         }
      }
      return _nodes.size();
   }
   // What the running master's heartbeats do on each of its slaves; nothing without a master.
   void Heartbeat() {
      size_t master = MasterIndex();
      if (master == _nodes.size()) {
         return;
      }
      for (size_t i = 0; i < _nodes.size(); ++i) {
         if (!Running(i) || StateOf(i) != Vask::Cluster::ClusterElection::kSlave) {
            continue;
         }
         std::vector<ClusterMocks::FakeClusterManager::Connect> connects =
            _nodes[i]->manager->Copy(_nodes[i]->manager->connects);
         if (!connects.empty() && connects.back().hostId == _nodes[master]->hostId) {
            _nodes[i]->election->NoteMasterHeartbeat();
         }
      }
   }

private:
   uint64_t Traffic() {
      uint64_t sum = 0;
      for (auto &node : _nodes) {
         sum += node->election->GetTrafficCount();
      }
      return sum;
   }

   Brask::System::SimulatedClock &_clock;
   std::vector<std::unique_ptr<Node>> _nodes;
   std::vector<std::pair<std::string, uint32_t>> _ports;
   Brask::Ref<Vask::Cluster::ClusterHostList> _hostList;
};

}  // namespace ClusterTesting
