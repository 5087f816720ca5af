// The VM file-accessibility check through the host's datastore-system stub.

#include "zarv/vask/ravik/inventory/hal/halDatastoreSystem.h"

#include "pektl/pektlTypes.h"
#include "zarv/vask/ravik/inventory/hal/halCnx.h"

void HalDatastoreSystem::CheckVmFileAccessibility(Pektra::Array<std::string> *vmFiles,
                                                  Brask::Ref<VmFileAccessibilityResults> &out) {
   Brask::Ref<Tamsk::Host::DatastoreSystem> stub = HalCnx::GetDatastoreSystem();
   if (!stub) {
      Brask::Ref<Pektra::Fault::HostCommunication> fault(new Pektra::Fault::HostCommunication());
      fault->ThrowFault();
   }
   stub->CheckVmFileAccessibility(vmFiles, out);
}
