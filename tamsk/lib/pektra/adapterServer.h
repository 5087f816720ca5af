#pragma once

// Through this the served managed objects are registered, looked up and invoked; the agent
// implements it.

#include "tamsk/lib/brask/main/object.h"

namespace Pektra {

class AdapterServer : public virtual Brask::Object {
public:
   virtual void RegisterObject(Brask::Object *object) = 0;

protected:
   ~AdapterServer() = default;
};

}  // namespace Pektra
