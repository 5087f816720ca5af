#pragma once

// The engines that choose hosts for VMs all answer to one interface, so the placement manager and
// the placement service can hand requests to whichever engine is in use and get every answer back
// through the same callback. Registration gives an engine its id and that callback.

#include <atomic>
#include <cstdint>
#include <mutex>

#include "tamsk/lib/brask/main/functor.h"
#include "tamsk/lib/brask/main/object.h"
#include "tamsk/lib/brask/main/ref.h"

namespace Vask {
class PlacementRequest;
class PlacementUpdate;

namespace Placement {

// What the placement service hands an engine for one request (placementService.h).
class PlacementRequestInfo;

class PlacementEngine : public virtual Brask::Object {
public:
   // (engine id, update) -> whether the receiver still knows the engine.
   using ResultCallback = Brask::Functor<bool, int, Vask::PlacementUpdate *>;

   // Takes the request for asynchronous processing; false: not accepted.
   virtual bool SendPlacementRequest(Vask::PlacementRequest *request) = 0;
   virtual void SetResultCallback(const ResultCallback &callback) = 0;
   virtual int32_t GetId() = 0;
   virtual void SetId(int32_t id) = 0;
   // True only for the engine that places inside the agent with the balancing library.
   virtual bool IsLocal() = 0;
   // Hands one result to the result callback; dropped while none is installed.
   virtual void ReportPlacementUpdate(Vask::PlacementUpdate *update) = 0;
   // A request queued by the placement service.
   virtual bool ProcessRequest(PlacementRequestInfo *info) = 0;
   // A result that arrived for this engine from outside.
   virtual void ProcessPlacementUpdate(Vask::PlacementUpdate *update) = 0;

protected:
   virtual ~PlacementEngine() = default;
};

// The common part of every engine: its id (-1 until registered) and its result callback.
class PlacementEngineImpl : public PlacementEngine, public Brask::ObjectImpl {
public:
   PlacementEngineImpl() = default;
   ~PlacementEngineImpl() override;

   void SetResultCallback(const ResultCallback &callback) override;
   int32_t GetId() override;
   void SetId(int32_t id) override;
   bool IsLocal() override;
   void ReportPlacementUpdate(Vask::PlacementUpdate *update) override;
   bool ProcessRequest(PlacementRequestInfo *info) override;

private:
   // The callback is installed on the registering thread and read on whichever thread reports.
   std::mutex _callbackMutex;
   ResultCallback _resultCallback;  // under _callbackMutex
   std::atomic<int32_t> _engineId{-1};
};

}  // namespace Placement
}  // namespace Vask
