/*
 * Feeds the inventory with changes of made-up VMs, at rates taken from the cluster configuration.
 * Handle turns each configuration into a round length and a number of operations per round, then
 * creates or destroys VMs to match the wanted number. A single work item, Run, carries out the
 * rounds on randomly picked VMs, and each change leaves through Post. Handle and Run share the VM
 * list and settings under _lock, and a broadcast on it tells Run that something changed. Init has
 * to run before configurations can arrive, since it registers the listener.
 */
#include "zarv/vask/ravik/inventory/simulator.h"

#include <algorithm>
#include <cmath>
#include <mutex>

#include "tamsk/lib/brask/main/formatter.h"
#include "tamsk/lib/brask/main/logIfEnabled.h"
#include "tamsk/lib/brask/main/logger.h"
#include "tamsk/lib/brask/system/clock.h"
#include "zarv/common/agentUtil.h"
#include "zarv/vask/ravik/interfaces/clusterManager.h"
#include "zarv/vask/ravik/inventory/inventoryManager.h"
#include "zarv/common/workItems.h"

namespace Vask {
namespace Inventory {

using Brask::Ref;
using Brask::Service::kLogError;
using Brask::Service::kLogInfo;
using Brask::Service::kLogVerbose;
using Brask::Service::kLogWarning;
using Brask::Service::Log;
using Notifications::VmStateChange;

namespace {

// Guards only the pointer below; a simulator's own state is under its _lock.
std::mutex instanceMutex;
Ref<Simulator> instance;  // under instanceMutex

Brask::Service::Logger *SimLogger() {
   // Kept for the life of the process.
   static Brask::Service::Logger *logger = Vask::GetLogger("Simulator").Detach();
   return logger;
}

template <class... Args>
void SimLog(int level, const char *format, const Args &...args) {
   Brask::Service::LogIfEnabled(SimLogger(), level, format, args...);
}

}  // namespace

// The outside calls sit in replaceable functions. The defaults look up the inventory and the
// cluster manager at each call, so neither has to exist yet when the simulator is made. Without a
// cluster manager the host id is empty.
Simulator::Simulator() : _lock(new ZarvMutex("SimulatorLock", 12)) {
   _calls.localDatastores = [](std::vector<Ref<Datastore>> &out) {
      InventoryManagerImpl::GetInstance()->GetDatastoresOnLocalHost(out);
   };
   _calls.hostId = [] {
      std::string hostId;
      Ref<Cluster::ClusterManager> manager = Cluster::ClusterManager::Get();
      if (manager) {
         manager->GetHostId(hostId);
      }
      return hostId;
   };
   _calls.post = [](const Ref<VmStateChange> &change) {
      InventoryManagerImpl::GetInstance()->QueueVmChanges({change});
   };
}

Simulator::~Simulator() = default;

// Replaces an earlier simulator. The old one stops listening before it is disabled, so that a
// later configuration can't enable it again. The broadcast gets its Run out of a wait, and the
// reference Run's work item holds keeps the old object alive until Run returns.
void Simulator::Init() {
   SimLogger();
   Ref<Simulator> made(new Simulator());
   Ref<Simulator> previous;
   {
      std::lock_guard<std::mutex> hold(instanceMutex);
      previous = instance;
      instance = made;
   }
   if (previous) {
      Notifications::RemoveListener<Notifications::ClusterConfigChange>(previous.GetPtr());
      // Its load task would otherwise run on beside the new simulator's.
      ZarvMutexHold hold(previous->_lock.GetPtr());
      previous->_enabled = false;
      previous->_lock->Broadcast();
   }
   Notifications::AddListener<Notifications::ClusterConfigChange>(made.GetPtr());
}

Ref<Simulator> Simulator::GetInstance() {
   std::lock_guard<std::mutex> hold(instanceMutex);
   return instance;
}

// Keeps the walk within 0 and kMaxOverhead. A step down from 0 would be negative and starts again
// at kInitialOverhead; a step up from kMaxOverhead gives half of kMaxOverhead + kOverheadStep.
int64_t Simulator::NextOverhead(int64_t overhead, bool increase) {
   int64_t next = increase ? overhead + kOverheadStep : overhead - kOverheadStep;
   if (next < 0) {
      return kInitialOverhead;
   }
   if (next > kMaxOverhead) {
      return next >> 1;
   }
   return next;
}

// Only the first change of the notification counts; an empty one is ignored.
void Simulator::Handle(const Notifications::Notification<Notifications::ClusterConfigChange> *notification) {
   if (notification == nullptr || notification->changes.empty() || !notification->changes.front()) {
      return;
   }
   const ClusterOptions &options = notification->changes.front()->options;
   const int32_t powerOps = options.simPowerOpsPerMinute;
   const int32_t resOps = options.simResourceOpsPerMinute;
   const int32_t interval = options.simSendInterval;
   const int32_t numVms = options.simNumVms;
   const bool enable = options.simEnabled != 0;
   SimLog(kLogVerbose, "Processing cluster config: numPowerOpsPerMinute=%1, numResOpsPerMinute=%2, sendInterval=%3",
          powerOps, resOps, interval);

   // A configured interval is in seconds. Without one, the faster of the two rates sets the round:
   // 30 per minute gives 2000 ms, and rates below 2 give a full minute.
   float wait;
   if (interval > 0) {
      wait = static_cast<float>(interval) * 1000.0f;
   } else {
      const int32_t fastest = std::max(powerOps, resOps);
      wait = fastest < 2 ? 60000.0f : 60000.0f / static_cast<float>(fastest);
   }
   const int32_t waitTime = static_cast<int32_t>(wait);

   ZarvMutexHold hold(_lock.GetPtr());
   // Rates above 60000 per minute give a wait under 1 ms, which truncates to 0. The configuration
   // is then dropped whole, and the former settings and enabled state stay.
   if (waitTime <= 0) {
      SimLog(kLogError, "waitTime is non-positive: %1", waitTime);
      return;
   }
   _waitTime = waitTime;
   // The part of a minute one round covers. With an interval of 10 s it is 1/6, so 30 power and 12
   // resource operations per minute become 5 and 2 per round.
   const float share = wait / 60000.0f;
   _numPowerOps = static_cast<int32_t>(std::lround(static_cast<float>(powerOps) * share));
   _numResOps = static_cast<int32_t>(std::lround(static_cast<float>(resOps) * share));
   SimLog(kLogVerbose, "waitTime=%1, numPowerOps=%2, numResOps=%3", _waitTime, _numPowerOps, _numResOps);

   const bool wasEnabled = _enabled;
   _enabled = enable;
   if (enable) {
      // Signed and 64 bits wide, so that a surplus comes out negative: 2 wanted with 5 present
      // gives -3, and three are destroyed. This runs on every enabled configuration, not just the
      // first.
      const int64_t missing = static_cast<int64_t>(numVms) - static_cast<int64_t>(_vms.size());
      if (missing > 0) {
         SimLog(kLogVerbose, "Creating %1 vms", missing);
         for (int64_t i = 0; i < missing; ++i) {
            CreateVm();
         }
      } else if (missing < 0) {
         SimLog(kLogVerbose, "Destroying %1 vms", -missing);
         for (int64_t i = 0; i < -missing; ++i) {
            DestroyVm();
         }
      }
      // After a quick disable and enable the old Run may not have left yet. _running is then still
      // set, and that task carries on instead of a second one starting beside it.
      if (!wasEnabled && !_running) {
         SimLog(kLogInfo, "Starting simulator");
         _running = true;
         Ref<Simulator> self(this);
         try {
            ZarvUtil_ScheduleWorkItem("Simulator", [self] { self->Run(); });
         } catch (...) {
            // No task exists that would clear the flag.
            _running = false;
            throw;
         }
      }
   } else if (wasEnabled) {
      SimLog(kLogInfo, "Stopping simulator");
      // Posts a removal for each VM, so that the inventory hears of their end.
      while (!_vms.empty()) {
         DestroyVm();
      }
   }
   // Wakes Run whether it waits for a first VM or pauses between rounds.
   _lock->Broadcast();
}

// Holds the lock except while waiting and for the moment between runs, so Handle changes the list
// and settings only at those points.
void Simulator::Run() {
   ZarvMutexHold hold(_lock.GetPtr());
   while (_enabled) {
      // A disable must end this wait too: a task parked here for good would hold a pool worker.
      while (_vms.empty() && _enabled) {
         _lock->Wait(0);
      }
      if (!_enabled) {
         break;
      }
      const int64_t start = Brask::System::GetMonotonicMicros();
      uint64_t powerCount = 0;
      uint64_t resCount = 0;
      // The list can't become empty within a round, because the lock is held until Pause; the
      // remainder by its size is therefore never by 0. One VM may be picked several times in a
      // round.
      while (_enabled && !_vms.empty()) {
         for (int32_t i = 0; i < _numPowerOps; ++i) {
            PowerOp(*_vms[Random32() % _vms.size()]);
            ++powerCount;
         }
         for (int32_t i = 0; i < _numResOps; ++i) {
            ResourceOp(*_vms[Random32() % _vms.size()]);
            ++resCount;
         }
         Pause(_waitTime);
      }
      const int64_t end = Brask::System::GetMonotonicMicros();
      // Each time is cut to whole seconds before subtracting: from 1.9 s to 2.1 s reads as 1.
      SimLog(kLogVerbose, "Runtime=%1s, Power ops=%2, Resource ops=%3", end / 1000000 - start / 1000000, powerCount,
             resCount);
      _lock->Unlock();
      _lock->Lock();
   }
   // Cleared under the same lock hold that saw _enabled false, so Handle can't enable in between
   // and miss that a new task is needed.
   _running = false;
}

// Works against a fixed end time, because a broadcast can end a wait early. A new configuration
// doesn't shorten or extend the pause under way; only a disable cuts it off.
void Simulator::Pause(int64_t waitMillis) {
   const int64_t until = Brask::System::GetMonotonicMicros() + waitMillis * 1000;
   while (_enabled) {
      const int64_t left = until - Brask::System::GetMonotonicMicros();
      if (left <= 0) {
         return;
      }
      // Rounded up: a wait of 0 would have no end.
      _lock->Wait((left + 999) / 1000);
   }
}

// Called with _lock held, from Handle's thread as well as Run's.
void Simulator::Post(const Ref<VmStateChange> &change) { _calls.post(change); }

// Makes no VM when this host has no locked datastore. Handle doesn't try again by itself, so the
// number stays short until another configuration comes.
void Simulator::CreateVm() {
   std::vector<Ref<Datastore>> datastores;
   _calls.localDatastores(datastores);
   if (datastores.empty()) {
      SimLog(kLogWarning, "CreateVm: no datastores");
      return;
   }
   std::vector<Ref<Datastore>> owned;
   for (const Ref<Datastore> &ds : datastores) {
      if (ds && ds->locked) {
         owned.push_back(ds);
      }
   }
   if (owned.empty()) {
      SimLog(kLogWarning, "CreateVm: no owned datastores");
      return;
   }
   const Ref<Datastore> &ds = owned[Random32() % owned.size()];
   // For datastore "d", host "h" and number 3 this is "d/h-3.krdn". The number goes up with each
   // VM and isn't given back on destruction, so a later VM doesn't take over an earlier one's
   // path.
   const std::string path = Brask::FormatToString("%1/%2-%3.krdn", ds->id, _calls.hostId(), _nextVmNumber);
   ++_nextVmNumber;
   SimLog(kLogVerbose, "Creating fake vm %1", path);

   Ref<Vm> vm(new Vm());
   vm->id = path;
   vm->powerState = Vm::kPoweredOn;
   vm->hostMoIds[InventoryManagerImpl::GetLocalHostId()] = "";
   vm->memReservation = 0;
   vm->memOverhead = static_cast<uint64_t>(kInitialOverhead);
   vm->cpuReservation = 0;
   vm->ftState = 1;
   _vms.push_back(vm);

   // Announces the same values the record was given; ResourceOp later steps on from that overhead.
   Ref<VmStateChange> change(new VmStateChange(path));
   change->_pwrState = VmStateChange::kPoweredOn;
   change->_memRes.SetValue(0);
   change->_cpuRes.SetValue(0);
   change->_overhead = kInitialOverhead;
   change->_ftState = 1u;
   change->_moId = path;
   Post(change);
}

// Takes the newest VM first. An empty list is fine, which matters when a negative number of VMs is
// configured and Handle asks for more removals than there are VMs.
void Simulator::DestroyVm() {
   if (_vms.empty()) {
      return;
   }
   Ref<Vm> vm = _vms.back();
   _vms.pop_back();
   Ref<VmStateChange> change(new VmStateChange(vm->id));
   change->_removed = true;
   Post(change);
}

// The simulator's own record flips at once, without waiting for the inventory to apply the change.
// Picked twice in a round, a running VM is thus posted as off, then as on.
void Simulator::PowerOp(Vm &vm) {
   Ref<VmStateChange> change(new VmStateChange(vm.id));
   if (vm.powerState == Vm::kPoweredOn) {
      change->_pwrState = VmStateChange::kPoweredOff;
      change->_cleanPwrOff.SetValue(true);
      vm.powerState = Vm::kPoweredOff;
   } else {
      change->_pwrState = VmStateChange::kPoweredOn;
      vm.powerState = Vm::kPoweredOn;
   }
   Post(change);
}

// The lowest random bit decides between a step up and a step down. Only the overhead is posted;
// the reservations stay at the 0 set on creation.
void Simulator::ResourceOp(Vm &vm) {
   const int64_t overhead = NextOverhead(static_cast<int64_t>(vm.memOverhead), (Random32() & 1u) != 0);
   vm.memOverhead = static_cast<uint64_t>(overhead);
   Ref<VmStateChange> change(new VmStateChange(vm.id));
   change->_overhead = overhead;
   Post(change);
}

}  // namespace Inventory
}  // namespace Vask
