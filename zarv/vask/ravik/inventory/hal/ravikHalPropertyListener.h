#pragma once

// What an object that watches the host through the host-agent connection's update loop provides:
// the filter it wants on the service's property collector and a sink for the object updates that
// filter produces. The loop calls these on its completion thread, one batch at a time.

#include "pektlQuery/pektlQueryTypes.h"
#include "tamsk/lib/brask/main/object.h"
#include "tamsk/lib/brask/main/ref.h"

class RavikHalPropertyListener : public virtual Brask::Object {
public:
   // One batch of updates of this listener's filter.
   virtual void ProcessUpdates(Pektra::DataArray<Pektra::Core::ObjectUpdate> *updates) = 0;
   // Called at every filter creation, so it may depend on the current connection's objects.
   virtual void GetFilterSpec(Brask::Ref<Pektra::Core::FilterSpec> &out) = 0;
   virtual bool WantsPartialUpdates() = 0;

protected:
   ~RavikHalPropertyListener() = default;
};
