/*
 * Models a virtual machine for the balancing algorithm: what it reserves, how much memory overhead
 * it has on a given host, and how it is saved to and restored from a text dump. Reservations start
 * from the _alloc and _vmAlloc blocks, GetEntitledMin adds the memory overhead, and GetReservation
 * decides by state whether the result counts. Dump and Read mirror each other field by field, so a
 * change to the order or format of one must be made in the other. Predicted overheads sit in a map
 * whose entries are shared between copies until one of them is modified.
 */
#include "zarv/lodun/algo/kaspVm.h"

#include "zarv/lodun/algo/kaspDump.h"
#include "zarv/lodun/algo/kaspFault.h"
#include "zarv/lodun/algo/kaspGroup.h"
#include "zarv/lodun/algo/kaspNetwork.h"

using KaspDump::Scan;

namespace {

// Only 1 means true; another number, such as 2, reads as false. When the scan fails, out keeps its
// value.
bool ReadFlag(FILE *file, const char *format, bool &out) {
   int32_t v;
   if (!Scan(file, format, &v)) {
      return false;
   }
   out = v == 1;
   return true;
}

}  // namespace

const KaspPredictedOverheadMap::Entries &KaspPredictedOverheadMap::Shared() const {
   // One static empty map serves the instances without entries, so reading them allocates nothing.
   static const Entries kNone;
   return _entries ? *_entries : kNone;
}

// A model VM belongs to one balancing run on one thread, so a count of one means no other copy
// can be reading these entries.
KaspPredictedOverheadMap::Entries &KaspPredictedOverheadMap::Own() {
   if (!_entries) {
      _entries = std::make_shared<Entries>();
   } else if (_entries.use_count() > 1) {
      // Other copies still use these entries, so this one moves to its own duplicate before
      // changing anything. With two copies sharing, an erase through one leaves the other with the
      // full set.
      _entries = std::make_shared<Entries>(*_entries);
   }
   return *_entries;
}

void KaspPredictedOverheadMap::erase(const_iterator entry) {
   // Own may switch to a duplicated map, and an iterator into the old map cannot be used to erase
   // from the new one. The key is copied first, so the erase works by value whichever map results.
   const std::string key = entry->first;
   Own().erase(key);
}

void KaspPredictedOverheadMap::Dump(FILE *file) const {
   fprintf(file, "KaspVm::_predictedOverheadMap\t%zu\n", size());
   for (const auto &[key, bytes] : *this) {
      // The key goes last because Read takes the remainder of the line for it, which lets a key
      // contain blanks.
      fprintf(file, "%lu\t%s\n", static_cast<unsigned long>(bytes), key.c_str());
   }
}

bool KaspPredictedOverheadMap::Read(FILE *file) {
   size_t n;
   // The count comes from the file, so it is held to kMaxEntries before the loop trusts it.
   if (!KaspDump::ScanCount(file, "KaspVm::_predictedOverheadMap\t%zu\n", n) || n > kMaxEntries) {
      return false;
   }
   for (size_t i = 0; i < n; ++i) {
      uint64_t bytes;
      std::string key;
      if (!Scan(file, "%lu", &bytes)) {
         return false;
      }
      KaspDump::SkipBlanks(file);
      if (!KaspDump::ReadRawLine(file, key)) {
         return false;
      }
      Set(key, bytes);
   }
   return true;
}

void KaspVmFtInfo::Dump(FILE *file) const {
   fprintf(file, "KaspVmFtInfo::_isPrimary\t%d\t\n", _isPrimary ? 1 : 0);
   fprintf(file, "KaspVmFtInfo::_isRr\t%d\t\n", _isRr ? 1 : 0);
   fprintf(file, "KaspVmFtInfo::_forceDisabled\t%d\t\n", _forceDisabled ? 1 : 0);
   fprintf(file, "KaspVmFtInfo::_islands\t%zu\t\n", _islands.size());
   for (const KaspIdSet &island : _islands) {
      KaspIdSet::Dump(island, file);
   }
   KaspIdSet::DumpNamed(_enabledVmsInGroup, file, "KaspVmFtInfo::_enabledVmsInGroup");
   // The flag keeps a missing set apart from an empty one: null writes 0 and nothing more, an
   // empty set writes 1 followed by the set.
   fprintf(file, "KaspVmFtInfo::_hasSetToUse\t%d\t\n", _setToUse ? 1 : 0);
   if (_setToUse) {
      KaspIdSet::DumpNamed(*_setToUse, file, "KaspVmFtInfo::_setToUse");
   }
}

