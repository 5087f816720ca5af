#pragma once

// A load generator built into the agent. The cluster's advanced options "tesk.sim.*" turn it on:
// it then keeps a number of synthetic VMs on the local host and, at the configured rates, toggles
// their power state and changes their memory overhead. Each event is one VM change posted to the
// inventory's update queue, as the VM monitor posts the host agent's reports, so the rest of the
// agent sees the synthetic VMs as real ones. The simulator keeps its own records and never touches
// the inventory's maps.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "tamsk/lib/brask/main/object.h"
#include "tamsk/lib/brask/main/ref.h"
#include "zarv/common/zarvMutex.h"
#include "zarv/vask/public/ravikNotification.h"
#include "zarv/vask/ravik/interfaces/clusterNotifications.h"
#include "zarv/vask/ravik/inventory/datastore.h"
#include "zarv/vask/ravik/inventory/vm.h"

namespace InventoryTesting {
class SimulatorTest;
}

namespace Vask {
namespace Inventory {

class Simulator : public Notifications::NotificationHandler<Notifications::ClusterConfigChange>,
                  public Brask::ObjectImpl {
public:
   // A synthetic VM's memory overhead when it is made, and the step of a resource operation.
   static constexpr int64_t kInitialOverhead = 44040192;
   static constexpr int64_t kOverheadStep = 10485760;
   static constexpr int64_t kMaxOverhead = 314572800;

   Simulator();
   ~Simulator() override;

   // Makes the process-wide simulator (a simulator made before stops generating load) and
   // registers it for cluster configurations. Called by the inventory's module start.
   static void Init();
   // The process-wide simulator; null before Init.
   static Brask::Ref<Simulator> GetInstance();

   // Nothing to do: the simulator waits for a configuration that enables it.
   void Start() {}
   // Takes the simulator options of the first change.
   void Handle(const Notifications::Notification<Notifications::ClusterConfigChange> *notification) override;

   // The overhead after one resource operation: up or down one step; below 0 it starts over at the
   // initial overhead, above the maximum it is halved.
   static int64_t NextOverhead(int64_t overhead, bool increase);

private:
   friend class InventoryTesting::SimulatorTest;

   // The load loop, on its own long task; ends with _running cleared.
   void Run();
   // The caller holds _lock for these.
   void CreateVm();
   void DestroyVm();
   void PowerOp(Vm &vm);
   void ResourceOp(Vm &vm);
   void Post(const Brask::Ref<Notifications::VmStateChange> &change);
   // The pause after a cycle: until waitMillis have passed on the installed clock or the simulator
   // is disabled. The caller holds _lock.
   void Pause(int64_t waitMillis);

   // What the simulator asks of the rest of the agent; tests put their own in place.
   struct Calls {
      std::function<void(std::vector<Brask::Ref<Datastore>> &out)> localDatastores;
      std::function<std::string()> hostId;
      std::function<void(const Brask::Ref<Notifications::VmStateChange> &change)> post;
   };
   Calls _calls;

   // "SimulatorLock" (rank 12), taken before the inventory's lock; guards everything below.
   Brask::Ref<ZarvMutex> _lock;
   bool _enabled = false;
   // While the load task runs; set only by Handle, cleared only by the task.
   bool _running = false;
   // Numbers the synthetic VMs over the life of the process.
   uint32_t _nextVmNumber = 0;
   std::vector<Brask::Ref<Vm>> _vms;
   int32_t _waitTime = 0;  // milliseconds between cycles
   int32_t _numPowerOps = 0;
   int32_t _numResOps = 0;
};

}  // namespace Inventory
}  // namespace Vask
