#pragma once

// The agent's proxy for its own host at the host-management service: it keeps the host's last
// watched capability and carries out the host-level operations that the rest of the agent needs.

#include <cstdint>

#include "tamsk/lib/brask/main/object.h"
#include "tamsk/lib/brask/main/ref.h"
#include "tamsk/tamskTypes.h"

class HalHost : public Brask::ObjectImpl {
public:
   HalHost();
   ~HalHost() override;

   // A counted copy of the last watched capability; empty before the first host update carried it.
   void GetCapability(Brask::Ref<Tamsk::Host::Capability> &out);
   // Null empties it.
   void SetCapability(Tamsk::Host::Capability *value);

   // The connection's local host stub; HostCommunication without one.
   static Brask::Ref<Tamsk::HostSystem> GetHostSystem();
   // The service's estimate; its faults reach the caller.
   int64_t QueryMemoryOverheadEx(Tamsk::Vm::ConfigInfo *vmConfigInfo);

   // The process-wide proxy; null before it was made.
   static Brask::Ref<HalHost> Get();
   static void Set(const Brask::Ref<HalHost> &host);

private:
   // Replaced on the update loop's thread while callers copy it; each access takes its own
   // reference under the object's small lock.
   Brask::Ref<Tamsk::Host::Capability> capability;
};
