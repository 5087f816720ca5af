#pragma once

// The actions of execution commands: one VM's restart (failover) or the start of a fault-tolerance
// secondary, as the action scheduler keeps, starts and refuses them, and the long-running operation
// each started action runs in.

#include <cstdint>
#include <string>

#include "tamsk/lib/brask/main/object.h"
#include "tamsk/lib/brask/main/ref.h"
#include "zarv/common/zarvLro.h"

namespace Pektra {
class MethodFault;
}  // namespace Pektra

namespace Vask {
enum class PlacementType : int32_t;

namespace Inventory {
class Vm;
}  // namespace Inventory

namespace Execution {

// The fixed retry rules of the execution manager, handed to every action's Retry.
struct ExecutionRetrySettings {
   uint32_t _updateBatchIntervalSeconds = 10;
   uint32_t startSecondaryMaxRetries = 5;
   uint32_t startSecondaryRetryDelaySecs = 10;
   uint32_t failoverMaxRetries = 1;
   uint32_t failoverRetryDelaySecs = 10;
};

class CommandAction : public Brask::ObjectImpl {
public:
   // Why an action did not run or failed; 0 while it runs, succeeded or was cleared for a retry.
   enum Status : uint32_t {
      kNoFailure = 0,
      kFailed = 1,
      kDisabled = 2,          // the VM is disabled for this placement type here
      kSameTypeExists = 3,    // the VM has an action of this type already
      kOtherTypeExists = 4,   // the VM has an action of another type
      kSharesUnavailable = 5  // its command could not compute the shares
   };

   CommandAction(uint32_t placementType, const std::string &cfgPath, const std::string &opId);
   ~CommandAction() override;

   // Starts the work; it ends, maybe on another thread, with ExecutionManager::CompleteAction.
   virtual void Execute() = 0;
   virtual bool IsSucceeded() = 0;
   // One line for logs and dumps.
   virtual std::string ToString() = 0;
   // True with a delay: the action goes back to the scheduler after that many seconds.
   virtual bool Retry(const ExecutionRetrySettings &settings, uint32_t &delaySeconds);
   // Refused or aborted: the status and a new InvalidState fault.
   virtual void Abort(uint32_t status);
   virtual void ClearFault();

   // "VmFailover", "FtRestartSecondary"; empty when no type was set.
   std::string GetTypeName() const;

   // The action's fields are set by its command, by the scheduler under the execution lock and by
   // the action itself while it runs; only one of them touches an action at a time.
   const std::string cfgPath;
   const std::string opId;
   Brask::Ref<Vask::Inventory::Vm> vm;
   std::string vmName;
   std::string calydVmId;
   Brask::Ref<Pektra::MethodFault> fault;
   uint32_t status = kNoFailure;
   int32_t priority = 0;
   uint32_t placementType;
   bool placementTypeSet = true;
   uint32_t retryCount = 0;
};

// Restarts one VM of a failover command on this host.
class FailoverAction : public CommandAction {
public:
   enum State : uint32_t {
      Init = 0,
      Registering = 1,
      CheckingForUserPowerOff = 2,
      Reconfiguring = 3,
      PoweringOn = 4,
      Done = 5,
      Unregistering = 6,
   };
   static const char *GetStateName(uint32_t state);

   FailoverAction(const std::string &cfgPath, const std::string &opId, double sharesPerVcpu, double sharesPerMB);

   void Execute() override;
   bool IsSucceeded() override;
   std::string ToString() override;

   uint32_t state = Init;
   const double sharesPerVcpu;
   const double sharesPerMB;
   bool registeredByAction = false;
};

// Starts the fault-tolerance secondary of a primary that runs here, on the host the master chose.
class StartSecondaryAction : public CommandAction {
public:
   StartSecondaryAction(const std::string &cfgPath, const std::string &opId, const std::string &secondaryHost,
                        uint32_t secondaryHostPort);

   void Execute() override;
   bool IsSucceeded() override;
   std::string ToString() override;

   bool successful = false;
   std::string secondaryCfgPath;
   const std::string secondaryHost;
   std::string sslThumbprint;
   const uint32_t secondaryHostPort;
   uint32_t nextAddress = 0;
};

// The long-running operation of one started action.
class CommandActionLRO : public ZarvLRO {
public:
   explicit CommandActionLRO(const Brask::Ref<CommandAction> &action);
   ~CommandActionLRO() override;

   void Run() override;
   std::string GetStatsName() override;

   Brask::Ref<CommandAction> action;
};

}  // namespace Execution
}  // namespace Vask