// Islands are appended and a failure leaves the fields read so far, so call this on a newly made
// object and drop it when the result is false.
bool KaspVmFtInfo::Read(FILE *file) {
   size_t n;
   if (!ReadFlag(file, "KaspVmFtInfo::_isPrimary\t%d\t\n", _isPrimary) ||
       !ReadFlag(file, "KaspVmFtInfo::_isRr\t%d\t\n", _isRr) ||
       !ReadFlag(file, "KaspVmFtInfo::_forceDisabled\t%d\t\n", _forceDisabled) ||
       !KaspDump::ScanCount(file, "KaspVmFtInfo::_islands\t%zu\t\n", n)) {
      return false;
   }
   for (size_t i = 0; i < n; ++i) {
      KaspIdSet island;
      if (!KaspIdSet::Read(island, file)) {
         return false;
      }
      _islands.push_back(std::move(island));
   }
   bool hasSetToUse;
   if (!KaspIdSet::ReadNamed(_enabledVmsInGroup, file, "KaspVmFtInfo::_enabledVmsInGroup") ||
       !ReadFlag(file, "KaspVmFtInfo::_hasSetToUse\t%d\t\n", hasSetToUse)) {
      return false;
   }
   if (hasSetToUse) {
      _setToUse = std::make_unique<KaspIdSet>();
      return KaspIdSet::ReadNamed(*_setToUse, file, "KaspVmFtInfo::_setToUse");
   }
   return true;
}

KaspVm::KaspVm(uint64_t id, const Brask::Ref<Pektra::MoRef> &moRef, const std::string &name, KaspGroup *parent,
               const KaspResourceConfigSpec &config, const std::string &agentVmId, uint32_t state,
               uint64_t currentHostId)
    : KaspNode(id, moRef, name, parent, config),
      _agentVmId(agentVmId),
      _state(state),
      _vmAlloc(_alloc),
      _currentHostId(currentHostId) {}

KaspVm::~KaspVm() = default;

int32_t KaspVm::GetSize(uint32_t resource) const { return resource == kKaspCpu ? _numVcpus : _memSizeMb; }

// States 1, 4, 5 and 6 count in full, states 2 and 3 only while _keepsReservation is set, and
// other states give 0. A VM in state 2 with a CPU reservation of 1000 thus answers 1000 or 0
// depending on that flag.
int32_t KaspVm::GetReservation(uint32_t resource) const {
   bool active = _state == 1 || _state == 4 || _state == 5 || _state == 6;
   bool kept = (_state == 2 || _state == 3) && _keepsReservation;
   return active || kept ? static_cast<int32_t>(GetEntitledMin(resource)) : 0;
}

bool KaspVm::HasOverheadOverride() const {
   const KaspAlloc::Block &mem = _vmAlloc.blocks[kKaspMem];
   // Both -1, which becomes UINT32_MAX in the cast, and KaspUnlimited mean that there is no
   // override. A limit of 0 does count as one and brings the overhead down to 0.
   return mem.overheadLimitSet && static_cast<uint32_t>(mem.overheadLimit) != UINT32_MAX &&
          mem.overheadLimit != KaspUnlimited;
}

// CPU gives the bare reservation, memory adds overhead to it. With 1024 MB reserved and
// _overheadMb at 100 the result is 1124; an override of 150 replaces the 100 and gives 1174. An
// unset reservation counts as 0, so the overhead remains.
uint32_t KaspVm::GetEntitledMin(uint32_t resource) const {
   const KaspAlloc::Block &block = _alloc.blocks[resource == kKaspCpu ? kKaspCpu : kKaspMem];
   uint32_t reservation = block.reservationSet ? static_cast<uint32_t>(block.reservation) : 0;
   if (resource == kKaspCpu) {
      return reservation;
   }
   if (resource != kKaspMem) {
      return 0;
   }
   uint32_t overhead = HasOverheadOverride() ? static_cast<uint32_t>(_vmAlloc.blocks[kKaspMem].overheadLimit)
                                             : static_cast<uint32_t>(_overheadMb);
   return reservation + overhead;
}

void KaspVm::AddToReservationSum(KaspReservationSum &sum) {
   FixMin();
   for (uint32_t r : {kKaspCpu, kKaspMem}) {
      int32_t reservation = GetReservation(r);
      sum._effectiveMin[r] += reservation;
      sum._vmMin[r] += reservation;
   }
   // A VM that is powering on but already has a host needs no placement and stays off the list.
   // Its reservation has been added above either way.
   if (_state == kKaspVmPoweringOn && _currentHostId == kKaspNoId) {
      sum._poweringOnVms.push_back(Brask::Ref<KaspVm>(this));
   }
}

void KaspVm::FailPowerOn(const Brask::Ref<Pektra::MethodFault> &fault, KaspFaultMap &faults) {
   _state = kKaspVmCannotPlace;
   // The fault is filed with kKaspNoId as the host because it concerns the VM as a whole and not
   // one candidate host.
   faults.Add(kKaspReasonPowerOnVm, GetId(), kKaspNoId, KaspFaultEntry{fault, nullptr});
}

