#pragma once

// What every policy, the cluster configuration cache and the VM operations share: the "Policy"
// logger, the enable/disable protocol of a policy, the dump-line form of their state dumps and the
// lookup of a VM's fault-tolerance pair.

#include <atomic>
#include <cstdint>
#include <string>
#include <type_traits>

#include "tamsk/lib/brask/main/logIfEnabled.h"
#include "tamsk/lib/brask/main/logger.h"
#include "tamsk/lib/brask/main/ref.h"
#include "tamsk/lib/brask/main/writer.h"
#include "zarv/vask/ravik/interfaces/dumpStateChange.h"

namespace Vask {
namespace Inventory {
class Vm;
}

namespace Policies {

// The "Policy" logger, a child of the default logger made on the first call and kept for the life
// of the process.
Brask::Service::Logger *PolicyLogger();

// Formats only when the logger's level admits the line.
template <class... A>
void LogPolicy(int32_t level, const char *format, const A &...args) noexcept {
   Brask::Service::LogIfEnabled(PolicyLogger(), level, format, args...);
}

inline bool PolicyLogs(int32_t level) noexcept { return PolicyLogger()->level >= level; }

// One dump line "<indent blanks><name> = <value>\n". A section header or footer is a name that
// starts with a newline, so that an empty line comes before it.
void DumpField(const char *name, const char *value, Brask::Writer &writer, uint32_t indent);
void DumpField(const char *name, const std::string &value, Brask::Writer &writer, uint32_t indent);
void DumpField(const char *name, bool value, Brask::Writer &writer, uint32_t indent);
// A reference as the object's address in hexadecimal, or "NULL" when there is none.
void DumpAddress(const char *name, const void *address, Brask::Writer &writer, uint32_t indent);
template <class T>
void DumpField(const char *name, const Brask::Ref<T> &value, Brask::Writer &writer, uint32_t indent) {
   DumpAddress(name, dynamic_cast<const void *>(value.GetPtr()), writer, indent);
}
template <class T, class = std::enable_if_t<std::is_class_v<T>>>
void DumpField(const char *name, const T *value, Brask::Writer &writer, uint32_t indent) {
   DumpAddress(name, static_cast<const void *>(value), writer, indent);
}

// The base of the policies. A policy starts disabled; the policy manager switches it with the
// cluster state. Enable and Disable are called only from the cluster-state handler, which never
// runs twice at once, so the state needs no lock.
class Policy {
public:
   enum PolicyState : uint32_t { ENABLED = 0, DISABLED = 1 };

   virtual ~Policy();

   // The "base class" section of a policy's dump.
   virtual void Dump(const Notifications::DumpStateChange &request, uint32_t indent);

   // Only from the other state: OnEnable (OnDisable) runs when the policy is disabled (enabled),
   // and its true result switches the state. From the same state: false, nothing called. A false
   // result of the hook leaves the state, so the next notification tries again.
   bool Enable();
   bool Disable();

   PolicyState GetState() const { return _state; }

protected:
   virtual bool OnEnable() = 0;
   virtual bool OnDisable() = 0;

   // Read by the dump and by other threads while the cluster-state thread switches it.
   std::atomic<PolicyState> _state{DISABLED};
};

// The answers of GetFtPair.
enum FtPairStatus : uint32_t {
   kFtPairFound = 0,
   kFtPairUnknown = 1,  // the FT VM names no pair; the FT VM is set
   kFtPairNotInInventory = 2,  // the pair is not in the inventory; the FT VM is set
   kNotFtVm = 3,  // both outputs empty
};

// The VM as an FT VM of the inventory and its pair, as private copies; both outputs are cleared
// first.
FtPairStatus GetFtPair(const std::string &vmId, Brask::Ref<Inventory::Vm> &ftVm, Brask::Ref<Inventory::Vm> &pairVm);

}  // namespace Policies
}  // namespace Vask
