#pragma once

// Small helpers shared by the agent's modules: the length-prefixed string form of the agent's text
// serialisations, datastore paths, demangled names for logs, lookups, the cluster-data compression
// wrappers and the registry of per-method settings of the agent's SOAP dispatcher.

#include <cstdint>
#include <istream>
#include <ostream>
#include <string>

#include "tamsk/lib/brask/main/logger.h"
#include "tamsk/lib/brask/main/ref.h"

namespace Brask {
class Writer;
}

namespace Vask {

// The string's byte length in decimal, one blank, then its bytes.
void WriteString(const std::string &text, std::ostream &out);
// Reads what WriteString wrote; false (with an error line) for a length above 2048, a stream that
// fails or too few bytes. Text ends at the first NUL among the bytes read.
bool ReadString(std::istream &in, std::string &text);

// The datastore root of a path below "/dunmar/volumes/": the path up to the next '/' after the
// mount prefix; the whole path when there is none.
std::string GetDatastorePath(const std::string &path);
// The agent's folder on a datastore, and this cluster's directory in it.
std::string GetAgentFolderPath(const std::string &datastorePath);
std::string GetAgentDirectoryPath(const std::string &datastorePath, const std::string &faultDomainId);
bool IsMarroPath(const std::string &path);
bool IsPelvoPath(const std::string &path);
// The path before its last '/'; the whole path when it has none.
std::string GetParentPath(const std::string &path);

std::string MakeArrayPrefix(const std::string &name);
void AppendIf(std::string &text, const char *suffix, bool flag);

// The first element whose name equals name exactly; null for a null or empty array or no match.
// Any array of named data objects serves (GetLength, and Get of an index giving the element).
template <class Array>
auto FindByName(const std::string &name, const Array *array) -> decltype(array->Get(0)) {
   if (array == nullptr) {
      return nullptr;
   }
   for (uint32_t i = 0; i < array->GetLength(); ++i) {
      auto element = array->Get(i);
      if (element != nullptr && element->name == name) {
         return element;
      }
   }
   return nullptr;
}

// Writes the demangled form of a mangled name, or a bracketed note of why there is none.
void Demangle(Brask::Writer &writer, const char *symbol);
// Demangle as the printing callback of a formatter argument made with the mangled name as its value.
void DemangleCallback(Brask::Writer &writer, const void *value, const char *spec);

// A new child of the default logger with that name, starting at the default logger's level.
Brask::Ref<Brask::Service::Logger> GetLogger(const std::string &name);
// The agent service's logger "RAVIK" (the service object, its dumps, the event manager), made on
// first use and kept for the life of the process.
Brask::Service::Logger *RavikLogger();

// "%d.%d.%d" as (major << 16) + (minor << 8) + patch; a field not read counts as 255 for the major,
// 0 for the others.
uint32_t ParseVersion(const std::string &text);

// The zlib bound and one-shot compression at the default level, and decompression; lengths are in
// the agent's 32-bit form (the destination length is the capacity in, the used length out).
uint32_t CompressBound(uint32_t length);
int Compress(uint8_t *destination, uint32_t &destinationLength, const uint8_t *source, uint32_t sourceLength);
int Uncompress(uint8_t *destination, uint32_t &destinationLength, const uint8_t *source, uint32_t sourceLength);

// Per-method settings of the dispatcher, by "<managed type name>::<method name>".
void SetMethodSetting(const std::string &typeName, const std::string &method, uint32_t setting);
template <class ManagedType>
void SetMethodSetting(const ManagedType *type, const std::string &method, uint32_t setting) {
   SetMethodSetting(type->GetName(), method, setting);
}
bool GetMethodSetting(const std::string &key, uint32_t &setting);
// The flag table has no writer: both lookups are false and leave flag alone.
bool GetMethodFlag(const std::string &key, uint8_t &flag);
template <class ManagedObject>
bool GetMethodFlagForType(const ManagedObject *object, const std::string &method, uint8_t &flag) {
   return GetMethodFlag(object->GetManagedType()->GetName() + "::" + method, flag);
}

}  // namespace Vask
