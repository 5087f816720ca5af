// The datastore proxy: its filter and its reads of one datastore.

#include "zarv/vask/ravik/inventory/hal/halDatastore.h"

#include <string>

#include "tamsk/lib/brask/main/logger.h"
#include "zarv/vask/ravik/inventory/hal/halCnx.h"
#include "zarv/vask/ravik/inventory/hal/halInit.h"
#include "zarv/vask/ravik/inventory/hal/halPropertyRead.h"
#include "zarv/vask/ravik/inventory/halDsMonitor.h"

using Brask::Ref;
using Brask::Service::kLogError;
using Brask::Service::Log;

const char *const HalDatastore::kSummaryName = "summary.name";
const char *const HalDatastore::kSummaryAccessible = "summary.accessible";
const char *const HalDatastore::kHost = "host";
const char *const HalDatastore::kDatastoreTraversal = "datastore";

namespace {

// The property of the datastore, through a stub made on the current adapter.
template <class T>
void ReadProperty(const std::string &id, const char *path, T &out) {
   Ref<Tamsk::Datastore> stub;
   HalCnx::GetStub<Tamsk::Datastore>(id, stub);
   Hal::ReadProperty(stub->_GetMoRef(), path, out);
}

// Runs read for the datastore; a failure of any step is logged with the failure text and gives
// false, leaving out as it was.
template <class T, class Read>
bool ReadDatastore(Pektra::MoRef *datastore, const char *failure, Ref<T> &out, Read read) {
   const std::string id = datastore != nullptr ? datastore->GetId() : std::string();
   try {
      Ref<T> value;
      if (!read(id, value)) {
         return false;
      }
      out = value;
      return true;
   } catch (const Brask::Exception &e) {
      Log(Hal::Logger(), kLogError, failure, id, e.GetMessage());
      return false;
   }
}

}  // namespace

void HalDatastore::GetFilterSpec(Ref<Pektra::Core::FilterSpec> &out) {
   Ref<Tamsk::HostSystem> host = HalCnx::GetHost();
   if (!host) {
      HalCnx::ThrowHostCommunication();
   }
   Ref<Pektra::Core::TraversalSpec> traversal(new Pektra::Core::TraversalSpec());
   traversal->name = std::string(kDatastoreTraversal);
   traversal->type = Pektra::TypeName(Pektra::GetType<Tamsk::HostSystem>()->GetName());
   traversal->path = Pektra::PropertyPath(kDatastoreTraversal);
   traversal->skip = false;

   // The host only leads to its datastores; its own properties are not wanted.
   Ref<Pektra::Core::ObjectSpec> object(new Pektra::Core::ObjectSpec());
   object->obj = host->_GetMoRef();
   object->skip = true;
   object->GetSelectSet()->Append(traversal.GetPtr());

   Ref<Pektra::Core::PropertySpec> property(new Pektra::Core::PropertySpec());
   property->type = Pektra::TypeName(Pektra::GetType<Tamsk::Datastore>()->GetName());
   property->all = false;
   for (const char *path : {kSummaryName, kSummaryAccessible, kHost}) {
      property->GetPathSet()->Append(Pektra::PropertyPath(path));
   }

   out = new Pektra::Core::FilterSpec();
   out->GetPropSet()->Append(property.GetPtr());
   out->GetObjectSet()->Append(object.GetPtr());
}

bool HalDatastore::GetInfo(Pektra::MoRef *datastore, Ref<Tamsk::Datastore::Info> &out) {
   return ReadDatastore(datastore, "Failed to get datastore info for %1: %2", out,
                        [](const std::string &id, Ref<Tamsk::Datastore::Info> &value) {
                           ReadProperty(id, "info", value);
                           return true;
                        });
}

bool HalDatastore::GetSummary(Pektra::MoRef *datastore, Ref<Tamsk::Datastore::Summary> &out) {
   return ReadDatastore(datastore, "Failed to get datastore summary for %1: %2", out,
                        [](const std::string &id, Ref<Tamsk::Datastore::Summary> &value) {
                           ReadProperty(id, "summary", value);
                           return true;
                        });
}

bool HalDatastore::GetHostMount(Pektra::MoRef *datastore, Ref<Tamsk::Host::MountInfo> &out) {
   return ReadDatastore(datastore, "Failed to get host mount for %1: %2", out,
                        [](const std::string &id, Ref<Tamsk::Host::MountInfo> &value) {
                           Ref<Pektra::DataArray<Tamsk::Datastore::HostMount>> mounts;
                           ReadProperty(id, kHost, mounts);
                           if (!mounts || mounts->GetLength() != 1 || mounts->Get(0) == nullptr) {
                              Log(Hal::Logger(), kLogError, "Invalid host mount for %1", id);
                              return false;
                           }
                           value = mounts->Get(0)->mountInfo;
                           return true;
                        });
}

// The monitor owns the maps and the records; the proxy only passes the batch on, unchanged.
void HalDatastore::ProcessUpdates(Pektra::DataArray<Pektra::Core::ObjectUpdate> *updates) {
   Vask::HalDsMonitor::GetInstance().Notify(Ref<Pektra::DataArray<Pektra::Core::ObjectUpdate>>(updates));
}
