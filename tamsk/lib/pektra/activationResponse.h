#pragma once

// Where the outcome of one served invocation goes: exactly one of the two operations is called,
// by whoever completes the call.

#include "tamsk/lib/brask/main/object.h"
#include "tamsk/lib/pektra/typeInfo.h"

namespace Pektra {

class ActivationResponse : public virtual Brask::Object {
public:
   virtual void SetResult(const Any *result) = 0;
   virtual void SetFault(const MethodFault *fault) = 0;

protected:
   ~ActivationResponse() = default;
};

}  // namespace Pektra
