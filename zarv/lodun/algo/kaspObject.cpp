/*
 * Holds the shared base of the model's objects, the tree nodes with their allocation settings, and
 * the host, and writes each to text and reads it back. A derived record writes its own fields
 * first and the KaspObject part last, and Read follows the same order, so a field added to one
 * side has to be added at the same place on the other. A host also carries an optional network
 * record, announced by a flag in its first line. Reading restores a node's parent only as an id,
 * not as a pointer.
 */
#include "zarv/lodun/algo/kaspObject.h"

#include "zarv/lodun/algo/kaspDump.h"
#include "zarv/lodun/algo/kaspGroup.h"
#include "zarv/lodun/algo/kaspLog.h"
#include "zarv/lodun/algo/kaspNetwork.h"

using KaspDump::Scan;

void KaspObject::Dump(FILE *file) const {
   fprintf(file, "KaspObject\t%lu\t%s\t%s\n", static_cast<unsigned long>(_id),
           KaspDump::MoRefText(_moRef.GetPtr()).c_str(), KaspDump::StringOrEmpty(_name));
}

bool KaspObject::Read(FILE *file) {
   uint64_t id;
   if (!Scan(file, "KaspObject\t%lu\t", &id)) {
      return false;
   }
   _id = id;
   if (!KaspDump::ReadMoRef(file, _moRef, false)) {
      return false;
   }
   // The name comes last in the record and takes the rest of the line, so it may contain spaces.
   KaspDump::SkipBlanks(file);
   return KaspDump::ReadLine(file, _name);
}

KaspNode::KaspNode(uint64_t id, const Brask::Ref<Pektra::MoRef> &moRef, const std::string &name, KaspGroup *parent,
                   const KaspResourceConfigSpec &config)
    : KaspObject(id, moRef, name), _alloc(config, false, kKaspNoId) {
   SetParent(parent);
}

// Keeps the pointer and the id in step, so the parent should be changed through here. A null group
// gives kKaspNoId.
void KaspNode::SetParent(KaspGroup *group) {
   _parent = group;
   _parentId = group ? group->GetId() : kKaspNoId;
}

// Makes sure a reservation is not above its limit by lowering the reservation: 800 with a limit of
// 500 becomes 500. CPU and memory are handled separately.
void KaspNode::FixMin() {
   for (uint32_t r : {kKaspCpu, kKaspMem}) {
      KaspAlloc::Block &b = _alloc.blocks[r];
      // An unset reservation counts as 0, so only a limit below 0 can change it. KaspUnlimited is
      // ruled out first, so it is not compared as an amount.
      int32_t reservation = b.reservationSet ? b.reservation : 0;
      if (b.limitSet && b.limit != KaspUnlimited && b.limit < reservation) {
         Brask::Service::Log(KaspLogger(), Brask::Service::kLogWarning,
                             "FixMin: set min of node %1 rsc %2 to its max, max %3, min %4", GetName(),
                             r == kKaspCpu ? "cpu" : "mem", b.limit, reservation);
         b.reservation = b.limit;
         b.reservationSet = true;
      }
   }
}

void KaspNode::Dump(FILE *file) const {
   // A node that was read but not yet linked has only _parentId, so the id is taken from there
   // when there is no pointer. This keeps the parent across a read and a new dump.
   fprintf(file, "KaspNode\t%lu\n", static_cast<unsigned long>(_parent ? _parent->GetId() : _parentId));
   _alloc.Dump(file);
   KaspObject::Dump(file);
}

bool KaspNode::Read(FILE *file) {
   uint64_t parentId;
   if (!Scan(file, "KaspNode\t%lu\n", &parentId)) {
      return false;
   }
   // Only the id is restored; _parent is not touched and has to be linked afterwards with
   // SetParent.
   _parentId = parentId;
   return _alloc.Read(file) && KaspObject::Read(file);
}

void KaspCapacity::Dump(FILE *file) const {
   fprintf(file, "KaspCapacity\t");
   for (uint32_t amount : amounts) {
      fprintf(file, "%u\t", amount);
   }
   fprintf(file, "\n");
}

bool KaspCapacity::Read(FILE *file) {
   // Reads into a temporary, so a failed scan leaves the present amounts unchanged.
   KaspCapacity read;
   if (!Scan(file, "KaspCapacity\t%u\t%u\t%u\t%u\t%u\t\n", &read.amounts[0], &read.amounts[1], &read.amounts[2],
             &read.amounts[3], &read.amounts[4])) {
      return false;
   }
   *this = read;
   return true;
}

KaspHost::KaspHost(const Brask::Ref<Pektra::MoRef> &moRef, uint64_t id, const std::string &name, uint32_t version,
                   uint32_t powerState, int32_t cpuCountA, int32_t cpuCountB, int32_t cpuUnitMhz,
                   uint32_t reservableCpuMhz, uint32_t reservableMemMb, int32_t rawCpuMhz, int32_t rawMemMb,
                   bool hostFlag, int32_t value15, bool flag16, bool flag17, int64_t value10, bool flag18)
    : KaspObject(id, moRef, name),
      _powerState(powerState),
      _hostFlag(hostFlag),
      _cpuCountA(cpuCountA),
      _cpuCountB(cpuCountB),
      _cpuUnitMhz(cpuUnitMhz),
      _hostValue10(value10),
      _version(version),
      _hostValue15(value15),
      _hostFlag16(flag16),
      _hostFlag17(flag17),
      _hostFlag18(flag18) {
   // The raw and the uncapped raw capacity start out equal.
   _rawCapacity[kKaspCpu] = _uncappedRawCapacity[kKaspCpu] = rawCpuMhz;
   _rawCapacity[kKaspMem] = _uncappedRawCapacity[kKaspMem] = rawMemMb;
   _capacity.amounts[kKaspCpu] = reservableCpuMhz;
   _capacity.amounts[kKaspMem] = reservableMemMb;
   // The copy must be taken after both amounts are set, or it would miss them.
   _capacityCopy = _capacity;
}

