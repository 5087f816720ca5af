#include "testing/hostService/hostServiceDouble.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cctype>
#include <condition_variable>
#include <cstdint>
#include <fstream>
#include <list>
#include <map>
#include <memory>
#include <sstream>

#include "pektl/pektlTypes.h"
#include "pektlQuery/pektlQueryTypes.h"
#include "tamsk/lib/brask/asio/localSocketsAsio.h"
#include "tamsk/lib/brask/asio/streamEnvironment.h"
#include "tamsk/lib/brask/asio/tcpBindingInfo.h"
#include "tamsk/lib/brask/asio/tcpServerSocketAsio.h"
#include "tamsk/lib/brask/crypto/certificate.h"
#include "tamsk/lib/brask/http/httpSession.h"
#include "tamsk/lib/brask/http/httpSvc.h"
#include "tamsk/lib/brask/main/sessionPool.h"
#include "tamsk/lib/brask/soap/soapSvcOnHttp.h"
#include "tamsk/lib/brask/ssl/sslContext.h"
#include "tamsk/lib/brask/ssl/sslStream.h"
#include "tamsk/lib/brask/system/clock.h"
#include "tamsk/lib/brask/system/systemFactory.h"
#include "tamsk/lib/brask/system/threadPool.h"
#include "tamsk/lib/pektra/propertyCollector.h"
#include "tamsk/lib/pektra/soapAdapter.h"
#include "testing/hostService/controlInterpreter.h"

namespace Testing {
namespace HostService {

using Pektra::MoRef;

Brask::Service::Logger *DoubleLogger() {
   static Brask::Ref<Brask::Service::Logger> logger = Brask::Service::CreateLogger("HostServiceDouble");
   return logger.GetPtr();
}

namespace {

std::string Lower(std::string text) {
   std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
   return text;
}

// "PowerOnVM_Task" and "powerOnVM" name the same method.
std::string MethodKey(std::string name) {
   const std::string suffix = "_Task";
   if (name.size() > suffix.size() && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0) {
      name.resize(name.size() - suffix.size());
   }
   return Lower(name);
}

std::string RandomHex(size_t length) {
   static const char digits[] = "0123456789abcdef";
   std::string out;
   std::ifstream random("/dev/urandom", std::ios::binary);
   while (out.size() < length) {
      unsigned char byte = static_cast<unsigned char>(random.get());
      if (!random) {
         throw Brask::SystemException(EIO);
      }
      out += digits[byte & 0xf];
   }
   return out;
}

bool EqualConstantTime(const std::string &a, const std::string &b) {
   unsigned char diff = a.size() == b.size() ? 0 : 1;
   for (size_t i = 0; i < a.size(); ++i) {
      diff |= static_cast<unsigned char>(a[i] ^ (i < b.size() ? b[i] : 0));
   }
   return diff == 0;
}

Brask::Ref<Pektra::MethodFault> MakeFault(const std::string &name) {
   std::string full = name.find('.') == std::string::npos ? "tamsk.fault." + name : name;
   const Pektra::Type *type = nullptr;
   try {
      type = Pektra::GetTypeMap()->GetType(full);
   } catch (const Brask::Exception &) {
      return Brask::Ref<Pektra::MethodFault>();
   }
   auto *dataType = dynamic_cast<const Pektra::DataObjectType *>(type);
   Brask::Ref<Pektra::DataObject> instance;
   if (dataType != nullptr) {
      dataType->CreateInstance(instance);
   }
   return Brask::Ref<Pektra::MethodFault>(dynamic_cast<Pektra::MethodFault *>(instance.GetPtr()));
}

[[noreturn]] void ThrowFaultOfType(const std::string &name) {
   Brask::Ref<Pektra::MethodFault> fault = MakeFault(name);
   if (!fault) {
      throw Brask::InvalidArgumentException("not a fault type: " + name);
   }
   fault->ThrowFault();
}

[[noreturn]] void ThrowNotFound() {
   Brask::Ref<Tamsk::Fault::NotFound> fault(new Tamsk::Fault::NotFound());
   fault->ThrowFault();
}

// Mkdir -p.
void MakeDirectories(const std::string &path) {
   std::string partial;
   std::stringstream parts(path);
   std::string part;
   if (!path.empty() && path[0] == '/') {
      partial = "/";
   }
   while (std::getline(parts, part, '/')) {
      if (part.empty()) {
         continue;
      }
      partial += part + "/";
      if (::mkdir(partial.c_str(), 0755) != 0 && errno != EEXIST) {
         throw Brask::SystemException(errno);
      }
   }
}

class UserAuth : public Brask::SessionAuthData, public Brask::ObjectImpl {
public:
   explicit UserAuth(std::string name) : _name(std::move(name)) {}
   std::string GetUserName() override { return _name; }
   void OnSessionClosed() override {}
   void CollectStats(Brask::PerfCounter::LwStatsBuilder &) override {}

private:
   std::string _name;
};

std::string SessionUser(Brask::Session *session) {
   if (session == nullptr) {
      return std::string();
   }
   Brask::Ref<Brask::SessionAuthData> auth;
   session->GetAuthData(auth);
   return auth ? auth->GetUserName() : std::string();
}

// Logs the answer of a call once it is given, also when it comes later (waits, deferred calls).
class LoggingResponse : public Pektra::ActivationResponse, public Brask::ObjectImpl {
public:
   LoggingResponse(Pektra::ActivationResponse *inner, std::string call) : _inner(inner), _call(std::move(call)) {}
   void SetResult(const Pektra::Any *result) override {
      Brask::Service::Log(DoubleLogger(), Brask::Service::kLogInfo, "%1 -> ok", _call);
      if (_inner) {
         _inner->SetResult(result);
      }
   }
   void SetFault(const Pektra::MethodFault *fault) override {
      Brask::Service::Log(DoubleLogger(), Brask::Service::kLogInfo, "%1 -> fault %2", _call,
                          fault ? fault->GetType()->GetName() : std::string("unknown"));
      if (_inner) {
         _inner->SetFault(fault);
      }
   }

private:
   Brask::Ref<Pektra::ActivationResponse> _inner;
   std::string _call;
};

// The framework's adapter server with the double's call log, injected faults and hangs, and the
// session check: only the calls that lead to a login are open to a session without one.
class DoubleAdapterServer : public Pektra::LocalAdapterServer {
public:
   DoubleAdapterServer(Inventory &inventory, int quietWaitSeconds)
       : _inventory(inventory), _quietWaitSeconds(quietWaitSeconds) {}

   // Calls that reach the server from now on are refused without touching the double's objects,
   // and the ones already inside are waited for: requests parsed before the listener stopped may
   // still be queued on the pool, and every one of them uses the inventory.
   void Close() {
      std::unique_lock<std::mutex> hold(_runningMutex);
      _closed = true;
      _runningDone.wait(hold, [this] { return _running == 0; });
   }

   void RunActivation(Pektra::Activation *activation) override {
      {
         std::lock_guard<std::mutex> hold(_runningMutex);
         if (_closed) {
            if (Pektra::ActivationResponse *response = activation->GetResponse()) {
               Brask::Ref<Pektra::Fault::HostNotReachable> fault(new Pektra::Fault::HostNotReachable());
               response->SetFault(fault.GetPtr());
            }
            return;
         }
         ++_running;
      }
      struct Leave {
         DoubleAdapterServer &server;
         ~Leave() {
            std::lock_guard<std::mutex> hold(server._runningMutex);
            if (--server._running == 0) {
               server._runningDone.notify_all();
            }
         }
      } leave{*this};
      RunInside(activation);
   }

private:
   void RunInside(Pektra::Activation *activation) {
      // Internal reads on behalf of a call are part of that call.
      if (activation->GetMode() != 0 || activation->GetMethod() == nullptr) {
         LocalAdapterServer::RunActivation(activation);
         return;
      }
      const std::string method = activation->GetMethod()->GetWsdlName();
      const MoRef *ref = activation->GetMoRef();
      std::string type = ref && ref->GetObjectType() ? ref->GetObjectType()->GetWsdlName() : std::string();
      std::string call =
         Brask::FormatToString("call %1.%2 on %3 session %4", type, method, ref ? ref->GetId() : std::string(),
                               activation->GetSession() ? activation->GetSession()->GetKey() : std::string());
      Brask::Ref<LoggingResponse> logging(new LoggingResponse(activation->GetResponse(), call));
      activation->SetResponse(logging.GetPtr());
      try {
         if (!IsOpen(MethodKey(method)) && SessionUser(activation->GetSession()).empty()) {
            Brask::Ref<Tamsk::Fault::NoPermission> fault(new Tamsk::Fault::NoPermission());
            fault->ThrowFault();
         }
         std::string fault = _inventory.BeforeCall(MethodKey(method));
         if (!fault.empty()) {
            ThrowFaultOfType(fault);
         }
      } catch (const Pektra::MethodFault::Exception &e) {
         logging->SetFault(e.GetFault());
         return;
      }
      if (method == "WaitForUpdatesEx") {
         BoundQuietWait(*activation);
      }
      LocalAdapterServer::RunActivation(activation);
   }

private:
   void BoundQuietWait(Pektra::Activation &activation) const {
      const Pektra::MethodArgs &args = activation.GetArgs();
      auto *options = args.size() > 1 ? dynamic_cast<Pektra::Core::WaitOptions *>(args[1].GetPtr()) : nullptr;
      if (_quietWaitSeconds > 0 && options != nullptr && !options->maxWaitSeconds.isSet) {
         options->maxWaitSeconds = _quietWaitSeconds;
      }
   }

   static bool IsOpen(const std::string &method) {
      return method == "retrieveservicecontent" || method == "acquirelocalticket" || method == "login" ||
             method == "currenttime";
   }

