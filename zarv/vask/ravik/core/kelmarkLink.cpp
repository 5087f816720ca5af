#include "zarv/vask/ravik/core/kelmarkLink.h"

#include <dlfcn.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "lib/file/file.h"
#include "lib/misc/featureState.h"
#include "lib/misc/posix.h"
#include "tamsk/lib/brask/main/exception.h"
#include "tamsk/lib/brask/main/logger.h"
#include "zarv/common/zarvConfig.h"

namespace Vask {

namespace {

using namespace Brask::Service;

const char kLibraryPath[] = "/lib64/libkelmarkc.so";
const char kComponent[] = "cluster";
const char kGroup[] = "ha";
const char kOptionsKey[] = "ravik";
const char kHostListKey[] = "host_list";
const char kClusterDataKey[] = "cluster_data";
const char kVmMetadataKey[] = "vm_metadata";

const char *const kFunctionNames[] = {
   "CreateObject",
   "DestroyKelmarkObject",
   "GetValueBool",
   "GetValueStr",
   "SetValueStr",
   "GetValueLong",
   "SetValueLong",
   "GetValueBinary",
   "SetValueBinary",
   "GetStore",
   "DestroyStore",
   "Update",
   "Get",
   "GetDefaultConfig",
   "SetBootStatus",
   "GetDesiredUserConfig",
};

Logger *Out(int32_t level) {
   Logger *logger = GetDefaultLogger();
   return logger->level >= level ? logger : nullptr;
}

template <class... A>
void Say(int32_t level, const char *format, const A &...args) {
   if (Logger *logger = Out(level)) {
      Log(logger, level, format, args...);
   }
}

std::string LastPart(const std::string &key) {
   size_t dot = key.rfind('.');
   return dot == std::string::npos ? key : key.substr(dot + 1);
}

}  // namespace

const char *const kStoreSettings[kStoreSettingCount] = {
   "nodeGoodness",
   "maxMasterEvents",
   "stateLogInterval",
   "memReservationMB",
   "memoryCheckerTimeInSecs",
   "reportFailoverFailEvent",
   "ftCleanupTimeout",
   "deadIcmpPingInterval",
   "hostTimeout",
   "isolationPolicyDelaySec",
   "icmpPingTimeout",
   "storageGlimovCleanupTimeout",
   "maxSlaveEvents",
   "unknownStateMonitorPeriod",
};

// A store handle and an object handle, released when it goes.
class KelmarkLink::Handles {
public:
   explicit Handles(const Functions &fn) : _fn(fn) {}
   ~Handles() {
      if (object != nullptr) {
         _fn.destroyObject(object);
      }
      if (store != nullptr) {
         _fn.destroyStore(store);
      }
   }
   Handles(const Handles &) = delete;
   Handles &operator=(const Handles &) = delete;

