/*
 * Watches the VMs of the local host through a library loaded at run time, for the time the
 * host-management service is not connected. StartMonitoring opens the library, connects the VMs
 * one by one, announces the new state and starts a chain of checks, each of which arms the next. A
 * connection that reports an error becomes a power-off change on the inventory's update queue, and
 * a later check drops it. When the service returns, OnCalydConnected cancels the chain, resets the
 * connections and closes the library. All of this shares one state object behind one lock, and
 * connections must be reset before the library is closed.
 */
#include "zarv/vask/ravik/inventory/hal/zephanSupport.h"

#include <dlfcn.h>

#include <cstdlib>
#include <string>
#include <unordered_map>
#include <vector>

#include "lib/misc/msgList.h"
#include "platform/zephan/zephan.h"
#include "tamsk/lib/brask/main/exception.h"
#include "tamsk/lib/brask/main/logIfEnabled.h"
#include "tamsk/lib/brask/main/logger.h"
#include "zarv/common/zarvMutex.h"
#include "zarv/common/agentUtil.h"
#include "zarv/vask/ravik/inventory/hal/halCnx.h"
#include "zarv/vask/ravik/inventory/inventoryManager.h"
#include "zarv/vask/ravik/inventory/inventoryVm.h"
#include "zarv/vask/ravik/inventory/vm.h"
#include "zarv/common/workItems.h"

using Brask::Ref;
using Brask::Service::kLogError;
using Brask::Service::kLogInfo;
using Brask::Service::kLogVerbose;
using Brask::Service::kLogWarning;
using Brask::Service::Log;

namespace {

using PollInitAndAllocFn = TarvoPoll *(*)();
using PollLoopFn = void (*)(bool, bool *, int32_t);
using OfflineAllocFn = ZephanOffline *(*)();
using OfflineInitFn = bool (*)(ZephanOffline *, uint32_t, const char *, const char *, const char *, const char *,
                               uint32_t, void *);
using OnlineInitNewExFn = ZephanOnline *(*)(TarvoPollPair *, ZephanOffline *, uint32_t);
using OnlineConnectFn = void (*)(ZephanOnline *, ZephanCallback, void *, const char *);
using OnlineReleaseFn = void (*)(ZephanOnline *);
using OnlineIsConnectedFn = bool (*)(ZephanOnline *);
using OnlineGetStateFn = int32_t (*)(ZephanOnline *);
using OnlineSetDisconnectCbFn = bool (*)(ZephanOnline *, ZephanCallback, void *);

// Guarded by the lock, except the check interval.
struct SupportState {
   Ref<ZarvMutex> lock{new ZarvMutex("ZephanSupport", 6)};
   // Non-null means that monitoring holds the library open; the other functions use this as their
   // test.
   void *library = nullptr;
   // Says whether the connection functions below have been looked up in the library open now. Only
   // then may they be called.
   bool bound = false;
   PollInitAndAllocFn pollInitAndAlloc = nullptr;
   TarvoPollWaitFn pollWait = nullptr;
   PollLoopFn pollLoop = nullptr;
   OfflineAllocFn offlineAlloc = nullptr;
   OfflineInitFn offlineInit = nullptr;
   OnlineInitNewExFn onlineInitNewEx = nullptr;
   OnlineConnectFn onlineConnect = nullptr;
   OnlineReleaseFn onlineRelease = nullptr;
   OnlineIsConnectedFn onlineIsConnected = nullptr;
   OnlineGetStateFn onlineGetState = nullptr;
   OnlineSetDisconnectCbFn onlineSetDisconnectCb = nullptr;
   TarvoPollPair poll{nullptr, nullptr};
   // Holds the VMs that connected at the start, and keeps them alive. An entry stays after its
   // connection is dropped, until the service returns.
   std::unordered_map<std::string, Ref<Vask::Inventory::Vm>> vms;
   // The armed timer of the next check, kept so that OnCalydConnected can cancel it.
   Ref<Brask::System::ScheduledItem> check;
   // Counts the openings of the library: a check queued while it was open once finds it open again
   // only by this number, and then belongs to an earlier opening and does nothing.
   uint64_t opening = 0;
   // Atomic because CheckInterval hands out a reference through which it can be changed without
   // the lock.
   std::atomic<int64_t> checkInterval{60000000};
};

SupportState &State() {
   // Never deleted, so a connection destroyed late or a check still queued at process exit finds
   // it intact.
   static SupportState *state = new SupportState();
   return *state;
}

Brask::Service::Logger *InvtLogger() {
   static Brask::Service::Logger *logger = Vask::GetLogger("Invt").Detach();
   return logger;
}

Brask::Service::Logger *DefaultLogger() { return Brask::Service::GetDefaultLogger(); }

// The loader's error text after a lookup, as the exception that ends the binding.
template <class F>
void Bind(void *library, const char *name, F &out) {
   out = reinterpret_cast<F>(dlsym(library, name));
   // A null address alone does not prove failure, so the loader's error text decides. That text
   // must be empty beforehand, which is why callers first call dlerror() to discard an old one.
   const char *error = dlerror();
   if (error != nullptr) {
      throw Brask::NotFoundException(error);
   }
}

std::string MessagesOf(const ZephanResult *result) {
   // The returned text belongs to the caller, who frees it with free(). A null result becomes an
   // empty string, and free() accepts null.
   char *text = MsgList_ToString(result->messages);
   std::string out = text != nullptr ? text : "";
   std::free(text);
   return out;
}

// The caller holds the lock.
void CloseLibrary(SupportState &state) {
   // The function pointers keep their old values, but bound turns false, so the next Connect looks
   // them up again. Any connection still to be released must be gone by now, since releasing runs
   // code of the library.
   dlclose(state.library);
   state.library = nullptr;
   state.bound = false;
   state.poll = TarvoPollPair{nullptr, nullptr};
}

}  // namespace