   Inventory &_inventory;
   const int _quietWaitSeconds;
   std::mutex _runningMutex;
   std::condition_variable _runningDone;
   int _running = 0;
   bool _closed = false;
};

}  // namespace

bool IsFaultType(const std::string &name) { return static_cast<bool>(MakeFault(name)); }
Brask::Ref<Pektra::MethodFault> MakeFaultOfType(const std::string &name) { return MakeFault(name); }

// ---- the session manager, which needs the inventory's user and ticket tables

void SessionManagerImpl::GetCurrentSession(Brask::Ref<Tamsk::UserSession> &result) {
   Pektra::Activation *activation = Pektra::GetCurrentActivation();
   std::string user = SessionUser(activation ? activation->GetSession() : nullptr);
   if (user.empty()) {
      result = nullptr;
      return;
   }
   result = new Tamsk::UserSession();
   result->key = activation->GetSession()->GetKey();
   result->userName = user;
}

void SessionManagerImpl::AcquireLocalTicket(const std::string &userName,
                                            Brask::Ref<Tamsk::SessionManager::LocalTicket> &result) {
   result = _inventory.AcquireTicket(userName);
}

void SessionManagerImpl::Login(const std::string &userName, const std::string &password,
                               const Pektra::Optional<std::string> &, Brask::Ref<Tamsk::UserSession> &result) {
   Pektra::Activation *activation = Pektra::GetCurrentActivation();
   if (activation == nullptr || activation->GetSession() == nullptr || !_inventory.CheckLogin(userName, password)) {
      Brask::Ref<Tamsk::Fault::InvalidLogin> fault(new Tamsk::Fault::InvalidLogin());
      fault->ThrowFault();
   }
   Brask::Ref<UserAuth> auth(new UserAuth(userName));
   activation->GetSession()->SetAuthData(auth.GetPtr());
   result = new Tamsk::UserSession();
   result->key = activation->GetSession()->GetKey();
   result->userName = userName;
   result->loginTime = Brask::DateTime::NowUtc();
}

void SessionManagerImpl::Logout() {
   Pektra::Activation *activation = Pektra::GetCurrentActivation();
   if (activation && activation->GetSession()) {
      activation->GetSession()->SetAuthData(nullptr);
   }
}

// ---- the inventory

Inventory::Inventory(const HostServiceOptions &options) : _options(options) {
   if (!_options.powerLog.empty()) {
      _powerLogFd = ::open(_options.powerLog.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
      if (_powerLogFd < 0) {
         throw Brask::SystemException(errno);
      }
   }
   if (_options.leaseSeconds > 0) {
      // Unique to this process, so that a double restarted on the same host is a new owner: the
      // leases of the one that died are not its own.
      _lease.reset(
         new VmLease(_options.hostName + "-" + RandomHex(12), static_cast<int64_t>(_options.leaseSeconds) * 1000000));
   }
   _taskThread = std::thread([this] { TaskLoop(); });
}

Inventory::~Inventory() {
   StopHostLoop();
   {
      std::lock_guard<std::mutex> hold(_mutex);
      _stopping = true;
      for (auto &hook : _hooks) {
         hook.second.hang = false;
      }
      _holdTasks = false;
   }
   _changed.notify_all();
   _taskThread.join();
   std::lock_guard<std::mutex> hold(_mutex);
   for (const auto &ticket : _tickets) {
      ::unlink(ticket.first.c_str());
   }
   if (_powerLogFd >= 0) {
      ::close(_powerLogFd);
   }
}

// ---- leases of running VMs' files and the periodic samples

std::string Inventory::VmDirectory(VirtualMachineImpl &vm) {
   std::string path;
   std::string datastoreId;
   vm.ReadLock();
   path = vm.path;
   datastoreId = vm.datastoreId;
   vm.Unlock();
   // "[datastore] dir/file.vmx": the directory below the datastore's own.
   size_t close = path.find(']');
   size_t slash = path.rfind('/');
   if (close == std::string::npos || slash == std::string::npos || slash < close) {
      return std::string();
   }
   std::string relative = path.substr(close + 1, slash - close - 1);
   relative.erase(0, relative.find_first_not_of(' '));
   std::lock_guard<std::mutex> hold(_mutex);
   for (const auto &datastore : _datastores) {
      if (datastore.second->GetMoId() == datastoreId) {
         return datastore.second->directory + "/" + relative;
      }
   }
   return std::string();
}

void Inventory::TakeLease(VirtualMachineImpl &vm) {
   if (!_lease) {
      return;
   }
   const std::string directory = VmDirectory(vm);
   if (directory.empty()) {
      return;
   }
   // The files are read and written outside the lease lock: storage that hangs holds up this
   // power-on only, never another VM's power change.
   VmLease::Holder holder = _lease->Read(directory);
   if (holder.state == VmLease::State::kOthersLive && !holder.sawChange) {
      // Nothing tells yet whether its owner still renews it: the power-on waits, as a host's does
      // for a lock, until the lease has lapsed as this host saw it or has been seen renewed.
      throw LeaseWait{holder.changedMicros + _lease->LeaseMicros()};
   }
   if (holder.state == VmLease::State::kOthersLive || holder.state == VmLease::State::kUnreadable ||
       !_lease->Write(directory)) {
      Brask::Service::Log(DoubleLogger(), Brask::Service::kLogInfo, "%1: its files are locked by %2", vm.GetMoId(),
                          holder.owner.empty() ? std::string("nobody we can read") : holder.owner);
      Brask::Ref<Tamsk::Fault::FileLocked> fault(new Tamsk::Fault::FileLocked());
      fault->ThrowFault();
   }
   std::lock_guard<std::mutex> hold(_leaseMutex);
   _leased.insert(vm.GetMoId());
}

void Inventory::ReleaseLease(VirtualMachineImpl &vm) {
   if (!_lease) {
      return;
   }
   const std::string directory = VmDirectory(vm);
   {
      std::lock_guard<std::mutex> hold(_leaseMutex);
      if (_leased.erase(vm.GetMoId()) == 0 || directory.empty()) {
         return;
      }
   }
   ReleaseLeaseFileLater(directory);
}

void Inventory::ReleaseLeaseFileLater(const std::string &directory) {
   std::thread([lease = *_lease, directory] { lease.Release(directory); }).detach();
}

void Inventory::CheckLeases() {
   if (!_lease) {
      return;
   }
   std::vector<Brask::Ref<VirtualMachineImpl>> vms;
   {
      std::lock_guard<std::mutex> hold(_mutex);
      for (const auto &vm : _vms) {
         vms.push_back(vm.second);
      }
   }
   std::vector<std::pair<Brask::Ref<VirtualMachineImpl>, std::string>> lost;
   for (const auto &vm : vms) {
      const std::string directory = VmDirectory(*vm);
      if (directory.empty() || vm->PowerState() != Tamsk::VirtualMachine::PowerState::poweredOn) {
         continue;
      }
      // Read and written outside the lease lock, so that storage that hangs holds up this pass only.
      VmLease::Holder holder = _lease->Read(directory);
      bool renew = false;
      {
         std::lock_guard<std::mutex> hold(_leaseMutex);
         // A VM powered off since the list was made has given its lease up.
         if (vm->PowerState() != Tamsk::VirtualMachine::PowerState::poweredOn) {
            continue;
         }
         const bool held = _leased.count(vm->GetMoId()) != 0;
         switch (holder.state) {
         case VmLease::State::kUnreadable:
            // The datastore is out of reach: the lease runs out, and the VM runs on until it is back.
            break;
         case VmLease::State::kOthersLive:
         case VmLease::State::kOthersExpired:
            if (held || (holder.state == VmLease::State::kOthersLive && holder.sawChange)) {
               lost.emplace_back(vm, holder.owner);
               _leased.erase(vm->GetMoId());
               break;
            }
            if (holder.state == VmLease::State::kOthersLive) {
               // Not yet seen renewed nor lapsed: looked at again on the next pass.
               break;
            }
            [[fallthrough]];
         case VmLease::State::kNone:
         case VmLease::State::kOurs:
            // A VM powered on without a task (at start, by the control language) takes its lease here.
            renew = true;
            break;
         }
      }
      if (renew && _lease->Write(directory)) {
         std::lock_guard<std::mutex> hold(_leaseMutex);
         if (vm->PowerState() == Tamsk::VirtualMachine::PowerState::poweredOn) {
            _leased.insert(vm->GetMoId());
         } else {
            // Powered off while the lease was written: give it up again.
            ReleaseLeaseFileLater(directory);
         }
      }
   }
   for (const auto &entry : lost) {
      Brask::Service::Log(DoubleLogger(), Brask::Service::kLogWarning, "%1: its lease was taken by %2; powered off",
                          entry.first->GetMoId(), entry.second);
      entry.first->SetPowerState(Tamsk::VirtualMachine::PowerState::poweredOff);
   }
}

void Inventory::RefreshHeartbeats() {
   std::vector<Brask::Ref<VirtualMachineImpl>> vms;
   {
      std::lock_guard<std::mutex> hold(_mutex);
      for (const auto &vm : _vms) {
         vms.push_back(vm.second);
      }
   }
   for (const auto &vm : vms) {
      vm->RefreshHeartbeat();
   }
}

void Inventory::ProbeDatastores() {
   std::vector<std::pair<Brask::Ref<DatastoreImpl>, std::shared_ptr<Probe>>> looks;
   {
      std::lock_guard<std::mutex> hold(_mutex);
      for (const auto &entry : _datastores) {
         std::shared_ptr<Probe> &probe = _probes[entry.second->GetMoId()];
         if (!probe) {
            probe = std::make_shared<Probe>();
         }
         looks.emplace_back(entry.second, probe);
      }
   }
   for (auto &[datastore, probe] : looks) {
      datastore->ReadLock();
      const std::string directory = datastore->directory;
      datastore->Unlock();
      std::lock_guard<std::mutex> hold(probe->mutex);
      if (probe->running) {
         probe->owed = true;
         continue;
      }
      probe->running = true;
      // Write access is what a new file needs: a cut datastore (gone, or replaced by an empty
      // read-only file system) and a lost server both refuse it, also to root.
      std::shared_ptr<VmLease> lease = _lease ? std::make_shared<VmLease>(*_lease) : nullptr;
      std::thread([probe = probe, directory, loop = _loop, lease] {
         for (bool again = true; again;) {
            const bool reachable = ::access(directory.c_str(), W_OK) == 0;
            if (reachable && lease) {
               lease->Watch(directory);
            }
            {
               std::lock_guard<std::mutex> done(probe->mutex);
               again = probe->owed;
               probe->owed = false;
               probe->running = again;
               probe->done = true;
               probe->reachable = reachable;
            }
            {
               std::lock_guard<std::mutex> wake(loop->mutex);
               loop->probeAnswered = true;
            }
            loop->wake.notify_all();
         }
      }).detach();
   }
}

void Inventory::CollectProbes() {
   std::vector<std::pair<Brask::Ref<DatastoreImpl>, std::shared_ptr<Probe>>> looks;
   {
      std::lock_guard<std::mutex> hold(_mutex);
      for (const auto &entry : _datastores) {
         auto found = _probes.find(entry.second->GetMoId());
         if (found != _probes.end()) {
            looks.emplace_back(entry.second, found->second);
         }
      }
   }
   const int64_t now = Brask::System::GetClock().MonotonicMicros();
   for (auto &[datastore, probe] : looks) {
      bool reachable = true;
      {
         std::lock_guard<std::mutex> hold(probe->mutex);
         if (!probe->done) {
            continue;
         }
         probe->done = false;
         reachable = probe->reachable;
      }
      datastore->SetReachable(reachable, now);
   }
}

void Inventory::TakeSample() {
   constexpr int32_t kUptime = 262144;
   constexpr int32_t kCpuMhz = 5;
   constexpr int32_t kMemoryKb = 65611;
   constexpr int32_t kHeartbeats = 262145;
   const int64_t now = Brask::System::GetClock().MonotonicMicros();
   std::vector<Brask::Ref<VirtualMachineImpl>> vms;
   {
      std::lock_guard<std::mutex> hold(_mutex);
      for (const auto &vm : _vms) {
         vms.push_back(vm.second);
      }
   }
   std::vector<std::pair<std::string, std::map<int32_t, int64_t>>> samples;
   // The host's own use, then what its running VMs use: a share of each one's virtual CPUs and all
   // of its configured memory, in the units in which a placement estimates a VM it adds.
   int64_t cpuMhz = 200;
   int64_t memoryKb = int64_t{2} << 20;
   for (const auto &vm : vms) {
      bool on = false;
      bool beating = false;
      vm->ReadLock();
      on = vm->powerState == Tamsk::VirtualMachine::PowerState::poweredOn;
      beating = vm->BeatingLocked();
      vm->Unlock();
      if (!on) {
         continue;
      }
      Brask::Ref<Tamsk::Vm::ConfigInfo> config;
      vm->GetConfig(config);
      if (config && config->hardware) {
         cpuMhz += int64_t{config->hardware->numCPU} * _options.cpuMhz * _options.vmCpuBusyPercent / 100;
         memoryKb += int64_t{config->hardware->memoryMB} * 1024;
      }
      // A beating guest's count over one interval is one a second; a stopped one's is none.
      samples.push_back({vm->GetMoId(),
                         {{kUptime, (now - vm->startedMicros.load()) / 1000000},
                          {kHeartbeats, beating ? PerformanceManagerImpl::kRefreshRate : 0}}});
   }
   samples.insert(
      samples.begin(),
      {_host->GetMoId(), {{kUptime, (now - _startedMicros) / 1000000}, {kCpuMhz, cpuMhz}, {kMemoryKb, memoryKb}}});
   _perfManager->AddSamples(samples);
}

void Inventory::StartHostLoop() {
   std::lock_guard<std::mutex> hold(_loop->mutex);
   if (_hostThread.joinable()) {
      return;
   }
   _loop->stopping = false;
   _startedMicros = Brask::System::GetClock().MonotonicMicros();
   _hostThread = std::thread([this] { HostLoop(); });
}

void Inventory::StopHostLoop() {
   std::thread thread;
   {
      std::lock_guard<std::mutex> hold(_loop->mutex);
      _loop->stopping = true;
      thread.swap(_hostThread);
   }
   _loop->wake.notify_all();
   if (thread.joinable()) {
      thread.join();
   }
}

void Inventory::HostLoop() {
   Brask::System::Clock &clock = Brask::System::GetClock();
   const int64_t renewMicros = _lease ? std::max<int64_t>(_lease->LeaseMicros() / 4, 1) : -1;
   const int64_t sampleMicros = _options.sampleSeconds > 0 ? int64_t{_options.sampleSeconds} * 1000000 : -1;
   // From the time the loop was started, not the time this thread first runs: on the time seam a
   // caller may move the clock on before then, and a grid read late would put every sample late.
   int64_t nextRenew = _startedMicros;
   // The first sample one interval after the start, as a host's first one comes.
   int64_t nextSample = nextRenew + sampleMicros;
   int64_t nextProbe = nextRenew;
   std::unique_lock<std::mutex> hold(_loop->mutex);
   while (!_loop->stopping) {
      const bool answered = _loop->probeAnswered;
      _loop->probeAnswered = false;
      hold.unlock();
      if (answered) {
         CollectProbes();
      }
      int64_t now = clock.MonotonicMicros();
      if (now >= nextProbe) {
         ProbeDatastores();
         nextProbe = now + kProbeMicros;
      }
      if (renewMicros > 0 && now >= nextRenew) {
         CheckLeases();
         RefreshHeartbeats();
         nextRenew = now + renewMicros;
      }
      if (sampleMicros > 0 && now >= nextSample) {
         RefreshHeartbeats();
         TakeSample();
         // On the interval's grid, but never a burst after a stop (a frozen host).
         nextSample += sampleMicros;
         if (nextSample <= now) {
            nextSample = now + sampleMicros;
         }
      }
      const int64_t due =
         std::min({nextProbe, renewMicros > 0 ? nextRenew : INT64_MAX, sampleMicros > 0 ? nextSample : INT64_MAX});
      // A move of a simulated clock wakes the loop, which reads it again.
      Brask::System::ClockWait clockWait(due, Brask::System::ClockWait::Wake::kCallback,
                                         [loop = _loop] { loop->wake.notify_all(); });
      const int64_t wait = clockWait.Left();
      hold.lock();
      if (wait > 0 && !_loop->stopping && !_loop->probeAnswered) {
         _loop->wake.wait_for(hold, std::chrono::microseconds(clockWait.RealWaitMicros(wait)));
      }
   }
}

void Inventory::NotePower(const std::string &vmName, const char *change) {
   if (_powerLogFd < 0) {
      return;
   }
   // The wall clock, not the time seam: the logs of several hosts (processes) are compared.
   timespec now{};
   ::clock_gettime(CLOCK_REALTIME, &now);
   std::string line = std::to_string(static_cast<int64_t>(now.tv_sec) * 1000000 + now.tv_nsec / 1000) + " " + vmName +
                      " " + change + "\n";
   // One append per line: lines of concurrent changes never interleave.
   if (::write(_powerLogFd, line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
      Brask::Service::Log(DoubleLogger(), Brask::Service::kLogWarning, "power log: cannot append %1", line);
   }
}

void Inventory::Serve(Pektra::ManagedObjectImpl *object) {
   _server->RegisterObject(object);
   std::lock_guard<std::mutex> hold(_mutex);
   _served.push_back(Brask::Ref<Pektra::ManagedObjectImpl>(object));
}

Brask::Ref<MoRef> Inventory::HostRef() { return RefOf<Tamsk::HostSystem>("ha-host"); }
Brask::Ref<MoRef> Inventory::PoolRef() { return RefOf<Tamsk::ResourcePool>("ha-root-pool"); }
Brask::Ref<MoRef> Inventory::VmFolderRef() { return RefOf<Tamsk::Folder>("ha-folder-vm"); }

void Inventory::Build(Pektra::AdapterServer *server) {
   _server = server;
   Brask::Ref<Tamsk::ServiceInstanceContent> content(new Tamsk::ServiceInstanceContent());
   content->rootFolder = RefOf<Tamsk::Folder>("ha-folder-root");
   content->propertyCollector = RefOf<Pektra::Core::PropertyCollector>("ha-property-collector");
   content->sessionManager = RefOf<Tamsk::SessionManager>("ha-sessionmgr");
   content->taskManager = RefOf<Tamsk::TaskManager>("TaskManager");
   content->perfManager = RefOf<Tamsk::PerformanceManager>("ha-perfmgr");
   content->serviceManager = RefOf<Tamsk::ServiceManager>("ha-servicemanager");
   content->setting = RefOf<Tamsk::Option::OptionManager>("HostAgentSettings");
   content->about = new Tamsk::AboutInfo();
   content->about->name = "host-management service double";
   content->about->fullName = "host-management service double 7.0";
   content->about->vendor = "ravik tests";
   content->about->version = "7.0";
   content->about->build = "1";
   content->about->osType = "linux-x64";
   content->about->productLineId = "hsd";
   content->about->apiType = "HostAgent";
   content->about->apiVersion = "7.0";
   Brask::Ref<Tamsk::InternalServiceInstanceContent> internal(new Tamsk::InternalServiceInstanceContent());
   internal->proxyService = RefOf<Tamsk::ProxyService>("proxySvc");
   internal->ftManager = RefOf<Tamsk::Host::FaultToleranceManager>("ha-ftmanager");
   internal->hostDistributedVirtualSwitchManager =
      RefOf<Tamsk::Dvs::HostDistributedVirtualSwitchManager>("ha-hostdvsmanager");
   internal->vmMetadataManager = RefOf<Tamsk::Vm::MetadataManager>("ha-vm-metadata-manager");

   _instance = new ServiceInstanceImpl(content, internal);
   Serve(_instance.GetPtr());
   _proxy = new ProxyServiceImpl();
   Serve(_proxy.GetPtr());
   _perfManager = new PerformanceManagerImpl();
   Serve(_perfManager.GetPtr());
   _firewall = new FirewallSystemImpl();
   Serve(_firewall.GetPtr());
   _network = new NetworkSystemImpl();
   Serve(_network.GetPtr());
   _advancedOptions = new OptionManagerImpl("ha-adv-options");
   Serve(_advancedOptions.GetPtr());
   _dvsManager = new DvsManagerImpl();
   Serve(_dvsManager.GetPtr());
   for (Pektra::ManagedObjectImpl *object : std::vector<Pektra::ManagedObjectImpl *>{
           new ServiceSystemImpl(), new FirmwareSystemImpl(), new MemoryManagerSystemImpl(),
           new SystemDebugManagerImpl(), new ServiceManagerImpl(), new FaultToleranceManagerImpl(*this),
           new MetadataManagerImpl(), new OptionManagerImpl("HostAgentSettings"), new DatastoreSystemImpl(*this)}) {
      Brask::Ref<Pektra::ManagedObjectImpl> held(object);
      Serve(object);
   }
   Serve(Brask::Ref<SessionManagerImpl>(new SessionManagerImpl(*this)).GetPtr());
   Brask::Ref<Pektra::Core::PropertyCollector> collector;
   Pektra::PropertyCollectorInt::PropertyCollectorSingleton::Create("ha-property-collector", server, collector);
   Serve(dynamic_cast<Pektra::ManagedObjectImpl *>(collector.GetPtr()));

   _rootFolder = new FolderImpl(*this, "ha-folder-root", "ha-folder-root");
   _vmFolder = new FolderImpl(*this, "ha-folder-vm", "vm");
   _hostFolder = new FolderImpl(*this, "ha-folder-host", "host");
   Brask::Ref<DatacenterImpl> datacenter(new DatacenterImpl(*this));
   _compute = new ComputeResourceImpl(_options.hostName);
   ComputeResourceImpl *compute = _compute.GetPtr();
   _host = new HostSystemImpl(*this, _options.hostName);
   _pool = new ResourcePoolImpl(*this);
   _taskManager = new TaskManagerImpl();
   datacenter->parent = _rootFolder->_GetMoRef();
   _vmFolder->parent = datacenter->_GetMoRef();
   _hostFolder->parent = datacenter->_GetMoRef();
   compute->parent = _hostFolder->_GetMoRef();
   _host->parent = compute->_GetMoRef();
   _pool->parent = compute->_GetMoRef();
   _rootFolder->AddChild(datacenter->_GetMoRef());
   _hostFolder->AddChild(compute->_GetMoRef());
   for (Pektra::ManagedObjectImpl *object : std::vector<Pektra::ManagedObjectImpl *>{
           _rootFolder.GetPtr(), _vmFolder.GetPtr(), _hostFolder.GetPtr(), datacenter.GetPtr(), compute, _host.GetPtr(),
           _pool.GetPtr(), _taskManager.GetPtr()}) {
      Serve(object);
   }
   for (const auto &datastore : _options.datastores) {
      AddDatastore(datastore.first, datastore.second);
   }
   StartHostLoop();
}

void Inventory::Unserve() {
   StopHostLoop();
   std::vector<Brask::Ref<Pektra::ManagedObjectImpl>> served;
   {
      std::lock_guard<std::mutex> hold(_mutex);
      served.swap(_served);
   }
   if (!_server) {
      return;
   }
   for (const auto &object : served) {
      _server->UnregisterObject(object.GetPtr());
      object->NotifyDestroyed();
   }
}

std::string Inventory::AddDatastore(const std::string &name, const std::string &directory) {
   if (name.empty() || name.find_first_of("[]/ ") != std::string::npos) {
      throw Brask::InvalidArgumentException("bad datastore name: " + name);
   }
   std::string dir = directory.empty() ? "/tmp/hostServiceDouble-" + name : directory;
   MakeDirectories(dir);
   Brask::Ref<DatastoreImpl> datastore;
   {
      std::lock_guard<std::mutex> hold(_mutex);
      if (_datastores.count(name) != 0) {
         throw Brask::AlreadyExistsException(name);
      }
      datastore = new DatastoreImpl(Brask::FormatToString("datastore-%1", _nextDatastore++), name, dir);
      _datastores[name] = datastore;
   }
   Serve(datastore.GetPtr());
   Change(*_host, {"datastore"}, [] {});
   return datastore->GetMoId();
}

void Inventory::RemoveDatastore(const std::string &name) {
   Brask::Ref<DatastoreImpl> datastore;
   {
      std::lock_guard<std::mutex> hold(_mutex);
      auto found = _datastores.find(name);
      if (found == _datastores.end()) {
         throw Brask::NotFoundException(name);
      }
      datastore = found->second;
      _datastores.erase(found);
      _probes.erase(datastore->GetMoId());
   }
   _server->UnregisterObject(datastore.GetPtr());
   datastore->NotifyDestroyed();
   Change(*_host, {"datastore"}, [] {});
}

void Inventory::RenameDatastore(const std::string &name, const std::string &newName) {
   if (newName.empty() || newName.find_first_of("[]/ ") != std::string::npos) {
      throw Brask::InvalidArgumentException("bad datastore name: " + newName);
   }
   Brask::Ref<DatastoreImpl> datastore;
   {
      std::lock_guard<std::mutex> hold(_mutex);
      auto found = _datastores.find(name);
      if (found == _datastores.end()) {
         throw Brask::NotFoundException(name);
      }
      if (_datastores.count(newName) != 0) {
         throw Brask::AlreadyExistsException(newName);
      }
      datastore = found->second;
      _datastores.erase(found);
      _datastores[newName] = datastore;
   }
   Change(*datastore, {"name", "summary", "info"}, [&] { datastore->name = newName; });
}

Brask::Ref<TaskImpl> Inventory::FindTask(const std::string &id) {
   std::lock_guard<std::mutex> hold(_mutex);
   for (const auto &object : _served) {
      if (object->GetMoId() == id) {
         if (auto *task = dynamic_cast<TaskImpl *>(object.GetPtr())) {
            return Brask::Ref<TaskImpl>(task);
         }
      }
   }
   return Brask::Ref<TaskImpl>();
}

Brask::Ref<DatastoreImpl> Inventory::FindDatastore(const std::string &name) {
   std::lock_guard<std::mutex> hold(_mutex);
   auto found = _datastores.find(name);
   return found == _datastores.end() ? Brask::Ref<DatastoreImpl>() : found->second;
}

Brask::Ref<VirtualMachineImpl> Inventory::AddVm(const std::string &name, const std::string &datastoreName,
                                                bool poweredOn) {
   if (name.empty() || name.find_first_of("[]/ ") != std::string::npos) {
      throw Brask::InvalidArgumentException("bad VM name: " + name);
   }
   Brask::Ref<DatastoreImpl> datastore;
   {
      std::lock_guard<std::mutex> hold(_mutex);
      if (!datastoreName.empty()) {
         auto found = _datastores.find(datastoreName);
         if (found == _datastores.end()) {
            throw Brask::NotFoundException(datastoreName);
         }
         datastore = found->second;
      } else if (!_datastores.empty()) {
         datastore = _datastores.begin()->second;
      }
   }
   if (!datastore) {
      throw Brask::NotFoundException("no datastore for " + name);
   }
   std::string dir = datastore->directory + "/" + name;
   MakeDirectories(dir);
   std::string file = dir + "/" + name + ".vmx";
   if (::access(file.c_str(), F_OK) != 0) {
      std::string temp = file + ".tmp";
      {
         std::ofstream out(temp);
         out << "name = " << name << "\nuuid = " << RandomHex(32) << "\n";
         if (!out.flush()) {
            throw Brask::SystemException(EIO);
         }
      }
      if (::rename(temp.c_str(), file.c_str()) != 0) {
         throw Brask::SystemException(errno);
      }
   }
   Brask::Ref<VirtualMachineImpl> vm = RegisterVmFile("[" + datastore->name + "] " + name + "/" + name + ".vmx", "");
   if (poweredOn) {
      vm->SetPowerState(Tamsk::VirtualMachine::PowerState::poweredOn);
   }
   return vm;
}

Brask::Ref<VirtualMachineImpl> Inventory::RegisterVmFile(const std::string &path, const std::string &givenName) {
   // "[datastore] relative/path"
   if (path.size() < 3 || path[0] != '[') {
      ThrowNotFound();
   }
   size_t close = path.find(']');
   if (close == std::string::npos) {
      ThrowNotFound();
   }
   std::string dsName = path.substr(1, close - 1);
   std::string relative = path.substr(close + 1);
   relative.erase(0, relative.find_first_not_of(' '));
   // "[]/file/system/path": the datastore whose directory holds it.
   if (dsName.empty() && !relative.empty() && relative[0] == '/') {
      std::lock_guard<std::mutex> hold(_mutex);
      for (const auto &[name, candidate] : _datastores) {
         const std::string prefix = candidate->directory + "/";
         if (relative.rfind(prefix, 0) == 0) {
            dsName = name;
            relative.erase(0, prefix.size());
            break;
         }
      }
   }
   if (relative.empty() || relative.find("..") != std::string::npos || relative[0] == '/') {
      ThrowNotFound();
   }
   Brask::Ref<DatastoreImpl> datastore = FindDatastore(dsName);
   if (!datastore) {
      ThrowNotFound();
   }
   std::ifstream in(datastore->directory + "/" + relative);
   if (!in) {
      ThrowNotFound();
   }
   std::map<std::string, std::string> keys;
   std::string line;
   while (std::getline(in, line)) {
      size_t eq = line.find('=');
      if (eq == std::string::npos) {
         continue;
      }
      auto trim = [](std::string s) {
         s.erase(0, s.find_first_not_of(" \t\""));
         s.erase(s.find_last_not_of(" \t\"\r") + 1);
         return s;
      };
      keys[trim(line.substr(0, eq))] = trim(line.substr(eq + 1));
   }
   // One file is one VM, however its path was written.
   const std::string canonical = "[" + dsName + "] " + relative;
   Brask::Ref<VirtualMachineImpl> vm;
   {
      std::lock_guard<std::mutex> hold(_mutex);
      for (const auto &existing : _vms) {
         if (existing.second->path == canonical) {
            Brask::Ref<Tamsk::Fault::AlreadyExists> fault(new Tamsk::Fault::AlreadyExists());
            fault->ThrowFault();
         }
      }
      std::string name = !givenName.empty() ? givenName : keys.count("name") ? keys["name"] : relative;
      vm = new VirtualMachineImpl(*this, Brask::FormatToString("%1", _nextVm++), name, canonical);
      vm->uuid = keys.count("uuid") ? keys["uuid"] : std::string();
      vm->datastoreId = datastore->GetMoId();
      vm->parent = VmFolderRef();
      _vms[vm->GetMoId()] = vm;
   }
   Serve(vm.GetPtr());
   _vmFolder->AddChild(vm->_GetMoRef());
   Change(*_pool, {"vm"}, [] {});
   Change(*_host, {"vm"}, [] {});
   return vm;
}

void Inventory::RemoveVm(const std::string &id) {
   Brask::Ref<VirtualMachineImpl> vm;
   {
      std::lock_guard<std::mutex> hold(_mutex);
      auto found = _vms.find(id);
      if (found == _vms.end()) {
         throw Brask::NotFoundException(id);
      }
      vm = found->second;
      _vms.erase(found);
   }
   _vmFolder->RemoveChild(id);
   Change(*_pool, {"vm"}, [] {});
   Change(*_host, {"vm"}, [] {});
   _server->UnregisterObject(vm.GetPtr());
   vm->NotifyDestroyed();
}

Brask::Ref<VirtualMachineImpl> Inventory::FindVm(const std::string &nameOrId) {
   std::lock_guard<std::mutex> hold(_mutex);
   auto found = _vms.find(nameOrId);
   if (found != _vms.end()) {
      return found->second;
   }
   for (const auto &vm : _vms) {
      if (vm.second->name == nameOrId) {
         return vm.second;
      }
   }
   return Brask::Ref<VirtualMachineImpl>();
}

std::vector<Brask::Ref<MoRef>> Inventory::VmRefs() {
   std::lock_guard<std::mutex> hold(_mutex);
   std::vector<Brask::Ref<MoRef>> refs;
   for (const auto &vm : _vms) {
      refs.push_back(RefOf<Tamsk::VirtualMachine>(vm.first));
   }
   return refs;
}

std::vector<Brask::Ref<MoRef>> Inventory::DatastoreRefs() {
   std::lock_guard<std::mutex> hold(_mutex);
   std::vector<Brask::Ref<MoRef>> refs;
   for (const auto &datastore : _datastores) {
      refs.push_back(RefOf<Tamsk::Datastore>(datastore.second->GetMoId()));
   }
   return refs;
}

Brask::Ref<MoRef> Inventory::StartTask(const std::string &descriptionId, MoRef *entity, std::function<void()> action,
                                       Pektra::Any *result) {
   std::string id;
   Brask::Ref<Pektra::Any> answer(result);
   {
      std::lock_guard<std::mutex> hold(_mutex);
      id = Brask::FormatToString("hostTask-%1", _nextTask++);
      if (_nextResult) {
         answer = std::move(_nextResult);
      }
   }
   Brask::Ref<Tamsk::TaskInfo> info(new Tamsk::TaskInfo());
   info->key = id;
   info->task = RefOf<Tamsk::Task>(id);
   info->descriptionId = descriptionId;
   info->entity = entity;
   info->state = Tamsk::TaskInfo::State::queued;
   info->reason = new Tamsk::TaskReasonUser();
   info->queueTime = Brask::DateTime::NowUtc();
   Brask::Ref<TaskImpl> task(new TaskImpl(id, info));
   task->pendingResult = answer;
   Serve(task.GetPtr());
   _taskManager->Add(task->_GetMoRef());
   {
      std::lock_guard<std::mutex> hold(_mutex);
      _pending.push_back(PendingTask{task, std::move(action), _taskDelayMicros, descriptionId});
   }
   _changed.notify_all();
   return task->_GetMoRef();
}

void Inventory::TaskLoop() {
   for (;;) {
      PendingTask next;
      {
         std::unique_lock<std::mutex> hold(_mutex);
         while (!_stopping && _pending.empty()) {
            // A move of a simulated clock wakes the loop, which looks at the delayed tasks again.
            Brask::System::ClockWait clockWait(INT64_MAX, Brask::System::ClockWait::Wake::kCallback,
                                               [this] { _changed.notify_all(); });
            clockWait.Left();
            int64_t wait = EndDueTasks(hold);
            if (!_stopping && _pending.empty()) {
               if (wait < 0) {
                  _changed.wait(hold);
               } else {
                  _changed.wait_for(hold, std::chrono::microseconds(clockWait.RealWaitMicros(wait)));
               }
            }
         }
         if (_stopping) {
            return;
         }
         next = std::move(_pending.front());
         _pending.pop_front();
      }
      // The delay counts from the moment the task is seen running: a caller that moves the clock
      // once it sees the task running must find the due time already stamped.
      const int64_t started = Brask::System::GetClock().MonotonicMicros();
      next.task->SetState(Tamsk::TaskInfo::State::running, nullptr, nullptr);
      Brask::Ref<Pektra::MethodFault> fault;
      // A task made to fail does not do its work: a failed power-on leaves the VM off.
      std::string failure;
      if (!next.resumed) {
         failure = BeforeCall("task");
         if (failure.empty()) {
            failure = BeforeCall(MethodKey("task:" + next.descriptionId));
         }
      }
      try {
         if (!failure.empty()) {
            ThrowFaultOfType(failure);
         }
         next.action();
      } catch (const Pektra::MethodFault::Exception &e) {
         fault = e.GetFault();
      } catch (const LeaseWait &wait) {
         std::lock_guard<std::mutex> hold(_mutex);
         next.resumed = true;
         _waiting.push_back(WaitingTask{std::move(next), wait.dueMicros});
         continue;
      }
      {
         std::lock_guard<std::mutex> hold(_mutex);
         if (_holdTasks && !fault) {
            _held.push_back(next.task);
            continue;
         }
         if (next.delayMicros > 0 && !fault) {
            _delayed.push_back(DelayedTask{next.task, started + next.delayMicros});
            continue;
         }
      }
      next.task->SetState(fault ? Tamsk::TaskInfo::State::error : Tamsk::TaskInfo::State::success,
                          fault ? nullptr : next.task->pendingResult.GetPtr(), fault.GetPtr());
   }
}

int64_t Inventory::EndDueTasks(std::unique_lock<std::mutex> &hold) {
   int64_t now = Brask::System::GetClock().MonotonicMicros();
   std::vector<Brask::Ref<TaskImpl>> due;
   int64_t wait = -1;
   for (auto it = _waiting.begin(); it != _waiting.end();) {
      if (it->dueMicros <= now) {
         _pending.push_back(std::move(it->pending));
         it = _waiting.erase(it);
      } else {
         wait = wait < 0 ? it->dueMicros - now : std::min(wait, it->dueMicros - now);
         ++it;
      }
   }
   if (!_pending.empty()) {
      return 0;
   }
   for (auto it = _delayed.begin(); it != _delayed.end();) {
      if (it->dueMicros <= now) {
         due.push_back(it->task);
         it = _delayed.erase(it);
      } else {
         wait = wait < 0 ? it->dueMicros - now : std::min(wait, it->dueMicros - now);
         ++it;
      }
   }
   if (!due.empty()) {
      // Task state changes take the task's lock; the inventory's is not held meanwhile.
      hold.unlock();
      for (const auto &task : due) {
         task->SetState(Tamsk::TaskInfo::State::success, task->pendingResult.GetPtr(), nullptr);
      }
      hold.lock();
      return 0;
   }
   return wait;
}

void Inventory::SetTaskDelay(int64_t micros) {
   {
      std::lock_guard<std::mutex> guard(_mutex);
      _taskDelayMicros = micros;
   }
   _changed.notify_all();
}

void Inventory::SetNextTaskResult(Pektra::Any *result) {
   std::lock_guard<std::mutex> guard(_mutex);
   _nextResult = result;
}

void Inventory::HoldTasks(bool hold) {
   std::lock_guard<std::mutex> guard(_mutex);
   _holdTasks = hold;
}

void Inventory::FinishHeldTasks() {
   std::vector<Brask::Ref<TaskImpl>> held;
   {
      std::lock_guard<std::mutex> guard(_mutex);
      held.swap(_held);
      _holdTasks = false;
   }
   for (const auto &task : held) {
      task->SetState(Tamsk::TaskInfo::State::success, task->pendingResult.GetPtr(), nullptr);
   }
}

void Inventory::AddUser(const std::string &name, const std::string &password, const std::vector<int32_t> &roles) {
   if (name.empty()) {
      throw Brask::InvalidArgumentException("empty user name");
   }
   std::lock_guard<std::mutex> hold(_mutex);
   _users[name] = password;
   _roles[name] = roles;
}

std::vector<int32_t> Inventory::RolesOfCaller() {
   Pektra::Activation *activation = Pektra::GetCurrentActivation();
   std::string user = SessionUser(activation ? activation->GetSession() : nullptr);
   std::lock_guard<std::mutex> hold(_mutex);
   auto found = _roles.find(user);
   return found != _roles.end() ? found->second : std::vector<int32_t>{-1};
}

Brask::Ref<Tamsk::SessionManager::LocalTicket> Inventory::AcquireTicket(const std::string &user) {
   if (user.empty() || user.find_first_of("/\n") != std::string::npos) {
      Brask::Ref<Tamsk::Fault::InvalidLogin> fault(new Tamsk::Fault::InvalidLogin());
      fault->ThrowFault();
   }
   size_t size;
   {
      std::lock_guard<std::mutex> hold(_mutex);
      size = _ticketSize;
   }
   std::string password = RandomHex(size);
   std::string path = _options.ticketDir + "/hostServiceTicket-" + RandomHex(16);
   int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
   if (fd < 0) {
      throw Brask::SystemException(errno);
   }
   bool written = ::write(fd, password.data(), password.size()) == static_cast<ssize_t>(password.size());
   ::close(fd);
   if (!written) {
      ::unlink(path.c_str());
      throw Brask::SystemException(EIO);
   }
   {
      std::lock_guard<std::mutex> hold(_mutex);
      _tickets[path] = {user, password};
   }
   Brask::Ref<Tamsk::SessionManager::LocalTicket> ticket(new Tamsk::SessionManager::LocalTicket());
   ticket->userName = user;
   ticket->passwordFilePath = path;
   return ticket;
}

bool Inventory::CheckLogin(const std::string &user, const std::string &password) {
   std::string used;
   bool ok = false;
   {
      std::lock_guard<std::mutex> hold(_mutex);
      for (const auto &ticket : _tickets) {
         if (ticket.second.first == user && EqualConstantTime(ticket.second.second, password)) {
            used = ticket.first;
            ok = true;
            break;
         }
      }
      if (!used.empty()) {
         // One time only.
         _tickets.erase(used);
      } else {
         auto found = _users.find(user);
         ok = found != _users.end() && EqualConstantTime(found->second, password);
      }
   }
   if (!used.empty()) {
      ::unlink(used.c_str());
   }
   return ok;
}

void Inventory::SetHook(const std::string &method, const CallHook &hook) {
   std::lock_guard<std::mutex> hold(_mutex);
   CallHook &entry = _hooks[MethodKey(method)];
   if (hook.hang) {
      entry.hang = true;
   } else {
      entry.failTimes = hook.failTimes;
      entry.faultType = hook.faultType;
   }
}

void Inventory::Release(const std::string &method) {
   {
      std::lock_guard<std::mutex> hold(_mutex);
      _hooks[MethodKey(method)].hang = false;
   }
   _changed.notify_all();
}

void Inventory::SetVmFileAnswer(const std::string &name, const std::string &answer) {
   std::lock_guard<std::mutex> hold(_mutex);
   if (answer.empty()) {
      _vmFileAnswers.erase(name);
   } else {
      _vmFileAnswers[name] = answer;
   }
}

std::string Inventory::VmFileAnswer(const std::string &name) {
   std::lock_guard<std::mutex> hold(_mutex);
   auto it = _vmFileAnswers.find(name);
   return it == _vmFileAnswers.end() ? std::string() : it->second;
}

void Inventory::CloseCalls() {
   {
      std::lock_guard<std::mutex> hold(_mutex);
      _callsClosed = true;
   }
   _changed.notify_all();
}

void Inventory::OpenCalls() {
   std::lock_guard<std::mutex> hold(_mutex);
   _callsClosed = false;
}

std::string Inventory::BeforeCall(const std::string &method) {
   std::unique_lock<std::mutex> hold(_mutex);
   auto found = _hooks.find(method);
   if (found == _hooks.end()) {
      return std::string();
   }
   ++_heldCalls;
   _changed.wait(hold, [&] { return _stopping || _callsClosed || !_hooks[method].hang; });
   --_heldCalls;
   CallHook &hook = _hooks[method];
   if (hook.failTimes > 0) {
      --hook.failTimes;
      return hook.faultType;
   }
   return std::string();
}

std::string Inventory::Dump() {
   std::vector<Brask::Ref<VirtualMachineImpl>> vms;
   std::vector<Brask::Ref<DatastoreImpl>> datastores;
   {
      std::lock_guard<std::mutex> hold(_mutex);
      for (const auto &vm : _vms) {
         vms.push_back(vm.second);
      }
      for (const auto &datastore : _datastores) {
         datastores.push_back(datastore.second);
      }
   }
   std::ostringstream out;
   static const char *const kPower[] = {"poweredOff", "poweredOn", "suspended"};
   for (const auto &datastore : datastores) {
      datastore->ReadLock();
      out << "datastore " << datastore->GetMoId() << " " << datastore->name << " "
          << (datastore->accessible ? "accessible" : "inaccessible") << ";";
      datastore->Unlock();
   }
   for (const auto &vm : vms) {
      vm->ReadLock();
      out << "vm " << vm->GetMoId() << " " << vm->name << " " << kPower[static_cast<int>(vm->powerState)] << ";";
      vm->Unlock();
   }
   std::string text = out.str();
   if (!text.empty()) {
      text.pop_back();
   }
   return text;
}

// ---- the service

namespace {

// The streams a listening socket accepted and that are still open, by the handle their connection
// holds. It keeps each stream only as long as its connection does.
struct AcceptedStreams {
   std::mutex mutex;
   std::map<const void *, Brask::Ref<Brask::System::Stream>> open;
};

// The handle a connection gets for an accepted stream. The project's HTTP service ends a connection
// by letting go of its stream (a client that cuts its request head off is answered so); when the
// last handle goes, the stream goes with it and its connection closes, as without the double.
class TrackedStream : public Brask::System::Stream, public Brask::ObjectImpl {
public:
   TrackedStream(Brask::System::Stream *inner, const std::shared_ptr<AcceptedStreams> &streams)
       : _inner(inner), _streams(streams) {
      std::lock_guard<std::mutex> hold(streams->mutex);
      streams->open.emplace(this, _inner);
   }
   ~TrackedStream() override {
      Brask::Ref<Brask::System::Stream> released;
      std::lock_guard<std::mutex> hold(_streams->mutex);
      auto it = _streams->open.find(this);
      if (it != _streams->open.end()) {
         released = std::move(it->second);
         _streams->open.erase(it);
      }
   }

   void Write(const char *buf, int32_t len) override { _inner->Write(buf, len); }
   void AsyncWrite(const char *buf, int32_t len, const Brask::System::WriteCompletion &done) override {
      Brask::Ref<TrackedStream> self(this);
      _inner->AsyncWrite(
         buf, len, [self, done](Brask::System::Stream *, Brask::Exception *error) { done(self.GetPtr(), error); });
   }
   int32_t Read(char *buf, int32_t len) override { return _inner->Read(buf, len); }
   void AsyncRead(char *buf, int32_t len, const Brask::System::ReadCompletion &done) override {
      Brask::Ref<TrackedStream> self(this);
      _inner->AsyncRead(buf, len, [self, done](Brask::System::Stream *, Brask::Exception *error, int32_t n) {
         done(self.GetPtr(), error, n);
      });
   }
   void SetWriteTimeout(int64_t timeoutUs, int32_t logLevel, const char *description) override {
      _inner->SetWriteTimeout(timeoutUs, logLevel, description);
   }
   void SetReadTimeout(int64_t timeoutUs, int32_t logLevel, const char *description) override {
      _inner->SetReadTimeout(timeoutUs, logLevel, description);
   }
   void Close() override { _inner->Close(); }
   bool GetBindingInfo(const std::type_info &type, Brask::Ref<Brask::System::BindingInfo> *local,
                       Brask::Ref<Brask::System::BindingInfo> *peer) override {
      return _inner->GetBindingInfo(type, local, peer);
   }
   // The log lines that name the stream show its connection, as without the double.
   std::string ToString() const override { return _inner->ToString(); }

private:
   Brask::Ref<Brask::System::Stream> _inner;
   std::shared_ptr<AcceptedStreams> _streams;
};

}  // namespace

// A listening socket that knows the streams it accepted that are still open, so that drop can
// break them as a service restart or a network failure would. With a TLS context it runs each
// connection's server handshake itself, and goes on accepting while handshakes are under way: any
// local user can connect to the port and say nothing, or start a handshake and stall, and no such
// connection may keep the next client waiting. Each handshake is bounded by the TLS layer's
// handshake time-out, and at most so many run at once: a newcomer that finds them all taken
// closes the oldest, so that a flood of silent connections costs the double a bounded number of
// descriptors and no client more than a place in a line that keeps moving. A client's own
// handshake takes milliseconds, and only that many newer connections within them could close it.
//
// A client that goes away during its handshake (a connection pool cancelling a connection it no
// longer needs does) ends only that connection. Reported as a failed accept, it would hold every
// later client until the HTTP service's accept retry, which runs on the installed clock, and a
// test's simulated clock may never get there.
class TrackingServerSocket : public Brask::System::ServerSocket, public Brask::ObjectImpl {
public:
   TrackingServerSocket(Brask::System::ServerSocket *inner, Brask::Ssl::SSLContext *tls, size_t maxHandshakes)
       : _inner(inner), _tls(tls), _maxHandshakes(std::max<size_t>(1, maxHandshakes)) {}

   void Accept(Brask::Ref<Brask::System::Stream> &out) override {
      _inner->Accept(out);
      if (_tls) {
         Brask::Ref<Brask::Ssl::SSLStream> stream;
         _tls->CreateStream(out.GetPtr(), stream);
         out = nullptr;
         stream->ServerHandshake();
         out = stream;
      }
      out = Track(out.GetPtr());
   }
   void AsyncAccept(const AcceptCompletion &done) override {
      Brask::Ref<TrackingServerSocket> self(this);
      bool closed = false;
      bool arm = false;
      Brask::Ref<Brask::Ssl::SSLStream> ready;
      if (_tls) {
         std::lock_guard<std::mutex> hold(_mutex);
         closed = _closed;
         if (!closed && !_ready.empty()) {
            ready = _ready.front();
            _ready.pop_front();
         } else if (!closed) {
            _waiting = done;
         }
         arm = !closed && !_armed;
         _armed = _armed || arm;
      }
      if (!_tls || closed) {
         _inner->AsyncAccept(
            [self, done](Brask::System::ServerSocket *, Brask::Exception *error, Brask::System::Stream *stream) {
               // The listener's own failure (or a plain connection): the HTTP service decides.
               Brask::Ref<Brask::System::Stream> tracked;
               if (error == nullptr && stream != nullptr) {
                  tracked = self->Track(stream);
               }
               done(self.GetPtr(), error, tracked ? tracked.GetPtr() : stream);
            });
         return;
      }
      if (ready) {
         // Not within the call: the HTTP service asks for the next connection from its completion.
         Brask::Ref<Brask::System::Stream> tracked = Track(ready.GetPtr());
         Brask::System::GetStreamEnvironment().PostCompletion(
            nullptr, 0,
            [self, done, tracked](Brask::Exception *, int32_t) { done(self.GetPtr(), nullptr, tracked.GetPtr()); });
      }
      if (arm) {
         Arm();
      }
   }
   void Close() override {
      std::list<Brask::Ref<Brask::Ssl::SSLStream>> streams;
      AcceptCompletion waiting;
      {
         std::lock_guard<std::mutex> hold(_mutex);
         _closed = true;
         streams.swap(_pending);
         streams.splice(streams.end(), _ready);
         waiting = std::move(_waiting);
         _waiting = nullptr;
      }
      _inner->Close();
      for (const auto &stream : streams) {
         CloseQuietly(stream.GetPtr());
      }
      if (waiting) {
         Brask::CanceledException canceled;
         waiting(this, &canceled, nullptr);
      }
   }
   std::string ToString() const override { return _inner->ToString(); }

   // Closes every accepted stream that is still open; returns how many.
   size_t Drop() {
      std::map<const void *, Brask::Ref<Brask::System::Stream>> streams;
      {
         std::lock_guard<std::mutex> hold(_streams->mutex);
         streams.swap(_streams->open);
      }
      for (const auto &stream : streams) {
         CloseQuietly(stream.second.GetPtr());
      }
      return streams.size();
   }

private:
   static void CloseQuietly(Brask::System::Stream *stream) {
      try {
         stream->Close();
      } catch (const Brask::Exception &) {
         // Already closed by its connection.
      }
   }

   // One accept of the listener at a time; the next is asked for as soon as one completes.
   void Arm() {
      Brask::Ref<TrackingServerSocket> self(this);
      try {
         _inner->AsyncAccept([self](Brask::System::ServerSocket *, Brask::Exception *error,
                                    Brask::System::Stream *stream) { self->Accepted(error, stream); });
      } catch (Brask::Exception &e) {
         Accepted(&e, nullptr);
      }
   }

   void Accepted(Brask::Exception *error, Brask::System::Stream *stream) {
      AcceptCompletion waiting;
      bool closed;
      {
         std::lock_guard<std::mutex> hold(_mutex);
         closed = _closed;
         if (error != nullptr || stream == nullptr || closed) {
            // The listener's own failure (descriptors short, say) goes to the HTTP service, which
            // decides when to ask again; without a caller waiting, its next accept meets it anew.
            _armed = false;
            waiting = std::move(_waiting);
            _waiting = nullptr;
         }
      }
      if (closed) {
         if (stream != nullptr) {
            CloseQuietly(stream);
         }
         return;
      }
      if (error != nullptr || stream == nullptr) {
         if (waiting) {
            waiting(this, error, nullptr);
         }
         return;
      }
      Arm();
      Handshake(stream);
   }

   void Handshake(Brask::System::Stream *accepted) {
      Brask::Ref<TrackingServerSocket> self(this);
      Brask::Ref<Brask::Ssl::SSLStream> stream;
      try {
         _tls->CreateStream(accepted, stream);
      } catch (const Brask::Exception &e) {
         Brask::Service::Log(DoubleLogger(), Brask::Service::kLogVerbose, "TLS handshake failed: %1", e.GetMessage());
         CloseQuietly(accepted);
         return;
      }
      Brask::Ref<Brask::Ssl::SSLStream> oldest;
      {
         std::lock_guard<std::mutex> hold(_mutex);
         if (_closed) {
            oldest = stream;
         } else {
            if (_pending.size() >= _maxHandshakes) {
               oldest = _pending.front();
               _pending.pop_front();
            }
            _pending.push_back(stream);
         }
      }
      if (oldest) {
         // Its handshake ends with the close, and finds itself no longer under way.
         CloseQuietly(oldest.GetPtr());
      }
      if (oldest == stream) {
         return;
      }
      try {
         stream->AsyncServerHandshake(
            [self, stream](Brask::Exception *failure) { self->HandshakeDone(stream.GetPtr(), failure); });
      } catch (Brask::Exception &e) {
         HandshakeDone(stream.GetPtr(), &e);
      }
   }

   void HandshakeDone(Brask::Ssl::SSLStream *stream, Brask::Exception *failure) {
      AcceptCompletion waiting;
      bool served = false;
      bool closed = false;
      {
         std::lock_guard<std::mutex> hold(_mutex);
         closed = _closed;
         auto it = std::find_if(_pending.begin(), _pending.end(),
                                [stream](const Brask::Ref<Brask::Ssl::SSLStream> &s) { return s.GetPtr() == stream; });
         const bool underWay = it != _pending.end();
         if (underWay) {
            _pending.erase(it);
         }
         if (failure == nullptr && underWay && !closed) {
            served = true;
            if (_waiting) {
               waiting = std::move(_waiting);
               _waiting = nullptr;
            } else {
               _ready.emplace_back(stream);
            }
         } else if (failure == nullptr && !underWay && !closed) {
            failure = &_displaced;
         }
      }
      if (served) {
         if (waiting) {
            Brask::Ref<Brask::System::Stream> tracked = Track(stream);
            waiting(this, nullptr, tracked.GetPtr());
         }
         return;
      }
      if (failure != nullptr && !closed) {
         // Verbose: a flood of strangers' connections would write one line each.
         Brask::Service::Log(DoubleLogger(), Brask::Service::kLogVerbose, "TLS handshake failed: %1",
                             failure->GetMessage());
      }
      CloseQuietly(stream);
   }

   Brask::Ref<Brask::System::Stream> Track(Brask::System::Stream *stream) {
      return Brask::Ref<Brask::System::Stream>(new TrackedStream(stream, _streams));
   }

   Brask::Ref<Brask::System::ServerSocket> _inner;
   Brask::Ref<Brask::Ssl::SSLContext> _tls;
   const size_t _maxHandshakes;
   // What a connection closed to make room for a newer one reads as, once its handshake ends.
   Brask::CanceledException _displaced;
   std::shared_ptr<AcceptedStreams> _streams = std::make_shared<AcceptedStreams>();
   std::mutex _mutex;
   bool _closed = false;
   // Whether an accept of the listener is outstanding.
   bool _armed = false;
   // The caller's accept, while no handshaken connection waits for it.
   AcceptCompletion _waiting;
   // Handshakes under way, oldest first, and connections that finished theirs before a caller asked.
   std::list<Brask::Ref<Brask::Ssl::SSLStream>> _pending;
   std::list<Brask::Ref<Brask::Ssl::SSLStream>> _ready;
};

namespace {

// GET "/sdk/tamskServiceVersions.xml": the API namespace with its current and prior versions.
class VersionsHandler : public Brask::Http::RequestHandlerMixin, public Brask::ObjectImpl {
public:
   VersionsHandler() : RequestHandlerMixin(DoubleLogger()) {}
   void HandleGet(Brask::Http::Request *, Brask::Http::Response *response) override {
      static const std::string document =
         "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<namespaces version=\"1.0\"><namespace>"
         "<name>urn:tamsk25</name><version>7.0</version><priorVersions><version>6.0</version>"
         "<version>2.5u2</version></priorVersions></namespace></namespaces>\n";
      response->SetContentType("text/xml", "utf-8");
      response->SetCacheable(false);
      response->SetContentLength(static_cast<int64_t>(document.size()));
      response->Write(document.data(), static_cast<int32_t>(document.size()));
   }
};

// A socket bound to 127.0.0.1 at the port (0: any), never listening, with SO_REUSEADDR as the
// listener has it; -1 when none could be bound. While the listener is stopped, the system gives a
// port that a socket is bound to neither to another socket's bind of any port nor to a connect's
// choice of source port, and only a socket bound beside it on purpose may listen there: the
// listener, bound beside it too, takes the port again at its start whatever the host runs
// meanwhile. Without it a stopped listener's port, one that the system chose, went to the next
// process that asked for any port.
// How many TLS handshakes the listener runs at once: as configured, else a quarter of the
// descriptors the process may open, so that connections which never finish theirs leave the rest
// to the served connections, the datastores' files and the control socket.
size_t HandshakePlaces(const HostServiceOptions &options) {
   if (options.maxHandshakes > 0) {
      return options.maxHandshakes;
   }
   rlimit limit{};
   const rlim_t open = ::getrlimit(RLIMIT_NOFILE, &limit) == 0 ? limit.rlim_cur : 1024;
   return static_cast<size_t>(std::clamp<rlim_t>(open / 4, 16, 1024));
}

int HoldPort(int port, int &held) {
   const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
   const int on = 1;
   sockaddr_in address{};
   address.sin_family = AF_INET;
   address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
   address.sin_port = htons(static_cast<uint16_t>(port));
   socklen_t size = sizeof address;
   if (fd < 0 || ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
       ::bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 ||
       ::getsockname(fd, reinterpret_cast<sockaddr *>(&address), &size) != 0) {
      if (fd >= 0) {
         ::close(fd);
      }
      return -1;
   }
   held = ntohs(address.sin_port);
   return fd;
}

}  // namespace

HostServiceDouble::HostServiceDouble(HostServiceOptions options) : _options(std::move(options)), _inventory(_options) {
   // Sessions outlive a restart of the listener, as the service's would.
   Brask::CreateSessionPool(_sessionPool);
   _sessions = new Brask::Http::HttpSessionMap(_sessionPool.GetPtr(), nullptr);
}

HostServiceDouble::~HostServiceDouble() { Stop(); }

void HostServiceDouble::Start() {
   _inventory.OpenCalls();
   _server = new DoubleAdapterServer(_inventory, _options.quietWaitSeconds);
   // In-process tests whose code serves nothing get this adapter server; the agent's stays.
   if (Pektra::GetAdapterServer() == nullptr) {
      Pektra::SetAdapterServer(_server.GetPtr());
   }
   _inventory.Build(_server.GetPtr());
   StartListener();
   _started = true;
   if (_options.directPort >= 0) {
      StartDirect("tcp", _options.directPort, "");
   } else if (!_options.directPipe.empty()) {
      StartDirect("pipe", 0, _options.directPipe);
   }
   if (!_options.script.empty()) {
      std::ifstream script(_options.script);
      if (!script) {
         throw Brask::NotFoundException(_options.script);
      }
      std::string line;
      while (std::getline(script, line)) {
         if (line.empty() || line[0] == '#') {
            continue;
         }
         std::string answer = Command(line);
         if (answer.rfind("error", 0) == 0) {
            throw Brask::InvalidArgumentException(_options.script + ": " + answer);
         }
      }
   }
   if (!_options.controlSocket.empty()) {
      ::unlink(_options.controlSocket.c_str());
      _controlFd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_un address{};
      address.sun_family = AF_UNIX;
      if (_options.controlSocket.size() >= sizeof address.sun_path) {
         throw Brask::InvalidArgumentException("control socket path too long");
      }
      std::strcpy(address.sun_path, _options.controlSocket.c_str());
      // Only the owner may drive the double.
      mode_t old = ::umask(0177);
      int bound = ::bind(_controlFd, reinterpret_cast<sockaddr *>(&address), sizeof address);
      ::umask(old);
      if (bound != 0 || ::listen(_controlFd, 8) != 0) {
         int error = errno;
         ::close(_controlFd);
         _controlFd = -1;
         throw Brask::SystemException(error);
      }
      Brask::Service::Log(DoubleLogger(), Brask::Service::kLogInfo, "control socket %1", _options.controlSocket);
      _pool = Brask::System::ThreadPool::GetCurrent();
      _controlThread = std::thread([this] { ControlLoop(); });
   }
}

void HostServiceDouble::StartListener() {
   if (_http) {
      return;
   }
   Brask::Ref<Brask::Crypto::PrivateKey> key;
   Brask::Crypto::LoadPrivateKey(_options.keyPath, "", key);
   Brask::Ref<Brask::Crypto::Certificate> certificate;
   Brask::Crypto::LoadCertificate(_options.certPath, "", certificate);
   Brask::Ref<Brask::Crypto::KeyStore> store;
   Brask::Crypto::CreateKeyStore(key.GetPtr(), certificate.GetPtr(), Brask::Crypto::CertificateList(), store);
   Brask::Ref<Brask::Ssl::SSLContext> context;
   Brask::Ssl::CreateSSLContext(store.GetPtr(), false, context);
   int port = _port.load() != 0 ? _port.load() : _options.port;
   if (_portHold < 0) {
      // Where none can be bound, the listener's bind says why.
      _portHold = HoldPort(port, port);
   }
   Brask::Ref<Brask::System::TCPServerSocket> tcp;
   Brask::System::GetSystemFactory()->CreateTCPServerSocket(&tcp);
   tcp->BindAndListen("127.0.0.1", port);
   Brask::Ref<Brask::System::TCPBindingInfo> binding;
   tcp->GetBindingInfo(binding);
   _port = binding ? binding->GetPort() : _options.port;
   _socket = tcp.GetPtr();
   _tcp = tcp.GetPtr();
   Serve(_socket.GetPtr(), _http, _adapter, _tracker, context.GetPtr());
   Brask::Service::Log(DoubleLogger(), Brask::Service::kLogInfo, "listening on 127.0.0.1:%1 (tls)", _port.load());
}

void HostServiceDouble::Serve(Brask::System::ServerSocket *socket, Brask::Ref<Brask::Http::HttpSvcImpl> &http,
                              Brask::Ref<Pektra::SoapAdapter> &adapterOut, Brask::Ref<TrackingServerSocket> &tracker,
                              Brask::Ssl::SSLContext *tls) {
   Brask::Ref<TrackingServerSocket> tracking(new TrackingServerSocket(socket, tls, HandshakePlaces(_options)));
   {
      std::lock_guard<std::mutex> hold(_trackersMutex);
      tracker = tracking;
   }
   http = new Brask::Http::HttpSvcImpl(tracking.GetPtr(), DoubleLogger(), Brask::Http::GetDefaultSecurityHeaders());
   http->RegisterRequestHandler("/sdk/tamskServiceVersions.xml",
                                Brask::Ref<VersionsHandler>(new VersionsHandler()).GetPtr());
   Brask::Ref<Brask::Soap::SoapSvc> soap(
      new Brask::Soap::SoapSvcOnHttpImpl(DoubleLogger(), http.GetPtr(), "", nullptr, _sessions.GetPtr()));
   Brask::Ref<Pektra::SoapAdapterImpl> adapter(new Pektra::SoapAdapterImpl(DoubleLogger(), "", _server.GetPtr(), soap));
   adapter->RegisterPackage(Pektra::GetVersion("tamsk.version.v7_0")->GetPackageIndex());
   adapter->Start();
   adapterOut = adapter.GetPtr();
}

void HostServiceDouble::StartDirect(const std::string &kind, int port, const std::string &path) {
   StopDirect();
   Brask::Ref<Tamsk::ProxyService::ServiceSpec> endpoint;
   if (kind == "tcp") {
      Brask::Ref<Brask::System::TCPServerSocket> tcp;
      Brask::System::GetSystemFactory()->CreateTCPServerSocket(&tcp);
      tcp->BindAndListen("127.0.0.1", port);
      Brask::Ref<Brask::System::TCPBindingInfo> binding;
      tcp->GetBindingInfo(binding);
      _directPort = binding ? binding->GetPort() : port;
      _directSocket = tcp.GetPtr();
      Brask::Ref<Tamsk::ProxyService::LocalServiceSpec> local(new Tamsk::ProxyService::LocalServiceSpec());
      local->port = _directPort.load();
      endpoint = local.GetPtr();
      Brask::Service::Log(DoubleLogger(), Brask::Service::kLogInfo, "direct endpoint 127.0.0.1:%1", _directPort.load());
   } else if (kind == "pipe") {
      if (path.empty()) {
         throw Brask::InvalidArgumentException("a pipe endpoint needs a path");
      }
      ::unlink(path.c_str());
      Brask::Ref<Brask::System::NamedPipeServer> pipe;
      Brask::System::GetSystemFactory()->CreateNamedPipeServer(path, 0, &pipe);
      _directSocket = pipe.GetPtr();
      _directPath = path;
      Brask::Ref<Tamsk::ProxyService::NamedPipeServiceSpec> named(new Tamsk::ProxyService::NamedPipeServiceSpec());
      named->pipeName = path;
      endpoint = named.GetPtr();
      Brask::Service::Log(DoubleLogger(), Brask::Service::kLogInfo, "direct endpoint %1", path);
   } else {
      throw Brask::InvalidArgumentException("unknown endpoint kind: " + kind);
   }
   endpoint->serverNamespace = "/sdk";
   endpoint->accessMode = "httpsWithRedirect";
   Serve(_directSocket.GetPtr(), _directHttp, _directAdapter, _directTracker);
   _inventory.GetProxyService().SetEndpoint("/sdk", endpoint.GetPtr());
}

void HostServiceDouble::ReleaseTracker(Brask::Ref<TrackingServerSocket> &tracker) {
   // It holds the listening socket, which must go before the port is bound again; the streams
   // it accepted run on, as after a stop without it.
   Brask::Ref<TrackingServerSocket> released;
   std::lock_guard<std::mutex> hold(_trackersMutex);
   released.Swap(tracker);
}

size_t HostServiceDouble::DropConnections() {
   std::vector<Brask::Ref<TrackingServerSocket>> trackers;
   {
      std::lock_guard<std::mutex> hold(_trackersMutex);
      trackers = {_tracker, _directTracker};
   }
   size_t dropped = 0;
   for (const auto &tracker : trackers) {
      dropped += tracker ? tracker->Drop() : 0;
   }
   return dropped;
}

void HostServiceDouble::StopDirect() {
   if (_inventory.HasProxyService()) {
      _inventory.GetProxyService().SetEndpoint("/sdk", nullptr);
   }
   if (_directAdapter) {
      _directAdapter->Stop();
   }
   _directAdapter = nullptr;
   _directHttp = nullptr;
   ReleaseTracker(_directTracker);
   if (_directSocket) {
      Brask::Ref<Brask::Object> socket = _directSocket.GetPtr();
      _directSocket = nullptr;
      // As for the main listener: the cancelled accept lets go of the socket on a pool thread.
      auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
      while (socket->GetRefCount() > 1 && std::chrono::steady_clock::now() < deadline) {
         std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
   }
   if (!_directPath.empty()) {
      ::unlink(_directPath.c_str());
      _directPath.clear();
   }
   _directPort = 0;
}

void HostServiceDouble::StopListener() {
   if (_adapter) {
      _adapter->Stop();
   }
   _adapter = nullptr;
   _http = nullptr;
   _socket = nullptr;
   ReleaseTracker(_tracker);
   if (_tcp) {
      // The cancelled accept completes on a pool thread and lets go of the socket there; it must
      // be done before the port is bound again or the process ends.
      auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
      while (_tcp->GetRefCount() > 1 && std::chrono::steady_clock::now() < deadline) {
         std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      _tcp = nullptr;
   }
}

void HostServiceDouble::Stop() {
   if (_controlFd >= 0) {
      ::shutdown(_controlFd, SHUT_RDWR);
      if (_controlThread.joinable()) {
         _controlThread.join();
      }
      ::close(_controlFd);
      _controlFd = -1;
      ::unlink(_options.controlSocket.c_str());
   }
   // Stopped for good, or never listening (a failed start): the port is no longer kept.
   if (_portHold >= 0) {
      ::close(_portHold);
      _portHold = -1;
   }
   if (!_started) {
      return;
   }
   _started = false;
   StopDirect();
   StopListener();
   _inventory.CloseCalls();
   static_cast<DoubleAdapterServer *>(_server.GetPtr())->Close();
   // Sessions and their pool refer to each other until closed; their collectors go with them
   // while the objects they watch are still served.
   std::vector<Brask::Ref<Brask::Session>> sessions;
   _sessionPool->GetSessions(sessions);
   for (const auto &session : sessions) {
      session->Close();
      _sessionPool->UnregisterSession(session->GetId());
   }
   _inventory.Unserve();
   if (Pektra::GetAdapterServer() == _server.GetPtr()) {
      Pektra::SetAdapterServer(nullptr);
   }
}

std::string HostServiceDouble::Command(const std::string &line) {
   ControlInterpreter interpreter(*this);
   std::string answer = interpreter.Execute(line);
   Brask::Service::Log(DoubleLogger(), Brask::Service::kLogInfo, "command %1: %2", ControlInterpreter::Shown(line),
                       answer);
   return answer;
}

std::string HostServiceDouble::CommandOnPool(const std::string &line) {
   // Listener commands make sockets, which only a thread of the pool may do.
   if (!_pool) {
      return Command(line);
   }
   std::mutex mutex;
   std::condition_variable done;
   bool finished = false;
   std::string answer;
   _pool->EnqueueLongTask([&] {
      std::string result = Command(line);
      std::lock_guard<std::mutex> hold(mutex);
      answer = result;
      finished = true;
      done.notify_all();
   });
   std::unique_lock<std::mutex> hold(mutex);
   done.wait(hold, [&] { return finished; });
   return answer;
}

void HostServiceDouble::ControlLoop() {
   for (;;) {
      int fd = ::accept4(_controlFd, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) {
         if (errno == EINTR) {
            continue;
         }
         return;
      }
      std::string buffer;
      char chunk[512];
      ssize_t n;
      while ((n = ::read(fd, chunk, sizeof chunk)) > 0) {
         buffer.append(chunk, static_cast<size_t>(n));
         size_t newline;
         while ((newline = buffer.find('\n')) != std::string::npos) {
            std::string line = buffer.substr(0, newline);
            buffer.erase(0, newline + 1);
            if (!line.empty() && line.back() == '\r') {
               line.pop_back();
            }
            std::string answer = CommandOnPool(line) + "\n";
            if (::write(fd, answer.data(), answer.size()) < 0) {
               break;
            }
         }
         // A control line is short; a peer that sends more without a newline is cut off.
         if (buffer.size() > 65536) {
            break;
         }
      }
      ::close(fd);
   }
}

}  // namespace HostService
}  // namespace Testing
