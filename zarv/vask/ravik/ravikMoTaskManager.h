#pragma once

// The served task manager "ravikTaskManager": the management server follows the agent's
// long-running operations through its "recentTask", read from the operations' task lists. It
// keeps no tasks of its own and creates none: every other property and method is refused.

#include <string>

#include "tamsk/lib/brask/main/ref.h"
#include "tamsk/tamskTypes.h"
#include "zarv/common/zarvLro.h"
#include "zarv/vask/ravik/core/ravikManagedObject.h"

class RavikMoTaskManager : public Tamsk::TaskManager, public RavikManagedObject, public ZarvTaskManager {
public:
   RavikMoTaskManager();

   void GetRecentTask(Brask::Ref<Pektra::DataArray<Pektra::MoRef>> &result) override;
   // Each throws NotSupported.
   void GetDescription(Brask::Ref<Tamsk::TaskDescription> &result) override;
   void GetMaxCollector(int32_t &result) override;
   void CreateCollector(Tamsk::TaskFilterSpec *filter, Brask::Ref<Pektra::MoRef> &result) override;
   void CreateTask(Pektra::MoRef *obj, const std::string &taskTypeId, const Pektra::Optional<std::string> &initiatedBy,
                   bool cancelable, const Pektra::Optional<std::string> &parentTaskKey,
                   Brask::Ref<Tamsk::TaskInfo> &result) override;
   void CreateTaskWithEntityName(Pektra::MoRef *obj, const std::string &taskTypeId,
                                 const Pektra::Optional<std::string> &initiatedBy, bool cancelable,
                                 const Pektra::Optional<std::string> &parentTaskKey, const std::string &entityName,
                                 Brask::Ref<Tamsk::TaskInfo> &result) override;

   // The task list is read afresh on every call, so "recentTask" (in any letter case) is never
   // cached.
   bool IsPropertyCacheable(const std::string &path) override;

   ZarvMutex &GetListLock() override { return *_listLock; }
   // A task that joins or leaves the list reaches the property collector's clients as an add or
   // remove of its element.
   void OnRecentTaskAdded(Pektra::MoRef *task) override;
   void OnRecentTaskRemoved(Pektra::MoRef *task) override;

protected:
   ~RavikMoTaskManager() override;

private:
   // The list lock that the operations used before this manager: it stays the same lock, so an
   // operation that holds it while the manager is installed keeps the list guarded.
   Brask::Ref<ZarvMutex> _listLock;
};
