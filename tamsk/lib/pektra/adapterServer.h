#pragma once

// The adapter server through which served managed objects are registered, looked up and invoked.
// Least form until the served-object layer brings the full one: the served objects by reference,
// the activation validators that decide whether a caller may run a method (or read a property),
// and the result filters that may replace what a call returns. Counted, so that the SOAP adapter
// can hold the one it serves through.

#include <functional>
#include <map>
#include <string>
#include <mutex>
#include <vector>

#include "tamsk/lib/brask/main/object.h"
#include "tamsk/lib/brask/main/ref.h"
#include "tamsk/lib/pektra/activation.h"

namespace Pektra {

class PropertyProvider;

class AdapterServer : public Brask::ObjectImpl {
public:
   AdapterServer();
   ~AdapterServer() override;

   // False refuses the activation; the validator reports the reason with SetFault on the
   // activation's response, or throws a fault exception instead.
   using Validator = std::function<bool(Activation &activation)>;
   // Replaces or keeps the value (out holds the input on entry).
   using ResultFilter = std::function<void(Activation &activation, Brask::Ref<Any> &value)>;

   // True when every registered validator accepts the activation.
   bool ValidateActivation(Activation &activation);
   // The served object that the reference names; Brask::NotFoundException "Object not found" when
   // none is served.
   void LookupObject(const MoRef *ref, Brask::Ref<PropertyProvider> &out);
   // Makes a served object reachable by its reference (an object that is no property provider is
   // refused with Brask::InvalidArgumentException), and takes it away again.
   void RegisterObject(ManagedObject *object);
   void UnregisterObject(ManagedObject *object);
   // The value passed through every registered filter in order; unchanged without filters.
   void FilterResult(Activation &activation, Any *value, Brask::Ref<Any> &out);

   void AddValidator(Validator validator);
   void AddResultFilter(ResultFilter filter);
   // Tests: drops every validator, filter and served object.
   void ClearForTest();

private:
   std::mutex _mutex;
   std::vector<Validator> _validators;
   std::vector<ResultFilter> _filters;
   std::map<std::string, Brask::Ref<PropertyProvider>> _objects;
};

// The process-wide adapter server.
AdapterServer *GetAdapterServer();

}  // namespace Pektra
