#pragma once

// The framework's own adapter server: the served objects by reference, the checks that decide
// whether a caller may run a method (or read a property), and the result filters that may replace
// what a call returns. It runs every activation on the calling thread. The agent installs an
// adapter server of its own that queues calls as long-running operations.

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "tamsk/lib/public/pektra/activation.h"

namespace Pektra {

class LocalAdapterServer : public AdapterServer, public Brask::ObjectImpl {
public:
   LocalAdapterServer();
   ~LocalAdapterServer() override;

   // False refuses the activation; the check reports the reason with SetFault on the
   // activation's response, or throws a fault exception instead.
   using Validator = std::function<bool(Activation &activation)>;
   // Replaces or keeps the value (out holds the input on entry).
   using ResultFilter = std::function<void(Activation &activation, Brask::Ref<Any> &value)>;

   void InvokeSync(Activation *activation) override;
   void Dispatch(Activation *activation) override;
   // True when every registered check accepts the activation; a fault exception of a check goes
   // to the activation's response.
   bool ValidateActivation(Activation *activation) override;
   // Runs the method on the served object under the activation and sends the outcome.
   void RunActivation(Activation *activation) override;
   // Brask::NotFoundException "Object not found" when none is served under the reference.
   void LookupObject(const MoRef *ref, Brask::Ref<PropertyProvider> &out) override;
   // An object that is no property provider is refused with Brask::InvalidArgumentException.
   void RegisterObject(ManagedObject *object) override;
   void UnregisterObject(ManagedObject *object) override;
   // The value passed through every registered filter in order; unchanged without filters.
   void FilterResult(Activation *activation, Any *value, Brask::Ref<Any> &out) override;
   using AdapterServer::FilterResult;
   using AdapterServer::ValidateActivation;

   void AddValidator(Validator validator);
   void AddResultFilter(ResultFilter filter);
   // Tests: drops every check, filter and served object.
   void ClearForTest();

private:
   std::mutex _mutex;
   std::vector<Validator> _validators;
   std::vector<ResultFilter> _filters;
   std::map<std::string, Brask::Ref<PropertyProvider>> _objects;
};

}  // namespace Pektra