ZephanSupport::ZephanSupport(Vask::Inventory::Vm *vm_) : vm(vm_) {}

ZephanSupport::~ZephanSupport() {
   SupportState &state = State();
   // After the library is closed the release function points into unloaded code, so it is called
   // only while bound is set. The handle is null when Connect failed before creating it.
   if (state.bound && online != nullptr) {
      state.onlineRelease(static_cast<ZephanOnline *>(online));
   }
   offline = nullptr;
   online = nullptr;
   vm = nullptr;
}

std::atomic<int64_t> &ZephanSupport::CheckInterval() { return State().checkInterval; }

// Uses and fills the shared state without taking the lock, which StartMonitoring holds while it
// connects the VMs. Throws NotFoundException when a symbol is missing and returns false for other
// failures.
bool ZephanSupport::Connect() {
   SupportState &state = State();
   // Clears an error left by an earlier loader call, which Bind would otherwise take for its own.
   dlerror();
   if (!state.bound) {
      Bind(state.library, "ZephanOffline_Alloc", state.offlineAlloc);
      Bind(state.library, "ZephanOffline_Init", state.offlineInit);
      Bind(state.library, "ZephanOnline_InitNewEx", state.onlineInitNewEx);
      Bind(state.library, "ZephanOnline_ConnectOnlineLocal", state.onlineConnect);
      Bind(state.library, "ZephanOnline_Release", state.onlineRelease);
      Bind(state.library, "ZephanOnline_IsConnected", state.onlineIsConnected);
      Bind(state.library, "ZephanOnline_GetState", state.onlineGetState);
      Bind(state.library, "ZephanOnline_SetDisconnectCb", state.onlineSetDisconnectCb);
      // Set after the last lookup only, so a symbol missing halfway never leaves a partly filled
      // table marked as usable.
      state.bound = true;
   }
   const std::string &vmId = vm->id;
   offline = state.offlineAlloc();
   if (offline == nullptr) {
      Log(InvtLogger(), kLogError, "Unable to allocate offline");
      return false;
   }
   if (!state.offlineInit(static_cast<ZephanOffline *>(offline), 0, "init connection data", vmId.c_str(), nullptr,
                          nullptr, 0, nullptr)) {
      Log(InvtLogger(), kLogError, "Unable to init offline");
      return false;
   }
   online = state.onlineInitNewEx(&state.poll, static_cast<ZephanOffline *>(offline), 0);
   if (online == nullptr) {
      Log(InvtLogger(), kLogError, "Unable init online");
      return false;
   }
   // The handle must already be stored, because the callback uses it to register for disconnects.
   // The flag is read right after the call, so the connection counts only if the callback has
   // reported DONE by then.
   state.onlineConnect(static_cast<ZephanOnline *>(online), &ZephanSupport::ConnectCallback, this, vmId.c_str());
   if (!connected) {
      Log(InvtLogger(), kLogError, "Zephan not connected");
   }
   return connected;
}

void ZephanSupport::ConnectCallback(void *clientData, const ZephanResult *result) {
   auto *connection = static_cast<ZephanSupport *>(clientData);
   switch (result->status) {
   // Leaves the flag as it is, so if this is the only status that arrives, Connect returns false.
   case ZEPHAN_CMD_STATUS_NO_ACTION:
      break;
   case ZEPHAN_CMD_STATUS_DONE:
      if (!State().onlineSetDisconnectCb(static_cast<ZephanOnline *>(connection->online),
                                         &ZephanSupport::DisconnectCallback, connection)) {
         Log(DefaultLogger(), kLogError, "ConnectCallback Unable to set disconnect callback");
      }
      connection->connected = true;
      break;
   case ZEPHAN_CMD_STATUS_ERROR:
      Log(DefaultLogger(), kLogError, "ConnectCallback %1", MessagesOf(result));
      connection->connected = false;
      break;
   default:
      Log(DefaultLogger(), kLogError, "ConnectCallback unknown result: %1", result->status);
      break;
   }
}

