// The start of the host-agent abstraction.

#include "zarv/vask/ravik/inventory/hal/halInit.h"

#include <mutex>

#include "zarv/vask/ravik/inventory/hal/halCnx.h"
#include "zarv/vask/ravik/inventory/hal/halDatastore.h"
#include "zarv/vask/ravik/inventory/hal/halDatastoreSystem.h"
#include "zarv/vask/ravik/inventory/hal/halHost.h"
#include "zarv/vask/ravik/inventory/hal/halResourcePool.h"
#include "zarv/vask/ravik/inventory/hal/halVm.h"
#include "zarv/vask/ravik/inventory/hal/halVmMetadataManager.h"

using Brask::Ref;

namespace {

// The process-wide objects of the abstraction; each replaced reference is released after the
// guard, so that no destructor runs under it.
struct HalObjects {
   std::mutex guard;
   Ref<Brask::Service::Logger> logger;
   Ref<HalCnx> connection;
   Ref<HalDatastore> datastore;
   Ref<HalResourcePool> resourcePool;
   Ref<HalVmMetadataManager> metadataManager;
   Ref<HalDatastoreSystem> datastoreSystem;
};

HalObjects &Objects() {
   static HalObjects *objects = new HalObjects();
   return *objects;
}

template <class T>
Ref<T> Take(Ref<T> HalObjects::*field) {
   HalObjects &objects = Objects();
   std::lock_guard<std::mutex> hold(objects.guard);
   return objects.*field;
}

template <class T>
void Put(Ref<T> HalObjects::*field, const Ref<T> &value) {
   HalObjects &objects = Objects();
   Ref<T> released = value;
   std::lock_guard<std::mutex> hold(objects.guard);
   (objects.*field).Swap(released);
}

}  // namespace

Brask::Service::Logger *Hal::Logger() {
   HalObjects &objects = Objects();
   std::lock_guard<std::mutex> hold(objects.guard);
   if (!objects.logger) {
      objects.logger = Brask::Service::CreateLogger("Hal");
   }
   return objects.logger.GetPtr();
}

Ref<HalDatastore> HalDatastore::Get() { return Take(&HalObjects::datastore); }
void HalDatastore::Set(const Ref<HalDatastore> &proxy) { Put(&HalObjects::datastore, proxy); }
Ref<HalResourcePool> HalResourcePool::Get() { return Take(&HalObjects::resourcePool); }
void HalResourcePool::Set(const Ref<HalResourcePool> &proxy) { Put(&HalObjects::resourcePool, proxy); }
Ref<HalVmMetadataManager> HalVmMetadataManager::Get() { return Take(&HalObjects::metadataManager); }
void HalVmMetadataManager::Set(const Ref<HalVmMetadataManager> &manager) { Put(&HalObjects::metadataManager, manager); }
Ref<HalDatastoreSystem> HalDatastoreSystem::Get() { return Take(&HalObjects::datastoreSystem); }
void HalDatastoreSystem::Set(const Ref<HalDatastoreSystem> &system) { Put(&HalObjects::datastoreSystem, system); }

void HalInit() {
   Hal::Logger();
   Put(&HalObjects::connection, Ref<HalCnx>(new HalCnx()));
   HalHost::Set(Ref<HalHost>(new HalHost()));
   HalVm::Set(Ref<HalVm>(new HalVm()));
   HalDatastore::Set(Ref<HalDatastore>(new HalDatastore()));
   HalResourcePool::Set(Ref<HalResourcePool>(new HalResourcePool()));
   Ref<HalVmMetadataManager::Owner> owner(new HalVmMetadataManager::Owner());
   owner->name = HalVmMetadataManager::kOwnerName;
   HalVmMetadataManager::Set(Ref<HalVmMetadataManager>(new HalVmMetadataManager(owner.GetPtr())));
   HalDatastoreSystem::Set(Ref<HalDatastoreSystem>(new HalDatastoreSystem()));

   HalCnx::RegisterListener(HalHost::Get().GetPtr());
   HalCnx::RegisterListener(HalDatastore::Get().GetPtr());
   HalCnx::RegisterListener(HalVm::Get().GetPtr());
   HalCnx::RegisterListener(HalResourcePool::Get().GetPtr());
}
