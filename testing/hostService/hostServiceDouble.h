#pragma once

// A stand-in of the local host-management service for tests: its SOAP service over TLS on the
// loop-back address, the service content, local-ticket login, an inventory whose datastores are
// real directories, the framework's property collector over the served objects, and task-returning
// VM operations. A control language (ControlInterpreter) changes its state and injects faults.

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tamsk/lib/brask/main/logger.h"
#include "tamsk/lib/pektra/localAdapterServer.h"
#include "testing/hostService/hostManagers.h"
#include "testing/hostService/hostServiceObjects.h"
#include "testing/hostService/vmLease.h"

namespace Brask {
class SessionPool;
namespace Http {
class HttpSvcImpl;
class HttpSessionMap;
}  // namespace Http
namespace Ssl {
class SSLContext;
}
namespace System {
class ServerSocket;
class ThreadPool;
}  // namespace System
}  // namespace Brask

namespace Pektra {
class SoapAdapter;
}

namespace Testing {
namespace HostService {

struct HostServiceOptions {
   std::string certPath;
   std::string keyPath;
   // 0: any free port.
   int port = 443;
   std::string ticketDir = "/tmp";
   // name -> directory
   std::vector<std::pair<std::string, std::string>> datastores;
   std::string controlSocket;
   std::string script;
   std::string hostName = "host-17.example";
   // The direct "/sdk" endpoint, plain HTTP: a TCP port on 127.0.0.1 (0: any), or a UNIX socket.
   int directPort = -1;
   std::string directPipe;
   // A wait for updates that sets no time limit of its own is answered, empty, after this many
   // seconds without a change (0: only the collector's own limit), well inside the 300 s that the
   // agent's HTTP client waits for an answer, so that a quiet host is not taken for a lost one.
   int quietWaitSeconds = 240;
   // Every power change of a VM is appended here as "<wall-clock microseconds> <VM name> on|off|
   // suspended|reset", one line per write, so that the record survives a kill of the double and
   // the lines of several hosts can be merged on one clock (empty: none kept).
   std::string powerLog;
   // The lease time of running VMs' files in seconds (0: no leases); see VmLease. Renewed four
   // times a lease time, so that one late renewal loses nothing.
   int leaseSeconds = 0;
   // Quick-stats samples of the host and its running VMs are taken this often, in seconds, all
   // with one time stamp (0: only when told, with "perf sample").
   int sampleSeconds = 0;
   // The host's hardware as it reports it ("hardware"): a modest server unless told otherwise.
   int cpuCores = 8;
   int64_t cpuMhz = 2400;
   int64_t memoryMb = 65536;
   // How busy a running VM's virtual CPUs are in the samples, in percent of the host's CPU
   // frequency each: the samples count this share of every running VM's virtual CPUs and all of
   // its configured memory, on top of the host's own use.
   int vmCpuBusyPercent = 50;
   // TLS handshakes the listener runs at once; a newcomer beyond them closes the oldest (0: a
   // quarter of the process's descriptor limit, 16 to 1024).
   size_t maxHandshakes = 0;
};

// The logger of the double: "HostServiceDouble".
Brask::Service::Logger *DoubleLogger();

// "NotFound" (a fault of the API) or a full fault type name.
bool IsFaultType(const std::string &name);
// A fault of that type (as IsFaultType reads the name), or null.
Brask::Ref<Pektra::MethodFault> MakeFaultOfType(const std::string &name);

// Thrown by a task's action that must wait for its files' lease: the task stays running and its
// action runs again at dueMicros (the monotonic clock of the time seam).
struct LeaseWait {
   int64_t dueMicros = 0;
};

// Injected behaviour of the calls of one method.
struct CallHook {
   int failTimes = 0;
   std::string faultType;
   bool hang = false;
};

// The state of the double; one mutex guards the tables, the served objects guard their own fields.
class Inventory {
public:
   explicit Inventory(const HostServiceOptions &options);
   ~Inventory();

   // Creates and serves every object on the adapter server.
   void Build(Pektra::AdapterServer *server);
   void Unserve();

