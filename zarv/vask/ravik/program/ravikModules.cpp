/*
 * Holds the agent's module table, which Ravik_Main walks when it is called without one. Each entry
 * pairs a name with a callable returning bool, and the position in its list is the start order.
 * The two groups create the modules, the start steps then open connections and listeners, and
 * stopLayer undoes the last step after the main-thread loop.
 */
#include "zarv/vask/ravik/program/ravikModules.h"

#include "zarv/common/zarvCertificate.h"
#include "zarv/common/zarvResultFilter.h"
#include "zarv/vask/public/ravikNotification.h"
#include "zarv/vask/ravik/interfaces/clusterManager.h"
#include "zarv/vask/ravik/core/eventManager.h"
#include "zarv/vask/ravik/execution/executionManager.h"
#include "zarv/vask/ravik/inventory/inventoryManager.h"
#include "zarv/vask/ravik/logsvcManager.h"
#include "zarv/vask/ravik/monitor/pingableAddressMonitor.h"
#include "zarv/vask/ravik/placement/placementManager.h"
#include "zarv/vask/ravik/policies/policyManager.h"
#include "zarv/vask/ravik/ravikAccessChecker.h"
#include "zarv/vask/ravik/ravikDebugManager.h"
#include "zarv/vask/ravik/ravikPektra.h"
#include "zarv/vask/ravik/ravikProfiler.h"
#include "zarv/vask/ravik/ravikService.h"

namespace Vask {

namespace {

ModuleTable MakeAgentModules() {
   ModuleTable table;
   // The leading :: on LogsvcManager selects the global class from inside namespace Vask.
   table.firstGroup = {
      {"RavikAccessChecker::Init", &RavikAccessChecker::Init},
      {"ZarvPektra::InitLayer", &ZarvPektra::InitLayer},
      {"Vask::Notifications::StartNotificationsModule", &Notifications::StartNotificationsModule},
      {"RavikDebugManager::Init", &RavikDebugManager::Init},
      {"RavikServiceImpl::Init", &RavikServiceImpl::Init},
      {"LogsvcManager::Init", &::LogsvcManager::Init},
      {"ZarvResultFilter::Init", [] { return ZarvResultFilter::Init(); }},
      {"ZarvdCertificate::Init", &ZarvdCertificate::Init},
   };
   table.secondGroup = {
      {"RavikMoProfiler::Init", &RavikMoProfiler::Init},
      {"RavikProfiler::Init", &RavikProfiler::Init},
      {"RavikProfileManager::Init", &RavikProfileManager::Init},
      {"EventManagerImpl::Create", &EventManagerImpl::Create},
      {"Vask::Inventory::InventoryManager::Init",
       [] {
          // The result is fixed at true, so this entry can end the start only by throwing.
          Inventory::InventoryManagerImpl::Init();
          return true;
       }},
      {"Vask::Cluster::ClusterManager::Create", &Cluster::ClusterManager::Create},
      {"Vask::Placement::PlacementManager::Init", &Placement::PlacementManager::Init},
      {"Vask::Execution::ExecutionManager::Init", &Execution::ExecutionManager::Init},
      {"Vask::Policies::PolicyManager::Create", &Policies::PolicyManager::Create},
      {"Vask::Monitor::Init", &Monitor::Init},
      {"ZarvPektra::ReadPorts", &ZarvPektra::ReadPorts},
   };
   // The flag after the callable is checked: a false from the inventory or from StartLayer ends
   // the start, while one from the cluster manager or the two registrations is passed over.
   // StartLayer has no message of its own, so its failure shows only as the general line logged by
   // RunModules.
   table.startSteps = {
      {"Vask::Inventory::InventoryManagerImpl::Start",
       [] { return Inventory::InventoryManagerImpl::GetInstance()->Start(); }, true,
       "[RavikModulesStart] Failed to connect to host"},
      {"Vask::Cluster::ClusterManager::Start",
       [] {
          // The local reference holds the manager while Start runs. Without a manager the step
          // gives false, which does not end the start because the step is unchecked; a
          // StartupFailure thrown by Start still does.
          Brask::Ref<Cluster::ClusterManager> manager = Cluster::ClusterManager::Get();
          if (manager.GetPtr() == nullptr) {
             return false;
          }
          manager->Start();
          return true;
       },
       false},
      {"RavikServiceImpl::Register", &RavikServiceImpl::RegisterInstance, false},
      {"LogsvcManager::Register", &::LogsvcManager::Register, false},
      {"ZarvPektra::StartLayer", &ZarvPektra::StartLayer, true},
   };
   table.stopLayer = &ZarvPektra::StopLayer;
   return table;
}

}  // namespace

const ModuleTable &AgentModules() {
   // Built on the first call, with initialisation that the language makes thread-safe; later calls
   // return the same table, so callers may keep the reference.
   static const ModuleTable table = MakeAgentModules();
   return table;
}

}  // namespace Vask
