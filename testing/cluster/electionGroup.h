#pragma once

// Several elections in one process, each with its own fake cluster manager, on one simulated
// clock: either each on its own UDP port of the loopback address, or each at the address of a test
// host of its own on the election port, as agents on separate machines. The clock moves only when
// the process is idle at the present time (every thread blocked, every wait on the clock has seen
// it) and no datagram went out or came in meanwhile, so each step of simulated time sees every
// datagram that the previous steps produced.

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <stdexcept>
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

// A second descriptor of this process's IPv4 UDP socket bound to the port; -1 when none is.
inline int DupBoundUdpSocket(uint32_t port) {
   for (int fd = 0; fd < 65536; ++fd) {
      sockaddr_in address{};
      socklen_t length = sizeof address;
      int type = 0;
      socklen_t typeLength = sizeof type;
      if (::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &typeLength) == 0 && type == SOCK_DGRAM &&
          ::getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length) == 0 && address.sin_family == AF_INET &&
          ntohs(address.sin_port) == port) {
         return ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
      }
   }
   return -1;
}

// A UDP port that no other socket can take while this holds it. A port that is only probed and
// given back can come back from the next probe: two elections of one group on one port would
// split its datagrams between them, and the one that hears nothing becomes a second master.
// Holding every port of a group until its election binds it keeps them apart.
class UdpPortReservation {
public:
   UdpPortReservation() {
      _fd = ::socket(AF_INET, SOCK_DGRAM, 0);
      sockaddr_in address{};
      address.sin_family = AF_INET;
      address.sin_addr.s_addr = htonl(INADDR_ANY);
      socklen_t length = sizeof address;
      if (_fd < 0 || ::bind(_fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 ||
          ::getsockname(_fd, reinterpret_cast<sockaddr *>(&address), &length) != 0) {
         throw std::runtime_error(std::string("no UDP port to reserve: ") + std::strerror(errno));
      }
      _port = ntohs(address.sin_port);
   }
   // Takes the port of this process's IPv4 socket that is still bound to it, as a second
   // descriptor of that socket, so that the port stays held once its owner closes it: no socket
   // can bind the port beside an election's.
   explicit UdpPortReservation(uint32_t port) : _fd(DupBoundUdpSocket(port)), _port(port) {
      if (_fd < 0) {
         throw std::runtime_error("cannot hold UDP port " + std::to_string(port) +
                                  ": no socket of ours is bound to it");
      }
   }
   ~UdpPortReservation() { Release(); }
   UdpPortReservation(const UdpPortReservation &) = delete;
   UdpPortReservation &operator=(const UdpPortReservation &) = delete;

   uint32_t Port() const { return _port; }
   // Just before the port's owner binds it.
   void Release() {
      if (_fd >= 0) {
         ::close(_fd);
         _fd = -1;
      }
   }

private:
   int _fd = -1;
   uint32_t _port = 0;
};

// A datagram as another agent of the same build and fault domain "fd-1" would send it.
inline Vask::Cluster::ElectionDatagram Datagram(uint32_t type, const std::string &hostId, uint64_t goodness = 1,
                                                int64_t hostListVersion = 1) {
   Vask::Cluster::ElectionDatagram msg;
   std::memset(&msg, 0, sizeof msg);
   msg.type = type;
   msg.buildNumber = Vask::Cluster::ClusterElection::GetBuildNumber();
   msg.faultDomainIdLength = 4;
   std::memcpy(msg.faultDomainId, "fd-1", 4);
   msg.hostIdLength = static_cast<uint32_t>(hostId.size());
   std::memcpy(msg.hostId, hostId.data(), hostId.size());
   msg.goodness = goodness;
   msg.tcpPort = 8182;
   msg.versions[0] = hostListVersion;
   msg.remainingTime = 5 * 1000000;
   return msg;
}

// A host list of (host id, address) pairs.
inline Brask::Ref<Vask::Cluster::ClusterHostList> HostListOf(
   const std::vector<std::pair<std::string, std::string>> &hosts, int64_t version = 1,
   const std::string &faultDomainId = "fd-1") {
   Brask::Ref<Vask::HostList> list(new Vask::HostList());
   list->version = version;
   list->faultDomainId = faultDomainId;
   for (const auto &[id, address] : hosts) {
      Brask::Ref<Vask::HostInfo> host(new Vask::HostInfo());
      host->hostId = id;
      host->hostName = id + ".example";
      host->sslThumbprint = "AA:" + id;
      host->GetIpAddress()->Append(address);
      list->GetHost()->Append(host.GetPtr());
   }
   return Vask::Cluster::ClusterHostList::Create(list, "hosts");
}

// A host list of hosts that all live at 127.0.0.1.
inline Brask::Ref<Vask::Cluster::ClusterHostList> LoopbackHostList(const std::vector<std::string> &hostIds,
                                                                   int64_t version = 1,
                                                                   const std::string &faultDomainId = "fd-1") {
   std::vector<std::pair<std::string, std::string>> hosts;
   for (const std::string &id : hostIds) {
      hosts.emplace_back(id, "127.0.0.1");
   }
   return HostListOf(hosts, version, faultDomainId);
}

class ElectionGroup {
public:
   struct Node {
      std::string hostId;
      uint32_t port = 0;
      Brask::Ref<ClusterMocks::FakeClusterManager> manager;
      Brask::Ref<Vask::Cluster::ClusterElection> election;
      std::thread loop;
      // Read by the other elections' checks, on their threads.
      std::atomic<bool> running{false};
      // Held from the group's making until the election starts and binds the port itself.
      std::unique_ptr<UdpPortReservation> reservation;
   };
   // Runs an election's loop (the call returns when the loop ends) where the election's host
   // lives; called on a thread of its own.
   using Runner = std::function<void(size_t index, const std::function<void()> &loop)>;

