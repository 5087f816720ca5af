#pragma once

// The VM change records: every change the inventory learns about a VM travels as one of them. The
// VM monitor and the inventory's operations build them on every host; the inventory applies them
// on its update queue and announces each applied batch as one Notification of the record's type;
// a slave also sends them to the master as cluster messages 7, 8 and 9, whose bodies are the text
// forms below, read back on the master byte for byte as written. ExecutionInterrupt never leaves
// the host.

#include <cstdint>
#include <iosfwd>
#include <memory>
#include <string>

#include "tamsk/lib/brask/main/ref.h"
#include "tamsk/lib/pektra/typeInfo.h"
#include "zarv/vask/public/ravikNotification.h"
#include "zarv/vask/ravik/inventory/inventoryVm.h"
#include "zarv/vask/ravik/inventory/triState.h"

namespace Tamsk {
namespace Vm {
class QuestionInfo;
}
}  // namespace Tamsk

namespace Vask {
namespace Notifications {

// Power, protection, fault tolerance, reservations, network and datastore use of one VM. Absent
// or unset fields carry no news; a new record has every field absent, unset, empty or null.
class VmStateChange : public Change {
public:
   enum : uint32_t { kType = 7 };
   // Power states and reasons as the VM record codes them.
   enum : uint32_t { kPoweredOn = 0, kPoweredOff = 1, kPowerUnknown = 2 };
   enum : uint32_t { kUserAction = 0, kRavikPowerOff = 1 };

   VmStateChange() = default;
   explicit VmStateChange(const std::string &id) : _id(id) {}
   // The VM snapshot change: the record's complete state, sharing its two switch maps and with a
   // deep copy of its datastores in use.
   explicit VmStateChange(const Inventory::Vm &vm);

   using Change::Serialize;
   using Change::ToString;
   void Serialize(std::ostream &out) const override;
   // Replaces the content of out with the text form.
   void Serialize(std::string &out) const;
   // False, with an error line, for a text that does not read; what was read stays.
   bool Deserialize(std::istream &in) override;
   bool Deserialize(const std::string &text);
   uint32_t GetType() const override { return kType; }
   // One line naming the fields that are present.
   void ToString(std::ostream &out) const override;
   std::string ToString() const override;
   // Applies the change as a change of this host.
   bool Apply() override;
   // On the update queue under the inventory lock: merges the change into the process-wide
   // inventory; true when it is to be announced. vnicReservationDecreased tells whether a vNIC's
   // reserved bandwidth went down.
   virtual bool Apply(bool &vnicReservationDecreased);

   std::string _id;
   Pektra::Optional<uint32_t> _pwrState;
   TriBool _pwrLocalHost;
   Pektra::Optional<uint32_t> _pwrStateReason;
   Pektra::Optional<uint32_t> _ftState;
   // Null: the VM left fault tolerance.
   TriState<std::string> _ftPaircfg;
   Pektra::Optional<uint32_t> _type;
   TriBool _isCptFt;
   TriState<bool> _cleanPwrOff;
   TriState<int64_t> _memRes;
   TriState<int64_t> _cpuRes;
   Pektra::Optional<int64_t> _overhead;
   TriBool _removed;
   TriBool _protected;
   TriBool _desireProtected;
   // Present only with the flag set and a map; the maps are never changed once shared.
   Pektra::Optional<std::shared_ptr<const Inventory::Vm::DvsSwitchMap>> _dvsSwitchMap;
   Pektra::Optional<std::shared_ptr<const Inventory::Vm::VnicReservationMap>> _vnicResInfo;
   Pektra::Optional<int32_t> _numCpu;
   Pektra::Optional<int32_t> _configuredMemoryMB;
   std::string _moId;
   // The reporting host: empty for this host's own changes.
   std::string _host;
   TriBool _unProtectReq;
   Pektra::Optional<uint32_t> _cnxState;
   // Null when the change does not carry the VM's datastores.
   std::shared_ptr<const Inventory::Vm::DatastoresInUse> _datastoresInUse;
   Pektra::Optional<std::string> _vmFaultDomainId;
};

// Guest and application heartbeats, tools status, guest kernel crash and online standby.
class VmHeartbeatStateChange : public Change {
public:
   enum : uint32_t { kType = 8 };

   VmHeartbeatStateChange() = default;
   explicit VmHeartbeatStateChange(const std::string &id) : _id(id) {}

   using Change::Serialize;
   void Serialize(std::ostream &out) const override;
   void Serialize(std::string &out) const;
   bool Deserialize(std::istream &in) override;
   bool Deserialize(const std::string &text);
   uint32_t GetType() const override { return kType; }
   // True when the VM's heartbeat statuses or kernel-crash flag changed; completes the record's
   // guest heartbeat status from the VM.
   bool Apply() override;

   std::string _id;
   Pektra::Optional<uint32_t> _guestHeartbeatStatus;
   TriBool _guestKernelCrashed;
   Pektra::Optional<uint32_t> _appHeartbeatStatus;
   Pektra::Optional<uint32_t> _toolsStatus;
   TriBool _onlineStandby;
};

// The application state of one VM.
class VmAppStateChange : public Change {
public:
   enum : uint32_t { kType = 9 };

   VmAppStateChange() = default;
   explicit VmAppStateChange(const std::string &id) : _id(id) {}

   using Change::Serialize;
   void Serialize(std::ostream &out) const override;
   void Serialize(std::string &out) const;
   bool Deserialize(std::istream &in) override;
   bool Deserialize(const std::string &text);
   uint32_t GetType() const override { return kType; }
   // True when the VM's application state changed.
   bool Apply() override;

   std::string _id;
   Pektra::Optional<uint32_t> _appState;
};

// Tells the execution manager of a VM that was unregistered or asks a question. It has no text
// form and is never applied.
class ExecutionInterrupt : public Change {
public:
   ExecutionInterrupt();
   ExecutionInterrupt(const std::string &id, const std::string &moId);
   ~ExecutionInterrupt() override;

   // Empty when the inventory does not know the VM.
   std::string _id;
   std::string _moId;
   // True when the VM was unregistered from the host.
   TriBool _removed;
   // The question the VM asks; null when none.
   Brask::Ref<Tamsk::Vm::QuestionInfo> _question;
};

// A batch announced with its Notification's 64-bit field non-zero lists every VM of this host:
// VMs missing from it are not powered on here.
inline bool IsFullVmList(const Notification<VmStateChange> &batch) { return batch.reserved != 0; }

// The message parser's factories for types 7, 8 and 9: a new record read from the body, stored in
// out (which releases what it held); the result of its Deserialize.
bool NewVmStateChange(const std::string &text, Brask::Ref<VmStateChange> &out);
bool NewVmHeartbeatStateChange(const std::string &text, Brask::Ref<VmHeartbeatStateChange> &out);
bool NewVmAppStateChange(const std::string &text, Brask::Ref<VmAppStateChange> &out);

}  // namespace Notifications
}  // namespace Vask