void KaspVm::SetMemorySize(int32_t mb) {
   _memSizeMb = mb;
   KaspAlloc::Block &mem = _alloc.blocks[kKaspMem];
   // A finite limit at or below the new size already restricts the VM and is kept: 2048 stays when
   // mb is 4096. A limit of 8192, or none, becomes 4096 below.
   if (mem.limitSet && mem.limit != KaspUnlimited && mem.limit <= mb) {
      return;
   }
   // A size of -1 removes the limit instead of storing -1 as one.
   if (mb == -1) {
      mem.limitSet = false;
      mem.limit = 0;
   } else {
      mem.limitSet = true;
      mem.limit = mb;
   }
}

uint32_t KaspVm::GetOverheadMbOnHost(const KaspHost *host) const {
   if (host && host->_moRef) {
      // The map is keyed by the host's managed object id, such as "host-3", and not by its numeric
      // id.
      auto it = _predictedOverheadMap.find(host->_moRef->GetId());
      if (it != _predictedOverheadMap.end() && it->second != KaspPredictedOverheadMap::kNoValue) {
         // Predictions are in bytes and are rounded up to whole MB: 1048576 gives 1 and 1048577
         // gives 2.
         return static_cast<uint32_t>((it->second + 1048575) >> 20);
      }
   }
   return static_cast<uint32_t>(_overheadMb);
}

// This is the general overhead minus the figure for the host, so 100 against 80 gives 20. The
// subtraction is unsigned: 100 against 130 wraps, and reads as -30 once converted to int32_t.
// Without a host or a usable prediction the result is 0.
uint32_t KaspVm::GetOverheadDeltaOnHost(const KaspHost *host) const {
   return host ? static_cast<uint32_t>(_overheadMb) - GetOverheadMbOnHost(host) : 0;
}

uint32_t KaspVm::GetNetworkReservation() const { return _netVm ? _netVm->GetReservation() : 0; }

void KaspVm::Dump(FILE *file) const {
   // The last number tells Read whether a _netVm record follows at the very end, after the
   // KaspNode part.
   fprintf(file, "KaspVm\t%d\t%lu\t%lu\t%d\t%d\t%d\t%d\t%d\t%d\t%d\t%u\t%u\t%u\t%u\t%u\n", _isToPlace,
           static_cast<unsigned long>(_currentHostId), static_cast<unsigned long>(_nominalHostId),
           static_cast<int>(_state), _numVcpus, _memSizeMb, _vmValue7, _overheadMb, _vmValue9, _vmValue10,
           _keepsReservation ? 1u : 0u, _vmFlag12 ? 1u : 0u, _vmFlag13 ? 1u : 0u, _vmFlag14 ? 1u : 0u,
           _netVm ? 1u : 0u);
   KaspIdSet::DumpNamed(_compatibleHosts, file, "KaspVm::_compatibleHosts");
   KaspIdSet::DumpNamed(_compatibleHostsNoHardRules, file, "KaspVm::_compatibleHostsNoHardRules");
   KaspIdSet::DumpNamed(_preferredHosts, file, "KaspVm::_preferredHosts");
   KaspIdSet::DumpNamed(_incompatibleVMs, file, "KaspVm::_incompatibleVMs");
   KaspIdSet::DumpNamed(_affineVMs, file, "KaspVm::_affineVMs");
   _vmAlloc.Dump(file);
   fprintf(file, "KaspVm::glimovTimes\t%f\t%f\t%f\n", glimovTimes[0], glimovTimes[1], glimovTimes[2]);
   _predictedOverheadMap.Dump(file);
   fprintf(file, "KaspVm::_networks\t%d\n", static_cast<int>(_networks.size()));
   for (const KaspVmNetwork &n : _networks) {
      // Empty texts are written as a placeholder, which Read turns back into empty strings. The
      // first text must not contain a tab, since Read splits the two at the first one.
      fprintf(file, "KaspVmNetwork\t%d\t%d\t%s\t%s\n", n.first, n.last, KaspDump::StringOrEmpty(n.firstText),
              KaspDump::StringOrEmpty(n.secondText));
   }
   fprintf(file, "KaspVm::_ftInfo\t%d\n", _ftInfo ? 1 : 0);
   if (_ftInfo) {
      _ftInfo->Dump(file);
   }
   fprintf(file, "KaspVm::_disks\t%zu\n", _disks.size());
   for (const auto &disk : _disks) {
      disk->Dump(file);
   }
   fprintf(file, "KaspVm::_isGorskCollection\t%d\n", _isGorskCollection ? 1 : 0);
   fprintf(file, "KaspVm::_collectionId\t%s\n", _collectionId.c_str());
   KaspNode::Dump(file);
   if (_netVm) {
      _netVm->Dump(file);
   }
}

