/*
 * Keeps one process-wide log-service object in a published slot and passes its two remote calls on
 * to the Brask logger registry. Init fills the slot; Register reads it back and enters the object
 * in the managed-object table under kMoId, so Init has to come first. ReleaseForTest undoes both
 * steps in reverse, withdrawing the object before it empties the slot.
 */
#include "zarv/vask/ravik/logsvcManager.h"

#include <utility>
#include <vector>

#include "tamsk/lib/brask/main/logger.h"
#include "zarv/common/zarvPektra.h"
#include "zarv/common/zarvPublished.h"

namespace {

using Brask::Ref;

const char kMoId[] = "ravikLogServiceManager";

ZarvPublished<LogsvcManager> &Instance() {
   static auto *instance = new ZarvPublished<LogsvcManager>();  // read by threads until exit
   return *instance;
}

}  // namespace

bool LogsvcManager::Init() {
   Instance().Set(Ref<LogsvcManager>(new LogsvcManager()));
   return true;
}

bool LogsvcManager::Register() {
   Ref<LogsvcManager> manager = GetInstance();
   if (!manager) {
      return false;
   }
   ZarvPektra::RegisterMo(manager.GetPtr(), kMoId);
   return true;
}

Ref<LogsvcManager> LogsvcManager::GetInstance() { return Instance().Get(); }

void LogsvcManager::ReleaseForTest() {
   if (Ref<LogsvcManager> manager = GetInstance()) {
      ZarvPektra::UnregisterMo(manager.GetPtr());
   }
   Instance().Set(Ref<LogsvcManager>());
}

// No object lock is ever taken: the registry guards itself. The rank is that of the agent's other
// served objects.
LogsvcManager::LogsvcManager() : RavikManagedObject(kMoId, 5) {}

LogsvcManager::~LogsvcManager() = default;

void LogsvcManager::SetLogLevel(const std::string &name, const std::string &level, bool prefix) {
   Brask::Service::SetLoggerLevel(name, level, prefix);
}

void LogsvcManager::GetLoggers(const std::string &prefix,
                               Ref<Pektra::DataArray<Vask::LogsvcManager::LogInfo>> &result) {
   // Filled as a local list and moved out at the end, so an exception midway leaves the caller's
   // result as it was.
   Ref<Pektra::DataArray<Vask::LogsvcManager::LogInfo>> list(new Pektra::DataArray<Vask::LogsvcManager::LogInfo>());
   for (const auto &[name, level] : Brask::Service::GetLoggers(prefix)) {
      Ref<Vask::LogsvcManager::LogInfo> info(new Vask::LogsvcManager::LogInfo());
      info->name = name;
      // The registry may hand back a null level; the client then gets an empty text.
      info->logLevel = level != nullptr ? *level : std::string();
      list->Append(info.GetPtr());
   }
   result = std::move(list);
}
