#pragma once

// The agent's proxy for the datastores of its host: it watches every datastore that the host lists
// and hands their updates to the datastore monitor, and reads a datastore's info, summary and
// this host's mount of it for the monitor when a new datastore shows up.

#include "pektlQuery/pektlQueryTypes.h"
#include "tamsk/lib/brask/main/object.h"
#include "tamsk/lib/brask/main/ref.h"
#include "tamsk/tamskTypes.h"
#include "zarv/vask/ravik/inventory/hal/ravikHalPropertyListener.h"

class HalDatastore : public Brask::ObjectImpl, public RavikHalPropertyListener {
public:
   // The watched paths, in the filter's order, and the traversal from the host; the monitor
   // compares change names against them.
   static const char *const kSummaryName;
   static const char *const kSummaryAccessible;
   static const char *const kHost;
   static const char *const kDatastoreTraversal;

   void ProcessUpdates(Pektra::DataArray<Pektra::Core::ObjectUpdate> *updates) override;
   // HostCommunication when the connection knows no host.
   void GetFilterSpec(Brask::Ref<Pektra::Core::FilterSpec> &out) override;
   bool WantsPartialUpdates() override { return false; }

   // Reads of one datastore on the current connection. They never throw: a failure is logged to
   // "Hal" and gives false with out untouched. They keep no state, so they are class-level.
   static bool GetInfo(Pektra::MoRef *datastore, Brask::Ref<Tamsk::Datastore::Info> &out);
   static bool GetSummary(Pektra::MoRef *datastore, Brask::Ref<Tamsk::Datastore::Summary> &out);
   // This host's mount: false unless the datastore lists exactly one mount, since the agent's
   // host-management service speaks only for its own host.
   static bool GetHostMount(Pektra::MoRef *datastore, Brask::Ref<Tamsk::Host::MountInfo> &out);

   // The process-wide proxy; null before it was made.
   static Brask::Ref<HalDatastore> Get();
   static void Set(const Brask::Ref<HalDatastore> &proxy);
};