// Networks and disks are appended to what is there, so the VM should be newly made. A false return
// leaves it partly filled.
bool KaspVm::Read(FILE *file) {
   int32_t state, keeps, flag12, flag13, flag14, hasNet;
   if (!Scan(file, "KaspVm\t%d\t%lu\t%lu\t%d\t%d\t%d\t%d\t%d\t%d\t%d\t%d\t%d\t%d\t%d\t%d\n", &_isToPlace,
             &_currentHostId, &_nominalHostId, &state, &_numVcpus, &_memSizeMb, &_vmValue7, &_overheadMb, &_vmValue9,
             &_vmValue10, &keeps, &flag12, &flag13, &flag14, &hasNet) ||
       state < 0) {
      return false;
   }
   _state = static_cast<uint32_t>(state);
   _keepsReservation = keeps == 1;
   _vmFlag12 = flag12 == 1;
   _vmFlag13 = flag13 == 1;
   // Unlike the flags before it, this one is only ever raised here; a value other than 1 leaves it
   // as it was.
   if (flag14 == 1) {
      _vmFlag14 = true;
   }
   if (!KaspIdSet::ReadNamed(_compatibleHosts, file, "KaspVm::_compatibleHosts") ||
       !KaspIdSet::ReadNamed(_compatibleHostsNoHardRules, file, "KaspVm::_compatibleHostsNoHardRules") ||
       !KaspIdSet::ReadNamed(_preferredHosts, file, "KaspVm::_preferredHosts") ||
       !KaspIdSet::ReadNamed(_incompatibleVMs, file, "KaspVm::_incompatibleVMs") ||
       !KaspIdSet::ReadNamed(_affineVMs, file, "KaspVm::_affineVMs") || !_vmAlloc.Read(file) ||
       !Scan(file, "KaspVm::glimovTimes\t%lf\t%lf\t%lf\n", &glimovTimes[0], &glimovTimes[1], &glimovTimes[2]) ||
       !_predictedOverheadMap.Read(file)) {
      return false;
   }
   size_t n;
   if (!KaspDump::ScanCount(file, "KaspVm::_networks\t%zu\n", n)) {
      return false;
   }
   for (size_t i = 0; i < n; ++i) {
      KaspVmNetwork network;
      std::string rest;
      // White space in a scan format matches any run of blanks, so a tab there could swallow more
      // than one separator. Reading a single character takes exactly the tab in front of the first
      // text.
      if (!Scan(file, "KaspVmNetwork\t%d\t%d", &network.first, &network.last) || fgetc(file) != '\t' ||
          !KaspDump::ReadRawLine(file, rest)) {
         return false;
      }
      size_t tab = rest.find('\t');
      network.firstText = rest.substr(0, tab);
      // Without a tab the whole remainder is the first text and the second is empty. Later tabs
      // stay part of the second text.
      network.secondText = tab == std::string::npos ? std::string() : rest.substr(tab + 1);
      for (std::string *text : {&network.firstText, &network.secondText}) {
         if (*text == KaspDump::kEmptyString) {
            text->clear();
         }
      }
      _networks.push_back(std::move(network));
   }
   int32_t hasFt;
   if (!Scan(file, "KaspVm::_ftInfo\t%d\n", &hasFt)) {
      return false;
   }
   if (hasFt != 0) {
      _ftInfo = Brask::MakeRef<KaspVmFtInfo>();
      if (!_ftInfo->Read(file)) {
         return false;
      }
   }
   if (!KaspDump::ScanCount(file, "KaspVm::_disks\t%zu\n", n)) {
      return false;
   }
   for (size_t i = 0; i < n; ++i) {
      auto disk = Brask::MakeRef<KaspDisk>();
      if (!disk->Read(file)) {
         return false;
      }
      // A disk joins the list only after it has been read completely.
      _disks.push_back(disk);
   }
   if (!ReadFlag(file, "KaspVm::_isGorskCollection\t%d\n", _isGorskCollection) ||
       !Scan(file, "KaspVm::_collectionId")) {
      return false;
   }
   KaspDump::SkipBlanks(file);
   if (!KaspDump::ReadRawLine(file, _collectionId) || !KaspNode::Read(file)) {
      return false;
   }
   // hasNet was read from the opening line, but the record can be read only now, after the
   // KaspNode part that Dump writes before it.
   if (hasNet == 1) {
      _netVm = Brask::MakeRef<KaspNetVm>();
      return _netVm->Read(file);
   }
   return true;
}
