/*
 * Places the vNICs of VMs on a host's physical NICs by reserved bandwidth, flags what does not
 * fit, and saves and restores this state as text. A VM goes in through AddVm or is only tried
 * through CheckVm; both refresh the candidate pNICs, then let ChoosePnic handle one vNIC at a time
 * against a running usage map. AddVm charges the host's own usage map and RemoveVm takes the
 * charge back by way of _vnicAssignment, so these two maps have to change together. Each Dump and
 * its Read share one line layout and must be edited in step. The Read methods fill the object as
 * they go, so a false result can leave it partly filled.
 */
#include "zarv/lodun/algo/kaspNetwork.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include "zarv/lodun/algo/kaspDump.h"
#include "zarv/lodun/algo/kaspLog.h"

using Brask::Service::kLogVerbose;
using Brask::Service::kLogWarning;
using KaspDump::Scan;

namespace {

bool Contains(const std::list<std::string> &list, const std::string &value) {
   return std::find(list.begin(), list.end(), value) != list.end();
}

// A size line: the label, the count, then the end of the line; the count is checked against the file.
bool ReadSize(FILE *file, const char *format, size_t &n) {
   if (!KaspDump::ScanCount(file, format, n)) {
      return false;
   }
   // Taking the line end by hand consumes exactly one newline, with or without a carriage return
   // before it, so the first entry starts right after it even if that entry is a blank line.
   // Anything else left on the count line fails the read.
   KaspDump::SkipBlanks(file);
   int c = fgetc(file);
   if (c == '\r') {
      c = fgetc(file);
   }
   return c == '\n';
}

// Writes one string per line. ReadVector splits on line ends, so an entry must not contain a line
// break.
void DumpVector(const std::list<std::string> &vector, FILE *file) {
   fprintf(file, "VectorSize:%zu\n", vector.size());
   for (const std::string &s : vector) {
      fprintf(file, "%s\n", KaspDump::StringOrEmpty(s));
   }
}

bool ReadVector(std::list<std::string> &vector, FILE *file) {
   size_t n;
   if (!ReadSize(file, "VectorSize:%zu", n)) {
      return false;
   }
   // The list gets its final size before any string is read, so earlier entries are overwritten or
   // cut off. This relies on the count check in ReadSize, as a wrong count would otherwise be
   // allocated here first.
   vector.resize(n);
   for (std::string &s : vector) {
      if (!KaspDump::ReadLine(file, s)) {
         return false;
      }
   }
   return true;
}

void DumpStringMap(const std::map<std::string, std::string> &map, FILE *file) {
   fprintf(file, "MapSize:%zu\n", map.size());
   for (const auto &[key, value] : map) {
      fprintf(file, "%s\n%s\n", KaspDump::StringOrEmpty(key), KaspDump::StringOrEmpty(value));
   }
}

void DumpIntMap(const KaspPnicUsage &map, FILE *file) {
   fprintf(file, "MapSize:%zu\n", map.size());
   for (const auto &[key, value] : map) {
      fprintf(file, "%s\n%ld\n", KaspDump::StringOrEmpty(key), static_cast<long>(value));
   }
}

// Key and value lines of n entries; parse turns the value line into the mapped value.
template <class Map, class Parse>
bool ReadMapEntries(Map &map, FILE *file, Parse parse) {
   size_t n;
   if (!ReadSize(file, "MapSize:%zu", n)) {
      return false;
   }
   for (size_t i = 0; i < n; ++i) {
      std::string key, value;
      // The || chain reads the key before map[key] is evaluated, so the slot belongs to this
      // entry. Entries merge into what the map already holds, and a repeated key takes the later
      // value.
      if (!KaspDump::ReadLine(file, key) || !KaspDump::ReadLine(file, value) || !parse(value, map[key])) {
         return false;
      }
   }
   return true;
}

// Keeps the text before the first blank: "vmnic1 x" gives "vmnic1". Without a blank the search
// returns npos and substr keeps the whole line. It cannot fail and returns true to fit the parse
// callback.
bool ParseWord(const std::string &line, std::string &out) {
   out = line.substr(0, line.find_first_of(" \t"));
   return true;
}

// Accepts a line only if the number reaches its end, so "12x" and an empty line are refused. errno
// is cleared first because strtoll sets it on overflow but does not reset it on success.
bool ParseInt64(const std::string &line, int64_t &out) {
   errno = 0;
   char *end = nullptr;
   long long v = strtoll(line.c_str(), &end, 10);
   if (errno != 0 || end == line.c_str() || *end != '\0') {
      return false;
   }
   out = v;
   return true;
}

}  // namespace

