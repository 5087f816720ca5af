/*
 * Implements string serialisation, path cutting, name demangling, version packing, zlib wrappers
 * and the method registry. The path helpers work on text alone and never touch the file system.
 * State that outlives a call is limited to the registry, whose users lock its mutex, and the RAVIK
 * logger, both created on first use.
 */
#include "zarv/common/agentUtil.h"

#include <zlib.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "tamsk/lib/brask/main/demangle.h"
#include "tamsk/lib/brask/main/writer.h"

namespace Vask {

namespace {

// sizeof counts the terminating NUL, hence the - 1: the prefix is 16 characters, and index 16 is
// where the datastore name begins.
constexpr size_t kMountPrefixLength = sizeof "/dunmar/volumes/" - 1;
const char kAgentFolder[] = ".Tolvar-HA";
constexpr uint32_t kMaxStringLength = 2048;

struct MethodRegistry {
   std::mutex mutex;
   std::unordered_map<std::string, uint32_t> settings;
   // No operation fills it; the lookups read it all the same.
   std::unordered_map<std::string, uint8_t> flags;
};

MethodRegistry &Registry() {
   // Kept through process exit: the dispatcher may still look up while the process ends.
   static auto *registry = new MethodRegistry;
   return *registry;
}

void WriteText(Brask::Writer &writer, const char *text) { writer.Write(text, static_cast<int32_t>(std::strlen(text))); }

}  // namespace

// "abc" becomes "3 abc" and an empty string "0 ". Because the length comes first, the bytes may
// hold blanks or newlines without escaping.
void WriteString(const std::string &text, std::ostream &out) {
   out << text.size() << ' ';
   out.write(text.data(), static_cast<std::streamsize>(text.size()));
}

bool ReadString(std::istream &in, std::string &text) {
   // Signed, so that a negative length is logged as written and refused like a long one.
   int32_t size = 0;
   in >> size;
   // good() also refuses a number that ends the stream, since reading it sets eofbit: "0 " passes,
   // a bare "0" does not. A length of 2048 is still accepted.
   if (size < 0 || size > static_cast<int32_t>(kMaxStringLength) || !in.good()) {
      Brask::Service::Logger *logger = Brask::Service::GetDefaultLogger();
      if (logger->level >= Brask::Service::kLogError) {
         Brask::Service::Log(logger, Brask::Service::kLogError,
                             "[Vask::ReadString] Invalid string strSize = %1, iss.good() = %2, iss.bad()=%3, "
                             "iss.eof()=%4, iss.fail()=%5",
                             size, in.good(), in.bad(), in.eof(), in.fail());
      }
      return false;
   }
   // The blank after the 0 stays unread; a following ReadString skips it as leading whitespace.
   if (size == 0) {
      text.clear();
      return true;
   }
   // Drops exactly one separator. Skipping whitespace instead would eat blanks that belong to the
   // content.
   in.get();
   std::vector<char> bytes(size);
   in.read(bytes.data(), size);
   // On a short read text keeps its old value, but the bytes are already gone from the stream.
   if (!in || in.gcount() != static_cast<std::streamsize>(size)) {
      Brask::Service::Logger *logger = Brask::Service::GetDefaultLogger();
      if (logger->level >= Brask::Service::kLogError) {
         Brask::Service::Log(logger, Brask::Service::kLogError, "[Vask::ReadString] Invalid string content");
      }
      return false;
   }
   // The buffer has no terminating NUL, so the scan is bounded by size. Five bytes "ab\0cd" give
   // "ab", with all five consumed.
   text.assign(bytes.data(), strnlen(bytes.data(), size));
   return true;
}

// "/dunmar/volumes/ds1/vm/a" has its next '/' at 19 and gives "/dunmar/volumes/ds1". The prefix
// itself is not checked, and a path shorter than 16 comes back whole.
std::string GetDatastorePath(const std::string &path) {
   size_t end = path.find('/', kMountPrefixLength);
   return end == std::string::npos ? path : path.substr(0, end);
}

std::string GetAgentFolderPath(const std::string &datastorePath) { return datastorePath + "/" + kAgentFolder; }

std::string GetAgentDirectoryPath(const std::string &datastorePath, const std::string &faultDomainId) {
   return datastorePath + "/" + kAgentFolder + "/" + "RAVIK-" + faultDomainId;
}

// rfind with position 0 can match only at the start, so this is a prefix test that does not search
// the rest of the path.
bool IsMarroPath(const std::string &path) { return path.rfind("/dunmar/volumes/marro:", 0) == 0; }

bool IsPelvoPath(const std::string &path) { return GetDatastorePath(path).rfind("/dunmar/volumes/pelvo:", 0) == 0; }

// "/a" gives an empty string, and "a/b/" gives "a/b", since a trailing '/' counts as the last one.
std::string GetParentPath(const std::string &path) {
   size_t last = path.rfind('/');
   return last == std::string::npos ? path : path.substr(0, last);
}

std::string MakeArrayPrefix(const std::string &name) { return "[]" + name; }

void AppendIf(std::string &text, const char *suffix, bool flag) {
   if (flag) {
      text += suffix;
   }
}

void Demangle(Brask::Writer &writer, const char *symbol) {
   if (symbol == nullptr) {
      WriteText(writer, "(Demangle: null symbol)");
      return;
   }
   int status = 0;
   std::string demangled = Brask::DemangledName(symbol, status);
   // The codes tested here match those of the C++ ABI's __cxa_demangle.
   if (status == 0) {
      WriteText(writer, demangled.c_str());
   } else if (status == -3) {
      WriteText(writer, "(Demangle: invalid arguments)");
   } else if (status == -2) {
      WriteText(writer, "(Demangle: invalid mangled name)");
   } else if (status == -1) {
      WriteText(writer, "(Demangle: memory allocation error)");
   } else {
      WriteText(writer, "(Demangle: unknown error)");
   }
}

// value is the address of the name pointer, not of the characters, hence the extra dereference.
// The pointer found there may be null, which Demangle reports; value itself may not.
void DemangleCallback(Brask::Writer &writer, const void *value, const char *) {
   Demangle(writer, *static_cast<const char *const *>(value));
}

Brask::Ref<Brask::Service::Logger> GetLogger(const std::string &name) { return Brask::Service::CreateLogger(name); }

Brask::Service::Logger *RavikLogger() {
   static Brask::Service::Logger *logger = GetLogger("RAVIK").Detach();
   return logger;
}

// sscanf stops at the first mismatch and leaves the remaining defaults: "6.5" gives 393216 + 1280
// = 394496, and unreadable text gives 255 << 16. Results order like versions only while minor and
// patch stay within 0 to 255, as larger values carry into the next field.
uint32_t ParseVersion(const std::string &text) {
   int major = 255;
   int minor = 0;
   int patch = 0;
   std::sscanf(text.c_str(), "%d.%d.%d", &major, &minor, &patch);
   return (static_cast<uint32_t>(major) << 16) + (static_cast<uint32_t>(minor) << 8) + static_cast<uint32_t>(patch);
}

uint32_t CompressBound(uint32_t length) { return static_cast<uint32_t>(compressBound(length)); }

// zlib takes a uLongf pointer, whose width can differ from 32 bits, so the length passes through a
// local. It is written back whatever the status; check for Z_OK before using it. A capacity from
// CompressBound is enough for any source of that length.
int Compress(uint8_t *destination, uint32_t &destinationLength, const uint8_t *source, uint32_t sourceLength) {
   uLongf used = destinationLength;
   int status = compress(destination, &used, source, sourceLength);
   destinationLength = static_cast<uint32_t>(used);
   return status;
}

// The caller must know the original size from elsewhere, because the zlib stream does not carry
// it; too small a destination gives Z_BUF_ERROR.
int Uncompress(uint8_t *destination, uint32_t &destinationLength, const uint8_t *source, uint32_t sourceLength) {
   uLongf used = destinationLength;
   int status = uncompress(destination, &used, source, sourceLength);
   destinationLength = static_cast<uint32_t>(used);
   return status;
}

// A second call for the same method replaces the setting. Type "A" and method "b" are stored as
// "A::b", the joined key GetMethodSetting expects.
void SetMethodSetting(const std::string &typeName, const std::string &method, uint32_t setting) {
   MethodRegistry &registry = Registry();
   std::lock_guard<std::mutex> hold(registry.mutex);
   registry.settings[typeName + "::" + method] = setting;
}

bool GetMethodSetting(const std::string &key, uint32_t &setting) {
   MethodRegistry &registry = Registry();
   std::lock_guard<std::mutex> hold(registry.mutex);
   auto found = registry.settings.find(key);
   if (found == registry.settings.end()) {
      return false;
   }
   // Copied out while the lock is held, so no reference into the map escapes; on a miss setting
   // keeps the caller's value.
   setting = found->second;
   return true;
}

// Uses the same mutex and the same "type::method" key form as the settings; GetMethodFlagForType
// builds that key from an object.
bool GetMethodFlag(const std::string &key, uint8_t &flag) {
   MethodRegistry &registry = Registry();
   std::lock_guard<std::mutex> hold(registry.mutex);
   auto found = registry.flags.find(key);
   if (found == registry.flags.end()) {
      return false;
   }
   flag = found->second;
   return true;
}

}  // namespace Vask
