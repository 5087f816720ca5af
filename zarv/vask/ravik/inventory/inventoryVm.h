#pragma once

// A VM of the inventory: as the cluster manager hands the protected VMs of a datastore whose lock
// this host took, and as the host-agent layer knows the VMs of this host.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_set>
#include <utility>

#include "tamsk/lib/brask/main/object.h"
#include "tamsk/lib/brask/main/ref.h"
#include "tamsk/lib/pektra/typeInfo.h"
#include "zarv/vask/ravik/inventory/hal/zephanSupport.h"
#include "zarv/vask/ravik/inventory/inventoryObjBase.h"
#include "zarv/vask/ravik/inventory/triState.h"

namespace Tamsk {
namespace Vm {
class ConfigInfo;
}
}  // namespace Tamsk

namespace Vask {

// A key held by shared pointer; maps of them order by text, a null key first.
class StringKey {
public:
   explicit StringKey(const std::string &text) : _text(text) {}
   virtual ~StringKey() = default;
   virtual const std::string &GetString() const { return _text; }
   virtual bool Equals(const StringKey &other) const { return this == &other || _text == other._text; }

   struct Less {
      bool operator()(const std::shared_ptr<StringKey> &a, const std::shared_ptr<StringKey> &b) const {
         if (!a || !b) {
            return !a && b;
         }
         return a->GetString() < b->GetString();
      }
   };

private:
   std::string _text;
};

}  // namespace Vask

namespace Vask {
namespace Inventory {

class Vm : public InventoryObjBase {
public:
   // The bandwidth reservation of one virtual NIC.
   class VnicReservation : public Brask::ObjectImpl {
   public:
      enum : uint32_t { kJorvex = 0, kDvs = 1, kOmbrix = 2 };
      std::string _backingId;
      int64_t _reservation = 0;
      uint32_t _switchType = kJorvex;
   };
   using DvsSwitchMap = std::map<int32_t, std::pair<std::string, std::string>>;
   using VnicReservationMap = std::map<int32_t, Brask::Ref<VnicReservation>>;
   // Datastore MoId -> used for swap only.
   using DatastoresInUse = std::map<std::shared_ptr<StringKey>, bool, StringKey::Less>;

   // Power states: 0 powered on, 1 powered off, 2 unknown; roles: 0 FT primary, 1 FT secondary,
   // 2 FT unknown, 3 not FT.
   enum : uint32_t { kPoweredOn = 0, kPoweredOff = 1, kPowerUnknown = 2 };
   enum : uint32_t { kFtPrimary = 0, kFtSecondary = 1, kFtUnknown = 2, kNonFt = 3 };

   std::string id;  // the configuration path
   uint32_t type = kFtUnknown;
   uint32_t powerState = kPowerUnknown;
   bool actualProtected = false;
   bool desiredProtected = false;
   uint64_t memReservation = 0;
   uint64_t memOverhead = 0;
   uint64_t cpuReservation = 0;
   std::string faultDomainId;
   bool hasFaultDomainId = false;

   // The VM's managed-object id at the host-management service; empty when not known.
   std::string moId;

   Pektra::Optional<std::string> ftPairCfg;
   Pektra::Optional<int32_t> numCpu;
   // Host id -> the VM's MoId there, for each host the VM is registered on.
   std::map<std::string, std::string> hostMoIds;
   // The mastership of this host in which the VM last left a host (0: none): where a VM went
   // that left a host before, this master has not seen.
   uint64_t leftHostIn = 0;
   // The mastership of this host in which a host last reported the VM powered on (0: never). A VM
   // this master has neither seen running nor seen leave a host may run where it cannot see: a
   // power-off record, from before or from a host that only has it registered, says nothing of that.
   uint64_t poweredOnIn = 0;
   uint32_t configuredMemoryMB = 0;
   TriBool cleanPowerOff;
   TriBool isCptFt;
   TriBool onlineStandby;
   TriBool guestKernelCrashed;
   Pektra::Optional<uint32_t> localPowerState;
   uint32_t ftState = 0;
   Pektra::Optional<uint32_t> toolsStatus;
   Pektra::Optional<uint32_t> guestHeartbeatStatus;
   Pektra::Optional<uint32_t> appHeartbeatStatus;
   Pektra::Optional<uint32_t> appState;
   Pektra::Optional<uint32_t> connectionState;
   // Replaced whole, never changed in place, so that change records can share them.
   std::shared_ptr<const DvsSwitchMap> dvsSwitchMap;
   std::shared_ptr<const VnicReservationMap> vnicReservations;
   std::shared_ptr<const DatastoresInUse> datastoresInUse;
   bool componentHealthStatus = true;
   // The VM's component-health connection while the host-management service does not answer.
   Brask::Ref<ZephanSupport> zephanSupport;

   const std::string &GetId() const override { return id; }
   void SetId(const std::string &newId) override { id = newId; }
   // The hosts the VM is registered on, without this host when the VM is known not to run here.
   void GetHostIds(std::unordered_set<std::string> &out) const;
   // The hosts the VM is registered on, less one when it is known not to be powered on here.
   int32_t GetPowerOnCount() const;
   // A record with the same fields and no connection.
   Brask::Ref<Vm> Copy() const;
   // The same into an existing record, whose connection stays as it was.
   void CopyTo(Vm &target) const;
   // False when the record has a connection already; otherwise whether the new one connected.
   // The caller holds the component-health support's lock.
   bool InitZephanConnection();
   void ResetZephanConnection();
};

// The static memory overhead of a VM of this host that powers on, from its cached configuration
// (by the VM's MoId); absent without a configuration. Logs on "vmMonitor".
void CalcVmStaticMemOverhead(const std::string &vmId, const std::string &moId, std::optional<int64_t> &out);
// The configuration's initial memory reservation when it has one, else the host's estimate: absent
// when the host cannot tell, 0 when asking failed.
void GetStaticMemOverhead(const std::string &vmId, Tamsk::Vm::ConfigInfo *config, std::optional<int64_t> &out);

// Texts of the codes for logs and dumps; a code outside the list gives an empty text ("unknown"
// for a switch type).
const char *PowerStateText(uint32_t state);
const char *VmTypeText(uint32_t type);
const char *ConnectionStateText(uint32_t state);
const char *SwitchTypeText(uint32_t switchType);

}  // namespace Inventory
}  // namespace Vask
