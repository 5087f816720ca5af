#pragma once

// The host-agent side of the host's datastore system, on whose process-wide instance placement
// asks which VMs' files the host can reach.

#include "tamsk/lib/brask/main/object.h"
#include "tamsk/lib/brask/main/ref.h"
#include "tamsk/tamskTypes.h"

class HalDatastoreSystem : public Brask::ObjectImpl {
public:
   using VmFileAccessibilityResults = Pektra::DataArray<Tamsk::Host::DatastoreSystem::VmFileAccessibilityResult>;

   // One result per VM file, from the host's datastore system; the host's faults pass through, and
   // without a connection Pektra::Fault::HostCommunication is raised.
   void CheckVmFileAccessibility(Pektra::Array<std::string> *vmFiles, Brask::Ref<VmFileAccessibilityResults> &out);

   // The process-wide object that the host-agent start makes; null before it.
   static Brask::Ref<HalDatastoreSystem> Get();
   static void Set(const Brask::Ref<HalDatastoreSystem> &system);
};
