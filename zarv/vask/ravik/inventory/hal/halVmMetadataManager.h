#pragma once

// The agent's per-VM metadata in the host agent's VM-metadata manager, all of it under the
// agent's one owner.

#include <string>

#include "tamsk/lib/brask/main/object.h"
#include "tamsk/lib/brask/main/ref.h"
#include "tamsk/tamskTypes.h"

class HalVmMetadataManager : public Brask::ObjectImpl {
public:
   using Owner = Tamsk::Vm::MetadataManager::VmMetadataOwner;
   using Inputs = Pektra::DataArray<Tamsk::Vm::MetadataManager::VmMetadataInput>;
   using Results = Pektra::DataArray<Tamsk::Vm::MetadataManager::VmMetadataResult>;

   // The owner every entry of the agent is stored under.
   static const char *const kOwnerName;

   explicit HalVmMetadataManager(Owner *owner);

   // Both raise Pektra::Fault::HostCommunication, without a call, when the connection knows no
   // metadata manager; the service's faults reach the caller. Virtual so that the datastore-file
   // layer can be tested over a fake.
   virtual void UpdateMetadata(Inputs *metadata, Brask::Ref<Results> &out);
   virtual void RetrieveAllMetadata(Pektra::MoRef *datastore, Brask::Ref<Results> &out);

   const Owner *GetOwner() const { return _owner.GetPtr(); }

   // The process-wide manager; null before it was made.
   static Brask::Ref<HalVmMetadataManager> Get();
   static void Set(const Brask::Ref<HalVmMetadataManager> &manager);

private:
   Brask::Ref<Owner> _owner;
};
