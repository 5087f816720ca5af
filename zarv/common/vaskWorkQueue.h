#pragma once

// The work queue every agent module holds: a ZarvWorkQueue whose statistics follow the agent's
// profiling switch ("ravik.profile.enabled", re-read at every Start) and that writes its state into
// the agent's state dump.

#include <cstdint>
#include <string>

#include "zarv/common/zarvWorkQueue.h"

namespace Brask {
class Writer;
}

namespace Vask {

class WorkQueue : public ZarvWorkQueue {
public:
   using ZarvWorkQueue::ZarvWorkQueue;
   ~WorkQueue() override;

   bool Start(bool keepPending) override;
   // Four lines "<indent blanks><label> = <value>".
   void DumpState(Brask::Writer &writer, uint32_t indent);
};

}  // namespace Vask
