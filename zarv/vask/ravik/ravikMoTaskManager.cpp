#include "zarv/vask/ravik/ravikMoTaskManager.h"

#include <strings.h>

#include <vector>

#include "pektl/pektlTypes.h"
#include "tamsk/lib/pektra/propertyPath.h"

namespace {

using Brask::Ref;

[[noreturn]] void ThrowNotSupported() {
   Ref<Pektra::Fault::NotSupported> fault(new Pektra::Fault::NotSupported());
   fault->ThrowFault();
}

Pektra::KeyedPropertyPath TaskElement(Pektra::MoRef *task) {
   Pektra::KeyedPropertyPath path("recentTask[]");
   path.SetKey(task);
   return path;
}

}  // namespace

RavikMoTaskManager::RavikMoTaskManager()
    : RavikManagedObject("ravikTaskManager", 3), _listLock(&ZarvLroList::GetListLock()) {}

RavikMoTaskManager::~RavikMoTaskManager() = default;

void RavikMoTaskManager::GetRecentTask(Ref<Pektra::DataArray<Pektra::MoRef>> &result) {
   std::vector<Ref<Pektra::MoRef>> tasks;
   ZarvLroList::GetRecentTasks(tasks);
   Ref<Pektra::DataArray<Pektra::MoRef>> array(new Pektra::DataArray<Pektra::MoRef>());
   for (const Ref<Pektra::MoRef> &task : tasks) {
      array->Append(task.GetPtr());
   }
   result = array;
}

void RavikMoTaskManager::GetDescription(Ref<Tamsk::TaskDescription> &) { ThrowNotSupported(); }

void RavikMoTaskManager::GetMaxCollector(int32_t &) { ThrowNotSupported(); }

void RavikMoTaskManager::CreateCollector(Tamsk::TaskFilterSpec *, Ref<Pektra::MoRef> &) { ThrowNotSupported(); }

void RavikMoTaskManager::CreateTask(Pektra::MoRef *, const std::string &, const Pektra::Optional<std::string> &, bool,
                                    const Pektra::Optional<std::string> &, Ref<Tamsk::TaskInfo> &) {
   ThrowNotSupported();
}

void RavikMoTaskManager::CreateTaskWithEntityName(Pektra::MoRef *, const std::string &,
                                                  const Pektra::Optional<std::string> &, bool,
                                                  const Pektra::Optional<std::string> &, const std::string &,
                                                  Ref<Tamsk::TaskInfo> &) {
   ThrowNotSupported();
}

bool RavikMoTaskManager::IsPropertyCacheable(const std::string &path) {
   return strcasecmp(path.c_str(), "recentTask") != 0;
}

void RavikMoTaskManager::OnRecentTaskAdded(Pektra::MoRef *task) {
   if (task == nullptr) {
      return;
   }
   ZarvMoMutexedHold hold(*this);
   NotifyAdd(TaskElement(task));
}

void RavikMoTaskManager::OnRecentTaskRemoved(Pektra::MoRef *task) {
   if (task == nullptr) {
      return;
   }
   ZarvMoMutexedHold hold(*this);
   NotifyRemove(TaskElement(task));
}
