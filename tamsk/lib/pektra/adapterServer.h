#pragma once

// Least form of the process-wide adapter server, until the served-object layer brings the full
// one: the activation validators that decide whether a caller may run a method (or read a
// property), and the result filters that may replace what a call returns.

#include <functional>
#include <mutex>
#include <vector>

#include "tamsk/lib/brask/main/ref.h"
#include "tamsk/lib/pektra/activation.h"

namespace Pektra {

class AdapterServer {
public:
   // False refuses the activation; the validator reports the reason with SetFault on the
   // activation's response, or throws a fault exception instead.
   using Validator = std::function<bool(Activation &activation)>;
   // Replaces or keeps the value (out holds the input on entry).
   using ResultFilter = std::function<void(Activation &activation, Brask::Ref<Any> &value)>;

   // True when every registered validator accepts the activation.
   bool ValidateActivation(Activation &activation);
   // The value passed through every registered filter in order; unchanged without filters.
   void FilterResult(Activation &activation, Any *value, Brask::Ref<Any> &out);

   void AddValidator(Validator validator);
   void AddResultFilter(ResultFilter filter);
   // Tests: drops every validator and filter.
   void ClearForTest();

private:
   std::mutex _mutex;
   std::vector<Validator> _validators;
   std::vector<ResultFilter> _filters;
};

AdapterServer *GetAdapterServer();

}  // namespace Pektra
