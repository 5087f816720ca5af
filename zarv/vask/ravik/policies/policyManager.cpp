/*
 * Builds the objects that run the policies around one shared work queue and ties them to the
 * cluster. Create publishes a new manager and initializes it: first the objects, then the queue's
 * start, then the listeners. From there control comes in two ways: cluster-state notifications
 * switch the policies on the announcing thread, and the end of each queue batch runs the pending
 * work of the VM operations managers. StopListening unwinds the registrations, and the destructor
 * then drops the references.
 */
#include "zarv/vask/ravik/policies/policyManager.h"

#include <mutex>
#include <utility>

#include "zarv/vask/ravik/msg/msgLib.h"
#include "zarv/vask/ravik/policies/clusterConfigCache.h"
#include "zarv/vask/ravik/policies/globalPolicy.h"
#include "zarv/vask/ravik/policies/localIsolationPolicy.h"
#include "zarv/vask/ravik/policies/localVmMonitoringPolicy.h"
#include "zarv/vask/ravik/policies/localVmcpPolicy.h"
#include "zarv/vask/ravik/policies/policy.h"
#include "zarv/vask/ravik/policies/vmOperations/vmOperationsManager.h"

namespace Vask {
namespace Policies {

using Brask::Service::kLogError;
using Brask::Service::kLogVerbose;
using VmOperations::VmOperationsManager;

namespace {

// The master's reservation results for this host's component protection.
constexpr uint32_t kVmReservationResultMsgType = VmReservationResult::kMsgType;

std::mutex &InstanceMutex() {
   static std::mutex mutex;
   return mutex;
}

// Hands out the slot itself, not a copy, so callers hold InstanceMutex for as long as they read or
// assign it.
Brask::Ref<PolicyManager> &Instance() {
   static Brask::Ref<PolicyManager> instance;
   return instance;
}

// The registry logs a framework exception and ends that dispatch; anything else would reach the
// announcing thread.
template <class T>
const T &FirstChange(const Notifications::Notification<T> *notification) {
   // Comes before front(), which is undefined on an empty container. Only the first record is
   // used; further ones in the same notification are ignored.
   if (notification->changes.empty()) {
      throw Brask::InvalidArgumentException("The notification carries no change record");
   }
   return *notification->changes.front();
}

}  // namespace

bool PolicyManager::Create() {
   PolicyLogger();
   LogPolicy(kLogVerbose, "Setting up the policy manager subsystem");
   Brask::Ref<PolicyManager> manager(new PolicyManager());
   // Keeps the replaced manager alive past the locked block, so that if this was its last
   // reference, its destructor runs without InstanceMutex held.
   Brask::Ref<PolicyManager> previous;
   {
      std::lock_guard<std::mutex> hold(InstanceMutex());
      previous = Instance();
      Instance() = manager;
   }
   // The manager is already published here, so Get on another thread can return one whose members
   // are still empty.
   manager->Initialize();
   return true;
}

// The counted copy keeps the manager alive for the caller even if Create or ReleaseForTest changes
// the slot meanwhile.
Brask::Ref<PolicyManager> PolicyManager::Get() {
   std::lock_guard<std::mutex> hold(InstanceMutex());
   return Instance();
}

void PolicyManager::ReleaseForTest() {
   Brask::Ref<PolicyManager> manager;
   {
      std::lock_guard<std::mutex> hold(InstanceMutex());
      manager = std::move(Instance());
   }
   if (manager.GetPtr() != nullptr) {
      // Runs outside InstanceMutex, on the reference taken above, so the calls it makes into other
      // modules cannot block or deadlock with Get.
      manager->StopListening();
   }
   LocalVmcpPolicy::Release();
}

PolicyManager::PolicyManager() = default;

PolicyManager::~PolicyManager() {
   // The reverse of the making: lock, cache, managers, policies, queue.
   _lock = Brask::Ref<ZarvMutex>();
   _clusterConfigCache = Brask::Ref<ClusterConfigCache>();
   _vmcpVmOpManager = Brask::Ref<VmOperationsManager>();
   _localVmOpManager = Brask::Ref<VmOperationsManager>();
   _globalVmOpManager = Brask::Ref<VmOperationsManager>();
   _globalPolicy = Brask::Ref<GlobalPolicy>();
   _localIsolationPolicy = Brask::Ref<LocalIsolationPolicy>();
   _localVmMonitoringPolicy = Brask::Ref<LocalVmMonitoringPolicy>();
   _localVmcpPolicy = Brask::Ref<LocalVmcpPolicy>();
   _workQueue = Brask::Ref<Vask::WorkQueue>();
}

void PolicyManager::Initialize() {
   MakeObjects();
   StartObjects();
}

void PolicyManager::MakeObjects() {
   _lock = Brask::MakeRef<ZarvMutex>("PolicyManager", 4);
   // A weak link: the managers hold the queue, so a counted reference would keep all of them alive
   // for good.
   Brask::Ref<Brask::WeakLink> link;
   GetWeakLink(link);
   // GetAs yields a counted reference, so the manager cannot go away in the middle of a pass; once
   // it is gone, the pass is skipped.
   _workQueue = Brask::MakeRef<Vask::WorkQueue>("PolicyManager", [link] {
      Brask::Ref<PolicyManager> self;
      if (link->GetAs(self)) {
         self->RunPendingWork();
      }
   });
   _globalVmOpManager = VmOperationsManager::Create(_workQueue);
   _localVmOpManager = VmOperationsManager::Create(_workQueue);
   _vmcpVmOpManager = VmOperationsManager::Create(_workQueue);

   // The listener captures this reference and not the manager object, so a message that arrives
   // late still finds a live VM operations manager.
   Brask::Ref<VmOperationsManager> vmcp = _vmcpVmOpManager;
   MsgLib::RegisterMsgTypeListener(kVmReservationResultMsgType, [vmcp](MsgConnection *connection, MsgLib::Msg *msg) {
      vmcp->HandleVmReservationResultMsg(connection, msg);
   });

   // Made before the policies, which all take it, and StopListening relies on that order.
   _clusterConfigCache = Brask::MakeRef<ClusterConfigCache>(_workQueue);
   _localVmcpPolicy = LocalVmcpPolicy::Create(_workQueue, _vmcpVmOpManager, _clusterConfigCache);
   _globalPolicy = Brask::MakeRef<GlobalPolicy>(_workQueue, _globalVmOpManager, _clusterConfigCache);
   _localIsolationPolicy = Brask::MakeRef<LocalIsolationPolicy>(_workQueue, _clusterConfigCache);

   _clusterConfigCache->Start();

   // Every agent watches the heartbeats of its own VMs, master or slave.
   _localVmMonitoringPolicy =
      Brask::MakeRef<LocalVmMonitoringPolicy>(_workQueue, _localVmOpManager, _clusterConfigCache);
   _localVmMonitoringPolicy->StartClusterConfigListener();
   _localVmcpPolicy->Initialize();
}

void PolicyManager::StartObjects() {
   // What was queued before the start belongs to no policy.
   _workQueue->Start(false);

   // Registered last, because a cluster state uses every policy without a null check. The class
   // has two handler bases, and the cast picks the one meant; removal has to pass the same
   // pointer.
   Notifications::AddListener<Notifications::ClusterStateChange>(static_cast<ClusterStateHandler *>(this));
   Notifications::AddListener<Notifications::DumpStateChange>(static_cast<DumpHandler *>(this));
}

void PolicyManager::StopListening() {
   // An empty cache means that no policy was made either, so the Disable calls below would go
   // through null references.
   if (_clusterConfigCache.GetPtr() == nullptr) {
      return;
   }
   // Goes before the Disable calls, since a cluster state handled after them would enable the
   // policies again.
   Notifications::RemoveListener<Notifications::ClusterStateChange>(static_cast<ClusterStateHandler *>(this));
   Notifications::RemoveListener<Notifications::DumpStateChange>(static_cast<DumpHandler *>(this));
   _globalPolicy->Disable();
   _localIsolationPolicy->Disable();
   _localVmMonitoringPolicy->Disable();
   _localVmMonitoringPolicy->StopClusterConfigListener();
   _localVmcpPolicy->Disable();
   Notifications::RemoveListener<Notifications::ClusterConfigChange>(_localVmcpPolicy.GetPtr());
   _clusterConfigCache->Stop();
   MsgLib::RegisterMsgTypeListener(kVmReservationResultMsgType, MsgLib::Listener());
}

// Checks no reference for null: the queue starts only after MakeObjects has set all three.
void PolicyManager::RunPendingWork() {
   _localVmOpManager->ProcessPendingWork();
   _vmcpVmOpManager->ProcessPendingWork();
   _globalVmOpManager->ProcessPendingWork();
}

void PolicyManager::Handle(const Notifications::Notification<Notifications::ClusterStateChange> *notification) {
   ApplyClusterState(FirstChange(notification).state);
}

// Safe to repeat, as Enable and Disable do nothing when the policy is already in that state. Going
// from 3 (master) to 2 (slave) disables the global policy and leaves enabled local ones untouched.
// The result tells only whether the value is known, not whether each switch succeeded; a hook that
// failed is tried again at the next notification.
bool PolicyManager::ApplyClusterState(uint32_t state) {
   bool known = true;
   // The global policy runs only on the master, the local ones in every state but Uninitialized.
   switch (state) {
   case kUninitialized:
      _globalPolicy->Disable();
      _localIsolationPolicy->Disable();
      _localVmMonitoringPolicy->Disable();
      _localVmcpPolicy->Disable();
      break;
   case kMaster:
      _globalPolicy->Enable();
      _localIsolationPolicy->Enable();
      _localVmMonitoringPolicy->Enable();
      _localVmcpPolicy->Enable();
      break;
   case kStartup:
   case kSlave:
   // An isolated master counts with the slaves here: it loses the global policy but keeps the
   // local ones.
   case kIsolatedMaster:
      _globalPolicy->Disable();
      _localIsolationPolicy->Enable();
      _localVmMonitoringPolicy->Enable();
      _localVmcpPolicy->Enable();
      break;
   default:
      known = false;
      LogPolicy(kLogError, "Received unknown cluster state value: (%1)", state);
      break;
   }
   // Comes after the switch, so the policies already match the new state. It also runs for an
   // unknown value, which is passed on as received.
   _vmcpVmOpManager->ResendPendingReservationRequests(state);
   return known;
}

void PolicyManager::Handle(const Notifications::Notification<Notifications::DumpStateChange> *notification) {
   Dump(FirstChange(notification), 0);
}

// Each level is indented by 4 more: with indent 0 the module lines start at 0, the object line at
// 4, the members at 8 and their own dumps at 12. An empty reference gives a "NULL" line and no
// nested section.
void PolicyManager::Dump(const Notifications::DumpStateChange &request, uint32_t indent) {
   Brask::Writer &writer = *request.writer;
   ZarvMutexHold hold(_lock.GetPtr());
   DumpField("\nMODULE", "Policy Management", writer, indent);
   DumpField("PolicyManager", "(object)", writer, indent + 4);
   uint32_t inner = indent + 8;
   uint32_t nested = indent + 12;
   DumpField("_localIsolationPolicy", _localIsolationPolicy, writer, inner);
   if (_localIsolationPolicy.GetPtr() != nullptr) {
      _localIsolationPolicy->Dump(request, nested);
   }
   DumpField("_localVmMonitoringPolicy", _localVmMonitoringPolicy, writer, inner);
   if (_localVmMonitoringPolicy.GetPtr() != nullptr) {
      _localVmMonitoringPolicy->Dump(request, nested);
   }
   DumpField("_localVmcpPolicy", _localVmcpPolicy, writer, inner);
   if (_localVmcpPolicy.GetPtr() != nullptr) {
      _localVmcpPolicy->Dump(request, nested);
   }
   DumpField("_globalPolicy", _globalPolicy, writer, inner);
   if (_globalPolicy.GetPtr() != nullptr) {
      _globalPolicy->Dump(request, nested);
   }
   DumpField("_workQueue", _workQueue, writer, inner);
   if (_workQueue.GetPtr() != nullptr) {
      _workQueue->DumpState(writer, nested);
   }
   // The list holds pointers to the members, so no references are copied just to be dumped.
   for (const auto &[name, manager] :
        {std::pair{"_globalVmOpManager", &_globalVmOpManager}, std::pair{"_localVmOpManager", &_localVmOpManager}}) {
      DumpField(name, *manager, writer, inner);
      if (manager->GetPtr() != nullptr) {
         (*manager)->Dump(writer, nested);
      }
   }
   DumpField("\nEND MODULE", "Policy Management", writer, indent);
}

}  // namespace Policies
}  // namespace Vask
