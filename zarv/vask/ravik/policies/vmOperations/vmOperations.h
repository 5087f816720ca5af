#pragma once

// What a VM operations manager does to the VMs of the local host: a reset (after a screenshot of the
// console), an immediate reset and a termination. Each operation runs once, asynchronously, through
// the inventory's operation interface, posts the events that tell the administrator what happened
// and ends with one call of its completion function; retrying is the VM state's business.
//
// An operation holds a reference to itself in every callback it hands to the inventory, so it lives
// until the host's answer has been handled.

#include <cstdint>
#include <string>

#include "tamsk/lib/brask/main/exception.h"
#include "tamsk/lib/brask/main/object.h"
#include "tamsk/lib/brask/main/ref.h"
#include "zarv/vask/ravik/inventory/inventoryOperationProvider.h"
#include "zarv/vask/ravik/policies/vmOperations/vmOperationsManager.h"

namespace Vask {
namespace Policies {
namespace VmOperations {

class VmOperationsManager::VmResetOperation : public Brask::ObjectImpl {
public:
   // failureType: what the VM is reset for (VmHealth::FailureType), 0 for an immediate reset.
   VmResetOperation(const std::string &vmId, const std::string &screenshotPath, uint32_t failureType,
                    const ResetCompletion &completion,
                    const Brask::Ref<Inventory::InventoryOperationProvider> &operations);

   // A screenshot first; the reset follows whatever the screenshot's outcome.
   virtual void Start();
   // The reset succeeded: the being-reset event, then the successful completion.
   virtual void ReportReset();
   virtual void ResetVm();

   const std::string &GetVmId() const { return _vmId; }
   const std::string &GetScreenshotPath() const { return _screenshotPath; }

protected:
   void CreateScreenshot();
   void ScreenshotTaken(Pektra::Primitive<std::string> *path);
   // Some faults say that retrying is pointless: those complete as a success.
   void ResetFailed(Brask::Exception *failure);
   // The being-reset event with the reason, with the screenshot when there is one.
   void PostBeingReset(const char *reason);

   std::string _vmId;
   std::string _screenshotPath;
   uint32_t _failureType;
   ResetCompletion _completion;
   Brask::Ref<Inventory::InventoryOperationProvider> _operations;
};

// A reset that a policy asked for at once: no screenshot, its own reason.
class VmOperationsManager::VmImmediateResetOperation : public VmOperationsManager::VmResetOperation {
public:
   VmImmediateResetOperation(const std::string &vmId, const ResetCompletion &completion,
                             const Brask::Ref<Inventory::InventoryOperationProvider> &operations);

   void Start() override;
   void ReportReset() override;
   void ResetVm() override;
};

class VmOperationsManager::VmTerminateOperation : public Brask::ObjectImpl {
public:
   VmTerminateOperation(const std::string &vmId, const Brask::Ref<State> &state, const TerminateCompletion &completion,
                        const Brask::Ref<Inventory::InventoryOperationProvider> &operations);

   virtual void Start();

protected:
   void TerminateVm();
   void TerminateFailed(Brask::Exception *failure);

   std::string _vmId;
   Brask::Ref<State> _state;
   TerminateCompletion _completion;
   Brask::Ref<Inventory::InventoryOperationProvider> _operations;
};

}  // namespace VmOperations
}  // namespace Policies
}  // namespace Vask
