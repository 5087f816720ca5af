/*
 * Gives every change type of the agent its listener-list lock at start, and holds the non-template
 * helpers that the header's templates call. AddListener, RemoveListener and Notify get their mutex
 * through ListLock, so StartNotificationsModule has to run before them. The log helpers test the
 * logger's level first and skip the formatting when the event would not be written.
 */
#include "zarv/vask/public/ravikNotification.h"

#include "tamsk/lib/brask/main/formatter.h"
#include "tamsk/lib/brask/main/logger.h"
#include "tamsk/lib/brask/main/panic.h"
#include "tamsk/lib/brask/main/writer.h"
#include "zarv/common/agentUtil.h"

namespace Vask {
namespace Notifications {

using Brask::FormatArg;
using namespace Brask::Service;

void Change::Serialize(std::ostream &) const { Panic("NOT_IMPLEMENTED %s:%d\n", __FILE__, __LINE__); }

// No return statement follows, here or in the other non-void base versions: they rely on Panic not
// coming back.
bool Change::Deserialize(std::istream &) { Panic("NOT_IMPLEMENTED %s:%d\n", __FILE__, __LINE__); }

uint32_t Change::GetType() const { Panic("NOT_IMPLEMENTED %s:%d\n", __FILE__, __LINE__); }

void Change::ToString(std::ostream &) const { Panic("NOT_IMPLEMENTED %s:%d\n", __FILE__, __LINE__); }

bool Change::Apply() { Panic("NOT_IMPLEMENTED %s:%d\n", __FILE__, __LINE__); }

bool StartNotificationsModule() {
   // Kept for the life of the process.
   static Logger *logger = Vask::GetLogger("Notifications").Detach();
   if (logger->level >= kLogVerbose) {
      Log(logger, kLogVerbose, "Setting up the notifications subsystem");
   }
   // Each call assigns the list's lock reference without holding a lock, so the start must be over
   // before other threads use the lists.
   CreateListLock<ClusterStateChange>();
   CreateListLock<HostStateChange>();
   CreateListLock<VmStateChange>();
   CreateListLock<DsStateChange>();
   CreateListLock<InitialProtectedList>();
   CreateListLock<HostAgentCnxChange>();
   CreateListLock<VmHeartbeatStateChange>();
   CreateListLock<VmAppStateChange>();
   CreateListLock<ExecutionInterrupt>();
   CreateListLock<VmReservationRequest>();
   CreateListLock<ClusterConfigChange>();
   CreateListLock<KvStoreChange>();
   CreateListLock<ClusterMembershipChange>();
   CreateListLock<CompatListChange>();
   CreateListLock<IsolationChange>();
   CreateListLock<CompleteClusterStateChange>();
   CreateListLock<DumpStateChange>();
   CreateListLock<Tamsk::Event::Event>();
   CreateListLock<ZephanStateChange>();
   return true;
}

namespace Detail {

void LogListenerChange(const char *verb, const char *changeType, const char *listenerType, size_t count) {
   Logger *logger = GetDefaultLogger();
   if (logger->level >= kLogVerbose) {
      // The verb becomes part of the format string, so it must hold no % placeholder. The count is
      // taken after the change: the first listener added logs 1.
      std::string format = std::string(verb) + " listener of type %1: %2 (listeners = %3)";
      Log(logger, kLogVerbose, format.c_str(), FormatArg(&Vask::DemangleCallback, changeType),
          FormatArg(&Vask::DemangleCallback, listenerType), count);
   }
}

void LogListenerException(const char *listenerType, const Brask::Exception &e) {
   Logger *logger = GetDefaultLogger();
   if (logger->level >= kLogError) {
      Log(logger, kLogError, "Listener %1 threw exception: %2", FormatArg(&Vask::DemangleCallback, listenerType), &e);
   }
}

// A listener queued at incarnation 1, then removed and added again, stands at 3 when the item
// runs; that batch is logged here with 1 and 3.
void LogStale(const char *changeType, uint64_t captured, uint64_t current) {
   Logger *logger = GetDefaultLogger();
   if (logger->level >= kLogInfo) {
      Log(logger, kLogInfo,
          "{change_t=%1} Received stale notification. Its incarnation is %2, current incarnation is %3",
          FormatArg(&Vask::DemangleCallback, changeType), captured, current);
   }
}

void WriteQueueingListenerState(Brask::Writer &writer, uint32_t indent, const Brask::Object *listener,
                                Vask::WorkQueue *queue) {
   std::string blanks(indent, ' ');
   Brask::Format(writer, "%1QueueingListener<change_t>\n", blanks);
   Brask::Format(writer, "%1object = %2\n", blanks, listener);
   Brask::Format(writer, "%1_queue\n", blanks);
   // The queue's state is nested three columns deeper: indent 2 puts it at 5.
   queue->DumpState(writer, indent + 3);
}

// The returned pointer is borrowed; the list's reference keeps the mutex alive while the caller
// holds it.
ZarvMutex *ListLock(const Brask::Ref<ZarvMutex> &lock) {
   if (!lock) {
      throw Brask::InvalidStateException("The notifications module has not been started");
   }
   return lock.GetPtr();
}

}  // namespace Detail

}  // namespace Notifications
}  // namespace Vask
