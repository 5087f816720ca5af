// The marks the management server sets on a VM while it works on its fault tolerance or moves its
// storage: each ends by its ending call or, if that never comes, by its cleanup timer.

#include "zarv/vask/ravik/inventory/inventoryManager.h"
#include "zarv/vask/ravik/core/kelmarkLink.h"
#include "zarv/common/workItems.h"

namespace Vask {
namespace Inventory {

using Brask::Ref;
using Brask::Service::kLogVerbose;
using Brask::Service::Log;

namespace {

// Fallback for both kinds of mark when their setting gives no value: 900 seconds is 15 minutes.
constexpr int64_t kDefaultCleanupSecs = 900;

// Ends the mark's entry and its pending cleanup. The caller holds the inventory's lock.
void EraseMark(std::unordered_map<std::string, Ref<Brask::System::ScheduledItem>> &marks,
               std::unordered_map<std::string, Ref<Brask::System::ScheduledItem>>::iterator entry) {
   // The reference is copied out before the erase, which destroys the map's own reference and
   // invalidates the iterator; the item must still exist for Cancel. An empty reference is
   // accepted.
   Ref<Brask::System::ScheduledItem> cleanup = entry->second;
   marks.erase(entry);
   if (cleanup) {
      cleanup->Cancel();
   }
}

Ref<Brask::System::ScheduledItem> ScheduleCleanup(int64_t timeoutSecs, const Brask::Functor<void> &cleanup) {
   Ref<Brask::System::ScheduledItem> item;
   // The timeout arrives in seconds and the timer takes microseconds, so 900 becomes 900,000,000.
   // The wrapper hands the scheduled item back through its third argument.
   ZarvUtil_ScheduleTimerWrapper(cleanup, timeoutSecs * 1000 * 1000, item, false);
   return item;
}

}  // namespace

void InventoryManagerImpl::MarkFT(const std::string &vmId) {
   Brask::Service::Logger *logger = InvtLogger();
   ZarvMutexHold hold(_lock.GetPtr());
   // A repeated mark drops the earlier timer first; otherwise that timer would fire at its old
   // time and end the new mark too early.
   CancelFtMark(vmId);
   const int64_t timeout = KelmarkLink::Get().GetLong(kDefaultCleanupSecs, "ravik.ftCleanupTimeout");
   if (logger->level >= kLogVerbose) {
      Log(logger, kLogVerbose, "Cleanup timeout is %1 seconds for vm %2", timeout, vmId);
   }
   // The functor holds its own copy of the id, because the caller's string may be gone when the
   // timer fires.
   _ftMarks[vmId] = ScheduleCleanup(timeout, [vmId] { InventoryManagerImpl::GetInstance()->MarkFTDone(vmId); });
}

// Takes no lock itself, so the caller must hold it, as MarkFT does. An unmarked VM is left alone.
void InventoryManagerImpl::CancelFtMark(const std::string &vmId) {
   auto found = _ftMarks.find(vmId);
   if (found != _ftMarks.end()) {
      EraseMark(_ftMarks, found);
   }
}

void InventoryManagerImpl::MarkSGlimov(const std::string &vmId) {
   Brask::Service::Logger *logger = InvtLogger();
   if (logger->level >= kLogVerbose) {
      Log(logger, kLogVerbose, "Set %1 sGlimoving", vmId);
   }
   ZarvMutexHold hold(_lock.GetPtr());
   auto found = _sGlimovMarks.find(vmId);
   if (found != _sGlimovMarks.end()) {
      if (logger->level >= kLogVerbose) {
         Log(logger, kLogVerbose, "Cancel scheduled workItem for %1", vmId);
      }
      EraseMark(_sGlimovMarks, found);
   }
   const int64_t timeout = KelmarkLink::Get().GetLong(kDefaultCleanupSecs, "ravik.storageGlimovCleanupTimeout");
   _sGlimovMarks[vmId] = ScheduleCleanup(timeout, [vmId] { InventoryManagerImpl::GetInstance()->UnmarkSGlimov(vmId); });
}

// Serves both the ending call and the cleanup timer, so whichever comes second finds no entry and
// stops early.
void InventoryManagerImpl::UnmarkSGlimov(const std::string &vmId) {
   Brask::Service::Logger *logger = InvtLogger();
   if (logger->level >= kLogVerbose) {
      Log(logger, kLogVerbose, "Unset %1 sGlimoving", vmId);
   }
   {
      ZarvMutexHold hold(_lock.GetPtr());
      auto found = _sGlimovMarks.find(vmId);
      if (found == _sGlimovMarks.end()) {
         if (logger->level >= kLogVerbose) {
            Log(logger, kLogVerbose, "Skip vm %1 as it's not in sGlimoving map", vmId);
         }
         // Leaving here also skips the snapshot request, so a late or repeated unmark causes none.
         return;
      }
      if (logger->level >= kLogVerbose) {
         Log(logger, kLogVerbose, "Erase %1 from sGlimoving map", vmId);
      }
      EraseMark(_sGlimovMarks, found);
   }
   // Reached only when a mark was really removed, and placed after the inner block so that the
   // lock is released before the request is queued.
   QueueVmSnapshotRequest(Ref<Notifications::VmSnapshotRequest>(new Notifications::VmSnapshotRequest(vmId)));
}

// Reads the map without locking; the caller must hold the inventory's lock, or a concurrent mark
// could change the map during the lookup.
bool InventoryManagerImpl::IsMarkedSGlimov(const std::string &vmId) { return _sGlimovMarks.count(vmId) != 0; }

}  // namespace Inventory
}  // namespace Vask
