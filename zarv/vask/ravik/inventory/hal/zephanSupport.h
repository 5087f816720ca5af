#pragma once

// Watching the host's VMs through their own processes while the host-management service does not
// answer: the component-health library "libzephan.so" (or, failing that, "liboblin.so" with the same
// entry points) is opened by name, one connection is made per VM of the local host, a VM whose
// process connection ends in an error is reported powered off uncleanly, and the connections are
// checked again at an interval. The service's return closes everything.

#include <atomic>
#include <cstdint>

#include "tamsk/lib/brask/main/object.h"
#include "zarv/vask/public/ravikNotification.h"

struct ZephanResult;

namespace Vask {
namespace Inventory {
class Vm;
}

namespace Notifications {

// The monitoring started with at least one VM connected; the election listens to it.
class ZephanStateChange : public Change {
public:
   bool initialized = false;
};

}  // namespace Notifications
}  // namespace Vask

// One VM's connection, owned by its VM record (Vm::InitZephanConnection and
// Vm::ResetZephanConnection). Everything process-wide is guarded by the lock "ZephanSupport".
class ZephanSupport : public Brask::ObjectImpl {
public:
   explicit ZephanSupport(Vask::Inventory::Vm *vm);
   // Releases the online handle while the entry points are bound.
   ~ZephanSupport() override;

   // The caller holds the support's lock. Binds the per-VM entry points on the first call after the
   // library was opened (a missing one throws NotFoundException). Returns whether the VM connected.
   bool Connect();

   // The library's callbacks; clientData is the connection.
   static void ConnectCallback(void *clientData, const ZephanResult *result);
   static void DisconnectCallback(void *clientData, const ZephanResult *result);

   // A work item: on the third failed ping of the host-management service. True when at least one
   // VM was connected.
   static bool StartMonitoring();
   // A work item, then a timer target, while VMs are watched; opening is the opening of the
   // library that armed it (a check of an earlier one does nothing).
   static void CheckConnections(uint64_t opening);
   // After every successful ping; always true.
   static bool OnCalydConnected();

   // Microseconds between two checks (60 s until a cluster configuration sets it); written by the
   // inventory, read by the checks without a lock.
   static std::atomic<int64_t> &CheckInterval();

   // For tests.
   static bool IsLibraryOpen();
   static size_t WatchedVmCount();

   void *offline = nullptr;
   void *online = nullptr;
   Vask::Inventory::Vm *vm = nullptr;
   bool disconnectReported = false;
   bool connected = false;
};
