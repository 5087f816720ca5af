#pragma once

// The agent's connection to the local host-management service. So far only the service objects
// that other layers read: each is a process-wide reference that the connection sets when it finds
// the object and clears when it is torn down, null while not connected.

#include "tamsk/lib/brask/main/object.h"
#include "tamsk/lib/brask/main/ref.h"
#include "tamsk/tamskTypes.h"

class HalCnx : public Brask::ObjectImpl {
public:
   // A counted copy of the host's datastore-system stub, or null.
   static Brask::Ref<Tamsk::Host::DatastoreSystem> GetDatastoreSystem();
   // Null clears it.
   static void SetDatastoreSystem(Tamsk::Host::DatastoreSystem *stub);
};
