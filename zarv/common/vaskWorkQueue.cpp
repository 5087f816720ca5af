#include "zarv/common/vaskWorkQueue.h"

#include "tamsk/lib/brask/main/formatter.h"
#include "tamsk/lib/brask/main/writer.h"
#include "zarv/common/zarvConfig.h"

namespace Vask {

WorkQueue::~WorkQueue() = default;

bool WorkQueue::Start(bool keepPending) {
   _profile.store(ZarvConfig::GetBool(_profile.load(), "ravik.profile.enabled"));
   return ZarvWorkQueue::Start(keepPending);
}

void WorkQueue::DumpState(Brask::Writer &writer, uint32_t indent) {
   std::string blanks(indent, ' ');
   uint32_t running;
   bool started;
   bool hook;
   uint32_t waiting;
   {
      ZarvMutexHold hold(_lock.GetPtr());
      running = _running;
      started = _started;
      hook = static_cast<bool>(_postHook);
      waiting = static_cast<uint32_t>(_items.size());
   }
   const char *line = "%1%2 = %3\n";
   Brask::Format(writer, line, blanks, "_numThreads", running);
   Brask::Format(writer, line, blanks, "_started      ", started ? "true" : "false");
   Brask::Format(writer, line, blanks, "_postHook     ", hook ? "bound functor" : "empty functor");
   Brask::Format(writer, line, blanks, "_items.size() ", waiting);
}

}  // namespace Vask
