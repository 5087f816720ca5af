// The agent's VM metadata through the host agent's VM-metadata manager.

#include "zarv/vask/ravik/inventory/hal/halVmMetadataManager.h"

#include "pektl/pektlTypes.h"
#include "zarv/vask/ravik/inventory/hal/halCnx.h"

using Brask::Ref;

// Entries can be found again only under the owner name they were written with, so changing this
// cuts the agent off from those already stored.
const char *const HalVmMetadataManager::kOwnerName = "ComVelmorTolvarHA";

namespace {

Ref<Tamsk::Vm::MetadataManager> RequireManager() {
   Ref<Tamsk::Vm::MetadataManager> manager = HalCnx::GetVmMetadataManager();
   if (!manager) {
      HalCnx::ThrowHostCommunication();
   }
   return manager;
}

}  // namespace

// Both calls read the owner's name, so owner must not be null; it is this name that is sent,
// whatever kOwnerName says.
HalVmMetadataManager::HalVmMetadataManager(Owner *owner) : _owner(owner) {}

void HalVmMetadataManager::UpdateMetadata(Inputs *metadata, Ref<Results> &out) {
   RequireManager()->UpdateMetadata(_owner->name, metadata, out);
}

void HalVmMetadataManager::RetrieveAllMetadata(Pektra::MoRef *datastore, Ref<Results> &out) {
   RequireManager()->RetrieveAllMetadata(_owner->name, datastore, out);
}
