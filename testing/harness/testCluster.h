#pragma once

// Several test hosts on this machine, each in its own network and mount namespace, for tests of
// agents that talk to each other. The namespaces, the bridge, the network faults and the shared
// datastores are made by the command-line front (testing/harness/cluster), which a person can use
// by hand with the same verbs; this library drives it and runs code and programs inside hosts.
//
// A cluster belongs to the process that made it: when that process dies, even by SIGKILL, a
// watchdog removes everything the cluster made, and so does the sweep at the start of every "up".

#include <poll.h>
#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "testing/harness/mappedFileClock.h"

namespace Testing {
namespace Harness {

// Why the harness cannot run here (not root, namespaces refused), or empty when it can. Tests
// that need it skip with this text.
std::string SkipReason();

// The path of the command-line front.
const std::string &ClusterCommandPath();

struct ClusterOptions {
   // Default: a name unique to this process and cluster.
   std::string name;
   // A simulated clock shared by every process of the cluster (TestCluster::Clock).
   bool clock = false;
   // Come up even when the kernel limits are too low for the number of hosts.
   bool ignoreLimits = false;
};

// A process started in a host. Destroying it kills and reaps the process if it still runs.
class HostProcess {
public:
   explicit HostProcess(pid_t pid);
   HostProcess(HostProcess &&other) noexcept;
   HostProcess &operator=(HostProcess &&other) noexcept;
   ~HostProcess();

   pid_t Pid() const { return _pid; }
   // The exit code, or 128 plus the signal that ended it; nothing if it still runs after timeout.
   std::optional<int> Wait(std::chrono::milliseconds timeout);

private:
   void Reap();
   pid_t _pid;
   std::optional<int> _status;
};

// A one-shot signal between forked processes (a pipe made before the fork).
class Gate {
public:
   Gate() {
      if (::pipe(_fds) != 0) {
         _fds[0] = _fds[1] = -1;
      }
   }
   ~Gate() {
      ::close(_fds[0]);
      ::close(_fds[1]);
   }
   Gate(const Gate &) = delete;
   Gate &operator=(const Gate &) = delete;
   bool Made() const { return _fds[0] >= 0; }
   void Open() { (void)!::write(_fds[1], "g", 1); }
   bool Wait(int timeoutMs = 30000) {
      pollfd p{_fds[0], POLLIN, 0};
      char c;
      return ::poll(&p, 1, timeoutMs) == 1 && ::read(_fds[0], &c, 1) == 1;
   }

private:
   int _fds[2];
};

class TestCluster;

class TestHost {
public:
   const std::string &Name() const { return _name; }
   const std::string &Address() const { return _address; }
   // The file that collects the output of the commands started in the host.
   const std::string &LogPath() const { return _log; }
   // Where one of the agent's fixed paths of this host lives, seen from outside the hosts.
   std::string PrivatePath(const std::string &fixedPath) const;

   // A program in the host's namespaces, its output appended to the host's log. Returns once the
   // program runs inside the host; throws when it could not be started there.
   HostProcess Start(const std::vector<std::string> &argv) const;
   // A forked child of this process that enters the host and returns fn's result as exit code;
   // a thrown exception exits with 99. It keeps this process's standard output. Returns once the
   // child is inside the host.
   HostProcess Spawn(const std::function<int()> &fn) const;
   // Spawn and wait; a child still running after timeout is killed and counts as -1.
   int Call(const std::function<int()> &fn, std::chrono::milliseconds timeout = std::chrono::seconds(60)) const;
   // Runs fn on a new thread of this process that has joined only the host's network namespace,
   // and waits for it: the sockets fn opens belong to the host and stay there whichever thread uses
   // them later. What fn throws is rethrown; HarnessError when the namespace cannot be joined.
   void InNetwork(const std::function<void()> &fn) const;
   // Signals every process of the host ("TERM", "KILL", "STOP", "CONT", ...); returns their ids.
   std::vector<pid_t> Kill(const std::string &signal = "TERM") const;
   std::string Logs() const;

private:
   friend class TestCluster;
   TestHost() = default;
   // Moves the calling (forked, single-threaded) process into the host; the error, or empty.
   std::string Enter() const;
   void SetEnvironment() const;

   std::string _name;
   std::string _address;
   std::string _netns;
   std::string _mntns;
   std::string _log;
   std::string _dir;
   std::string _cluster;
   std::string _clockPath;
};

class TestCluster {
public:
   // Brings up hosts h1..hN (addresses 10.213.0.1..N); throws HarnessError with the reason.
   explicit TestCluster(int hosts, ClusterOptions options = {});
   ~TestCluster();
   TestCluster(const TestCluster &) = delete;
   TestCluster &operator=(const TestCluster &) = delete;

   // The address that the switch itself answers on, for isolation checks.
   static constexpr const char *kBridgeAddress = "10.213.0.254";

   const std::string &Name() const { return _name; }
   // By name ("h2") or by number (2).
   const TestHost &Host(const std::string &name) const;
   const TestHost &Host(int number) const;
   const std::vector<TestHost> &Hosts() const { return _hosts; }

   // Drops traffic between the hosts and the others (the rest of the cluster when others is
   // empty); oneWay drops only what hosts send to others.
   void Partition(const std::vector<std::string> &hosts, const std::vector<std::string> &others = {},
                  bool oneWay = false);
   // No traffic at all for the host, the bridge address included.
   void Isolate(const std::string &host);
   // Undoes every partition and isolation.
   void Heal();

   // A datastore shared by the hosts (all when empty); returns its path in the hosts.
   std::string AddDatastore(const std::string &name, const std::vector<std::string> &hosts = {});
   // The same, served in each host through a server of the harness so that it can hang there.
   std::string AddHangableDatastore(const std::string &name, const std::vector<std::string> &hosts = {});
   // The datastore becomes inaccessible in one host only: new opens fail there, and on a hangable
   // datastore the files already open fail too.
   void CutDatastore(const std::string &name, const std::string &host);
   // Every operation on a hangable datastore in that host blocks, on files open before as well,
   // until RestoreDatastore; the other hosts go on using it.
   void HangDatastore(const std::string &name, const std::string &host);
   // Mounts it again where it was cut and lets it answer where it hung (in every host when host
   // is empty).
   void RestoreDatastore(const std::string &name, const std::string &host = "");

   // The cluster's simulated clock; throws unless the cluster was made with options.clock.
   MappedFileClock &Clock();

   // Runs the command-line front on this cluster; returns its output, throws on failure.
   std::string Command(const std::vector<std::string> &args) const;
   // Removes everything the cluster made; the destructor does it too.
   void Down();

private:
   std::string _name;
   std::vector<TestHost> _hosts;
   std::unique_ptr<MappedFileClock> _clock;
   bool _up = false;
};

// Runs the command-line front with any arguments (no cluster implied); returns its standard
// output, or throws HarnessError with its error output.
std::string RunClusterCommand(const std::vector<std::string> &args);

}  // namespace Harness
}  // namespace Testing
