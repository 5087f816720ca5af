#pragma once

// What the rest of the agent does to the VMs of the local host, through the inventory: failover
// execution registers, reconfigures and powers VMs on and follows the started Tasks itself; the
// policies power VMs off, terminate them, shut their guests down, reset them and take screenshots
// through the host operation queue.
//
// A synchronous operation calls the host agent on the caller's thread and returns or throws. A
// queued operation throws what it finds before its work is admitted (a VM whose home datastore the
// host cannot reach, a full queue); after that it reports through exactly one of its two callbacks,
// on a thread of the queue's machinery and never on the caller's thread during the call. The
// callbacks are copied, so the caller's objects need not outlive the call. A VM that is unknown or
// not registered on this host fails with the InvalidKey fault naming the VM id.

#include <cstdint>
#include <functional>
#include <string>

#include "tamsk/lib/brask/main/exception.h"
#include "tamsk/lib/brask/main/object.h"
#include "tamsk/lib/brask/main/ref.h"
#include "tamsk/lib/pektra/typeInfo.h"
#include "tamsk/tamskTypes.h"

namespace Vask {
namespace Inventory {

class Vm;

class InventoryOperationProvider : public virtual Brask::Object {
public:
   using CompletionCallback = std::function<void()>;
   using ErrorCallback = std::function<void(Brask::Exception *)>;
   // The screenshot file's path, or null when the Task gave none.
   using ScreenshotCallback = std::function<void(Pektra::Primitive<std::string> *)>;

   virtual void PowerOnVm(const std::string &vmId, Brask::Ref<Pektra::MoRef> &task) = 0;
   // The VM counts as being powered off by the agent until the call fails or the VM is seen off.
   virtual void ShutdownGuestAsync(const std::string &vmId, const CompletionCallback &onDone,
                                   const ErrorCallback &onError) = 0;
   virtual void CreateScreenshot(const std::string &vmId, Brask::Ref<Pektra::MoRef> &task) = 0;
   virtual void ReconfigureVm(const std::string &vmId, Tamsk::Vm::ConfigSpec *spec,
                              Brask::Ref<Pektra::MoRef> &task) = 0;
   virtual void RegisterVm(const std::string &cfgPath, const Pektra::Optional<std::string> &name,
                           Brask::Ref<Pektra::MoRef> &task) = 0;
   virtual void PowerOnAsync(const std::string &vmId, const CompletionCallback &onDone,
                             const ErrorCallback &onError) = 0;
   virtual void PowerOffAsync(const std::string &vmId, const CompletionCallback &onDone,
                              const ErrorCallback &onError) = 0;
   virtual void TerminateAsync(const std::string &vmId, const CompletionCallback &onDone,
                               const ErrorCallback &onError) = 0;
   virtual void ResetAsync(const std::string &vmId, const CompletionCallback &onDone, const ErrorCallback &onError) = 0;
   virtual void CreateScreenshotAsync(const std::string &vmId, const ScreenshotCallback &onDone,
                                      const ErrorCallback &onError) = 0;
   // The configuration change is held until the item has run.
   virtual void ReconfigureAsync(const std::string &vmId, Tamsk::Vm::ConfigSpec *spec, const CompletionCallback &onDone,
                                 const ErrorCallback &onError) = 0;
   virtual void RegisterVmAsync(const std::string &cfgPath, const Pektra::Optional<std::string> &name,
                                const CompletionCallback &onDone, const ErrorCallback &onError) = 0;
   virtual void AnswerVmQuestion(const std::string &vmId, const std::string &questionId,
                                 const std::string &answerChoice) = 0;
   virtual bool ConfigureFirewall(bool open, uint32_t tcpPort, uint32_t udpPort) = 0;
   virtual void RescheduleBackup() = 0;
   virtual void StartSecondaryVm(Vm *vm, const std::string &secondaryCfgPath, const std::string &host, int32_t port,
                                 const std::string &sslThumbprint, Brask::Ref<Pektra::MoRef> &task) = 0;
   // The record's host-agent MoId is read when the operation is called.
   virtual void StartSecondaryOnRemoteHost(Vm *vm, const std::string &secondaryCfgPath, const std::string &host,
                                           int32_t port, const std::string &sslThumbprint,
                                           const CompletionCallback &onDone, const ErrorCallback &onError) = 0;
   virtual void UpdateSslThumbprintInfo(Tamsk::Host::SslThumbprintInfo *info,
                                        const Pektra::Optional<std::string> &action) = 0;
   virtual bool IsHostAgentApiCompatible(const Pektra::Version *version) = 0;
   virtual bool IsVmCleanlyPoweredOff(const std::string &vmId) = 0;
   virtual void ReloadVm(const std::string &vmId) = 0;
   virtual void LoadDvsPorts(const std::string &switchId, const std::string &portKey, const std::string &location) = 0;
   // From the host-agent property cache; out is left as it was when the cache holds none.
   virtual void GetVmConfig(const std::string &vmId, Brask::Ref<Tamsk::Vm::ConfigInfo> &out) = 0;
   virtual void UnregisterVm(const std::string &vmId) = 0;

protected:
   ~InventoryOperationProvider() = default;
};

}  // namespace Inventory
}  // namespace Vask