   // Datastores: a directory made when missing.
   std::string AddDatastore(const std::string &name, const std::string &directory);
   void RemoveDatastore(const std::string &name);
   // The same datastore (and directory) under a new name.
   void RenameDatastore(const std::string &name, const std::string &newName);
   Brask::Ref<DatastoreImpl> FindDatastore(const std::string &name);
   // VMs: the "key = value" file is written (when missing) and the VM registered.
   Brask::Ref<VirtualMachineImpl> AddVm(const std::string &name, const std::string &datastore, bool poweredOn);
   // Registers the VM whose file is at the datastore path "[ds] dir/file"; NotFound when there is none.
   Brask::Ref<VirtualMachineImpl> RegisterVmFile(const std::string &path, const std::string &name);
   void RemoveVm(const std::string &id);
   Brask::Ref<VirtualMachineImpl> FindVm(const std::string &nameOrId);
   std::vector<Brask::Ref<Pektra::MoRef>> VmRefs();
   std::vector<Brask::Ref<Pektra::MoRef>> DatastoreRefs();

   // Tasks: queued, then run by the task thread (running, the action, success or error).
   // result: what the task answers when it succeeds.
   Brask::Ref<Pektra::MoRef> StartTask(const std::string &descriptionId, Pektra::MoRef *entity,
                                       std::function<void()> action, Pektra::Any *result = nullptr);
   // The next task started answers this when it succeeds, in place of its own result.
   void SetNextTaskResult(Pektra::Any *result);
   // A task served now, or null.
   Brask::Ref<TaskImpl> FindTask(const std::string &id);
   void HoldTasks(bool hold);
   void FinishHeldTasks();
   // Tasks started from now on stay running this long on the time seam (0: they end at once).
   void SetTaskDelay(int64_t micros);

   // Users and tickets.
   // roles: the user's effective roles on the root folder (-1 the administrator's).
   void AddUser(const std::string &name, const std::string &password, const std::vector<int32_t> &roles = {-1});
   // The roles of the calling session's user; a ticket's user is an administrator.
   std::vector<int32_t> RolesOfCaller();
   void SetTicketSize(size_t size) {
      std::lock_guard<std::mutex> hold(_mutex);
      _ticketSize = size;
   }
   Brask::Ref<Tamsk::SessionManager::LocalTicket> AcquireTicket(const std::string &user);
   bool CheckLogin(const std::string &user, const std::string &password);

   // What the datastore system answers for one VM file name, over what the datastores say:
   // "accessible", "inaccessible" or a fault type name (the result's error); empty forgets it.
   void SetVmFileAnswer(const std::string &name, const std::string &answer);
   std::string VmFileAnswer(const std::string &name);

   // Hooks by method name (lower case, without "_Task"); "task" fails the tasks that end, and
   // "task:<description id>" ("task:VirtualMachine.powerOn") only the tasks of that kind.
   void SetHook(const std::string &method, const CallHook &hook);
   void Release(const std::string &method);
   // While closed, a call held by a hook goes on at once: the double is stopping. Opened again by
   // the next start.
   void CloseCalls();
   void OpenCalls();
   // The fault to raise for this call (empty: none); blocks while the method hangs.
   std::string BeforeCall(const std::string &method);
   // Calls held by a hang right now.
   int HeldCalls() {
      std::lock_guard<std::mutex> hold(_mutex);
      return _heldCalls;
   }

   // The VM's lease, when leases are kept: taken when free, ours or expired; a FileLocked fault
   // while another host's lease is seen renewed, or the files cannot be reached; LeaseWait while
   // another host's lease has been seen neither renewed nor lapsed.
   void TakeLease(VirtualMachineImpl &vm);
   // Gives up the VM's lease when it is ours.
   void ReleaseLease(VirtualMachineImpl &vm);
   // One pass over the running VMs: renews their leases (takes missing ones) and powers off every
   // VM whose lease another host took: its copy there owns the files now.
   void CheckLeases();
   // One quick-stats sample of the host and of every running VM, with one time stamp.
   void TakeSample();
   // Announces the guests whose heartbeat status changed by itself (a guest hanging after a start).
   void RefreshHeartbeats();
   // Starts a look at every datastore whose last look has answered: whether the host can open new
   // files on it. Each look runs on a thread of its own and wakes the host loop when it answers,
   // which then reports it (CollectProbes): storage that hangs keeps what it reported until then.
   void ProbeDatastores();
   // Reports what the looks that answered found.
   void CollectProbes();
   // How often the host loop looks at the datastores.
   static constexpr int64_t kProbeMicros = 1000000;
   // The lease of this double (null: none kept).
   const VmLease *Lease() const { return _lease.get(); }

   std::string Dump();
   // Appends the change to the power log when there is one.
   void NotePower(const std::string &vmName, const char *change);

