/*
 * Carries host change records between their text form and the inventory. Serialize and Deserialize
 * walk the fields in one fixed order without names or tags, so a field added to one must be added
 * to the other at the same place. Apply picks the inventory key, finds or creates the Host, then
 * compares each set field with the stored value and copies over those that differ. Its steps share
 * capacityIncreased, so their order matters: the physical NIC step overwrites what earlier steps
 * put there, and the limits after it can raise it again.
 */
#include "zarv/vask/ravik/inventory/hostStateChange.h"

#include <iterator>
#include <sstream>
#include <unordered_set>
#include <utility>

#include "lib/misc/featureState.h"
#include "tamsk/lib/brask/main/logIfEnabled.h"
#include "tamsk/lib/brask/main/logger.h"
#include "zarv/common/agentUtil.h"
#include "zarv/vask/ravik/inventory/changeText.h"
#include "zarv/vask/ravik/interfaces/clusterManager.h"
#include "zarv/vask/ravik/interfaces/clusterSlaveState.h"
#include "zarv/vask/ravik/inventory/inventoryManager.h"

namespace Vask {
namespace Notifications {

using namespace Brask::Service;
using Inventory::Host;
using Inventory::InvtLogger;
using namespace ChangeText;

namespace {

// Gates the same five load and hardware fields in Serialize, Deserialize and Apply; a field added
// behind the switch needs all three.
bool RemotePlacementEnabled() { return FEATURE_ENABLED(FEATURE_REMOTE_PLACEMENT); }

// A map's set flag, its entry count and the entries, each read by readEntry into the map. A
// stream that fails at the flag fails the map, so that a malformed number before it is not read as
// an unset map and the text accepted. With stopAtEnd, a text that ends early ends the entries.
template <class Map, class ReadEntry>
bool ReadMap(std::istream &in, HostStateChange::OptionalMap<Map> &field, bool stopAtEnd, ReadEntry readEntry) {
   bool isSet = false;
   in >> isSet;
   if (in.fail()) {
      return false;
   }
   // The field is left untouched, so a map that was set before the read would survive. Deserialize
   // therefore suits a fresh record.
   if (!isSet) {
      return true;
   }
   int32_t count = 0;
   in >> count;
   // A count of 0 is valid and gives a set but empty map, which is not the same as an unset one.
   if (in.fail() || count < 0) {
      return false;
   }
   // Entries gather in a local map, so a failure halfway leaves the field as it was.
   Map map;
   // With stopAtEnd the count is only an upper bound: a count of 3 with two entries behind it
   // gives a set map of two. Without it the third readEntry has to fail the map.
   for (int32_t i = 0; i < count && !(stopAtEnd && AtEnd(in)); ++i) {
      if (!readEntry(map)) {
         return false;
      }
   }
   field.isSet = true;
   field.map = std::move(map);
   return true;
}

// A count, then that many strings, each handed to add.
template <class Add>
bool ReadStrings(std::istream &in, bool stopAtEnd, Add add) {
   // Strings handed to add before a failure are not taken back; the callers drop their container
   // when this returns false.
   int32_t count = 0;
   in >> count;
   if (in.fail() || count < 0) {
      return false;
   }
   for (int32_t i = 0; i < count && !(stopAtEnd && AtEnd(in)); ++i) {
      std::string text;
      if (!Vask::ReadString(in, text)) {
         return false;
      }
      add(std::move(text));
   }
   return true;
}

// Reads key, uuid, port count, then the counted NIC names, the order in which Serialize writes
// them. A text cut short inside the map is an error here.
bool ReadDvsSwitchInfoMap(std::istream &in, HostStateChange::OptionalMap<Host::DvsSwitchInfoMap> &field) {
   return ReadMap(in, field, false, [&](Host::DvsSwitchInfoMap &map) {
      std::string key;
      std::string dvsUuid;
      if (!Vask::ReadString(in, key) || !Vask::ReadString(in, dvsUuid)) {
         return false;
      }
      // Not checked on its own: a failed stream stays failed, so a bad number makes the count read
      // in ReadStrings fail.
      int32_t numPortsAvailable = 0;
      in >> numPortsAvailable;
      std::unordered_set<std::string> pnics;
      if (!ReadStrings(in, false, [&](std::string pnic) { pnics.insert(std::move(pnic)); })) {
         return false;
      }
      // A repeated key keeps the last entry. The info object is new on each read, so SameObjects
      // never takes a map read from text for the stored one unless both are empty.
      map[key] = Brask::MakeRef<Host::ProxySwitchInfo>(std::move(dvsUuid), numPortsAvailable, std::move(pnics));
      return true;
   });
}

bool ReadOmbrixNetworkInfoMap(std::istream &in, HostStateChange::OptionalMap<Host::OmbrixNetworkInfoMap> &field) {
   return ReadMap(in, field, false, [&](Host::OmbrixNetworkInfoMap &map) {
      std::string key;
      if (!Vask::ReadString(in, key)) {
         return false;
      }
      // A vector keeps order and duplicates, and both count when Apply compares the lists.
      std::vector<std::string> names;
      if (!ReadStrings(in, false, [&](std::string name) { names.push_back(std::move(name)); })) {
         return false;
      }
      map[key] = std::move(names);
      return true;
   });
}

bool ReadVersion(std::istream &in, HostStateChange::Optional<std::string> &field) {
   bool isSet = false;
   in >> isSet;
   if (in.fail()) {
      return false;
   }
   if (!isSet) {
      return true;
   }
   // Read into a local first, so a failed read does not mark the version as set.
   std::string version;
   if (!Vask::ReadString(in, version)) {
      return false;
   }
   field.SetValue(version);
   return true;
}

// Unlike the other maps this one accepts a text that ends early, both between NICs and inside a
// list of virtual NICs. A text that ends before an entry's virtual NIC count still fails, since
// that count is read without asking for the end.
bool ReadPhysicalNicInfoMap(std::istream &in, HostStateChange::OptionalMap<Host::PhysicalNicInfoMap> &field) {
   return ReadMap(in, field, true, [&](Host::PhysicalNicInfoMap &map) {
      std::string device;
      if (!Vask::ReadString(in, device)) {
         return false;
      }
      int64_t bandwidth = 0;
      in >> bandwidth;
      std::unordered_set<std::string> vnics;
      if (!ReadStrings(in, true, [&](std::string vnic) { vnics.insert(std::move(vnic)); })) {
         return false;
      }
      map[device] = Brask::MakeRef<Host::PhysicalNicInfo>(bandwidth, std::move(vnics));
      return true;
   });
}

void LogReadError(const char *format, const std::string &text) {
   if (InvtLogger()->level >= kLogError) {
      Log(InvtLogger(), kLogError, format, text);
   }
}

}  // namespace

// The flag in front of each optional part tells the reader whether anything follows. An unset map
// costs one flag, while a set empty map costs the flag and a count of 0.
void HostStateChange::Serialize(std::ostream &out) const {
   TokenWriter writer;
   writer.Flag(removed);
   writer.OptionalNumber(reservedMem);
   writer.OptionalNumber(reservedCpu);
   writer.OptionalNumber(unreservedMem);
   writer.OptionalNumber(unreservedCpu);
   writer.Flag(capacityIncreased);
   writer.OptionalNumber(calydHttpPort);

   writer.Flag(dvsSwitchInfoMap.isSet);
   if (dvsSwitchInfoMap.isSet) {
      writer.Number(dvsSwitchInfoMap.map.size());
      for (const auto &[key, info] : dvsSwitchInfoMap.map) {
         writer.String(key);
         writer.String(info->dvsUuid);
         writer.Number(info->numPortsAvailable);
         writer.Number(info->pnics.size());
         // The names come from an unordered set, so equal records can give different texts; texts
         // are no measure of equality.
         for (const std::string &pnic : info->pnics) {
            writer.String(pnic);
         }
      }
   }

   writer.Flag(ombrixNetworkInfoMap.isSet);
   if (ombrixNetworkInfoMap.isSet) {
      writer.Number(ombrixNetworkInfoMap.map.size());
      for (const auto &[key, names] : ombrixNetworkInfoMap.map) {
         writer.String(key);
         writer.Number(names.size());
         for (const std::string &name : names) {
            writer.String(name);
         }
      }
   }

   writer.Flag(version.isSet);
   if (version.isSet) {
      writer.String(version.value);
   }
   writer.Tri(maxVm);
   writer.Tri(maxVCpu);
   // Anything but 0 and 1 goes out as unset. The receiver then sees one false flag and keeps its
   // -1.
   const bool maintenanceSet = inMaintenanceMode == 0 || inMaintenanceMode == 1;
   writer.Flag(maintenanceSet);
   if (maintenanceSet) {
      writer.Flag(inMaintenanceMode == 1);
   }

   writer.Flag(physicalNicInfoMap.isSet);
   if (physicalNicInfoMap.isSet) {
      writer.Number(physicalNicInfoMap.map.size());
      for (const auto &[device, info] : physicalNicInfoMap.map) {
         writer.String(device);
         writer.Number(info->availableBandwidthForVMTraffic);
         writer.Number(info->placedVnics.size());
         for (const std::string &vnic : info->placedVnics) {
            writer.String(vnic);
         }
      }
   }

   // These fields come last, so a text written without them is still a readable prefix of the
   // longer form.
   if (RemotePlacementEnabled()) {
      writer.OptionalNumber(cpuLoadMHz);
      writer.OptionalNumber(memLoadMB);
      writer.OptionalNumber(cpuFrequencyHz);
      writer.OptionalNumber(numCpuCores);
      writer.OptionalNumber(totalMemoryBytes);
   }
   out << writer.Text();
}

bool HostStateChange::Deserialize(std::istream &stream) {
   // The messages quote the whole text.
   const std::string text{std::istreambuf_iterator<char>(stream), std::istreambuf_iterator<char>()};
   std::istringstream in(text);
   in >> removed;
   // The results of these reads are not looked at one by one. The stream keeps its failure, and
   // the check behind capacityIncreased catches it for all of them.
   ReadOptional(in, reservedMem);
   ReadOptional(in, reservedCpu);
   ReadOptional(in, unreservedMem);
   ReadOptional(in, unreservedCpu);
   in >> capacityIncreased;
   if (in.fail()) {
      if (InvtLogger()->level >= kLogError) {
         Log(InvtLogger(), kLogError, "Invalid input stream: capacityIncreased");
      }
      return false;
   }
   // A bad port number surfaces in the next read, where the failed stream fails the dvs switch
   // map, so the error line then names that map.
   ReadOptional(in, calydHttpPort);
   if (!ReadDvsSwitchInfoMap(in, dvsSwitchInfoMap)) {
      LogReadError("Error deserializing dvsSwitchInfoMap: data=%1", text);
      return false;
   }
   if (!ReadOmbrixNetworkInfoMap(in, ombrixNetworkInfoMap)) {
      LogReadError("Error deserializing ombrixNetworkInfoMap: data=%1", text);
      return false;
   }
   if (!ReadVersion(in, version)) {
      LogReadError("Error deserializing version: data=%1", text);
      return false;
   }
   // From here to the physical NIC map nothing is checked; a failure in the limits or the
   // maintenance flags is reported by that map's flag check.
   ReadTri(in, maxVm);
   ReadTri(in, maxVCpu);
   bool maintenanceSet = false;
   in >> maintenanceSet;
   // Without the flag inMaintenanceMode keeps its value, -1 in a new record, and Apply leaves the
   // host's mode alone.
   if (maintenanceSet) {
      bool maintenance = false;
      in >> maintenance;
      inMaintenanceMode = maintenance ? 1 : 0;
   }
   if (!ReadPhysicalNicInfoMap(in, physicalNicInfoMap)) {
      LogReadError("Error deserializing physicalNicInfoMap: data=%1", text);
      return false;
   }
   // A writer whose switch was off stops here; what is missing stays unset.
   if (RemotePlacementEnabled()) {
      ReadOptional(in, cpuLoadMHz);
      ReadOptional(in, memLoadMB);
      ReadOptional(in, cpuFrequencyHz);
      ReadOptional(in, numCpuCores);
      ReadOptional(in, totalMemoryBytes);
   }
   // No stream check stands before this, as a text without the trailing fields leaves the stream
   // failed or at its end and still has to be accepted.
   return true;
}

namespace {

// Each name is followed by a space, the last one too, so a list logs as "[vmnic1 vmnic2 ]".
std::string Names(const std::vector<std::string> &names) {
   std::string text;
   for (const std::string &name : names) {
      text += name + " ";
   }
   return text;
}

template <class Set>
std::string Members(const Set &set) {
   std::string text;
   for (const std::string &member : set) {
      text += member + " ";
   }
   return text;
}

// Same size and every key bound to the very same info object: monitors and readers always make
// new objects, so a set non-empty map counts as a change.
template <class Map>
bool SameObjects(const Map &mine, const Map &theirs) {
   // With equal sizes, finding each of my keys in theirs proves the key sets equal, so one pass is
   // enough. Two empty maps count as the same, which makes a set empty map no news for a host that
   // has none.
   if (mine.size() != theirs.size()) {
      return false;
   }
   for (const auto &[key, info] : mine) {
      auto found = theirs.find(key);
      if (found == theirs.end() || found->second.GetPtr() != info.GetPtr()) {
         return false;
      }
   }
   return true;
}

// Returns true when the limit changed; raises capacityIncreased for a new, larger value.
bool ApplyLimit(const TriState<int32_t> &limit, const char *format, const std::string &key, int32_t &value,
                bool &hasValue, bool &capacityIncreased) {
   if (!limit.set) {
      return false;
   }
   // Null equals a host without a value, whatever number is still stored there. A number equals
   // only a host that has a value and the same one.
   const bool equal = limit.notNull ? (hasValue && value == limit.value) : !hasValue;
   if (equal) {
      return false;
   }
   if (InvtLogger()->level >= kLogVerbose) {
      Log(InvtLogger(), kLogVerbose, format, key, limit.notNull ? std::to_string(limit.value) : std::string("null"));
   }
   // The stored value counts even while the host has none.
   if (limit.notNull && limit.value > value) {
      capacityIncreased = true;
   }
   hasValue = limit.notNull;
   // Null leaves the old number in place for the comparison above. With 64 stored, null and then
   // 64 again is a change, but 64 > 64 is false and no capacity is reported.
   if (limit.notNull) {
      value = limit.value;
   }
   return true;
}

// For plain numbers that say nothing about capacity: it returns whether the stored value changed
// and has no access to capacityIncreased.
template <class T>
bool ApplyNumber(const HostStateChange::Optional<T> &field, T &stored, int level, const char *format,
                 const std::string &key) {
   if (!field.isSet || field.value == stored) {
      return false;
   }
   // The cast gives the 16, 32 and 64 bit fields one type in the log call.
   if (InvtLogger()->level >= level) {
      Log(InvtLogger(), level, format, key, static_cast<int64_t>(field.value));
   }
   stored = field.value;
   return true;
}

}  // namespace

// The caller must hold the inventory lock, since the Host is looked up and written here in many
// steps.
bool HostStateChange::Apply() {
   Brask::Ref<Inventory::InventoryManagerImpl> inventory = Inventory::InventoryManagerImpl::GetInstance();
   const std::string &localHostId = Inventory::InventoryManagerImpl::GetLocalHostId();
   std::string clusterHostId;
   if (Brask::Ref<Cluster::ClusterManager> manager = Cluster::ClusterManager::Get()) {
      manager->GetHostId(clusterHostId);
   }
   // The local host is known by its local id and by its cluster id. Both lead to the one record
   // under the local id; otherwise the same machine could appear twice.
   const std::string key = hostId == localHostId || hostId == clusterHostId ? localHostId : hostId;

   // A removal wins over all other fields of the record. It returns true even when the host was
   // not known.
   if (removed) {
      inventory->RemoveHostsLocked({key});
      if (InvtLogger()->level >= kLogVerbose) {
         Log(InvtLogger(), kLogVerbose, "Removed host %1 from inventory", key);
      }
      return true;
   }

   bool changed = false;
   Brask::Ref<Host> host = inventory->FindHost(key);
   // A record about an unknown host creates it, and the steps below then compare with the defaults
   // of the new Host. Creation alone makes the result true, even if no field is set.
   if (!host) {
      host = Brask::MakeRef<Host>(key);
      inventory->AddHosts({host});
      if (InvtLogger()->level >= kLogVerbose) {
         Log(InvtLogger(), kLogVerbose, "Added host %1 to inventory", key);
      }
      changed = true;
   }

   // Only a transition counts: a live record for a host already live neither reports a change nor
   // raises capacityIncreased.
   if (state.isSet && static_cast<uint32_t>(state.value) != host->state) {
      if (InvtLogger()->level >= kLogInfo) {
         Log(InvtLogger(), kLogInfo, "Host %1 changed state: %2", key,
             Cluster::SlaveStateToString(static_cast<uint32_t>(state.value)));
      }
      host->state = static_cast<uint32_t>(state.value);
      if (host->state == Cluster::kSlavePartitioned || host->state == Cluster::kSlaveUnreachable) {
         host->powerOnListRead = false;
      }
      // Only these two states start the partition version again at 0. A dead host keeps it, so a
      // stored 5 stays 5.
      if (host->state == Cluster::kSlavePartitioned || host->state == Cluster::kSlaveUnreachable) {
         host->partitionUpdateVersion = 0;
      } else if (host->state == Cluster::kSlaveLive) {
         capacityIncreased = true;
      }
      changed = true;
   }

   // Less reservation used leaves room for more VMs.
   for (auto [field, stored] :
        {std::pair{&reservedMem, &host->reservedMem}, std::pair{&reservedCpu, &host->reservedCpu}}) {
      // The pairs hold pointers, so the assignment below reaches the Host although the loop
      // variables are copies.
      if (field->isSet && field->value != *stored) {
         // A drop from 4096 to 2048 raises the flag; going back to 4096 is a change without it.
         if (field->value < *stored) {
            capacityIncreased = true;
         }
         *stored = field->value;
         changed = true;
      }
   }
   // Unreserved amounts are only stored. Even a larger one does not raise capacityIncreased.
   for (auto [field, stored] :
        {std::pair{&unreservedMem, &host->unreservedMem}, std::pair{&unreservedCpu, &host->unreservedCpu}}) {
      if (field->isSet && field->value != *stored) {
         *stored = field->value;
         changed = true;
      }
   }
   // The |= evaluates the call even when changed is already true; with a short-circuiting || the
   // port would then not be stored.
   changed |= ApplyNumber(calydHttpPort, host->calydHttpPort, kLogVerbose, "Host %1 changed calyd http port: %2", key);

   // Compared by object, not by content, so the same switches in newly made objects are logged,
   // stored and announced again.
   if (dvsSwitchInfoMap.isSet && !SameObjects(dvsSwitchInfoMap.map, host->dvsSwitchInfoMap)) {
      if (InvtLogger()->level >= kLogVerbose) {
         Log(InvtLogger(), kLogVerbose, "Host %1 changed dvs switch info map", key);
         for (const auto &[switchKey, info] : dvsSwitchInfoMap.map) {
            Log(InvtLogger(), kLogVerbose, "%1 -> %2 (ports = %3; pnics = [%4])", switchKey, info->dvsUuid,
                info->numPortsAvailable, Members(info->pnics));
         }
      }
      // The map copy shares the info objects with the record. Applying the same record again is
      // therefore no change, and altering an info object afterwards would alter the Host too.
      host->dvsSwitchInfoMap = dvsSwitchInfoMap.map;
      changed = true;
   }

   // By content: the map is ordered, and equal maps compare equal entry by entry in key order.
   if (ombrixNetworkInfoMap.isSet && ombrixNetworkInfoMap.map != host->ombrixNetworkInfoMap) {
      if (InvtLogger()->level >= kLogVerbose) {
         Log(InvtLogger(), kLogVerbose, "Host %1 changed ombrix network info map", key);
         for (const auto &[network, names] : ombrixNetworkInfoMap.map) {
            Log(InvtLogger(), kLogVerbose, "%1 (pnics = [%2])", network, Names(names));
         }
      }
      host->ombrixNetworkInfoMap = ombrixNetworkInfoMap.map;
      changed = true;
   }

   if (physicalNicInfoMap.isSet && !SameObjects(physicalNicInfoMap.map, host->physicalNicInfoMap)) {
      // Decides alone: a false result clears what the steps above set.
      capacityIncreased = PnicCapacityIncreased(*this, *host);
      // Must follow PnicCapacityIncreased, which needs the old map. Stored first, the NICs would
      // be compared with themselves and the answer would always be false.
      host->physicalNicInfoMap = physicalNicInfoMap.map;
      if (InvtLogger()->level >= kLogVerbose) {
         std::string nics = " pnic=";
         for (const auto &[device, info] : physicalNicInfoMap.map) {
            nics += "[" + device + " : " + std::to_string(info->availableBandwidthForVMTraffic) + " :";
            for (const std::string &vnic : info->placedVnics) {
               nics += " " + vnic;
            }
            nics += "] ";
         }
         // Shows the flag as the NICs decided it; the limits below may still raise it.
         LogIfEnabled(InvtLogger(), kLogVerbose, "Host %1 pnicCapInc=%2 %3", key, capacityIncreased, nics);
      }
      changed = true;
   }

   if (version.isSet && version.value != host->version) {
      if (InvtLogger()->level >= kLogVerbose) {
         Log(InvtLogger(), kLogVerbose, "Host %1 changed version: %2", key, version.value);
      }
      host->version = version.value;
      changed = true;
   }
   // These calls stand behind the NIC step, so a raised limit counts even when the NICs brought no
   // room.
   changed |= ApplyLimit(maxVm, "Host %1 changed maxVm: %2", key, host->maxVm, host->maxVmHasValue, capacityIncreased);
   changed |=
      ApplyLimit(maxVCpu, "Host %1 changed maxVCpu: %2", key, host->maxVCpu, host->maxVCpuHasValue, capacityIncreased);

   // The first test keeps -1 out; without it an unset mode would compare as false and end the
   // maintenance mode of the host.
   if ((inMaintenanceMode == 0 || inMaintenanceMode == 1) && (inMaintenanceMode == 1) != host->inMaintenanceMode) {
      if (InvtLogger()->level >= kLogVerbose) {
         Log(InvtLogger(), kLogVerbose, "Host %1 changed inMaintenanceMode: %2", key, inMaintenanceMode == 1);
      }
      host->inMaintenanceMode = inMaintenanceMode == 1;
      changed = true;
   }

   // The Host stores nothing for this flag, so there is nothing to compare with: on the master
   // each record carrying it counts as a change.
   if (pelvoVmAccessibility == 1) {
      if (inventory->CurrentClusterState() == Inventory::InventoryManagerImpl::kMaster) {
         if (InvtLogger()->level >= kLogVerbose) {
            Log(InvtLogger(), kLogVerbose, "Host %1 changed PelvoVmAccessibility", key);
         }
         changed = true;
      } else {
         // Only the master acts on it; no listener elsewhere sees it.
         pelvoVmAccessibility = 0;
      }
   }

   // With the switch off, values set in the record are ignored and do not count as a change.
   if (RemotePlacementEnabled()) {
      changed |= ApplyNumber(cpuLoadMHz, host->cpuLoadMHz, kLogTrivia, "Host %1 changed cpuLoadMHz: %2", key);
      changed |= ApplyNumber(memLoadMB, host->memLoadMB, kLogTrivia, "Host %1 changed memLoadMB: %2", key);
      changed |=
         ApplyNumber(cpuFrequencyHz, host->cpuFrequencyHz, kLogVerbose, "Host %1 changed cpuFrequencyHz: %2", key);
      changed |= ApplyNumber(numCpuCores, host->numCpuCores, kLogVerbose, "Host %1 changed numCpuCores: %2", key);
      changed |= ApplyNumber(totalMemoryBytes, host->totalMemoryBytes, kLogVerbose,
                             "Host %1 changed totalMemoryBytes: %2", key);
   }
   return changed;
}

// Looks only at the NICs in the change, so a NIC missing from it is not noticed, and an empty map
// gives false. One gain is enough: if one NIC gains 100 and another loses 500, the answer is true.
// It has to run before the new map is stored in the host.
bool PnicCapacityIncreased(const HostStateChange &change, const Host &host) {
   for (const auto &[device, info] : change.physicalNicInfoMap.map) {
      auto known = host.physicalNicInfoMap.find(device);
      // A new NIC counts whatever its bandwidth, even 0.
      if (known == host.physicalNicInfoMap.end()) {
         return true;
      }
      if (known->second->availableBandwidthForVMTraffic < info->availableBandwidthForVMTraffic) {
         return true;
      }
      // A virtual NIC that left freed its reservation.
      for (const std::string &vnic : known->second->placedVnics) {
         // Placed {12a, 12b} against a new {12a} is a gain, as 12b left. {12a} against {12a, 12c}
         // is none, since only the old names are looked up.
         if (info->placedVnics.count(vnic) == 0) {
            return true;
         }
      }
   }
   return false;
}

// The record in out is a new one even on false, and then holds the fields read up to the failure.
// A new record matters because Deserialize does not reset fields the text leaves unset.
bool NewHostStateChange(const std::string &text, Brask::Ref<HostStateChange> &out) {
   out = Brask::MakeRef<HostStateChange>();
   std::istringstream in(text);
   return out->Deserialize(in);
}

}  // namespace Notifications
}  // namespace Vask
