#pragma once

// The datastore monitor: turns what the host-management service reports about the host's
// datastores into datastore change records for the inventory, and keeps the maps between a
// datastore's name, its path and its managed-object id. It also decides which datastores the agent
// handles at all and of which kind they are, remembering the answer per url.

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>

#include "tamsk/lib/brask/main/object.h"
#include "tamsk/lib/brask/main/ref.h"
#include "tamsk/tamskTypes.h"
#include "zarv/common/zarvMutex.h"
#include "zarv/vask/ravik/interfaces/dumpStateChange.h"
#include "zarv/vask/ravik/inventory/dsStateChange.h"
#include "zarv/vask/ravik/inventory/halMonitor.h"

namespace Vask {

class HalDsMonitor : public Singleton<HalDsMonitor>, public HalMonitor {
public:
   // One remembered answer of IsSupported.
   class IsSupportedInfo : public Brask::ObjectImpl {
   public:
      IsSupportedInfo(bool supported_, uint32_t kind_, const std::string &headPartition_)
          : supported(supported_), kind(kind_), headPartition(headPartition_) {}
      bool supported;
      uint32_t kind;
      std::string headPartition;  // empty when there is none
   };

   HalDsMonitor();
   ~HalDsMonitor() override;

   void Notify(ObjectUpdateArray updates) override;
   // Forgets what the previous connection taught: the maps and the remembered kinds.
   void Reset();

   // Whether the agent handles the datastore, and as which kind (with the head partition of a
   // Dunmar datastore). Takes the monitor lock; the caller has read info and summary without it.
   bool IsSupported(Tamsk::Datastore::Info *info, Tamsk::Datastore::Summary *summary, uint32_t &kind,
                    std::optional<std::string> &headPartition);

   // Records the name and url pairs of a VM's configuration; the array may be null.
   void UpdateDatastoreUrls(Pektra::DataArray<Tamsk::Vm::ConfigInfo::DatastoreUrlPair> *pairs);
   // "[name] relative" as the datastore's mount path, "/" and the relative path; the relative path
   // alone for an empty name, "" for a name not known. A path of another form raises the
   // InvalidArgument fault "Invalid datastore path.".
   std::string DsPathToFilePath(const std::string &dsPath, bool warnWhenMissing);
   // The maps into the state dump: the name map always, the other two when the user asked.
   void Dump(const Notifications::DumpStateChange &dump);

private:
   // A new datastore's ADD record; false, with a message, when it cannot be read or is not handled.
   bool AddDatastore(Pektra::MoRef *datastore, Brask::Ref<Notifications::DsStateChange> &out);
   // A known datastore's REMOVE record, with the datastore taken out of the maps.
   bool RemoveDatastore(const std::string &moId, Brask::Ref<Notifications::DsStateChange> &out);
   bool GetDatastoreInfo(Pektra::MoRef *datastore, Brask::Ref<Tamsk::Datastore::Info> &out);

   Brask::Ref<ZarvMutex> _lock;
   // All guarded by _lock.
   std::unordered_map<std::string, Brask::Ref<IsSupportedInfo>> isSupportedCache;
   std::unordered_map<std::string, std::string> dsNameToPath;
   std::unordered_map<std::string, std::string> dsPathToName;
   std::unordered_map<std::string, std::string> moIdToPath;
};

}  // namespace Vask