void KaspVnicResource::Dump(FILE *file) const {
   fprintf(file, "KaspVnicResource:%ld\t%s\n", static_cast<long>(_reservation),
           KaspDump::StringOrEmpty(_opaqueNetworkId));
   fprintf(file, "_uplinkTeam\n");
   DumpVector(_uplinkTeam, file);
}

bool KaspVnicResource::Read(FILE *file) {
   if (!Scan(file, "KaspVnicResource:%ld", &_reservation)) {
      return false;
   }
   // The id is the rest of the line and is read as such, so spaces inside it do not shift the
   // fields that follow.
   KaspDump::SkipBlanks(file);
   return KaspDump::ReadLine(file, _opaqueNetworkId) && Scan(file, "_uplinkTeam\n") && ReadVector(_uplinkTeam, file);
}

// _candidatePnics is not written; AddVm and CheckVm refresh it through SetVnicCandidatePnics
// before they place anything.
void KaspVnic::Dump(FILE *file) const {
   fprintf(file, "KaspVnic:%s\t%s\t%s\n", KaspDump::StringOrEmpty(_name),
           _switchType == kKaspSwitchOmbrix ? "Ombrix" : "DVS", KaspDump::StringOrEmpty(_uuid));
   _resource.Dump(file);
}

bool KaspVnic::Read(FILE *file) {
   std::string type;
   if (!Scan(file, "KaspVnic:") || !KaspDump::ReadToken(file, _name) || !KaspDump::ReadToken(file, type) ||
       !KaspDump::ReadLine(file, _uuid)) {
      return false;
   }
   // Any word other than Ombrix is read as a DVS, so an unknown type does not fail the read.
   _switchType = type == "Ombrix" ? kKaspSwitchOmbrix : kKaspSwitchDvs;
   return _resource.Read(file);
}

void KaspNetVm::AddVnic(int32_t key, int64_t reservation, int32_t switchType, const std::list<std::string> &uplinkTeam,
                        const std::string &uuid, const std::string &opaqueNetworkId) {
   auto vnic = Brask::MakeRef<KaspVnic>();
   // The VM name and the key are joined without a separator: "vm-42" and 4000 give "vm-424000".
   // _vnicToPnic and _vnicAssignment of the host are looked up by this name, so their keys must be
   // built the same way.
   vnic->_name = _name + std::to_string(key);
   vnic->_resource._reservation = reservation;
   vnic->_resource._uplinkTeam = uplinkTeam;
   vnic->_resource._opaqueNetworkId = opaqueNetworkId;
   vnic->_uuid = uuid;
   vnic->_switchType = switchType;
   // Looks for the first strictly smaller reservation. With 300, 100 in the list, a new 100 finds
   // none and goes to the end, while a 200 goes between them. The order matters to AddVm and
   // CheckVm, which place the largest reservations first while the most room is left.
   auto at = std::find_if(_vnics.begin(), _vnics.end(),
                          [&](const Brask::Ref<KaspVnic> &v) { return v->_resource._reservation < reservation; });
   _vnics.insert(at, vnic);
}

uint32_t KaspNetVm::GetReservation() const {
   uint32_t sum = 0;
   for (const auto &vnic : _vnics) {
      sum += static_cast<uint32_t>(vnic->_resource._reservation);
   }
   return sum;
}

void KaspNetVm::Dump(FILE *file) const {
   fprintf(file, "KaspNetVm:%u\t%u\t%s\n", _isViolatingReservation ? 1u : 0u, _translateUplinks ? 1u : 0u,
           KaspDump::StringOrEmpty(_name));
   fprintf(file, "_vnics\t%zu\n", _vnics.size());
   for (const auto &vnic : _vnics) {
      vnic->Dump(file);
   }
}

