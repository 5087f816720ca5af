/*
 * Backs the queue template with its overflow log, pool hand-off and Task check, keeping the logger
 * and work-item headers out of its own.
 */
#include "zarv/vask/ravik/inventory/tamskOperationQueue.h"

#include "tamsk/lib/brask/main/logger.h"
#include "zarv/vask/ravik/inventory/hal/ravikTaskInfo.h"
#include "zarv/vask/ravik/inventory/inventoryManager.h"
#include "zarv/common/workItems.h"

namespace Vask {
namespace OperationQueueSupport {

void LogOverflow(uint32_t maxWaiting) {
   Brask::Service::Log(Inventory::InvtLogger(), Brask::Service::kLogError,
                       "[TamskOperationQueue::EnqueueInt] Queue overflow (max size is %1)", maxWaiting);
}

// Called with the queue's lock held, so work must not run inline: its completion takes that lock
// again.
void Post(std::function<void()> work) { ZarvUtilScheduleWorkItem("", work, false); }

bool IsTask(Pektra::MoRef *ref) {
   if (ref == nullptr) {
      return false;
   }
   auto *type = dynamic_cast<const Pektra::ManagedObjectType *>(ref->GetObjectType());
   return type != nullptr && type->IsA(Pektra::GetManagedType<Tamsk::Task>());
}

}  // namespace OperationQueueSupport

// Compiles every member for this listener, even uncalled ones.
template class TamskOperationQueue<RavikTaskInfoListener>;

}  // namespace Vask