   KelmarkStore *store = nullptr;
   KelmarkObject *object = nullptr;

private:
   const Functions &_fn;
};

KelmarkLink &KelmarkLink::Get() {
   static KelmarkLink *link = [] {
      FeatureSwitches_Init();
      return Load(kLibraryPath, FEATURE_ENABLED(FEATURE_CONFIG_STORE)).release();
   }();
   return *link;
}

std::unique_ptr<KelmarkLink> KelmarkLink::Load(const std::string &path, bool switchOn) {
   std::unique_ptr<KelmarkLink> link(new KelmarkLink(path));
   link->LoadLibrary(switchOn);
   return link;
}

KelmarkLink::~KelmarkLink() {
   if (_defaultObject != nullptr) {
      _fn.destroyObject(_defaultObject);
   }
   if (_library != nullptr) {
      dlclose(_library);
   }
}

void KelmarkLink::LoadLibrary(bool switchOn) {
   if (!File_Exists(_path.c_str())) {
      Say(kLogInfo, "Kelmark file:%1 is missing.", _path);
      return;
   }
   if (!switchOn) {
      Say(kLogInfo, "RAVIK integration with Kelmark is disabled.");
      return;
   }
   Say(kLogInfo, "Kelmark for RAVIK integration is enabled.");
   _library = Posix_Dlopen(_path.c_str(), RTLD_NOW);
   if (_library == nullptr) {
      const char *error = dlerror();
      Say(kLogError, "Failed to open %1 with error %2", _path, error != nullptr ? error : "");
      return;
   }
   Say(kLogVerbose, "Successfully dlopen()=%1", _path);
   if (!ResolveFunctions()) {
      return;
   }
   for (const char *key : {kOptionsKey, kClusterDataKey, kHostListKey, kVmMetadataKey}) {
      RealizeDesiredConfig(key);
   }
   LoadDefaults();
}

bool KelmarkLink::ResolveFunctions() {
   void **slots = reinterpret_cast<void **>(&_fn);
   static_assert(sizeof(Functions) == sizeof kFunctionNames / sizeof kFunctionNames[0] * sizeof(void *),
                 "one pointer per name");
   for (size_t i = 0; i < sizeof kFunctionNames / sizeof kFunctionNames[0]; ++i) {
      dlerror();
      slots[i] = dlsym(_library, kFunctionNames[i]);
      if (slots[i] == nullptr) {
         const char *error = dlerror();
         Say(kLogError, "Failed to resolve symbol %1 with error %2", kFunctionNames[i], error != nullptr ? error : "");
         _fn = Functions{};
         dlclose(_library);
         _library = nullptr;
         Say(kLogError, "LookupSymbol for %1 failed from library=%2.", kFunctionNames[i], _path);
         return false;
      }
   }
   return true;
}

void KelmarkLink::RealizeDesiredConfig(const char *key) {
   int rc = _fn.setBootStatus(key, kComponent, kGroup, 0, 1);
   if (rc != 0) {
      Say(kLogError, "SetBootStatus failed to restore desired user config for key=%1 with error:%2", key, rc);
      _fn.setBootStatus(key, kComponent, kGroup, 0, 0);
      Say(kLogError, "Failure to realize RAVIK Desired Config for key=%1", key);
      return;
   }
   Say(kLogVerbose, "Successfully realised desired user config for key=%1", key);
   Say(kLogInfo, "Successful in realizing RAVIK Desired Config for key=%1", key);
}

void KelmarkLink::LoadDefaults() {
   Handles handles(_fn);
   try {
      if (_fn.getStore(0, &handles.store) != 0) {
         handles.store = nullptr;
         Say(kLogError, "GetStore failed.");
      } else {
         int rc = _fn.getDefaultConfig(handles.store, kOptionsKey, kComponent, kGroup, 0, &handles.object);
         if (handles.object == nullptr) {
            if (rc == 0) {
               Say(kLogError, "GetDefaultConfig failed for key=%1 with rc=%2", kOptionsKey, rc);
            } else {
               Say(kLogInfo, "No Default configuration for this key=%1 in Kelmark", kOptionsKey);
            }
         }
      }
   } catch (const Brask::Exception &e) {
      Say(kLogError, "General failure to read from kelmark for key=%1 with %2", kOptionsKey, &e);
   }
   if (handles.object == nullptr) {
      Say(kLogError, "Failed to load RAVIK default config values from Kelmark.");
      return;
   }
   _defaultObject = std::exchange(handles.object, nullptr);
   _enabled = true;
   for (const char *name : kStoreSettings) {
      _storeProperties.insert(name);
   }
}

void KelmarkLink::ReadUserObject(const char *key, Handles &handles) {
   try {
      if (_fn.getStore(0, &handles.store) != 0) {
         handles.store = nullptr;
         Say(kLogError, "GetStore failed.");
         return;
      }
      int rc = _fn.get(handles.store, key, kComponent, kGroup, 0, &handles.object);
      if (handles.object == nullptr) {
         if (rc == 0) {
            Say(kLogError, "Get failed for key=%1 with rc=%2", key, rc);
         } else {
            Say(kLogInfo, "No user configuration for key=%1 in Kelmark.", key);
         }
      }
   } catch (const Brask::Exception &e) {
      handles.object = nullptr;
      Say(kLogError, "General failure to read from kelmark for key=%1 with %2", key, &e);
   }
}

std::string KelmarkLink::ToStoreName(const std::string &name) {
   std::string out;
   for (size_t i = 0; i < name.size(); ++i) {
      unsigned char c = static_cast<unsigned char>(name[i]);
      if (i == 0) {
         out += static_cast<char>(std::tolower(c));
      } else if (std::isupper(c) && std::islower(static_cast<unsigned char>(name[i - 1]))) {
         bool nextUpper = i + 1 < name.size() && std::isupper(static_cast<unsigned char>(name[i + 1]));
         out += '_';
         out += nextUpper ? static_cast<char>(c) : static_cast<char>(std::tolower(c));
      } else {
         out += static_cast<char>(c);
      }
   }
   return out;
}

bool KelmarkLink::IsStoreKey(const std::string &key) const { return _storeProperties.count(LastPart(key)) != 0; }

bool KelmarkLink::IsStoreProperty(const std::string &name, std::string &storeName) const {
   if (_storeProperties.count(name) == 0) {
      storeName.clear();
      return false;
   }
   storeName = ToStoreName(name);
   Say(kLogTrivia, "RAVIK config store property=%1 is present in Kelmark.", name);
   return true;
}

// A user object without the property falls back to the default object, and that to the caller's
// default: an option missing in the store must not read as 0 (a host timeout of 0 seconds).
bool KelmarkLink::ReadLong(const std::string &name, int64_t &value) {
   Handles user(_fn);
   ReadUserObject(kOptionsKey, user);
   if (user.object != nullptr) {
      if (_fn.getValueLong(user.object, name.c_str(), &value) == 0) {
         Say(kLogTrivia, "Successfully read user value for PropertyName=%1, Value=%2", name, value);
         return true;
      }
      Say(kLogTrivia, "Failed to read user value for PropertyName=%1", name);
   }
   Say(kLogTrivia, "Attempting to read default config for PropertyName=%1", name);
   if (_fn.getValueLong(_defaultObject, name.c_str(), &value) == 0) {
      Say(kLogTrivia, "Successfully read default value(PropertyName=%1, Value=%2)", name, value);
      return true;
   }
   Say(kLogError, "Failed to read default value for PropertyName=%1 in key=%2", name, kOptionsKey);
   return false;
}

bool KelmarkLink::ReadString(const std::string &name, std::string &value) {
   Handles user(_fn);
   ReadUserObject(kOptionsKey, user);
   const char *text = nullptr;
   if (user.object != nullptr) {
      if (_fn.getValueStr(user.object, name.c_str(), &text) == 0 && text != nullptr) {
         value = text;
         Say(kLogTrivia, "Successfully read. PropertyName=%1, Value=%2", name, value);
         return true;
      }
      Say(kLogError, "Failed to read default value for PropertyName=%1", name);
   }
   Say(kLogTrivia, "Attempting to read default config for PropertyName=%1", name);
   if (_fn.getValueStr(_defaultObject, name.c_str(), &text) == 0 && text != nullptr) {
      value = text;
      Say(kLogTrivia, "Successfully read default value(PropertyName=%1, Value=%2)", name, value);
      return true;
   }
   Say(kLogError, "Failed to read default value for PropertyName=%1 in key=%2", name, kOptionsKey);
   return false;
}

int64_t KelmarkLink::GetLong(int64_t defaultValue, const char *key) {
   if (!_enabled || !IsStoreKey(key)) {
      return ZarvConfig::GetLong(defaultValue, key);
   }
   std::string name = ToStoreName(LastPart(key));
   Say(kLogTrivia, "%1 is converted into: %2.", key, name);
   try {
      int64_t value = 0;
      return ReadLong(name, value) ? value : defaultValue;
   } catch (const Brask::Exception &e) {
      Say(kLogError, "Read failed for PropertyName=%1 with %2.", name, &e);
      return defaultValue;
   }
}

std::string KelmarkLink::GetString(const std::string &defaultValue, const char *key) {
   if (!_enabled || !IsStoreKey(key)) {
      return ZarvConfig::GetStringOr(defaultValue, key);
   }
   std::string name = ToStoreName(LastPart(key));
   Say(kLogTrivia, "%1 is converted into: %2.", key, name);
   try {
      std::string value;
      return ReadString(name, value) ? value : defaultValue;
   } catch (const Brask::Exception &e) {
      Say(kLogError, "Read failed for PropertyName=%1 with %2.", name, &e);
      return defaultValue;
   }
}

void KelmarkLink::ReadHostList(std::unique_ptr<char[]> &text, uint32_t &length) {
   text.reset();
   length = 0;
   if (!_enabled) {
      return;
   }
   Handles handles(_fn);
   ReadUserObject(kHostListKey, handles);
   if (handles.object == nullptr) {
      return;
   }
   try {
      const char *value = nullptr;
      if (_fn.getValueStr(handles.object, "data", &value) != 0 || value == nullptr) {
         Say(kLogError, "Failed to read value for key=%1.", kHostListKey);
         return;
      }
      // The object frees its text: the caller gets a copy.
      size_t size = std::strlen(value);
      text.reset(new char[size + 1]);
      std::memcpy(text.get(), value, size + 1);
      length = static_cast<uint32_t>(size);
      Say(kLogVerbose, "Successfully read %1 of length=%2. %3:%4", kHostListKey, length, kHostListKey, value);
   } catch (const Brask::Exception &e) {
      text.reset();
      length = 0;
      Say(kLogError, "Failed while reading value for key=%1 with %2", kHostListKey, &e);
   }
}

void KelmarkLink::ReadBinary(const char *key, std::unique_ptr<uint8_t[]> &buffer, uint32_t &length) {
   buffer.reset();
   length = 0;
   if (!_enabled) {
      return;
   }
   Handles handles(_fn);
   ReadUserObject(key, handles);
   if (handles.object == nullptr) {
      return;
   }
   try {
      const uint8_t *value = nullptr;
      uint32_t size = 0;
      if (_fn.getValueBinary(handles.object, "blob", &value, &size) != 0 || (value == nullptr && size != 0)) {
         Say(kLogError, "Failed to read value for key=%1.", key);
         return;
      }
      buffer.reset(new uint8_t[size > 0 ? size : 1]);
      if (size > 0) {
         std::memcpy(buffer.get(), value, size);
      }
      length = size;
      Say(kLogTrivia, "Successfully read value of length=%1 for key=%2.", length, key);
   } catch (const Brask::Exception &e) {
      buffer.reset();
      length = 0;
      Say(kLogError, "Failed while reading value for key=%1 with %2", key, &e);
   }
}

void KelmarkLink::ReadClusterData(std::unique_ptr<uint8_t[]> &buffer, uint32_t &length) {
   ReadBinary(kClusterDataKey, buffer, length);
}

void KelmarkLink::ReadVmMetadata(std::unique_ptr<uint8_t[]> &buffer, uint32_t &length) {
   ReadBinary(kVmMetadataKey, buffer, length);
}

bool KelmarkLink::OpenWritable(const char *key, Handles &handles) {
   if (!_enabled) {
      return false;
   }
   try {
      if (_fn.getStore(0, &handles.store) != 0) {
         handles.store = nullptr;
         Say(kLogError, "GetStore failed for key=%1.", key);
      } else if (_fn.createObject(key, kComponent, kGroup, 0, "{}", &handles.object) != 0) {
         Say(kLogError, "CreateObject failed for key=%1.", key);
      }
   } catch (const Brask::Exception &e) {
      Say(kLogError, "Failed to create object on kelmark for key=%1 with %2", key, &e);
   }
   if (handles.object == nullptr) {
      Say(kLogError, "Failed to create kelmark object for key:%1", key);
      return false;
   }
   return true;
}

bool KelmarkLink::SetProperty(const std::string &storeName, const std::string &valueText) {
   Handles handles(_fn);
   if (!OpenWritable(kOptionsKey, handles)) {
      return false;
   }
   int64_t value = std::strtoll(valueText.c_str(), nullptr, 10);
   try {
      if (_fn.setValueLong(handles.object, storeName.c_str(), value) != 0) {
         Say(kLogError, "Failed to set (property=%1 value=%2).", storeName, value);
         return false;
      }
      if (_fn.update(handles.store, handles.object, "EXTERNAL") != 0) {
         Say(kLogError, "Failed to update (property=%1 value=%2).", storeName, value);
         return false;
      }
      Say(kLogVerbose, "Successfully set value on kelmark(property=%1 value=%2)", storeName, value);
      return true;
   } catch (const Brask::Exception &e) {
      Say(kLogError, "Failed to set value on kelmark(property=%1 value=%2) with %3", storeName, value, &e);
      return false;
   }
}

bool KelmarkLink::WriteBinary(const char *key, const uint8_t *buffer, uint32_t length) {
   Handles handles(_fn);
   if (!OpenWritable(key, handles)) {
      return false;
   }
   try {
      if (_fn.setValueBinary(handles.object, "blob", buffer, length) != 0) {
         Say(kLogError, "Failed to write value of length=%1 for key=%2.", length, key);
         return false;
      }
      if (_fn.update(handles.store, handles.object, "EXTERNAL") != 0) {
         Say(kLogError, "Failed to update value of length=%1 for key=%2.", length, key);
         return false;
      }
      Say(kLogVerbose, "Successfully updated value of length=%1 for key=%2", length, key);
      return true;
   } catch (const Brask::Exception &e) {
      Say(kLogError, "Failed while writing value for key:%1 with %2", key, &e);
      return false;
   }
}

bool KelmarkLink::WriteClusterData(const uint8_t *buffer, uint32_t length) {
   return WriteBinary(kClusterDataKey, buffer, length);
}

bool KelmarkLink::WriteVmMetadata(const uint8_t *buffer, uint32_t length) {
   return WriteBinary(kVmMetadataKey, buffer, length);
}

bool KelmarkLink::WriteHostList(const std::string &text) {
   Handles handles(_fn);
   if (!OpenWritable(kHostListKey, handles)) {
      return false;
   }
   uint32_t length = static_cast<uint32_t>(text.size());
   try {
      if (_fn.setValueStr(handles.object, "data", text.c_str()) != 0) {
         Say(kLogError, "Failed to write value of length=%1 for key=%2.", length, kHostListKey);
         return false;
      }
      if (_fn.update(handles.store, handles.object, "EXTERNAL") != 0) {
         Say(kLogError, "Failed to update value of length=%1 for key=%2. Failed to write %3:%4", length, kHostListKey,
             kHostListKey, text);
         return false;
      }
      Say(kLogVerbose, "Successfully updated value of length=%1 for key=%2. Wrote %3:%4", length, kHostListKey,
          kHostListKey, text);
      return true;
   } catch (const Brask::Exception &e) {
      Say(kLogError, "Failed while writing value for key:%1 with %2", kHostListKey, &e);
      return false;
   }
}

void UpdateFromConfig(KelmarkLink &link, const char *key, int64_t defaultValue, int64_t factor, int64_t &variable) {
   try {
      int64_t value = link.GetLong(defaultValue, key);
      if (value * factor == variable) {
         return;
      }
      Say(kLogVerbose, "[Vask::UpdateFromConfig] Getting new value for %1 : %2 (%3)", key, value, value * factor);
      variable = value * factor;
   } catch (const Brask::Exception &e) {
      Say(kLogError, "[Vask::UpdateFromConfig] Error setting %1: %2 - ignoring", key, &e);
   }
}

void UpdateFromConfig(const char *key, int64_t defaultValue, int64_t factor, int64_t &variable) {
   UpdateFromConfig(KelmarkLink::Get(), key, defaultValue, factor, variable);
}

void UpdateFromConfig(const char *key, int64_t defaultValue, int64_t &variable) {
   UpdateFromConfig(key, defaultValue, 1, variable);
}

}  // namespace Vask