bool KaspNetVm::Read(FILE *file) {
   int32_t violating, translate;
   size_t n;
   if (!Scan(file, "KaspNetVm:%d\t%d\t", &violating, &translate) || !KaspDump::ReadToken(file, _name) ||
       !KaspDump::ScanCount(file, "_vnics\t%zu\n", n)) {
      return false;
   }
   _isViolatingReservation = violating == 1;
   _translateUplinks = translate == 1;
   // The vNICs are appended in file order without sorting, so the descending order survives only
   // because Dump wrote it that way. Read expects a VM that has no vNICs yet.
   for (size_t i = 0; i < n; ++i) {
      auto vnic = Brask::MakeRef<KaspVnic>();
      if (!vnic->Read(file)) {
         return false;
      }
      _vnics.push_back(vnic);
   }
   return true;
}

KaspNetHost::KaspNetHost(const std::string &name, const KaspPnicUsage &pnicCapacity,
                         const std::map<std::string, std::string> &vnicToPnic)
    : _name(name), _pnicCapacity(pnicCapacity), _vnicToPnic(vnicToPnic) {}

// The bases start fresh instead of being copied. The maps are independent copies, but _netVms
// copies references, so both hosts point at the same VM objects and a violation flag changed
// through one shows in the other. A new field has to be added to this list by hand, or copies will
// hold its default.
KaspNetHost::KaspNetHost(const KaspNetHost &other)
    : Brask::Object(),
      Brask::ObjectImpl(),
      _name(other._name),
      _isViolatingReservation(other._isViolatingReservation),
      _netVms(other._netVms),
      _pnicCapacity(other._pnicCapacity),
      _vnicToPnic(other._vnicToPnic),
      _vnicAssignment(other._vnicAssignment),
      _switchUplinkPnics(other._switchUplinkPnics),
      _opaqueNetworkPnics(other._opaqueNetworkPnics),
      _proxySwitchPnics(other._proxySwitchPnics),
      _pnicReservedUsage(other._pnicReservedUsage) {}

// Works out which pNICs each vNIC may use. The method is const for the host only: it writes
// _candidatePnics in the VM's vNICs. An empty result is not a ban, since PlacementAlgo takes it as
// no restriction.
void KaspNetHost::SetVnicCandidatePnics(const KaspNetVm &netVm) const {
   for (const auto &vnic : netVm._vnics) {
      if (vnic->_switchType == kKaspSwitchOmbrix) {
         auto it = _opaqueNetworkPnics.find(vnic->_resource._opaqueNetworkId);
         // An opaque network the host does not list leaves the vNIC's present candidates as they
         // are.
         if (it != _opaqueNetworkPnics.end()) {
            vnic->_candidatePnics = it->second;
         }
         continue;
      }
      // Without translation the uplink team already holds pNIC names and is used directly.
      if (!netVm._translateUplinks) {
         vnic->_candidatePnics = vnic->_resource._uplinkTeam;
         continue;
      }
      vnic->_candidatePnics.clear();
      auto table = _switchUplinkPnics.find(vnic->_uuid);
      if (table == _switchUplinkPnics.end()) {
         continue;
      }
      // Team order is kept and uplinks missing from the switch's table are dropped. With the table
      // uplink1 to vmnic1, the team uplink2, uplink1 becomes just vmnic1.
      for (const std::string &uplink : vnic->_resource._uplinkTeam) {
         auto pnic = table->second.find(uplink);
         if (pnic != table->second.end()) {
            vnic->_candidatePnics.push_back(pnic->second);
         }
      }
   }
}

// Tests one given pNIC, which ChoosePnic uses for the vNIC's current one. A false result is not
// final there, as PlacementAlgo then searches the whole host.
bool KaspNetHost::CanPlaceVnicOnPnic(const std::string &pnic, const KaspVnic &vnic, const KaspPnicUsage &usage) const {
   auto capacity = _pnicCapacity.find(pnic);
   if (capacity == _pnicCapacity.end()) {
      KaspLog(kLogWarning, "pNIC %1 on host %2 has no capacity. Ignore pNIC for vNIC %3 placement", pnic, _name,
              vnic._name);
      return false;
   }
   int64_t reservation = vnic._resource._reservation;
   // This has to come before the usage lookup, because the branch for a pNIC without a usage entry
   // does not compare the reservation with the capacity again.
   if (reservation > capacity->second) {
      KaspLog(kLogWarning, "vNIC %1 reservation %2 exceeds pnic capacity %3", vnic._name, reservation,
              capacity->second);
      return false;
   }
   auto used = usage.find(pnic);
   // Once the pNIC has a usage entry, even one of 0, bandwidth alone decides: 500 used plus 100
   // reserved fits into 1000. Filling the capacity exactly is allowed.
   if (used != usage.end()) {
      return used->second + reservation <= capacity->second;
   }
   // Without a usage entry the pNIC must be named in the candidates, so here an empty list means
   // no, unlike in PlacementAlgo.
   if (Contains(vnic._candidatePnics, pnic)) {
      return true;
   }
   KaspLog(kLogWarning, "vNIC %1 uplink policy has no pNICs", vnic._name);
   return false;
}

