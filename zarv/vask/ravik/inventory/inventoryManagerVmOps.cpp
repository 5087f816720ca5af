// The inventory's operations on the VMs of the local host: the synchronous ones call the host agent
// on the caller's thread; the queued ones go through the host operation queue, which looks the VM
// up only when the item starts, so a VM registered or removed in between is seen as it is then.
// The VMs the agent powers off are remembered until the operation fails or the VM is seen off,
// which tells the agent's own power-offs from a user's.

#include <memory>
#include <utility>

#include "tamsk/lib/brask/main/exception.h"
#include "tamsk/lib/brask/main/logger.h"
#include "zarv/vask/ravik/inventory/hal/halCnx.h"
#include "zarv/vask/ravik/inventory/hal/halHost.h"
#include "zarv/vask/ravik/inventory/hal/halVm.h"
#include "zarv/vask/ravik/inventory/hal/ravikTaskInfo.h"
#include "zarv/vask/ravik/inventory/inventoryManager.h"
#include "zarv/vask/ravik/inventory/tamskOperationQueue.h"

namespace Vask {
namespace Inventory {

using Brask::Ref;
using Brask::Service::kLogVerbose;
using Queue = TamskOperationQueue<RavikTaskInfoListener>;

struct InventoryManagerImpl::VmOperation {
   // The VM looked up when the item starts; no lookup for registering and secondary starts.
   std::string vmId;
   bool lookup = true;
   // Task items carry a name and start a Task; call items do neither.
   const char *taskName = nullptr;
   std::function<void(const std::string &moId, Ref<Pektra::MoRef> &task)> start;
   std::function<void(const std::string &moId)> call;
   bool poweringOff = false;
   // A Task that ends with a result has failed, unless it answers with what was asked for.
   bool resultIsSuccess = false;
   CompletionCallback onDone;
   ScreenshotCallback onScreenshot;
   ErrorCallback onError;
};

namespace {

// The host agent's proxies, or its unreachability before the host-agent start made them.
template <class Proxy>
Ref<Proxy> Reach(Ref<Proxy> proxy) {
   if (!proxy) {
      HalCnx::ThrowHostNotReachable();
   }
   return proxy;
}

void Fail(const Queue::ErrorCallback &report, const Brask::Exception &error) {
   std::unique_ptr<Brask::Exception> copy(error.Clone());
   report(copy.get());
}

// A task item's value is the finished Task's information; a call item's is its own.
Pektra::Any *ResultOf(Pektra::Any *value, bool taskItem) {
   if (!taskItem || value == nullptr) {
      return value;
   }
   auto *info = dynamic_cast<Tamsk::TaskInfo *>(value);
   return info != nullptr ? info->result.GetPtr() : value;
}

Queue::ResultCallback Completion(InventoryOperationProvider::CompletionCallback onDone,
                                 InventoryOperationProvider::ErrorCallback onError, bool taskItem,
                                 bool resultIsSuccess) {
   return [onDone = std::move(onDone), onError = std::move(onError), taskItem, resultIsSuccess](Pektra::Any *value) {
      Pektra::Any *result = ResultOf(value, taskItem);
      if (result == nullptr || resultIsSuccess) {
         if (onDone) {
            onDone();
         }
         return;
      }
      Brask::TypeMismatchException mismatch(result->ToString());
      if (onError) {
         onError(&mismatch);
      }
   };
}

Queue::ResultCallback ScreenshotCompletion(InventoryOperationProvider::ScreenshotCallback onDone,
                                           InventoryOperationProvider::ErrorCallback onError) {
   return [onDone = std::move(onDone), onError = std::move(onError)](Pektra::Any *value) {
      Pektra::Any *result = ResultOf(value, true);
      auto *path = dynamic_cast<Pektra::Primitive<std::string> *>(result);
      if (result != nullptr && path == nullptr) {
         try {
            Brask::ThrowTypeMismatchException(typeid(Pektra::Primitive<std::string>), typeid(*result));
         } catch (const Brask::TypeMismatchException &mismatch) {
            if (onError) {
               Fail(onError, mismatch);
            }
         }
         return;
      }
      if (onDone) {
         onDone(path);
      }
   };
}

}  // namespace

Ref<Vm> InventoryManagerImpl::LocalVmOrThrow(const std::string &vmId) {
   Ref<Vm> vm;
   if (!GetLocalVm(vmId, vm)) {
      ThrowInvalidKey(vmId);
   }
   return vm;
}

void InventoryManagerImpl::CheckHomeDatastoreAccess(const std::string &vmId) {
   bool reachable;
   {
      ZarvMutexHold hold(_lock.GetPtr());
      reachable = CanHostAccessVmHomeDatastore(GetLocalHostId(), vmId, false);
   }
   if (!reachable) {
      Ref<Tamsk::Fault::CannotAccessVmComponent> fault(new Tamsk::Fault::CannotAccessVmComponent());
      fault->ThrowFault();
   }
}

// --- Synchronous operations ---

void InventoryManagerImpl::PowerOnVm(const std::string &vmId, Ref<Pektra::MoRef> &task) {
   Ref<Vm> vm = LocalVmOrThrow(vmId);
   Reach(HalVm::Get())->PowerOn(vm->moId, task);
}

void InventoryManagerImpl::ReconfigureVm(const std::string &vmId, Tamsk::Vm::ConfigSpec *spec,
                                         Ref<Pektra::MoRef> &task) {
   Ref<Vm> vm = LocalVmOrThrow(vmId);
   Reach(HalVm::Get())->Reconfigure(vm->moId, spec, task);
}

void InventoryManagerImpl::CreateScreenshot(const std::string &vmId, Ref<Pektra::MoRef> &task) {
   CheckHomeDatastoreAccess(vmId);
   Ref<Vm> vm = LocalVmOrThrow(vmId);
   Reach(HalVm::Get())->CreateScreenshot(vm->moId, task);
}

void InventoryManagerImpl::AnswerVmQuestion(const std::string &vmId, const std::string &questionId,
                                            const std::string &answerChoice) {
   Ref<Vm> vm = LocalVmOrThrow(vmId);
   Reach(HalVm::Get())->Answer(vm->moId, questionId, answerChoice);
}

void InventoryManagerImpl::ReloadVm(const std::string &vmId) {
   Ref<Vm> vm = LocalVmOrThrow(vmId);
   Reach(HalVm::Get())->Reload(vm->moId);
}

void InventoryManagerImpl::UnregisterVm(const std::string &vmId) {
   Ref<Vm> vm = LocalVmOrThrow(vmId);
   Reach(HalVm::Get())->Unregister(vm->moId);
}

void InventoryManagerImpl::GetVmConfig(const std::string &vmId, Ref<Tamsk::Vm::ConfigInfo> &out) {
   Ref<Vm> vm = LocalVmOrThrow(vmId);
   Ref<Pektra::MoRef> ref;
   Pektra::MoRef::Get(ref, Pektra::GetManagedType<Tamsk::VirtualMachine>(), vm->moId);
   Reach(HalVm::Get())->GetCachedConfig(ref.GetPtr(), out);
}

// --- Queued operations ---

void InventoryManagerImpl::EnqueueVmOperation(const VmOperation &operation) {
   Ref<InventoryManagerImpl> self(this);
   const std::string vmId = operation.vmId;
   const bool lookup = operation.lookup;
   auto moIdOf = [self, vmId, lookup] { return lookup ? self->LocalVmOrThrow(vmId)->moId : std::string(); };

   ErrorCallback onError = operation.onError;
   if (operation.poweringOff) {
      onError = [self, vmId, caller = operation.onError](Brask::Exception *error) {
         self->RemoveFromPoweringOffSet(vmId);
         if (caller) {
            caller(error);
         }
      };
   }
   const bool taskItem = operation.taskName != nullptr;
   Queue::ResultCallback onResult = operation.onScreenshot
                                       ? ScreenshotCompletion(operation.onScreenshot, onError)
                                       : Completion(operation.onDone, onError, taskItem, operation.resultIsSuccess);
   const bool added = operation.poweringOff && InsertPoweringOff(vmId);
   try {
      if (taskItem) {
         auto start = operation.start;
         _opQueue->EnqueueTask(
            [moIdOf, start](Queue::TaskReporter &reportTask, Queue::ErrorCallback &reportError) {
               Ref<Pektra::MoRef> task;
               try {
                  start(moIdOf(), task);
               } catch (const Brask::Exception &e) {
                  Fail(reportError, e);
                  return;
               }
               reportTask(task.GetPtr());
            },
            operation.taskName, onResult, onError);
      } else {
         auto call = operation.call;
         _opQueue->EnqueueCall(
            [moIdOf, call](Queue::ResultCallback &reportResult, Queue::ErrorCallback &reportError) {
               try {
                  call(moIdOf());
               } catch (const Brask::Exception &e) {
                  Fail(reportError, e);
                  return;
               }
               reportResult(nullptr);
            },
            onResult, onError);
      }
   } catch (const Brask::Exception &) {
      // Refused: no callback will ever take the VM out of the set again, and a later power-off
      // by a user would pass for the agent's.
      if (added) {
         RemoveFromPoweringOffSet(vmId);
      }
      throw;
   }
}

void InventoryManagerImpl::PowerOnAsync(const std::string &vmId, const CompletionCallback &onDone,
                                        const ErrorCallback &onError) {
   VmOperation operation;
   operation.vmId = vmId;
   operation.taskName = "VmPowerOn";
   operation.start = [](const std::string &moId, Ref<Pektra::MoRef> &task) {
      Reach(HalVm::Get())->PowerOn(moId, task);
   };
   operation.onDone = onDone;
   operation.onError = onError;
   EnqueueVmOperation(operation);
}

void InventoryManagerImpl::PowerOffAsync(const std::string &vmId, const CompletionCallback &onDone,
                                         const ErrorCallback &onError) {
   VmOperation operation;
   operation.vmId = vmId;
   operation.taskName = "VmPowerOff";
   operation.start = [](const std::string &moId, Ref<Pektra::MoRef> &task) {
      Reach(HalVm::Get())->PowerOff(moId, task);
   };
   operation.poweringOff = true;
   operation.onDone = onDone;
   operation.onError = onError;
   EnqueueVmOperation(operation);
}

void InventoryManagerImpl::TerminateAsync(const std::string &vmId, const CompletionCallback &onDone,
                                          const ErrorCallback &onError) {
   VmOperation operation;
   operation.vmId = vmId;
   operation.call = [](const std::string &moId) { Reach(HalVm::Get())->Terminate(moId); };
   operation.poweringOff = true;
   operation.onDone = onDone;
   operation.onError = onError;
   EnqueueVmOperation(operation);
}

void InventoryManagerImpl::ShutdownGuestAsync(const std::string &vmId, const CompletionCallback &onDone,
                                              const ErrorCallback &onError) {
   VmOperation operation;
   operation.vmId = vmId;
   operation.call = [](const std::string &moId) {
      Ref<Pektra::MoRef> none;
      Reach(HalVm::Get())->ShutdownGuest(moId, none);
   };
   operation.poweringOff = true;
   operation.onDone = onDone;
   operation.onError = onError;
   EnqueueVmOperation(operation);
}

void InventoryManagerImpl::ResetAsync(const std::string &vmId, const CompletionCallback &onDone,
                                      const ErrorCallback &onError) {
   CheckHomeDatastoreAccess(vmId);
   VmOperation operation;
   operation.vmId = vmId;
   operation.taskName = "VmReset";
   operation.start = [](const std::string &moId, Ref<Pektra::MoRef> &task) { Reach(HalVm::Get())->Reset(moId, task); };
   operation.onDone = onDone;
   operation.onError = onError;
   EnqueueVmOperation(operation);
}

void InventoryManagerImpl::CreateScreenshotAsync(const std::string &vmId, const ScreenshotCallback &onDone,
                                                 const ErrorCallback &onError) {
   CheckHomeDatastoreAccess(vmId);
   VmOperation operation;
   operation.vmId = vmId;
   operation.taskName = "VmCreateScreenshot";
   operation.start = [](const std::string &moId, Ref<Pektra::MoRef> &task) {
      Reach(HalVm::Get())->CreateScreenshot(moId, task);
   };
   operation.onScreenshot = onDone;
   operation.onError = onError;
   EnqueueVmOperation(operation);
}

void InventoryManagerImpl::ReconfigureAsync(const std::string &vmId, Tamsk::Vm::ConfigSpec *spec,
                                            const CompletionCallback &onDone, const ErrorCallback &onError) {
   VmOperation operation;
   operation.vmId = vmId;
   operation.taskName = "VmReconfigure";
   Ref<Tamsk::Vm::ConfigSpec> kept(spec);
   operation.start = [kept](const std::string &moId, Ref<Pektra::MoRef> &task) {
      Reach(HalVm::Get())->Reconfigure(moId, kept.GetPtr(), task);
   };
   operation.onDone = onDone;
   operation.onError = onError;
   EnqueueVmOperation(operation);
}

void InventoryManagerImpl::RegisterVmAsync(const std::string &cfgPath, const Pektra::Optional<std::string> &name,
                                           const CompletionCallback &onDone, const ErrorCallback &onError) {
   VmOperation operation;
   operation.lookup = false;
   operation.taskName = "VmRegister";
   operation.start = [cfgPath, name](const std::string &, Ref<Pektra::MoRef> &task) {
      Reach(HalHost::Get())->RegisterVm(cfgPath, name, nullptr, task);
   };
   // The registration Task answers with the new VM's reference.
   operation.resultIsSuccess = true;
   operation.onDone = onDone;
   operation.onError = onError;
   EnqueueVmOperation(operation);
}

void InventoryManagerImpl::StartSecondaryOnRemoteHost(Vm *vm, const std::string &secondaryCfgPath,
                                                      const std::string &host, int32_t port,
                                                      const std::string &sslThumbprint,
                                                      const CompletionCallback &onDone, const ErrorCallback &onError) {
   const std::string moId = vm != nullptr ? vm->moId : std::string();
   VmOperation operation;
   operation.lookup = false;
   operation.taskName = "StartSecondaryOnRemoteHost";
   operation.start = [moId, secondaryCfgPath, host, port, sslThumbprint](const std::string &,
                                                                         Ref<Pektra::MoRef> &task) {
      Reach(HalHost::Get())->StartSecondaryOnRemoteHost(moId, secondaryCfgPath, host, port, sslThumbprint, task);
   };
   // The Task answers with the secondary's reference.
   operation.resultIsSuccess = true;
   operation.onDone = onDone;
   operation.onError = onError;
   EnqueueVmOperation(operation);
}

void InventoryManagerImpl::ReportRavikPowerOff(const std::string &vmId) {
   Ref<InventoryManagerImpl> self(this);
   _updateQueue->Enqueue([self, vmId] { self->SendVmStateToMaster(vmId); });
}

// --- The powering-off set ---

bool InventoryManagerImpl::InsertPoweringOff(const std::string &vmId) {
   Brask::Service::Logger *logger = InvtLogger();
   if (logger->level >= kLogVerbose) {
      Log(logger, kLogVerbose, "Adding %1 to powering off set", vmId);
   }
   ZarvMutexHold hold(_lock.GetPtr());
   return _poweringOffVms.insert(vmId).second;
}

void InventoryManagerImpl::AddToPoweringOffSet(const std::string &vmId) { InsertPoweringOff(vmId); }

void InventoryManagerImpl::RemoveFromPoweringOffSet(const std::string &vmId) {
   bool erased;
   if (_lock->IsLockedByCurrentThread()) {
      erased = _poweringOffVms.erase(vmId) > 0;
   } else {
      ZarvMutexHold hold(_lock.GetPtr());
      erased = _poweringOffVms.erase(vmId) > 0;
   }
   Brask::Service::Logger *logger = InvtLogger();
   if (erased && logger->level >= kLogVerbose) {
      Log(logger, kLogVerbose, "Removed %1 from powering off set", vmId);
   }
}

bool InventoryManagerImpl::IsPoweringOff(const std::string &vmId) { return _poweringOffVms.count(vmId) > 0; }

}  // namespace Inventory
}  // namespace Vask
