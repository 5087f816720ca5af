#pragma once

// Why the balancing run could not place a VM: faults by reason, VM and host, with optional detail.

#include <cstdint>
#include <map>

#include "tamsk/lib/brask/main/object.h"
#include "tamsk/lib/brask/main/ref.h"
#include "tamsk/lib/pektra/typeInfo.h"

class KaspObject;

// Reason codes 0..46; the names a fault map is logged with.
const char *KaspReasonName(int32_t code);
constexpr int32_t kKaspReasonPowerOnVm = 11;
constexpr int32_t kKaspReasonCheckResource = 12;
constexpr int32_t kKaspReasonInvalid = 46;

extern const char *const kKaspNotFoundObject;  // "NotFoundObject"

class FaultArgument : public Brask::ObjectImpl {
public:
   // Writes the argument to "kaspLogger" when that logger shows level.
   virtual void Log(int32_t level) const = 0;
};

class RuleInfoArgument : public FaultArgument {
public:
   RuleInfoArgument(uint32_t kind = 0, uint64_t vm = UINT64_MAX, uint64_t otherVm = UINT64_MAX)
       : ruleKind(kind), vmId(vm), otherVmId(otherVm) {}
   void Log(int32_t level) const override;

   uint32_t ruleKind;
   uint64_t vmId;
   uint64_t otherVmId;
};

class ResourceFaultArgument : public FaultArgument {
public:
   ResourceFaultArgument(int64_t a = 0, int64_t b = 0) : first(a), second(b) {}
   void Log(int32_t level) const override;

   int64_t first;
   int64_t second;
};

struct KaspFaultEntry {
   Brask::Ref<Pektra::MethodFault> fault;
   Brask::Ref<FaultArgument> argument;
};

// What a fault map's log needs of the domain: names of its VMs and hosts by id.
class KaspObjectFinder {
public:
   virtual KaspObject *FindVm(uint64_t id) const = 0;
   virtual KaspObject *FindHost(uint64_t id) const = 0;

protected:
   ~KaspObjectFinder() = default;
};

class KaspFaultMap {
public:
   using HostMap = std::map<uint64_t, KaspFaultEntry>;
   using VmMap = std::map<uint64_t, HostMap>;
   using ReasonMap = std::map<int32_t, VmMap>;

   void Add(int32_t reason, uint64_t vmId, uint64_t hostId, const KaspFaultEntry &entry);
   const HostMap *Find(int32_t reason, uint64_t vmId) const;
   bool Get(int32_t reason, uint64_t vmId, uint64_t hostId, KaspFaultEntry &out) const;
   void CopyFrom(const KaspFaultMap &other, int32_t reason, uint64_t vmId, uint64_t hostId);
   void MergeFrom(const KaspFaultMap &other);
   uint32_t CountExcept(int32_t reason) const;
   void Log(const KaspObjectFinder &domain, int32_t level) const;

   const ReasonMap &GetReasons() const { return _reasons; }

private:
   ReasonMap _reasons;
};

// A new insufficient-resources fault for the resource in fault, replacing what it held.
void KaspMakeResourceFault(uint32_t resource, int64_t unreserved, int32_t requested,
                           Brask::Ref<Pektra::MethodFault> &fault);

// The largest demand / capacity ratio of the five resources, and the first resource that has it.
float KaspMaxDemandRatio(const uint32_t capacity[5], const uint32_t demand[5], uint32_t &index);
float KaspMaxDemandRatio(const uint64_t capacity[5], const uint32_t demand[5], uint32_t &index);