// Picks the allowed pNIC with the most free bandwidth and then tests only that one; if the
// reservation does not fit there, it fits nowhere. pnic is set even when the result is false,
// unless no pNIC was allowed at all, in which case it is left untouched.
bool KaspNetHost::PlacementAlgo(const KaspVnic &vnic, const KaspPnicUsage &usage, std::string &pnic) const {
   bool considered = false;
   int64_t best = INT64_MIN;
   int64_t bestUsage = 0, bestCapacity = 0;
   for (const auto &[name, capacity] : _pnicCapacity) {
      if (!vnic._candidatePnics.empty() && !Contains(vnic._candidatePnics, name)) {
         continue;
      }
      auto used = usage.find(name);
      int64_t inUse = used == usage.end() ? 0 : used->second;
      int64_t free = capacity - inUse;
      // Free bandwidth can be negative on an overcommitted pNIC, so the flag rather than the value
      // tells whether one was seen. The strict comparison lets the first name in map order win a
      // tie.
      if (!considered || free > best) {
         considered = true;
         best = free;
         bestUsage = inUse;
         bestCapacity = capacity;
         pnic = name;
      }
   }
   if (!considered) {
      KaspLog(kLogVerbose, "KaspNetHost::PlacementAlgo: no candidate pnics");
      return false;
   }
   if (bestUsage + vnic._resource._reservation <= bestCapacity) {
      return true;
   }
   KaspLog(kLogVerbose, "KaspNetHost::PlacementAlgo: no pnic has enough capacity");
   return false;
}

void KaspNetHost::AdjustPnicUsage(const std::string &pnic, int64_t amount, bool remove) {
   // A pNIC not seen before starts at 0. Taking the amount back leaves the entry in place at 0,
   // which CanPlaceVnicOnPnic treats differently from no entry.
   _pnicReservedUsage[pnic] += remove ? -amount : amount;
}

bool KaspNetHost::ChoosePnic(const KaspVnic &vnic, const KaspPnicUsage &usage, std::string &pnic) const {
   auto current = _vnicToPnic.find(vnic._name);
   if (current != _vnicToPnic.end() && CanPlaceVnicOnPnic(current->second, vnic, usage)) {
      pnic = current->second;
      return true;
   }
   return PlacementAlgo(vnic, usage, pnic);
}

// The VM is added even when it does not fit; the result is only visible in the flags, which this
// method sets but does not clear. Candidates must be set before the loop, because ChoosePnic
// relies on them.
void KaspNetHost::AddVm(const Brask::Ref<KaspNetVm> &netVm) {
   SetVnicCandidatePnics(*netVm);
   _netVms.push_back(netVm);
   for (const auto &vnic : netVm->_vnics) {
      std::string pnic;
      if (!ChoosePnic(*vnic, _pnicReservedUsage, pnic)) {
         KaspLog(kLogWarning, "vNIC %1 is violating network reservation on host %2. uuid=%3 reservation=%4",
                 vnic->_name, _name, vnic->_uuid, vnic->_resource._reservation);
         _isViolatingReservation = true;
         netVm->_isViolatingReservation = true;
      }
      // A vNIC that does not fit is still charged to the pNIC with the most room. With 400 of 1000
      // used, a reservation of 700 brings usage to 1100, and RemoveVm later reads this excess to
      // decide whether the flags stay. The name is empty only if no pNIC was allowed.
      if (!pnic.empty()) {
         _vnicAssignment[vnic->_name] = pnic;
         AdjustPnicUsage(pnic, vnic->_resource._reservation, false);
      }
   }
}

