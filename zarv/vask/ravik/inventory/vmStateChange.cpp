// The VM change records' text forms, their readers and renderings.

#include <iterator>
#include <sstream>

#include "lib/misc/featureState.h"
#include "tamsk/lib/brask/main/exception.h"
#include "tamsk/lib/brask/main/logger.h"
#include "tamsk/tamskTypes.h"
#include "zarv/common/agentUtil.h"
#include "zarv/vask/ravik/inventory/changeText.h"
#include "zarv/vask/ravik/inventory/inventoryManager.h"
#include "zarv/vask/ravik/inventory/vm.h"

namespace Vask {
namespace Notifications {

using namespace Brask::Service;
using namespace ChangeText;
using Inventory::InvtLogger;
using Inventory::Vm;

namespace {

// Gates one element of the change text, so writer and reader must get the same answer here, or the
// elements after it shift by one.
bool RemotePlacementEnabled() { return FEATURE_ENABLED(FEATURE_REMOTE_PLACEMENT); }

template <class... Args>
void LogError(const char *format, const Args &...args) {
   if (InvtLogger()->level >= kLogError) {
      Log(InvtLogger(), kLogError, format, args...);
   }
}

// The whole text: the readers' messages quote it.
std::string ReadAll(std::istream &stream) {
   // Stream buffer iterators take the bytes raw, from the current position to the end; extraction
   // with >> would drop the whitespace that ids and names may hold. The caller's stream is left at
   // its end.
   return std::string{std::istreambuf_iterator<char>(stream), std::istreambuf_iterator<char>()};
}

// Builds the text in a stream of its own and then assigns it, so whatever out held before is
// replaced, not appended to. The ostringstream argument selects the record's stream overload,
// which keeps the string overload from calling itself.
template <class Record>
void SerializeToString(const Record &record, std::string &out) {
   std::ostringstream stream;
   record.Serialize(stream);
   out = stream.str();
}

template <class Record>
bool DeserializeString(Record &record, const std::string &text) {
   std::istringstream in(text);
   return record.Deserialize(in);
}

// A shared map counts only with its flag set and a map behind it.
template <class Map>
const Map *Present(const Pektra::Optional<std::shared_ptr<const Map>> &field) {
   return field.isSet ? field.value.get() : nullptr;
}

// A TriBool written as a number, read back with any non-zero number as true.
void WriteNumericTriBool(TokenWriter &writer, const TriBool &field) {
   writer.Flag(field.IsSet());
   if (field.IsSet()) {
      writer.Number(field.IsTrue() ? 1 : 0);
   }
}

void ReadNumericTriBool(std::istream &in, TriBool &field) {
   bool isSet = false;
   in >> isSet;
   if (isSet) {
      int32_t value = 0;
      in >> value;
      field.Set(value != 0);
   }
}

// The end of a read: a stream that failed anywhere fails the record.
bool CheckStream(const std::istream &in, const char *format, const std::string &text) {
   // Reaching the end of the text while reading the last number sets just the eof bit, which
   // fail() ignores, so a complete text passes. A missing or malformed number sets the fail bit,
   // and that stays set through the later reads.
   if (in.fail()) {
      LogError(format, text);
      return false;
   }
   return true;
}

// A present flag, an entry count and the entries, each read by readEntry into a new map that
// replaces the field's. A negative count or a failed entry fails the map.
template <class Map, class ReadEntry>
bool ReadSharedMap(std::istream &in, Pektra::Optional<std::shared_ptr<const Map>> &field, ReadEntry readEntry) {
   // Starts false because a stream that has already failed leaves the variable untouched; the
   // field is then kept and the caller's final check reports the failure.
   bool present = false;
   in >> present;
   if (!present) {
      return true;
   }
   int32_t count = 0;
   in >> count;
   if (count < 0) {
      return false;
   }
   auto map = std::make_shared<Map>();
   for (int32_t i = 0; i < count; ++i) {
      int32_t key = 0;
      in >> key;
      // Indexing creates the entry or finds an earlier one with the same key, so for a repeated
      // key the last one read stays: "1 2 1 1 a 1 b 1 1 c 1 d" gives {1: {c, d}}.
      if (!readEntry((*map)[key])) {
         return false;
      }
   }
   // Reached only after the loop ended without a failed entry, so a map that fails halfway leaves
   // the field's old value in place.
   field = std::shared_ptr<const Map>(std::move(map));
   return true;
}

bool ReadDvsSwitchMap(std::istream &in, Pektra::Optional<std::shared_ptr<const Vm::DvsSwitchMap>> &field) {
   return ReadSharedMap(in, field, [&in](std::pair<std::string, std::string> &entry) {
      return ReadString(in, entry.first) && ReadString(in, entry.second);
   });
}

bool ReadVnicResInfo(std::istream &in, Pektra::Optional<std::shared_ptr<const Vm::VnicReservationMap>> &field) {
   return ReadSharedMap(in, field, [&in](Brask::Ref<Vm::VnicReservation> &entry) {
      // A later entry of the same key replaces the earlier one whole.
      entry = Brask::Ref<Vm::VnicReservation>(new Vm::VnicReservation());
      if (!ReadString(in, entry->_backingId)) {
         return false;
      }
      int32_t switchType = 0;
      in >> entry->_reservation >> switchType;
      // Serialize writes the unsigned type as int32_t; the cast back restores values above the
      // signed range, so 4294967295 travels as -1 and returns unchanged.
      entry->_switchType = static_cast<uint32_t>(switchType);
      return true;
   });
}

const char *PowerStateReasonText(uint32_t reason) {
   switch (reason) {
   case VmStateChange::kUserAction:
      return "user action";
   case VmStateChange::kRavikPowerOff:
      return "ravik power off";
   default:
      return "";
   }
}

void WriteTriBool(std::ostream &out, const char *key, const TriBool &field) {
   if (field.IsSet()) {
      out << key << (field.IsTrue() ? 1 : 0);
   }
}

template <class T>
void WriteTriState(std::ostream &out, const char *key, const TriState<T> &field) {
   if (!field.IsSet()) {
      return;
   }
   out << key;
   if (field.IsNull()) {
      out << "(null)";
   } else if constexpr (std::is_same_v<T, bool>) {
      // An explicit 1 or 0 keeps the output independent of a boolalpha flag on the caller's
      // stream.
      out << (field.value ? 1 : 0);
   } else {
      out << field.value;
   }
}

}  // namespace

// Takes a snapshot of the record. Removal, power-off reason, host, connection state and the
// unprotect request are not filled in here and stay at their defaults. The two network maps are
// shared with the record by pointer, while the datastore map is copied.
VmStateChange::VmStateChange(const Vm &vm) : _id(vm.id) {
   _moId = vm.moId;
   _pwrState = vm.powerState;
   // An unknown local power state leaves the field unset, which differs from false, a known state
   // other than powered on.
   if (vm.localPowerState.isSet) {
      _pwrLocalHost.Set(vm.localPowerState.value == Vm::kPoweredOn);
   }
   _ftState = vm.ftState;
   if (vm.ftPairCfg.isSet) {
      _ftPaircfg.SetValue(vm.ftPairCfg.value);
   } else {
      // Null, not unset: a null is written as "1 1" and overwrites the reader's old partner,
      // whereas an unset field is written as "0" and leaves the old one standing.
      _ftPaircfg.SetNull();
   }
   _type = vm.type;
   _isCptFt = vm.isCptFt;
   if (vm.cleanPowerOff.IsSet()) {
      _cleanPwrOff.SetValue(vm.cleanPowerOff.IsTrue());
   } else {
      _cleanPwrOff.SetNull();
   }
   _memRes.SetValue(static_cast<int64_t>(vm.memReservation));
   _cpuRes.SetValue(static_cast<int64_t>(vm.cpuReservation));
   _overhead = static_cast<int64_t>(vm.memOverhead);
   _protected.Set(vm.actualProtected);
   _desireProtected.Set(vm.desiredProtected);
   // Assigning marks both fields as set even when the record has no map; Present() filters that
   // out, and Serialize then writes a plain 0.
   _dvsSwitchMap = vm.dvsSwitchMap;
   _vnicResInfo = vm.vnicReservations;
   _numCpu = vm.numCpu;
   _configuredMemoryMB = static_cast<int32_t>(vm.configuredMemoryMB);
   if (vm.hasFaultDomainId) {
      _vmFaultDomainId = vm.faultDomainId;
   }
   // The record's map may be replaced while this change travels: the change keeps its own keys.
   auto datastores = std::make_shared<Vm::DatastoresInUse>();
   if (vm.datastoresInUse) {
      for (const auto &[key, swapOnly] : *vm.datastoresInUse) {
         (*datastores)[key ? std::make_shared<StringKey>(key->GetString()) : nullptr] = swapOnly;
      }
   }
   // Not null after this constructor: a record without a map gives an empty one.
   _datastoresInUse = std::move(datastores);
}

// The element order is the format: nothing in the text names a field, so a change here needs the
// same change in Deserialize. Optional elements start with a flag, 1 followed by the value or a
// lone 0.
void VmStateChange::Serialize(std::ostream &out) const {
   TokenWriter writer;
   // Id and MoId stand with no separator between them; the length before each string is what
   // splits them. Id "a" with an empty MoId gives "1 a0 ", with MoId "vm 7" it gives "1 a4 vm 7".
   writer.Adjacent(_id);
   writer.Adjacent(_moId);
   writer.OptionalNumber<int32_t>(_pwrState);
   writer.OptionalNumber<int32_t>(_pwrStateReason);
   writer.OptionalNumber<int32_t>(_ftState);
   // Three forms: "0" for unset, "1 1" for null, "1 0" and then the value otherwise.
   writer.Tri(_ftPaircfg);
   writer.OptionalNumber<int32_t>(_type);
   // This one has no null, so "1 1" means true here but null in the next element.
   writer.Tri(_isCptFt);
   writer.Tri(_cleanPwrOff);
   writer.Tri(_memRes);
   writer.Tri(_cpuRes);
   writer.OptionalNumber(_overhead);
   writer.Tri(_removed);

   const Vm::DvsSwitchMap *dvsSwitchMap = Present(_dvsSwitchMap);
   writer.Flag(dvsSwitchMap != nullptr);
   if (dvsSwitchMap != nullptr) {
      writer.Number(dvsSwitchMap->size());
      for (const auto &[key, entry] : *dvsSwitchMap) {
         writer.Number(key);
         writer.String(entry.first);
         writer.String(entry.second);
      }
   }
   const Vm::VnicReservationMap *vnicResInfo = Present(_vnicResInfo);
   writer.Flag(vnicResInfo != nullptr);
   if (vnicResInfo != nullptr) {
      writer.Number(vnicResInfo->size());
      // Takes the place of a null reservation: skipping the entry would leave the count above too
      // high and shift what follows.
      const Vm::VnicReservation none;
      for (const auto &[key, reservation] : *vnicResInfo) {
         const Vm::VnicReservation &entry = reservation ? *reservation : none;
         writer.Number(key);
         writer.String(entry._backingId);
         writer.Number(entry._reservation);
         writer.Number(static_cast<int32_t>(entry._switchType));
      }
   }
   writer.OptionalNumber(_numCpu);
   if (RemotePlacementEnabled()) {
      writer.OptionalNumber(_configuredMemoryMB);
   }
   writer.Flag(_vmFaultDomainId.isSet);
   if (_vmFaultDomainId.isSet) {
      writer.String(_vmFaultDomainId.value);
   }
   // There is no flag here, just a count, so a null map and an empty one give the same "0".
   if (_datastoresInUse) {
      writer.Number(_datastoresInUse->size());
      for (const auto &[key, swapOnly] : *_datastoresInUse) {
         // A null key is written as the empty string and comes back as a key with empty text, no
         // longer null.
         writer.String(key ? key->GetString() : std::string());
         writer.Flag(swapOnly);
      }
   } else {
      writer.Number(0);
   }
   out << writer.Text();
}

void VmStateChange::Serialize(std::string &out) const { SerializeToString(*this, out); }

// Reads the elements in Serialize's order. An element marked absent keeps the record's current
// value, so reading into a used record merges. Strings and maps fail at once with their own
// message; bad numbers are caught by the check at the end. After a failure the fields already read
// keep their new values.
bool VmStateChange::Deserialize(std::istream &stream) {
   const std::string text = ReadAll(stream);
   std::istringstream in(text);
   // Strings land here first, so that a failed read leaves the old id or MoId for the message to
   // name.
   std::string value;
   if (!ReadString(in, value)) {
      LogError("Error deserializing vmId: %1 (%2)", _id, text);
      return false;
   }
   _id = value;
   if (!ReadString(in, value)) {
      LogError("Error deserializing calydMoId: %1 (%2)", _moId, text);
      return false;
   }
   _moId = value;
   ReadOptional<int32_t>(in, _pwrState);
   if (_pwrState.isSet && _pwrState.value == kPoweredOn && _moId.empty()) {
      LogError(
         "MoID missing for powered on vm %1. If exists when processing a failure, the PM may make incorrect "
         "placements",
         _id);
   }
   ReadOptional<int32_t>(in, _pwrStateReason);
   ReadOptional<int32_t>(in, _ftState);

   // Must start false: once the stream has failed, extraction changes nothing, the string branch
   // is skipped and the closing check reports the general message.
   bool ftPaircfgSet = false;
   in >> ftPaircfgSet;
   if (ftPaircfgSet) {
      bool isNull = false;
      in >> isNull;
      if (isNull) {
         _ftPaircfg.SetNull();
      } else if (ReadString(in, value)) {
         _ftPaircfg.SetValue(value);
      } else {
         const std::string current = !_ftPaircfg.IsSet() ? "unset" : _ftPaircfg.IsNull() ? "null" : _ftPaircfg.value;
         LogError("Error deserializing ftPairCfg: %1 (%2)", current, text);
         return false;
      }
   }
   ReadOptional<int32_t>(in, _type);
   ReadTri(in, _isCptFt);
   ReadTri(in, _cleanPwrOff);
   ReadTri(in, _memRes);
   ReadTri(in, _cpuRes);
   ReadOptional(in, _overhead);
   ReadTri(in, _removed);
   if (!ReadDvsSwitchMap(in, _dvsSwitchMap)) {
      LogError("Error deserializing dvsSwitchMap. data=%1", text);
      return false;
   }
   if (!ReadVnicResInfo(in, _vnicResInfo)) {
      LogError("Error deserializing vnic reservation list, data=%1", text);
      return false;
   }
   ReadOptional(in, _numCpu);
   // Both ends follow the same switch: a writer with the switch off never wrote the element.
   if (RemotePlacementEnabled()) {
      ReadOptional(in, _configuredMemoryMB);
   }
   bool faultDomainSet = false;
   in >> faultDomainSet;
   if (faultDomainSet) {
      if (!ReadString(in, value)) {
         LogError("Error deserializing vmFdId. data=%1", text);
         return false;
      }
      _vmFaultDomainId = value;
   }
   // A count of 0 keeps the current map: as null and empty are written alike, an empty list cannot
   // clear it.
   int32_t datastoreCount = 0;
   in >> datastoreCount;
   if (datastoreCount > 0) {
      auto datastores = std::make_shared<Vm::DatastoresInUse>();
      for (int32_t i = 0; i < datastoreCount; ++i) {
         std::string datastore;
         if (!ReadString(in, datastore)) {
            LogError("Error deserializing datastoresInUse: %1, %2 (%3)", datastore, i, text);
            return false;
         }
         bool swapOnly = false;
         in >> swapOnly;
         (*datastores)[std::make_shared<StringKey>(datastore)] = swapOnly;
      }
      _datastoresInUse = std::move(datastores);
   }
   return CheckStream(in, "Error deserializing vm state message: %1", text);
}

bool VmStateChange::Deserialize(const std::string &text) { return DeserializeString(*this, text); }

// Renders for people, not for Deserialize: the order differs from the text form, and host,
// protection, connection and local power state appear here although they are not serialized.
void VmStateChange::ToString(std::ostream &out) const {
   out << "id=" << _id;
   if (!_moId.empty()) {
      out << " moId=" << _moId;
   }
   out << " host=" << _host;
   WriteTriBool(out, " removed=", _removed);
   if (_pwrState.isSet) {
      out << " pwrState=" << Inventory::PowerStateText(_pwrState.value);
   }
   if (_pwrStateReason.isSet) {
      out << " pwrStateReason=" << PowerStateReasonText(_pwrStateReason.value);
   }
   WriteTriState(out, " cleanPwrOff=", _cleanPwrOff);
   WriteTriBool(out, " pwrLocalHost=", _pwrLocalHost);
   WriteTriBool(out, " protected=", _protected);
   WriteTriBool(out, " desireProtected=", _desireProtected);
   WriteTriBool(out, " unProtectReq=", _unProtectReq);
   if (_cnxState.isSet) {
      out << " cnxState=" << Inventory::ConnectionStateText(_cnxState.value);
   }
   WriteTriState(out, " memRes=", _memRes);
   WriteTriState(out, " cpuRes=", _cpuRes);
   if (_overhead.isSet) {
      out << " overhead=" << _overhead.value;
   }
   if (_type.isSet) {
      out << " type=" << Inventory::VmTypeText(_type.value);
   }
   if (_ftState.isSet) {
      out << " ftState=" << static_cast<int32_t>(_ftState.value);
   }
   WriteTriState(out, " ftPaircfg=", _ftPaircfg);
   WriteTriBool(out, " isCptFt=", _isCptFt);
   if (const Vm::DvsSwitchMap *dvsSwitchMap = Present(_dvsSwitchMap)) {
      out << " dvsSwitchMap=";
      for (const auto &[key, entry] : *dvsSwitchMap) {
         out << " [" << key << " : " << entry.first << " : " << entry.second << "]";
      }
   }
   if (const Vm::VnicReservationMap *vnicResInfo = Present(_vnicResInfo)) {
      out << " vnicResInfo=";
      for (const auto &[key, reservation] : *vnicResInfo) {
         // Null reservations are passed over here, whereas Serialize writes a default entry for
         // them.
         if (reservation) {
            out << " [" << key << " : " << reservation->_backingId << " : " << reservation->_reservation << " : "
                << Inventory::SwitchTypeText(reservation->_switchType) << "]";
         }
      }
   }
   if (_numCpu.isSet) {
      out << " numCpu=" << _numCpu.value;
   }
   if (_configuredMemoryMB.isSet && RemotePlacementEnabled()) {
      out << " configuredMemoryMB=" << _configuredMemoryMB.value;
   }
   if (_vmFaultDomainId.isSet) {
      out << " vmFaultDomainId=" << _vmFaultDomainId.value;
   }
   if (_datastoresInUse && !_datastoresInUse->empty()) {
      out << " datastoresInUse:";
      for (const auto &[key, swapOnly] : *_datastoresInUse) {
         // Writes the length before the id and no separator, so ids ds-1 and ds-2 come out as "4
         // ds-14 ds-2".
         WriteString(key ? key->GetString() : std::string(), out);
         if (swapOnly) {
            out << " SwapOnly";
         }
      }
   }
}

std::string VmStateChange::ToString() const {
   std::ostringstream out;
   ToString(out);
   return out.str();
}

bool VmStateChange::Apply() {
   bool vnicReservationDecreased = false;
   return Apply(vnicReservationDecreased);
}

// The change has no update logic of its own: the inventory singleton does the work and supplies
// both results.
bool VmStateChange::Apply(bool &vnicReservationDecreased) {
   return Inventory::InventoryManagerImpl::GetInstance()->ApplyVmChange(*this, vnicReservationDecreased);
}

void VmHeartbeatStateChange::Serialize(std::ostream &out) const {
   TokenWriter writer;
   writer.String(_id);
   writer.OptionalNumber<int32_t>(_guestHeartbeatStatus);
   WriteNumericTriBool(writer, _guestKernelCrashed);
   writer.OptionalNumber<int32_t>(_appHeartbeatStatus);
   writer.OptionalNumber<int32_t>(_toolsStatus);
   WriteNumericTriBool(writer, _onlineStandby);
   out << writer.Text();
}

void VmHeartbeatStateChange::Serialize(std::string &out) const { SerializeToString(*this, out); }

// Same scheme as VmStateChange::Deserialize: a bad id fails at once, numbers are judged together
// at the end, and absent elements keep their values.
bool VmHeartbeatStateChange::Deserialize(std::istream &stream) {
   const std::string text = ReadAll(stream);
   std::istringstream in(text);
   std::string value;
   if (!ReadString(in, value)) {
      LogError("Error deserializing vmId from VmHeartbeatChange : %1 (%2)", _id, text);
      return false;
   }
   _id = value;
   ReadOptional<int32_t>(in, _guestHeartbeatStatus);
   ReadNumericTriBool(in, _guestKernelCrashed);
   ReadOptional<int32_t>(in, _appHeartbeatStatus);
   ReadOptional<int32_t>(in, _toolsStatus);
   ReadNumericTriBool(in, _onlineStandby);
   return CheckStream(in, "Error deserializing VmHeartbeatStateChange message: %1", text);
}

bool VmHeartbeatStateChange::Deserialize(const std::string &text) { return DeserializeString(*this, text); }

void VmAppStateChange::Serialize(std::ostream &out) const {
   TokenWriter writer;
   writer.String(_id);
   writer.OptionalNumber<int32_t>(_appState);
   out << writer.Text();
}

void VmAppStateChange::Serialize(std::string &out) const { SerializeToString(*this, out); }

bool VmAppStateChange::Deserialize(std::istream &stream) {
   const std::string text = ReadAll(stream);
   std::istringstream in(text);
   std::string value;
   if (!ReadString(in, value)) {
      LogError("Error deserializing vmId from VmAppStateChange : %1 (%2)", _id, text);
      return false;
   }
   _id = value;
   // The flag must be 0 or 1, since extracting a bool from another number fails the stream: "1 v 7
   // 1" is refused.
   ReadOptional<int32_t>(in, _appState);
   return CheckStream(in, "Error deserializing VmAppStateChange message: %1", text);
}

bool VmAppStateChange::Deserialize(const std::string &text) { return DeserializeString(*this, text); }

ExecutionInterrupt::ExecutionInterrupt() = default;

ExecutionInterrupt::ExecutionInterrupt(const std::string &id, const std::string &moId) : _id(id), _moId(moId) {}

ExecutionInterrupt::~ExecutionInterrupt() = default;

// The caller's reference is pointed at a new record before parsing, so even on false it holds a
// non-null, perhaps partly filled record, and the earlier record stays untouched. A fresh record
// also means nothing from an older change is merged in.
bool NewVmStateChange(const std::string &text, Brask::Ref<VmStateChange> &out) {
   out = Brask::MakeRef<VmStateChange>();
   return out->Deserialize(text);
}

bool NewVmHeartbeatStateChange(const std::string &text, Brask::Ref<VmHeartbeatStateChange> &out) {
   out = Brask::MakeRef<VmHeartbeatStateChange>();
   return out->Deserialize(text);
}

bool NewVmAppStateChange(const std::string &text, Brask::Ref<VmAppStateChange> &out) {
   out = Brask::MakeRef<VmAppStateChange>();
   return out->Deserialize(text);
}

}  // namespace Notifications
}  // namespace Vask
