#pragma once

// The link to the host configuration store. When the store's client library is present, its
// feature switch is on, all sixteen functions resolve and the agent's default object loads, the
// agent keeps its persisted cluster data in the store and reads fourteen of its options from it;
// otherwise the link stays disabled and every option comes from the configuration file. Every call
// into the library is guarded; loading never throws.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_set>

#include "platform/kelmark/kelmarkc.h"

namespace Vask {

// The agent settings the store keeps, by their names in the configuration file, in the store's
// order.
constexpr size_t kStoreSettingCount = 14;
extern const char *const kStoreSettings[kStoreSettingCount];

class KelmarkLink {
public:
   // The process-wide link over "/lib64/libkelmarkc.so", loaded on the first call (made during
   // start-up, on the main thread).
   static KelmarkLink &Get();
   // A link over the library at path with the switch as given (the process-wide one reads the
   // feature switch).
   static std::unique_ptr<KelmarkLink> Load(const std::string &path, bool switchOn);
   ~KelmarkLink();
   KelmarkLink(const KelmarkLink &) = delete;
   KelmarkLink &operator=(const KelmarkLink &) = delete;

   bool IsEnabled() const noexcept { return _enabled; }

   // A dotted option key: from the store when enabled and its last part is a store property (the
   // user value, else the default value, else defaultValue), otherwise from the configuration file.
   int64_t GetLong(int64_t defaultValue, const char *key);
   std::string GetString(const std::string &defaultValue, const char *key);
   bool IsStoreKey(const std::string &key) const;
   // On true storeName is the property's name in the store, else empty.
   bool IsStoreProperty(const std::string &name, std::string &storeName) const;
   // The value is the decimal prefix of valueText.
   bool SetProperty(const std::string &storeName, const std::string &valueText);

   // Copies of the stored values; null and 0 when nothing was read.
   void ReadHostList(std::unique_ptr<char[]> &text, uint32_t &length);
   void ReadClusterData(std::unique_ptr<uint8_t[]> &buffer, uint32_t &length);
   void ReadVmMetadata(std::unique_ptr<uint8_t[]> &buffer, uint32_t &length);
   bool WriteHostList(const std::string &text);
   bool WriteClusterData(const uint8_t *buffer, uint32_t length);
   bool WriteVmMetadata(const uint8_t *buffer, uint32_t length);

   // The store form of a property name: nodeGoodness is node_goodness, memReservationMB is
   // mem_reservation_MB.
   static std::string ToStoreName(const std::string &name);

private:
   struct Functions {
      KelmarkCreateObjectFn createObject;
      KelmarkDestroyObjectFn destroyObject;
      KelmarkGetValueBoolFn getValueBool;
      KelmarkGetValueStrFn getValueStr;
      KelmarkSetValueStrFn setValueStr;
      KelmarkGetValueLongFn getValueLong;
      KelmarkSetValueLongFn setValueLong;
      KelmarkGetValueBinaryFn getValueBinary;
      KelmarkSetValueBinaryFn setValueBinary;
      KelmarkGetStoreFn getStore;
      KelmarkDestroyStoreFn destroyStore;
      KelmarkUpdateFn update;
      KelmarkGetFn get;
      KelmarkGetDefaultConfigFn getDefaultConfig;
      KelmarkSetBootStatusFn setBootStatus;
      KelmarkGetDesiredUserConfigFn getDesiredUserConfig;
   };
   class Handles;

   explicit KelmarkLink(const std::string &path) : _path(path) {}
   void LoadLibrary(bool switchOn);
   bool ResolveFunctions();
   void RealizeDesiredConfig(const char *key);
   void LoadDefaults();
   // The user object of key with the store it came from, both null when there is none.
   void ReadUserObject(const char *key, Handles &handles);
   bool ReadLong(const std::string &name, int64_t &value);
   bool ReadString(const std::string &name, std::string &value);
   void ReadBinary(const char *key, std::unique_ptr<uint8_t[]> &buffer, uint32_t &length);
   bool OpenWritable(const char *key, Handles &handles);
   bool WriteBinary(const char *key, const uint8_t *buffer, uint32_t length);

   std::string _path;
   void *_library = nullptr;
   Functions _fn{};
   KelmarkObject *_defaultObject = nullptr;
   bool _enabled = false;
   std::unordered_set<std::string> _storeProperties;
};

// Re-reads a numeric option through the link and stores value × factor into variable when that
// changed.
void UpdateFromConfig(KelmarkLink &link, const char *key, int64_t defaultValue, int64_t factor, int64_t &variable);
void UpdateFromConfig(const char *key, int64_t defaultValue, int64_t factor, int64_t &variable);
void UpdateFromConfig(const char *key, int64_t defaultValue, int64_t &variable);

}  // namespace Vask
