#include "zarv/common/zarvConfig.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <type_traits>
#include <vector>

#include "tamsk/lib/brask/main/exception.h"
#include "tamsk/lib/brask/main/logger.h"
#include "tamsk/lib/brask/main/service.h"
#include "tamsk/lib/brask/system/lockableObject.h"
#include "tamsk/lib/brask/system/systemFactory.h"
#include "zarv/common/zarvCommon.h"

namespace ZarvConfig {

namespace {

using namespace Brask;

// Getters read the lock pointer without taking anything, so a lock that Init replaced must stay
// valid for a getter still holding it: every lock made lives as long as the process, also through
// its exit, when other threads may still read settings.
std::atomic<System::RWLockableObject *> gLock{nullptr};
std::mutex gLocksMutex;
std::vector<Ref<System::RWLockableObject>> &Locks() {  // under gLocksMutex
   static auto *locks = new std::vector<Ref<System::RWLockableObject>>;
   return *locks;
}

System::RWLockableObject *MakeLock(bool onlyIfMissing) {
   std::lock_guard<std::mutex> hold(gLocksMutex);
   if (onlyIfMissing && gLock.load() != nullptr) {
      return gLock.load();
   }
   Ref<System::RWLockableObject> lock;
   // The counted kind: a getter called while its thread already reads never queues behind a writer.
   System::GetSystemFactory()->CreateRWLock(System::kRWLockWriterPreferring, &lock);
   Locks().push_back(lock);
   gLock.store(lock.GetPtr());
   return lock.GetPtr();
}

System::RWLockableObject &GetLock() {
   System::RWLockableObject *lock = gLock.load();
   return lock != nullptr ? *lock : *MakeLock(true);
}

// Runs use(view) on the root view of the process configuration under the lock, held as asked;
// without a configuration nothing runs (every key counts as absent) and false is returned.
template <class Use>
bool WithRootView(System::RWHold kind, Use use) {
   System::RWLockHolder<System::RWLockableObject> hold(GetLock(), kind);
   Service::App *app = Service::GetApp();
   Service::Config *config = app != nullptr ? app->GetConfig() : nullptr;
   Ref<Service::Config::View> root;
   if (config == nullptr || !config->GetRootView(root) || !root) {
      return false;
   }
   use(*root);
   return true;
}

void WarnInvalid(const char *format, const char *key) {
   Service::Logger *logger = ZarvCommon::GetModuleLogger("zarvCommon");
   if (logger->level >= Service::kLogWarning) {
      Service::Log(logger, Service::kLogWarning, format, key);
   }
}

// The value at the key's path through the view's getter of that type; the default when absent.
template <class T>
T ReadValue(const char *key, T defaultValue) {
   std::string path = KeyToPath(key);
   T value = defaultValue;
   WithRootView(System::RWHold::Shared, [&](Service::Config::View &root) {
      if constexpr (std::is_same_v<T, bool>) {
         root.GetBool(path, value);
      } else if constexpr (std::is_same_v<T, int64_t>) {
         root.GetLong(path, value);
      } else {
         root.GetString(path, value);
      }
   });
   return value;
}

template <class T>
T GetOrWarn(const char *key, T defaultValue, const char *warning) {
   try {
      return ReadValue(key, defaultValue);
   } catch (const NumberFormatException &) {
      WarnInvalid(warning, key);
      return defaultValue;
   }
}

}  // namespace

std::string KeyToPath(const char *key) {
   std::string path(key);
   for (size_t i = 0; i < path.size(); ++i) {
      if (path[i] == '[') {
         size_t close = path.find(']', i);
         if (close == std::string::npos) {
            break;
         }
         i = close;
      } else if (path[i] == '.') {
         path[i] = '/';
      }
   }
   return path;
}

void Init() { MakeLock(false); }

bool Update(const std::function<void(Service::Config::View &)> &write) {
   return WithRootView(System::RWHold::Exclusive, write);
}

bool SetPathIfChanged(const std::string &path, const std::string &value) {
   bool written = false;
   Update([&](Service::Config::View &root) {
      std::string current;
      if (root.GetString(path, current) && current == value) {
         return;
      }
      root.SetString(path, value);
      written = true;
   });
   return written;
}

int64_t ReadLong(const char *key, int64_t defaultValue) { return ReadValue(key, defaultValue); }

bool ReadBool(const char *key, bool defaultValue) { return ReadValue(key, defaultValue); }

int64_t GetLong(int64_t defaultValue, const char *key) {
   return GetOrWarn(key, defaultValue, "[ZarvConfig] Invalid long property: %1");
}

int64_t GetPositiveLong(int64_t defaultValue, const char *key) {
   const int64_t value = GetLong(defaultValue, key);
   return value >= 1 ? value : defaultValue;
}

int64_t GetLongWithin(int64_t defaultValue, const char *key, int64_t low, int64_t high, const char *unit) {
   return Within(key, GetLong(defaultValue, key), low, high, unit);
}

int64_t Within(const char *key, int64_t value, int64_t low, int64_t high, const char *unit) {
   const int64_t used = std::clamp(value, low, high);
   if (used != value) {
      Service::Logger *logger = ZarvCommon::GetModuleLogger("zarvCommon");
      if (logger->level >= Service::kLogWarning) {
         Service::Log(logger, Service::kLogWarning, "[ZarvConfig] %1 is %2, outside %3 to %4 (%5) - using %6", key,
                      value, low, high, unit, used);
      }
   }
   return used;
}

bool GetBool(bool defaultValue, const char *key) {
   return GetOrWarn(key, defaultValue, "[ZarvConfig] Invalid boolean property: %1");
}

std::string GetString(const char *key, const std::string &defaultValue) { return ReadValue(key, defaultValue); }

std::string GetStringOr(const std::string &defaultValue, const char *key) { return GetString(key, defaultValue); }

std::string GetStringOrCStr(const char *defaultValue, const char *key) {
   return GetString(key, defaultValue != nullptr ? std::string(defaultValue) : std::string());
}

std::string GetStringOrEmpty(const char *key) { return GetString(key, std::string()); }

}  // namespace ZarvConfig