   const HostServiceOptions &Options() const { return _options; }
   ProxyServiceImpl &GetProxyService() { return *_proxy; }
   PerformanceManagerImpl &GetPerfManager() { return *_perfManager; }
   FirewallSystemImpl &GetFirewall() { return *_firewall; }
   NetworkSystemImpl &GetNetwork() { return *_network; }
   OptionManagerImpl &GetAdvancedOptions() { return *_advancedOptions; }
   DvsManagerImpl &GetDvsManager() { return *_dvsManager; }
   bool HasProxyService() const { return static_cast<bool>(_proxy); }
   ComputeResourceImpl &GetComputeResource() { return *_compute; }
   ServiceInstanceImpl &GetServiceInstance() { return *_instance; }
   HostSystemImpl &GetHost() { return *_host; }
   ResourcePoolImpl &GetPool() { return *_pool; }
   Brask::Ref<Pektra::MoRef> HostRef();
   Brask::Ref<Pektra::MoRef> PoolRef();
   Brask::Ref<Pektra::MoRef> VmFolderRef();

private:
   // Removes the lease file in the directory, if ours, on a thread of its own: a power change never
   // waits for its storage, as a host's does not (the file goes when the datastore answers, or the
   // lease runs out if it never does).
   void ReleaseLeaseFileLater(const std::string &directory);

   struct PendingTask {
      Brask::Ref<TaskImpl> task;
      std::function<void()> action;
      int64_t delayMicros = 0;
      std::string descriptionId;
      // Run again after a LeaseWait: its injected faults were applied at its first run.
      bool resumed = false;
   };
   struct WaitingTask {
      PendingTask pending;
      // On the monotonic clock of the time seam.
      int64_t dueMicros = 0;
   };
   struct DelayedTask {
      Brask::Ref<TaskImpl> task;
      // On the monotonic clock of the time seam.
      int64_t dueMicros = 0;
   };
   // Ends the delayed tasks that are due; the wait until the next one is due (-1: none waits).
   int64_t EndDueTasks(std::unique_lock<std::mutex> &hold);
   void TaskLoop();
   // Lease renewals and samples on their periods, on the time seam.
   void HostLoop();
   void StartHostLoop();
   void StopHostLoop();
   // The directory that holds the VM's files (empty: its datastore is gone).
   std::string VmDirectory(VirtualMachineImpl &vm);
   void Serve(Pektra::ManagedObjectImpl *object);

   HostServiceOptions _options;
   Brask::Ref<Pektra::AdapterServer> _server;
   std::mutex _mutex;
   std::condition_variable _changed;
   std::map<std::string, Brask::Ref<DatastoreImpl>> _datastores;
   std::map<std::string, Brask::Ref<VirtualMachineImpl>> _vms;
   std::vector<Brask::Ref<Pektra::ManagedObjectImpl>> _served;
   Brask::Ref<FolderImpl> _rootFolder;
   Brask::Ref<FolderImpl> _vmFolder;
   Brask::Ref<FolderImpl> _hostFolder;
   Brask::Ref<HostSystemImpl> _host;
   Brask::Ref<ResourcePoolImpl> _pool;
   Brask::Ref<TaskManagerImpl> _taskManager;
   Brask::Ref<ProxyServiceImpl> _proxy;
   Brask::Ref<PerformanceManagerImpl> _perfManager;
   Brask::Ref<FirewallSystemImpl> _firewall;
   Brask::Ref<NetworkSystemImpl> _network;
   Brask::Ref<OptionManagerImpl> _advancedOptions;
   Brask::Ref<DvsManagerImpl> _dvsManager;
   Brask::Ref<ComputeResourceImpl> _compute;
   Brask::Ref<ServiceInstanceImpl> _instance;
   std::map<std::string, std::string> _users;
   std::map<std::string, std::vector<int32_t>> _roles;
   std::map<std::string, std::string> _vmFileAnswers;
   // password file -> (user, password)
   std::map<std::string, std::pair<std::string, std::string>> _tickets;
   size_t _ticketSize = 32;
   std::map<std::string, CallHook> _hooks;
   int _nextVm = 1;
   int _nextDatastore = 1;
   int _nextTask = 1;
   int _heldCalls = 0;
   bool _holdTasks = false;
   bool _stopping = false;
   bool _callsClosed = false;
   int _powerLogFd = -1;
   std::deque<PendingTask> _pending;
   std::vector<Brask::Ref<TaskImpl>> _held;
   int64_t _taskDelayMicros = 0;
   Brask::Ref<Pektra::Any> _nextResult;
   std::vector<DelayedTask> _delayed;
   std::vector<WaitingTask> _waiting;
   std::thread _taskThread;

