// The connection's process-wide service-object references.

#include "zarv/vask/ravik/inventory/hal/halCnx.h"

namespace {

// Read by any thread while the connecting thread replaces it.
Brask::Ref<Tamsk::Host::DatastoreSystem> gDatastoreSystem;

}  // namespace

Brask::Ref<Tamsk::Host::DatastoreSystem> HalCnx::GetDatastoreSystem() {
   return Brask::AtomicSnapshot(gDatastoreSystem);
}

void HalCnx::SetDatastoreSystem(Tamsk::Host::DatastoreSystem *stub) {
   Brask::AtomicStore(gDatastoreSystem, Brask::Ref<Tamsk::Host::DatastoreSystem>(stub));
}