void KaspNetHost::RemoveVm(const Brask::Ref<KaspNetVm> &netVm) {
   netVm->_isViolatingReservation = false;
   for (const auto &vnic : netVm->_vnics) {
      auto assigned = _vnicAssignment.find(vnic->_name);
      if (vnic->_resource._reservation != 0 && assigned != _vnicAssignment.end()) {
         // The charge goes back to the pNIC recorded by AddVm, not to a newly chosen one, and must
         // be taken off before the capacity test below.
         AdjustPnicUsage(assigned->second, vnic->_resource._reservation, true);
         _vnicAssignment.erase(assigned);
      }
   }
   if (_isViolatingReservation) {
      // One pNIC above its capacity is enough to keep the host flag and the flags of the other
      // VMs. Once none is, all are cleared together, as the host does not record which VM caused
      // the excess.
      bool over = std::any_of(_pnicCapacity.begin(), _pnicCapacity.end(), [&](const auto &entry) {
         auto used = _pnicReservedUsage.find(entry.first);
         return used != _pnicReservedUsage.end() && used->second > entry.second;
      });
      if (!over) {
         _isViolatingReservation = false;
         for (const auto &vm : _netVms) {
            vm->_isViolatingReservation = false;
         }
      }
   }
   auto it = std::find(_netVms.begin(), _netVms.end(), netVm);
   if (it != _netVms.end()) {
      _netVms.erase(it);
   }
}

// A trial of AddVm that leaves the host's usage, assignments and flags alone, though it does
// refresh the vNICs' candidates. On failure the vNICs placed so far stay counted in usage, so a
// caller that needs its old figures has to pass a copy.
bool KaspNetHost::CheckVm(const Brask::Ref<KaspNetVm> &netVm, KaspPnicUsage &usage) const {
   SetVnicCandidatePnics(*netVm);
   for (const auto &vnic : netVm->_vnics) {
      std::string pnic;
      if (!ChoosePnic(*vnic, usage, pnic)) {
         KaspLog(kLogVerbose,
                 "KaspNetHost::CheckVm Unable to place Vm due to insufficient host networking capacity.vnic: %1",
                 vnic->_name);
         return false;
      }
      // Counting each vNIC before the next is chosen makes vNICs of one VM compete: two of 600 do
      // not both fit on a single pNIC of 1000.
      usage[pnic] += vnic->_resource._reservation;
   }
   return true;
}

// The name, the VMs, the reserved usage, the violation flag and _proxySwitchPnics are not written.
// The two MultiMapSize sections carry the same label and differ only by position, so their order
// is part of the format.
void KaspNetHost::Dump(FILE *file) const {
   DumpStringMap(_vnicToPnic, file);
   DumpStringMap(_vnicAssignment, file);
   DumpIntMap(_pnicCapacity, file);
   fprintf(file, "MultiMapSize:%zu\n", _switchUplinkPnics.size());
   for (const auto &[id, table] : _switchUplinkPnics) {
      fprintf(file, "%s\n", KaspDump::StringOrEmpty(id));
      DumpStringMap(table, file);
   }
   fprintf(file, "MultiMapSize:%zu\n", _opaqueNetworkPnics.size());
   for (const auto &[id, pnics] : _opaqueNetworkPnics) {
      fprintf(file, "%s\n", KaspDump::StringOrEmpty(id));
      DumpVector(pnics, file);
   }
}

bool KaspNetHost::Read(FILE *file) {
   // Values that name a pNIC are cut at the first blank, while capacities must be whole numbers
   // and may be negative. Keys keep their full line.
   if (!ReadMapEntries(_vnicToPnic, file, ParseWord) || !ReadMapEntries(_vnicAssignment, file, ParseWord) ||
       !ReadMapEntries(_pnicCapacity, file, ParseInt64)) {
      return false;
   }
   size_t n;
   if (!ReadSize(file, "MultiMapSize:%zu", n)) {
      return false;
   }
   for (size_t i = 0; i < n; ++i) {
      std::string id;
      if (!KaspDump::ReadLine(file, id) || !ReadMapEntries(_switchUplinkPnics[id], file, ParseWord)) {
         return false;
      }
   }
   if (!ReadSize(file, "MultiMapSize:%zu", n)) {
      return false;
   }
   for (size_t i = 0; i < n; ++i) {
      std::string id;
      if (!KaspDump::ReadLine(file, id) || !ReadVector(_opaqueNetworkPnics[id], file)) {
         return false;
      }
   }
   return true;
}