   // Every election knows every host id of hostIds; extraPorts gives the ports of listed hosts
   // that the test plays itself (no election runs for them); clusterPorts the cluster port of an
   // election whose own differs from settings'.
   ElectionGroup(Brask::System::SimulatedClock &clock, const std::vector<std::string> &hostIds,
                 const std::vector<std::string> &electionIds,
                 const std::vector<std::pair<std::string, uint32_t>> &extraPorts = {},
                 Vask::Cluster::ElectionSettings settings = Vask::Cluster::ElectionSettings(),
                 const std::map<std::string, uint32_t> &clusterPorts = {})
       : _clock(clock) {
      for (const std::string &id : electionIds) {
         auto node = std::make_unique<Node>();
         node->hostId = id;
         node->reservation = std::make_unique<UdpPortReservation>();
         node->port = node->reservation->Port();
         _ports.emplace_back(id, node->port);
         _nodes.push_back(std::move(node));
      }
      _ports.insert(_ports.end(), extraPorts.begin(), extraPorts.end());
      _hostList = LoopbackHostList(hostIds);
      for (auto &node : _nodes) {
         Vask::Cluster::ElectionSettings own = settings;
         own.udpPort = node->port;
         auto clusterPort = clusterPorts.find(node->hostId);
         own.tcpPort = clusterPort != clusterPorts.end() ? clusterPort->second : settings.tcpPort;
         MakeElection(*node, own);
         node->election->SetDestinationPortForTest([this](const std::string &hostId) { return PortOf(hostId); });
      }
   }
   // A host the test plays answers a check of its claim as the master of that election.
   void AnswerAsMaster(const std::string &hostId, uint64_t electionId) { _claims[hostId] = {electionId, true}; }
   // A host the test plays answers that it stands in that election, and is master of none.
   void AnswerAsCandidate(const std::string &hostId, uint64_t electionId) { _claims[hostId] = {electionId, false}; }
   // Its answers (as set above) come only at AnswerLater, as over a network: after the datagram
   // that started the check or try was read.
   void AnswerLater(const std::string &hostId) { _later.insert(hostId); }
   // Every check and try of a host that answers later is answered now, at every running host.
   void DeliverLaterAnswers() {
      for (auto &node : _nodes) {
         if (!node->running) {
            continue;
         }
         for (const std::string &hostId : _later) {
            auto claim = _claims.find(hostId);
            if (claim != _claims.end()) {
               node->election->AnswerLaterForTest(hostId, claim->second.second, claim->second.first);
            }
         }
      }
   }
   // One election per (host id, address), each on the election port at its own address as on
   // hosts of their own; run enters each loop where its address lives.
   ElectionGroup(Brask::System::SimulatedClock &clock, const std::vector<std::pair<std::string, std::string>> &hosts,
                 Runner run, Vask::Cluster::ElectionSettings settings = Vask::Cluster::ElectionSettings())
       : _clock(clock), _run(std::move(run)) {
      _hostList = HostListOf(hosts);
      for (const auto &host : hosts) {
         auto node = std::make_unique<Node>();
         node->hostId = host.first;
         node->port = settings.udpPort;
         MakeElection(*node, settings);
         _nodes.push_back(std::move(node));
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
      if (node.reservation) {
         node.reservation->Release();
      }
      if (onPool) {
         election->Start();
      } else if (_run) {
         node.loop = std::thread([this, i, election] { _run(i, [election] { election->Run(); }); });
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
   // Ends one election's loop: it falls silent, as a host that died. The others still send to its
   // port, so the group keeps holding that port: given back, it is the next free port of any
   // process on the machine, and an election of another group (which knows the same host ids)
   // that binds it would take this group's datagrams for its own.
   void Stop(size_t i) {
      Node &node = *_nodes[i];
      if (node.reservation && node.running) {
         node.reservation = std::make_unique<UdpPortReservation>(node.port);
      }
      Halt(i);
   }
   void Stop() {
      for (auto &node : _nodes) {
         node->election->Shutdown();
      }
      for (size_t i = 0; i < _nodes.size(); ++i) {
         Halt(i);
      }
   }
   bool Running(size_t i) const { return _nodes[i]->running; }

   // Waits until the process is idle at the present time and the last round saw no traffic.
   bool Settle() {
      for (int round = 0; round < 1000; ++round) {
         uint64_t traffic = Traffic();
         if (!_clock.WaitIdle()) {
            std::fprintf(stderr, "never idle:\n%s", Brask::System::SimulatedClock::LastBusyThreads().c_str());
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
   void Halt(size_t i) {
      _nodes[i]->election->Shutdown();
      if (_nodes[i]->loop.joinable()) {
         _nodes[i]->loop.join();
      }
      _nodes[i]->running = false;
   }
   void MakeElection(Node &node, const Vask::Cluster::ElectionSettings &settings) {
      node.manager = Brask::MakeRef<ClusterMocks::FakeClusterManager>();
      node.election =
         Brask::MakeRef<Vask::Cluster::ClusterElection>(node.manager.GetPtr(), settings, _hostList, node.hostId);
      // The group's elections have no cluster port: each answers the others' checks itself, as
      // its agent would over that port. A host the test plays is checked as it says, or over a
      // port of its own.
      node.election->SetVerifyAnswerForTest(
         [this](const std::string &hostId, uint64_t electionId, uint32_t tcpPort, bool &master, uint64_t &id) {
            using Answer = Vask::Cluster::ClusterElection::TestAnswer;
            for (auto &other : _nodes) {
               if (other->hostId == hostId) {
                  // The agent listens at its own cluster port only: elsewhere the connection is
                  // refused.
                  if (!other->running || tcpPort != other->election->GetTcpPort()) {
                     return Answer::kUnreachable;
                  }
                  id = other->election->GetElectionId();
                  master = other->election->GetState() == Vask::Cluster::ClusterElection::kMaster && id == electionId;
                  return Answer::kAnswered;
               }
            }
            auto claim = _claims.find(hostId);
            if (claim == _claims.end()) {
               return Answer::kConnect;
            }
            if (_later.count(hostId) != 0) {
               return Answer::kLater;
            }
            id = claim->second.first;
            master = claim->second.second && id == electionId;
            return Answer::kAnswered;
         });
   }
   uint64_t Traffic() {
      uint64_t sum = 0;
      for (auto &node : _nodes) {
         sum += node->election->GetTrafficCount();
      }
      return sum;
   }

   Brask::System::SimulatedClock &_clock;
   Runner _run;
   std::vector<std::unique_ptr<Node>> _nodes;
   std::vector<std::pair<std::string, uint32_t>> _ports;
   // Each played host's election, and whether it is its master.
   std::map<std::string, std::pair<uint64_t, bool>> _claims;
   std::set<std::string> _later;
   Brask::Ref<Vask::Cluster::ClusterHostList> _hostList;
};

}  // namespace ClusterTesting
