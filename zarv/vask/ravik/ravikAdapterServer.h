#pragma once

// Every call of the agent's SOAP port passes through the adapter server: it checks the caller,
// wraps the response target, and then runs a property-collector call at once on the parsing
// thread or packages any other call as a long-running operation. It is also the registry of the
// agent's served objects.

#include <map>
#include <string>
#include <vector>

#include "tamsk/lib/brask/main/ref.h"
#include "tamsk/lib/brask/system/lockableObject.h"
#include "tamsk/lib/public/pektra/activation.h"
#include "zarv/common/zarvActivationLRO.h"

namespace Pektra {
class ManagedObjectType;
}

// A result filter sees every result before it is sent and may replace it (out holds what to send).
class RavikResultFilter : public virtual Brask::Object {
public:
   virtual void Filter(Pektra::Activation *activation, Pektra::Any *value, Brask::Ref<Pektra::Any> &out) = 0;

protected:
   ~RavikResultFilter() = default;
};

class RavikAdapterServer : public Pektra::AdapterServer, public Brask::System::LockableObjectImpl {
public:
   RavikAdapterServer();
   ~RavikAdapterServer() override;

   // Task methods called without "_Task" do not exist on the agent's API.
   void InvokeSync(Pektra::Activation *activation) override;
   // One call: logged, checked, answered through a responder, then run here or queued.
   void Dispatch(Pektra::Activation *activation) override;
   // The validators in order; false at the first that refuses, which has answered the call.
   bool ValidateActivation(Pektra::Activation *activation) override;
   // The dispatch after the checks (the object browser's calls come here too).
   void RunActivation(Pektra::Activation *activation) override;
   void LookupObject(const Pektra::MoRef *ref, Brask::Ref<Pektra::PropertyProvider> &out) override;
   void RegisterObject(Pektra::ManagedObject *object) override;
   void UnregisterObject(Pektra::ManagedObject *object) override;
   void FilterResult(Pektra::Activation *activation, Pektra::Any *value, Brask::Ref<Pektra::Any> &out) override;
   using Pektra::AdapterServer::FilterResult;
   using Pektra::AdapterServer::ValidateActivation;

   // Both lists are filled during start-up, before the port opens, and only read afterwards.
   void AddValidator(Pektra::ActivationValidator *validator);
   void AddResultFilter(RavikResultFilter *filter);

   // The calls that are let through while the agent has no connection to the host-management
   // service, by "<type name>::<method name>": login of the agent's service only.
   static const std::map<std::string, bool> &DisconnectedCalls();
   // The user a call's task is run for: the session's, "Username" without one.
   static std::string TaskUserName(Pektra::Activation *activation);

private:
   void RunOnThisThread(Pektra::Activation *activation, Pektra::ActivationResponse *responder);
   void RunAsOperation(Pektra::Activation *activation, Pektra::ActivationResponse *responder);

   std::vector<Brask::Ref<Pektra::ActivationValidator>> _validators;
   std::vector<Brask::Ref<RavikResultFilter>> _filters;
};

// A SOAP call run on the long-running-operation queues.
class RavikActivationLRO : public ZarvActivationLRO {
public:
   using ZarvActivationLRO::ZarvActivationLRO;
   void Run() override { InvokeActivation(); }
};