void ZephanSupport::DisconnectCallback(void *clientData, const ZephanResult *result) {
   auto *connection = static_cast<ZephanSupport *>(clientData);
   switch (result->status) {
   case ZEPHAN_CMD_STATUS_NO_ACTION:
      break;
   case ZEPHAN_CMD_STATUS_DONE:
      Log(DefaultLogger(), kLogError, "DisconnectCallback ZEPHAN_CMD_STATUS_DONE");
      break;
   // The only status that reports the VM as powered off; the others do no more than log, if that.
   case ZEPHAN_CMD_STATUS_ERROR: {
      Log(DefaultLogger(), kLogError, "DisconnectCallback ZEPHAN_CMD_STATUS_ERROR %1", MessagesOf(result));
      Ref<Vask::Notifications::VmStateChange> change(new Vask::Notifications::VmStateChange());
      change->_id = connection->vm->id;
      change->_moId = connection->vm->moId;
      change->_pwrState = Vask::Notifications::VmStateChange::kPoweredOff;
      change->_cleanPwrOff.SetValue(false);
      std::vector<Ref<Vask::Notifications::VmStateChange>> changes{change};
      Ref<Vask::Inventory::InventoryManagerImpl> inventory = Vask::Inventory::InventoryManagerImpl::GetInstance();
      // The change is applied on the inventory's queue and not inside the library's callback. The
      // lambda holds references to the inventory and the change, so both outlive this call.
      inventory->GetUpdateQueue()->Enqueue([inventory, changes] { inventory->ApplyVmStateChanges(changes); });
      // Tells CheckConnections that the loss has been passed on and the connection may now be
      // dropped.
      connection->disconnectReported = true;
      break;
   }
   default:
      Log(DefaultLogger(), kLogError, "DisconnectCallback unknown result %1", result->status);
      break;
   }
}

// Returns true only when at least one VM connected, and only then are the change announced and the
// checks started.
bool ZephanSupport::StartMonitoring() {
   if (HalCnx::IsConnected()) {
      Log(InvtLogger(), kLogWarning, "Host reconnected");
      return false;
   }
   SupportState &state = State();
   {
      ZarvMutexHold hold(state.lock.GetPtr());
      if (state.library != nullptr) {
         Log(InvtLogger(), kLogWarning, "Lib oblin is already opened");
         return false;
      }
   }
   std::vector<Ref<Vask::Inventory::Vm>> vms;
   // Asked without holding the lock, so this lock is never held during the inventory call. Another
   // start can slip in meanwhile, hence the second test of the library below.
   Vask::Inventory::InventoryManagerImpl::GetInstance()->GetVmRecordsOnHost(
      Vask::Inventory::InventoryManagerImpl::GetLocalHostId(), vms);
   bool anyConnected = false;
   uint64_t opening = 0;
   {
      ZarvMutexHold hold(state.lock.GetPtr());
      if (state.library != nullptr) {
         // Another start opened it in the meantime.
         Log(InvtLogger(), kLogWarning, "Lib oblin is already opened");
         return false;
      }
      state.library = dlopen("libzephan.so", RTLD_LAZY);
      if (state.library == nullptr) {
         // The second name is tried only if the first cannot be loaded, so the error logged below
         // is that of the last attempt.
         state.library = dlopen("liboblin.so", RTLD_LAZY);
      }
      if (state.library == nullptr) {
         const char *error = dlerror();
         Log(InvtLogger(), kLogWarning, "dlopen error: %1 won't monitor vms via zephan support",
             error != nullptr ? error : "");
         return false;
      }
      // Each opening gets its own number under the lock. If the first is closed and the library
      // opened again, the number is 2, and a check still carrying 1 stops at once.
      opening = ++state.opening;
      try {
         dlerror();
         Bind(state.library, "TarvoPoll_InitAndAlloc", state.pollInitAndAlloc);
         Bind(state.library, "TarvoPoll_Wait", state.pollWait);
         Bind(state.library, "Poll_Loop", state.pollLoop);
         state.poll.poll = state.pollInitAndAlloc();
         state.poll.wait = state.pollWait;
         if (vms.empty()) {
            return false;
         }
         for (const Ref<Vask::Inventory::Vm> &vm : vms) {
            if (vm->InitZephanConnection()) {
               LogIfEnabled(InvtLogger(), kLogVerbose, "Vm %1 connected to krdn", vm->id);
               state.vms[vm->id] = vm;
               anyConnected = true;
            } else {
               LogIfEnabled(InvtLogger(), kLogVerbose, "Vm %1 not connected to krdn", vm->id);
               // Clears what a failed attempt left behind; such a VM does not enter the map and is
               // not checked later.
               vm->ResetZephanConnection();
            }
         }
      } catch (const Brask::NotFoundException &e) {
         Log(InvtLogger(), kLogError, "dlsym error: %1. Closing library and krdn connections", e.GetMessage());
         // The connections go first, while the library is still loaded, because their release
         // calls into it.
         for (auto &entry : state.vms) {
            entry.second->ResetZephanConnection();
         }
         // A VM whose first connect failed on the binding is not in the map yet.
         for (const Ref<Vask::Inventory::Vm> &vm : vms) {
            vm->ResetZephanConnection();
         }
         CloseLibrary(state);
         return false;
      }
   }
   if (!anyConnected) {
      return false;
   }
   // The lock is already released here, so a listener may call functions that take it, such as
   // IsLibraryOpen.
   Ref<Vask::Notifications::ZephanStateChange> change(new Vask::Notifications::ZephanStateChange());
   change->initialized = true;
   Vask::Notifications::Notification<Vask::Notifications::ZephanStateChange> notification(change);
   Vask::Notifications::Notify(&notification);
   // The first check is queued at once, without the interval. The number it carries passes on to
   // each later check of the chain.
   ZarvUtil_ScheduleWorkItem([opening] { CheckConnections(opening); });
   return true;
}

