#include "zarv/vask/ravik/ravikDebugManager.h"

#include <mutex>

#include "zarv/common/zarvPektra.h"

namespace {

std::mutex gInstanceMutex;
Brask::Ref<RavikDebugManager> gInstance;  // under gInstanceMutex

}  // namespace

RavikDebugManager::RavikDebugManager(const std::string &moId) : RavikManagedObject(moId, 5) {}

RavikDebugManager::~RavikDebugManager() = default;

void RavikDebugManager::EnableTag(const std::string &tag, Vask::DebugData *additionalData) {
   ZarvMutexHold hold(_mutex.GetPtr());
   _tags[tag] = Brask::Ref<Vask::DebugData>(additionalData);
}

void RavikDebugManager::DisableTag(const std::string &tag) {
   // The data is released after the lock: it may be the last reference.
   Brask::Ref<Vask::DebugData> released;
   ZarvMutexHold hold(_mutex.GetPtr());
   auto it = _tags.find(tag);
   if (it != _tags.end()) {
      released = std::move(it->second);
      _tags.erase(it);
   }
}

bool RavikDebugManager::IsTagEnabled(const std::string &tag) {
   ZarvMutexHold hold(_mutex.GetPtr());
   return _tags.count(tag) != 0;
}

void RavikDebugManager::GetTagData(const std::string &tag, Brask::Ref<Vask::DebugData> &result) {
   ZarvMutexHold hold(_mutex.GetPtr());
   auto it = _tags.find(tag);
   result = it == _tags.end() ? Brask::Ref<Vask::DebugData>() : it->second;
}

void RavikDebugManager::Reset() {
   std::unordered_map<std::string, Brask::Ref<Vask::DebugData>> released;
   ZarvMutexHold hold(_mutex.GetPtr());
   released.swap(_tags);
}

bool RavikDebugManager::Init() {
   Brask::Ref<RavikDebugManager> made(new RavikDebugManager("ravikDebugManager"));
   Brask::Ref<RavikDebugManager> previous;
   {
      std::lock_guard<std::mutex> hold(gInstanceMutex);
      previous = std::move(gInstance);
      gInstance = made;
   }
   ZarvPektra::RegisterMo(made.GetPtr());
   return true;
}

Brask::Ref<RavikDebugManager> RavikDebugManager::Get() {
   std::lock_guard<std::mutex> hold(gInstanceMutex);
   return gInstance;
}
