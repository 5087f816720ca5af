#pragma once

// Failover execution as placement sees it: the master hands it each recommendation that placement
// made, and execution starts the VMs on their target hosts. Only the hand-over exists so far; the
// process-wide instance logs what it would send, per target host, and tests publish a recording
// one in its place.

#include "tamsk/lib/brask/main/object.h"
#include "tamsk/lib/brask/main/ref.h"

namespace Vask {
class SimpleHostRecommendation;

namespace Execution {

class ExecutionManager : public virtual Brask::Object {
public:
   // Master only: starts the recommended VMs, grouped by target host.
   virtual void ExecuteRecommendations(Vask::SimpleHostRecommendation *recommendation) = 0;

   // The published instance; the process-wide stand-in until something else is published.
   static Brask::Ref<ExecutionManager> Get();
   // Null brings the stand-in back.
   static void Publish(const Brask::Ref<ExecutionManager> &manager);

protected:
   virtual ~ExecutionManager() = default;
};

class ExecutionManagerImpl : public ExecutionManager, public Brask::ObjectImpl {
public:
   void ExecuteRecommendations(Vask::SimpleHostRecommendation *recommendation) override;
};

}  // namespace Execution
}  // namespace Vask