   // The look at one datastore under way or answered. A look due while one is under way is owed,
   // and taken as soon as that one ends: a slow look puts the next one late, never drops it.
   struct Probe {
      std::mutex mutex;
      bool running = false;
      bool owed = false;
      bool done = false;
      bool reachable = true;
   };
   // datastore id -> its look; guarded by _mutex.
   std::map<std::string, std::shared_ptr<Probe>> _probes;

   std::unique_ptr<VmLease> _lease;
   // Serialises lease changes with the renewal pass, so that a VM powered off meanwhile is never
   // leased again; ids of the VMs whose lease this double took.
   std::mutex _leaseMutex;
   std::set<std::string> _leased;
   // On the monotonic clock of the time seam.
   int64_t _startedMicros = 0;
   // Shared with the datastore looks, which wake the loop when they answer, however late.
   struct LoopSignal {
      std::mutex mutex;
      std::condition_variable wake;
      bool stopping = false;
      bool probeAnswered = false;
   };
   const std::shared_ptr<LoopSignal> _loop = std::make_shared<LoopSignal>();
   std::thread _hostThread;
};

// The served service: the objects, the HTTPS listener and the control socket.
class TrackingServerSocket;

class HostServiceDouble {
public:
   explicit HostServiceDouble(HostServiceOptions options);
   ~HostServiceDouble();
   HostServiceDouble(const HostServiceDouble &) = delete;
   HostServiceDouble &operator=(const HostServiceDouble &) = delete;

   // Serves the objects and starts listening; runs the start script, then the control socket.
   void Start();
   void Stop();
   // The listener alone.
   void StopListener();
   void StartListener();
   // The direct "/sdk" endpoint, listed by the proxy service while it serves: "tcp" (port: 0 any)
   // or "pipe" (path); StopDirect removes it.
   void StartDirect(const std::string &kind, int port, const std::string &path);
   void StopDirect();
   int DirectPort() const { return _directPort.load(); }
   // Breaks every connection accepted so far (outstanding calls fail at their clients); the
   // listeners go on accepting. Returns how many were open.
   size_t DropConnections();

   int Port() const { return _port.load(); }
   Inventory &GetInventory() { return _inventory; }
   // One line of the control language; its answer.
   std::string Command(const std::string &line);

private:
   void ControlLoop();
   void Serve(Brask::System::ServerSocket *socket, Brask::Ref<Brask::Http::HttpSvcImpl> &http,
              Brask::Ref<Pektra::SoapAdapter> &adapter, Brask::Ref<TrackingServerSocket> &tracker,
              Brask::Ssl::SSLContext *tls = nullptr);
   void ReleaseTracker(Brask::Ref<TrackingServerSocket> &tracker);
   std::string CommandOnPool(const std::string &line);

   HostServiceOptions _options;
   Inventory _inventory;
   Brask::Ref<Brask::SessionPool> _sessionPool;
   Brask::Ref<Brask::Http::HttpSessionMap> _sessions;
   Brask::Ref<Pektra::LocalAdapterServer> _server;
   Brask::Ref<Pektra::SoapAdapter> _adapter;
   Brask::Ref<Brask::Http::HttpSvcImpl> _http;
   Brask::Ref<Brask::System::ServerSocket> _socket;
   Brask::Ref<Brask::Object> _tcp;
   Brask::Ref<Pektra::SoapAdapter> _directAdapter;
   Brask::Ref<Brask::Http::HttpSvcImpl> _directHttp;
   Brask::Ref<Brask::System::ServerSocket> _directSocket;
   std::string _directPath;
   std::atomic<int> _directPort{0};
   std::mutex _trackersMutex;
   Brask::Ref<TrackingServerSocket> _tracker;
   Brask::Ref<TrackingServerSocket> _directTracker;
   std::atomic<int> _port{0};  // read by callers while a control command restarts the listener
   // Keeps the listener's port while the listener is stopped (-1: none).
   int _portHold = -1;
   bool _started = false;
   int _controlFd = -1;
   // The pool of the thread that started the service (null: none).
   Brask::Ref<Brask::System::ThreadPool> _pool;
   std::thread _controlThread;
};

}  // namespace HostService
}  // namespace Testing