void ZephanSupport::CheckConnections(uint64_t opening) {
   SupportState &state = State();
   ZarvMutexHold hold(state.lock.GetPtr());
   // The poll object is null once an earlier check has ended the watch, even though the library is
   // still open.
   if (state.library == nullptr || state.poll.poll == nullptr || opening != state.opening) {
      // The service came back (or the checks ended) since this check was armed; the library may
      // be open again, with checks of its own.
      return;
   }
   // This check's own timer has fired, so nothing is left to cancel; the item is set again only if
   // another check is armed below.
   state.check = nullptr;
   // Runs before the connections are examined, so the tests below see what callbacks have recorded
   // up to now.
   state.pollLoop(false, nullptr, 0);
   bool watched = false;
   for (auto &entry : state.vms) {
      Vask::Inventory::Vm *vm = entry.second.GetPtr();
      ZephanSupport *connection = vm->zephanSupport.GetPtr();
      if (connection == nullptr) {
         continue;
      }
      // A connection that is down but has not reported it is still watched, so its report is not
      // lost. It is dropped once it is both down and reported, or if it has no handle.
      if (connection->online != nullptr && (state.onlineIsConnected(static_cast<ZephanOnline *>(connection->online)) ||
                                            !connection->disconnectReported)) {
         watched = true;
         continue;
      }
      LogIfEnabled(InvtLogger(), kLogVerbose, "vm %1 not zephan connected", entry.first);
      vm->ResetZephanConnection();
   }
   if (watched) {
      // Armed only while something is left to watch. The item goes into the shared state, where
      // OnCalydConnected finds it.
      ZarvUtil_ScheduleTimerWrapper([opening] { CheckConnections(opening); }, state.checkInterval.load(), state.check,
                                    false);
      return;
   }
   LogIfEnabled(InvtLogger(), kLogVerbose, "Not in compromized anymore");
   TarvoPoll *poll = state.poll.poll;
   // The end function frees the poll object: no later check may hand it out again.
   state.poll.poll = nullptr;
   poll->end(poll);
}

// Returns true whether or not there was anything to close, so calling it again is harmless.
bool ZephanSupport::OnCalydConnected() {
   SupportState &state = State();
   ZarvMutexHold hold(state.lock.GetPtr());
   if (state.library == nullptr) {
      return true;
   }
   if (state.check) {
      // A check that has already started and waits for the lock is not stopped by this; it finds
      // the library closed and returns.
      state.check->Cancel();
      state.check = nullptr;
   }
   for (auto &entry : state.vms) {
      // Must come before CloseLibrary, because releasing a connection needs the library's code.
      entry.second->ResetZephanConnection();
   }
   state.vms.clear();
   Log(InvtLogger(), kLogInfo, "ZephanSupport got calyd connected closing handle.");
   CloseLibrary(state);
   return true;
}

bool ZephanSupport::IsLibraryOpen() {
   SupportState &state = State();
   ZarvMutexHold hold(state.lock.GetPtr());
   return state.library != nullptr;
}

size_t ZephanSupport::WatchedVmCount() {
   SupportState &state = State();
   ZarvMutexHold hold(state.lock.GetPtr());
   // Includes VMs whose connection a check has dropped, since entries are removed only when
   // OnCalydConnected clears the map.
   return state.vms.size();
}