// Defined here, where kaspNetwork.h is included, so KaspNetHost is a complete type when _netHost
// is destroyed.
KaspHost::~KaspHost() = default;

// The version is written as major.minor from its upper 16 bits and the next 8: 0x70000 becomes
// 7.0. The lowest 8 bits are not written. The flag just before the last number and the text tells
// Read whether a network record follows.
void KaspHost::Dump(FILE *file) const {
   fprintf(file,
           "KaspHost\t%u\t%d\t%d\t%d\t%d\t%d\t%d\t%d\t%d\t%ld\t%d\t%d\t%d\t%d\t%d\t%u\t%u\t%d.%d\t%d\t%d\t%d\t%d\t%u\t%"
           "u\t%s\n",
           _hostFlag ? 1u : 0u, _hostIndex, static_cast<int>(_powerState), _cpuCountA, _cpuCountB, _cpuUnitMhz,
           _hostValue7, _hostValue8, _hostValue9, static_cast<long>(_hostValue10), _rawCapacity[kKaspCpu],
           _rawCapacity[kKaspMem], _uncappedRawCapacity[kKaspCpu], _uncappedRawCapacity[kKaspMem], _hostValue15,
           _hostFlag16 ? 1u : 0u, _hostFlag17 ? 1u : 0u, static_cast<int>(_version >> 16),
           static_cast<int>((_version >> 8) & 0xff), _hostPairB[0], _hostPairB[1], _hostPairA[0], _hostPairA[1],
           _netHost ? 1u : 0u, _hostValue25, KaspDump::StringOrEmpty(_hostText));
   fprintf(file, "KaspHost::_network2Switch\t%d\n", static_cast<int>(_network2Switch.size()));
   for (const auto &[network, vswitch] : _network2Switch) {
      // The switch comes first although the network is the map key, because Read takes the network
      // as the rest of the line, where spaces do no harm.
      fprintf(file, "%s\t%s\n", KaspDump::StringOrEmpty(vswitch), KaspDump::StringOrEmpty(network));
   }
   fprintf(file, "KaspHost::_connectedDatastores\t");
   KaspIdSet::Dump(_connectedDatastores, file);
   _capacity.Dump(file);
   _capacityCopy.Dump(file);
   if (_netHost) {
      _netHost->Dump(file);
   }
   KaspObject::Dump(file);
}

bool KaspHost::Read(FILE *file) {
   int32_t flag, powerState, flag16, flag17, major, minor, hasNet;
   if (!Scan(file,
             "KaspHost\t%d\t%d\t%d\t%d\t%d\t%d\t%d\t%d\t%d\t%ld\t%d\t%d\t%d\t%d\t%d\t%d\t%d\t%d.%d\t%d\t%d\t%d\t%d\t%"
             "d\t%u",
             &flag, &_hostIndex, &powerState, &_cpuCountA, &_cpuCountB, &_cpuUnitMhz, &_hostValue7, &_hostValue8,
             &_hostValue9, &_hostValue10, &_rawCapacity[kKaspCpu], &_rawCapacity[kKaspMem],
             &_uncappedRawCapacity[kKaspCpu], &_uncappedRawCapacity[kKaspMem], &_hostValue15, &flag16, &flag17, &major,
             &minor, &_hostPairB[0], &_hostPairB[1], &_hostPairA[0], &_hostPairA[1], &hasNet, &_hostValue25) ||
       major < 0 || major > 0xffff || minor < 0 || minor > 0xff) {
      return false;
   }
   KaspDump::SkipBlanks(file);
   if (!KaspDump::ReadLine(file, _hostText)) {
      return false;
   }
   _hostFlag = flag != 0;
   _hostFlag16 = flag16 != 0;
   _hostFlag17 = flag17 != 0;
   _powerState = static_cast<uint32_t>(powerState);
   // Reverses the split done by Dump, so 7.0 gives 7 * 65536 = 0x70000 and the lowest 8 bits are
   // 0.
   _version = static_cast<uint32_t>(minor) * 256 + static_cast<uint32_t>(major) * 65536;

   size_t n;
   if (!KaspDump::ScanCount(file, "KaspHost::_network2Switch\t%d\n", n)) {
      return false;
   }
   for (size_t i = 0; i < n; ++i) {
      std::string vswitch, network;
      if (!KaspDump::ReadToken(file, vswitch) || !KaspDump::ReadLine(file, network)) {
         return false;
      }
      // Entries are added to what the map already holds, and a repeated network takes the later
      // switch.
      _network2Switch[network] = vswitch;
   }
   if (!KaspDump::ScanCount(file, "KaspHost::_connectedDatastores\t%d\t", n) ||
       !KaspIdSet::ReadIds(_connectedDatastores, file, n, "%lu\t") || !Scan(file, "\n") || !_capacity.Read(file) ||
       !_capacityCopy.Read(file)) {
      return false;
   }
   // The network record has no marker of its own, so this flag alone decides whether the next
   // lines belong to it or to the KaspObject part. A wrong choice would make the rest of the read
   // fail.
   if (hasNet == 1) {
      _netHost = Brask::MakeRef<KaspNetHost>();
      if (!_netHost->Read(file)) {
         return false;
      }
   }
   return KaspObject::Read(file);
}
