/*
 * Implements the algorithm's actions: migrations, resource changes, host power, initial placement
 * and infrastructure updates. Most are built with numeric ids, which ResolveReferences turns into
 * managed references through the domain configuration; Involves and IsEqual then work on both.
 * Dump writes an action as tab-separated text, the concrete type's own lines first and the base
 * record last. To load it, CreateForRead makes a blank object for the type code and Read fills it
 * in the same order, so each pair of Dump and Read must change together.
 */
#include "zarv/lodun/algo/kaspAction.h"

#include <sstream>

#include "tamsk/lib/brask/main/logIfEnabled.h"
#include "zarv/lodun/algo/kaspDomain.h"
#include "zarv/lodun/algo/kaspDump.h"
#include "zarv/lodun/algo/kaspLog.h"

using KaspDump::Scan;

namespace {

// The dump formats use %lu, and uint64_t is not the same type as unsigned long on every platform.
unsigned long Id(uint64_t id) { return static_cast<unsigned long>(id); }

std::string RefText(const Brask::Ref<Pektra::MoRef> &ref) { return KaspDump::MoRefText(ref.GetPtr()); }

bool SameRef(const Brask::Ref<Pektra::MoRef> &a, const Brask::Ref<Pektra::MoRef> &b) {
   return Pektra::MoRef::AreEqual(a.GetPtr(), b.GetPtr());
}

// Dereferences ref, so callers check for null first.
uint64_t RefHash(const Brask::Ref<Pektra::MoRef> &ref) { return static_cast<uint64_t>(ref->GetHash()); }

// A label followed by the rest of its line; an empty rest stays on this line.
bool ReadLabelledLine(FILE *file, const char *label, std::string &out, bool emptyStringRule) {
   if (!Scan(file, label)) {
      return false;
   }
   KaspDump::SkipBlanks(file);
   // The raw variant is for a caller that handles the empty-string marker itself, as the disk id
   // list does.
   return emptyStringRule ? KaspDump::ReadLine(file, out) : KaspDump::ReadRawLine(file, out);
}

// The management-API allocation record of a change-resource-settings action.
void DumpApiAllocation(const KaspResourceAllocationSpec &a, FILE *file) {
   // An unset value is written as 0 and told apart by the flag in front of it: an unset limit
   // gives the columns 0 and 0, a limit of 0 gives 1 and 0.
   auto value = [](const std::optional<int64_t> &v) { return static_cast<long>(v.value_or(0)); };
   // Shares have no such flag: absent ones are written as a default record, and reading it sets
   // them.
   KaspSharesSpec shares = a.shares.value_or(KaspSharesSpec());
   fprintf(file, "ResourceAllocationInfo\t%u\t%ld\t%u\t%u\t%u\t%ld\t%u\t%ld\n", a.reservation ? 1u : 0u,
           value(a.reservation), a.expandableReservation ? 1u : 0u,
           a.expandableReservation && *a.expandableReservation ? 1u : 0u, a.limit ? 1u : 0u, value(a.limit),
           a.overheadLimit ? 1u : 0u, value(a.overheadLimit));
   fprintf(file, "SharesInfo\t%d\t%d\n", shares.shares, shares.level);
}

bool ReadApiAllocation(KaspResourceAllocationSpec &a, FILE *file) {
   int32_t reservationSet, expandableSet, expandable, limitSet, overheadSet, shares, level;
   int64_t reservation, limit, overhead;
   // Both lines are parsed into locals and the level is range-checked first, so a failure leaves
   // the caller's record as it was.
   if (!Scan(file, "ResourceAllocationInfo\t%d\t%ld\t%d\t%d\t%d\t%ld\t%d\t%ld\n", &reservationSet, &reservation,
             &expandableSet, &expandable, &limitSet, &limit, &overheadSet, &overhead) ||
       !Scan(file, "SharesInfo\t%d\t%d\n", &shares, &level) || level < kKaspSharesLow || level > kKaspSharesCustom) {
      return false;
   }
   // Clears the old content, since the optional fields below are assigned only when their flag is
   // set.
   a = KaspResourceAllocationSpec();
   if (reservationSet != 0) {
      a.reservation = reservation;
   }
   if (expandableSet != 0) {
      a.expandableReservation = expandable != 0;
   }
   if (limitSet != 0) {
      a.limit = limit;
   }
   if (overheadSet != 0) {
      a.overheadLimit = overhead;
   }
   a.shares = KaspSharesSpec{shares, level};
   return true;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Base

KaspActionBase::~KaspActionBase() { _edges.Detach(this); }

// The static entry to the virtual CloneSelf, through which the copy gets the concrete type of the
// action passed in.
Brask::Ref<KaspActionBase> KaspActionBase::Clone(const KaspActionBase &action) { return action.CloneSelf(); }

// Makes an object of the class that can parse a dump with this type code. The ids and flags given
// here are placeholders for Read to overwrite.
Brask::Ref<KaspActionBase> KaspActionBase::CreateForRead(uint32_t typeCode) {
   switch (typeCode) {
   case kKaspActionGlimov:
      return Brask::Ref<KaspActionBase>(new KaspActionGlimov(kKaspNoId, kKaspNoId, kKaspNoId));
   case kKaspActionChangeResourceSettings:
      return Brask::Ref<KaspActionBase>(
         new KaspActionChangeResourceSettings(kKaspNoId, kKaspNoId, std::make_shared<const KaspResourceConfigSpec>()));
   case kKaspActionPower:
      return Brask::Ref<KaspActionBase>(new KaspActionPower(nullptr, false, false));
   case kKaspActionInitPlace:
   case kKaspActionInitPlaceMapped:
      return Brask::Ref<KaspActionBase>(new KaspActionInitPlace(typeCode));
   case kKaspActionInfraUpdateHa:
      return Brask::Ref<KaspActionBase>(new KaspActionInfraUpdateHa());
   default:
      // Codes not listed above are taken as storage migrations and keep their code, so an action
      // of another class needs its own case.
      return Brask::Ref<KaspActionBase>(new KaspActionStorageGlimov(kKaspNoId, typeCode));
   }
}

// Looks the id up as a VM, host, group and datastore, in this order; the first match decides.
Brask::Ref<Pektra::MoRef> KaspActionBase::FindReference(const KaspDomainConfig &domain, uint64_t id) {
   if (const KaspVm *vm = domain.FindVm(id)) {
      // A VM that isn't powered on gives null at once, without the log line below, so a null
      // result doesn't mean that the id is unknown.
      return vm->_state == kKaspVmPoweredOn ? vm->_moRef : Brask::Ref<Pektra::MoRef>();
   }
   const KaspObject *object = domain.FindHost(id);
   if (!object) {
      object = domain.FindGroupById(id);
   }
   if (!object) {
      object = domain.FindDatastore(id);
   }
   if (object) {
      return object->_moRef;
   }
   Brask::Service::LogIfEnabled(KaspLogger(), Brask::Service::kLogVerbose, "KaspObject not found for id: %1", id);
   return nullptr;
}

void KaspActionBase::DumpBase(FILE *file) const {
   fprintf(file, "KaspActionBase\t%d\t%d\t%u\n", static_cast<int>(_typeCode), static_cast<int>(_state),
           _flag ? 1u : 0u);
   // The node record follows directly; ReadBase has to read it at the same place.
   DumpNode(file);
}

bool KaspActionBase::ReadBase(FILE *file) {
   int32_t typeCode, state, flag;
   // Parsed into locals, so the members change only when the whole line matched.
   if (!Scan(file, "KaspActionBase\t%d\t%d\t%d\n", &typeCode, &state, &flag)) {
      return false;
   }
   // Replaces the code the object was built with. Involves and ResolveReferences of some types
   // branch on it.
   _typeCode = static_cast<uint32_t>(typeCode);
   _state = static_cast<uint32_t>(state);
   _flag = flag != 0;
   return ReadNode(file);
}

// ---------------------------------------------------------------------------------------------
// Live migration

KaspActionGlimov::KaspActionGlimov(uint64_t vmId, uint64_t sourceHostId, uint64_t destinationHostId, bool flag)
    : KaspActionGlimov(kKaspActionGlimov, vmId, sourceHostId, destinationHostId, flag) {}

KaspActionGlimov::KaspActionGlimov(uint32_t typeCode, uint64_t vmId, uint64_t sourceHostId, uint64_t destinationHostId,
                                   bool flag)
    : KaspActionBase(typeCode, flag), _vmId(vmId), _sourceHostId(sourceHostId), _destinationHostId(destinationHostId) {}

// Members are listed one by one, so a new member needs a line here or a clone starts with its
// default.
KaspActionGlimov::KaspActionGlimov(const KaspActionGlimov &other)
    : KaspActionBase(other),
      _vmRef(other._vmRef),
      _sourceHostRef(other._sourceHostRef),
      _destinationHostRef(other._destinationHostRef),
      _vmId(other._vmId),
      _sourceHostId(other._sourceHostId),
      _destinationHostId(other._destinationHostId),
      _algoRefs{other._algoRefs[0], other._algoRefs[1]},
      _algoValue(other._algoValue) {}

Brask::Ref<KaspActionBase> KaspActionGlimov::CloneSelf() const {
   return Brask::Ref<KaspActionBase>(new KaspActionGlimov(*this));
}

// Kept apart from the virtual Dump so that the storage migration can write its own lines first and
// then append this part.
void KaspActionGlimov::DumpGlimov(FILE *file) const {
   fprintf(file, "KaspActionGlimov\t%lu\t%lu\t%lu\t%s\t%s\t%s\n", Id(_vmId), Id(_sourceHostId), Id(_destinationHostId),
           RefText(_vmRef).c_str(), RefText(_sourceHostRef).c_str(), RefText(_destinationHostRef).c_str());
   DumpBase(file);
}

bool KaspActionGlimov::ReadGlimov(FILE *file) {
   // The chain stops at the first part that doesn't match. Parts read before that stay in the
   // object, so one that failed to read is not to be used. The last argument of ReadMoRef is true
   // for the reference that ends the line.
   return Scan(file, "KaspActionGlimov\t%lu\t%lu\t%lu\t", &_vmId, &_sourceHostId, &_destinationHostId) &&
          KaspDump::ReadMoRef(file, _vmRef, false) && KaspDump::ReadMoRef(file, _sourceHostRef, false) &&
          KaspDump::ReadMoRef(file, _destinationHostRef, true) && ReadBase(file);
}

void KaspActionGlimov::Dump(FILE *file) const { DumpGlimov(file); }
bool KaspActionGlimov::Read(FILE *file) { return ReadGlimov(file); }

void KaspActionGlimov::ResolveGlimov(const KaspDomainConfig &domain) {
   // Assigned in every case, so a lookup that finds nothing also clears a reference set earlier.
   _vmRef = FindReference(domain, _vmId);
   _destinationHostRef = FindReference(domain, _destinationHostId);
   _sourceHostRef = FindReference(domain, _sourceHostId);
}

void KaspActionGlimov::ResolveReferences(const KaspDomainConfig &domain) { ResolveGlimov(domain); }

// Ids are compared as they are: asking with kKaspNoId matches a field that was never set. Kinds
// that belong to other action types give false.
bool KaspActionGlimov::Involves(uint32_t kind, uint64_t id) const {
   switch (kind) {
   case kKaspInvolvesVm:
   case kKaspInvolvesAnyVm:
      return _vmId == id;
   case kKaspInvolvesSourceHost:
      return _sourceHostId == id;
   case kKaspInvolvesDestinationHost:
      return _destinationHostId == id;
   case kKaspInvolvesAny:
      return _vmId == id || _sourceHostId == id || _destinationHostId == id;
   default:
      return false;
   }
}

// Compares ids and references but not the base state, flag or type code. As references count, an
// unresolved action differs from its resolved copy once a lookup has found something.
bool KaspActionGlimov::SameGlimov(const KaspActionGlimov &o) const {
   return _vmId == o._vmId && _sourceHostId == o._sourceHostId && _destinationHostId == o._destinationHostId &&
          SameRef(_vmRef, o._vmRef) && SameRef(_sourceHostRef, o._sourceHostRef) &&
          SameRef(_destinationHostRef, o._destinationHostRef);
}

bool KaspActionGlimov::IsEqual(const KaspActionBase &other) const {
   const auto *o = dynamic_cast<const KaspActionGlimov *>(&other);
   // The cast gives null for an action of an unrelated type, which makes the result false.
   return o && SameGlimov(*o);
}

// ---------------------------------------------------------------------------------------------
// Storage migration

KaspActionStorageGlimov::KaspActionStorageGlimov(uint64_t objectId, uint32_t typeCode)
    : KaspActionGlimov(typeCode, kKaspNoId, kKaspNoId, kKaspNoId, false), _objectId(objectId) {}

Brask::Ref<KaspActionBase> KaspActionStorageGlimov::CloneSelf() const {
   return Brask::Ref<KaspActionBase>(new KaspActionStorageGlimov(*this));
}

void KaspActionStorageGlimov::Dump(FILE *file) const {
   fprintf(file, "KaspActionStorageGlimov\t%d\t%lu\t%zu\n", _storageFlag ? 1 : 0, Id(_objectId), _diskPositions.size());
   // The count on the line above tells Read how many positions to expect; the line is ended even
   // when there are none.
   for (uint32_t p : _diskPositions) {
      fprintf(file, "%d\t", static_cast<int>(p));
   }
   fprintf(file, "\n");
   fprintf(file, "KaspActionStorageGlimov::_collectionId\t%s\n", _collectionId.c_str());
   fprintf(file, "KaspActionStorageGlimov::_sivtraDiskIds\t");
   if (_sivtraDiskIds.empty()) {
      // An empty list gets the marker so that a word follows the label; Read turns it back into an
      // empty list.
      fprintf(file, "%s ", KaspDump::kEmptyString);
   }
   for (const auto &id : _sivtraDiskIds) {
      // Read splits this line on white space, so an id must not contain any.
      fprintf(file, "%s ", id.c_str());
   }
   fprintf(file, "\n");
   DumpGlimov(file);
}

bool KaspActionStorageGlimov::Read(FILE *file) {
   int32_t flag;
   size_t count;
   if (!Scan(file, "KaspActionStorageGlimov\t%d\t%lu\t", &flag, &_objectId) ||
       !KaspDump::ScanCount(file, "%d\n", count)) {
      return false;
   }
   // Collected aside, so _diskPositions keeps its old content if the list breaks off early.
   std::vector<uint32_t> positions;
   for (size_t i = 0; i < count; ++i) {
      int32_t p;
      if (!Scan(file, "%d\t", &p)) {
         return false;
      }
      positions.push_back(static_cast<uint32_t>(p));
   }
   std::string ids;
   // White space in a scan format matches any run of it, so this takes up what is left of the
   // positions line before the next label.
   if (!Scan(file, " ") || !ReadLabelledLine(file, "KaspActionStorageGlimov::_collectionId", _collectionId, true) ||
       !ReadLabelledLine(file, "KaspActionStorageGlimov::_sivtraDiskIds", ids, false)) {
      return false;
   }
   _storageFlag = flag == 1;
   _diskPositions = std::move(positions);
   _sivtraDiskIds.clear();
   // A rest of "d1 d2 " gives two ids; the trailing blank adds none.
   std::istringstream words(ids);
   for (std::string word; words >> word;) {
      _sivtraDiskIds.push_back(word);
   }
   if (_sivtraDiskIds.size() == 1 && _sivtraDiskIds[0] == KaspDump::kEmptyString) {
      _sivtraDiskIds.clear();
   }
   return ReadGlimov(file);
}

void KaspActionStorageGlimov::ResolveReferences(const KaspDomainConfig &domain) {
   // The constructor leaves the VM id at kKaspNoId, so until this runs, Involves doesn't match a
   // newly built action by its VM. It has to precede ResolveGlimov, which looks _vmId up.
   _vmId = _objectId;
   ResolveGlimov(domain);
}

bool KaspActionStorageGlimov::IsEqual(const KaspActionBase &other) const {
   const auto *o = dynamic_cast<const KaspActionStorageGlimov *>(&other);
   // The object and its disk positions alone decide; hosts and references don't count. Positions
   // compare in order, so {0, 1} and {1, 0} differ.
   return o && _objectId == o->_objectId && _diskPositions == o->_diskPositions;
}

// ---------------------------------------------------------------------------------------------
// Change resource settings

KaspActionChangeResourceSettings::KaspActionChangeResourceSettings(uint64_t firstTargetId, uint64_t secondTargetId,
                                                                   std::shared_ptr<const KaspResourceConfigSpec> config,
                                                                   bool flag)
    : KaspActionBase(kKaspActionChangeResourceSettings, false),
      _config(config ? std::move(config) : std::make_shared<const KaspResourceConfigSpec>()),
      _firstTargetId(firstTargetId),
      _secondTargetId(secondTargetId),
      _settingsFlag(flag) {}

Brask::Ref<KaspActionBase> KaspActionChangeResourceSettings::CloneSelf() const {
   return Brask::Ref<KaspActionBase>(new KaspActionChangeResourceSettings(*this));
}

void KaspActionChangeResourceSettings::Dump(FILE *file) const {
   fprintf(file, "KaspActionChangeResourceSettings\t%u\t%lu\t%lu\t%lu\t%d\t", _settingsFlag ? 1u : 0u,
           Id(_firstTargetId), Id(_secondTargetId), Id(_thirdId), _mode);
   fprintf(file, "%s\t%s\t%s\n", RefText(_firstTargetRef).c_str(), RefText(_secondTargetRef).c_str(),
           RefText(_thirdRef).c_str());
   fprintf(file, "KaspActionChangeResourceSettings::_targetName\t%s\n", KaspDump::StringOrEmpty(_targetName));
   fprintf(file, "ResourceConfigSpec\n");
   // The constructor puts an empty configuration in place of a null one, so _config can be
   // dereferenced here and in IsEqual.
   DumpApiAllocation(_config->cpuAllocation, file);
   DumpApiAllocation(_config->memoryAllocation, file);
   DumpBase(file);
}

bool KaspActionChangeResourceSettings::Read(FILE *file) {
   uint32_t flag;
   auto config = std::make_shared<KaspResourceConfigSpec>();
   if (!Scan(file, "KaspActionChangeResourceSettings\t%u\t%lu\t%lu\t%lu\t%d\t", &flag, &_firstTargetId,
             &_secondTargetId, &_thirdId, &_mode) ||
       !KaspDump::ReadMoRef(file, _firstTargetRef, false) || !KaspDump::ReadMoRef(file, _secondTargetRef, false) ||
       !KaspDump::ReadMoRef(file, _thirdRef, true) ||
       !ReadLabelledLine(file, "KaspActionChangeResourceSettings::_targetName", _targetName, true) ||
       !Scan(file, "ResourceConfigSpec\n") || !ReadApiAllocation(config->cpuAllocation, file) ||
       !ReadApiAllocation(config->memoryAllocation, file)) {
      return false;
   }
   _settingsFlag = flag != 0;
   // Installs a new object instead of changing the old one, which is const and may be shared with
   // other holders of the pointer. A read that fails earlier keeps the old configuration.
   _config = std::move(config);
   return ReadBase(file);
}

void KaspActionChangeResourceSettings::ResolveReferences(const KaspDomainConfig &domain) {
   _firstTargetRef = FindReference(domain, _firstTargetId);
   _secondTargetRef = FindReference(domain, _secondTargetId);
   // The third id is optional. When it is unset, skipping the lookup avoids a log line about an
   // unknown id and leaves _thirdRef as it is.
   if (_thirdId != kKaspNoId) {
      _thirdRef = FindReference(domain, _thirdId);
   }
}

bool KaspActionChangeResourceSettings::Involves(uint32_t kind, uint64_t id) const {
   switch (kind) {
   case kKaspInvolvesFirstTarget:
      return _firstTargetId == id;
   case kKaspInvolvesSecondTarget:
      return _secondTargetId == id;
   case kKaspInvolvesAny:
      // Covers the two targets; the third id takes no part in the match.
      return _firstTargetId == id || _secondTargetId == id;
   default:
      return false;
   }
}

bool KaspActionChangeResourceSettings::IsEqual(const KaspActionBase &other) const {
   const auto *o = dynamic_cast<const KaspActionChangeResourceSettings *>(&other);
   // References are compared as well as ids, so both actions should be at the same stage of
   // resolution. The specs are compared as objects, not by pointer, so two separate but equal ones
   // match.
   return o && _settingsFlag == o->_settingsFlag && _firstTargetId == o->_firstTargetId &&
          _secondTargetId == o->_secondTargetId && SameRef(_firstTargetRef, o->_firstTargetRef) &&
          SameRef(_secondTargetRef, o->_secondTargetRef) && SameRef(_thirdRef, o->_thirdRef) &&
          _targetName == o->_targetName && _thirdId == o->_thirdId &&
          KaspResourceConfigSpec::Equals(*_config, *o->_config);
}

// ---------------------------------------------------------------------------------------------
// Host power

KaspActionPower::KaspActionPower(const Brask::Ref<Pektra::MoRef> &host, bool powerOn, bool flag)
    : KaspActionBase(kKaspActionPower, flag), _hostRef(host), _powerOn(powerOn) {}

Brask::Ref<KaspActionBase> KaspActionPower::CloneSelf() const {
   return Brask::Ref<KaspActionBase>(new KaspActionPower(*this));
}

void KaspActionPower::Dump(FILE *file) const {
   // The host is written as a reference alone, as this type keeps no id for it.
   fprintf(file, "KaspActionPower\t%u\t%s\n", _powerOn ? 1u : 0u, RefText(_hostRef).c_str());
   DumpBase(file);
}

bool KaspActionPower::Read(FILE *file) {
   int32_t powerOn;
   if (!Scan(file, "KaspActionPower\t%d\t", &powerOn) || !KaspDump::ReadMoRef(file, _hostRef, true)) {
      return false;
   }
   _powerOn = powerOn != 0;
   return ReadBase(file);
}

// The hash of the reference serves as the host's id. Without a host nothing matches, not even
// kKaspNoId.
bool KaspActionPower::IsHost(uint64_t id) const { return _hostRef && RefHash(_hostRef) == id; }

// The type code and the direction narrow the match. For a kKaspActionPower that turns on the host
// with id 5, kKaspInvolvesPoweredOnHost with 5 is true and kKaspInvolvesPoweredOffHost with 5 is
// false. A tested power action answers only to its own kind and to kKaspInvolvesAny.
bool KaspActionPower::Involves(uint32_t kind, uint64_t id) const {
   switch (kind) {
   case kKaspInvolvesPowerHost:
      return _typeCode == kKaspActionPower && IsHost(id);
   case kKaspInvolvesPoweredOnHost:
      return _typeCode == kKaspActionPower && IsHost(id) && _powerOn;
   case kKaspInvolvesPoweredOffHost:
      return _typeCode == kKaspActionPower && IsHost(id) && !_powerOn;
   case kKaspInvolvesTestedPowerHost:
      return _typeCode == kKaspActionPowerTested && IsHost(id);
   case kKaspInvolvesAny:
      return IsHost(id);
   default:
      return false;
   }
}

bool KaspActionPower::IsEqual(const KaspActionBase &other) const {
   const auto *o = dynamic_cast<const KaspActionPower *>(&other);
   return o && _powerOn == o->_powerOn && SameRef(_hostRef, o->_hostRef);
}

// Gives the host's id only for a power-off; a power-on, or an action without a host, gives
// kKaspNoId.
uint64_t KaspActionPower::GetDestinationHost() const { return _powerOn || !_hostRef ? kKaspNoId : RefHash(_hostRef); }

// ---------------------------------------------------------------------------------------------
// Initial placement

KaspActionInitPlace::KaspActionInitPlace(uint32_t typeCode) : KaspActionBase(typeCode, false) {}

KaspActionInitPlace::KaspActionInitPlace(uint64_t vmId, uint64_t hostId, const Brask::Ref<KaspHost> &host, bool flag,
                                         const Estimate &estimate, uint32_t code)
    : KaspActionBase(kKaspActionInitPlace, flag), _vmId(vmId), _hostId(hostId), _code(code) {
   // An array member can't be assigned as a whole, so the elements are copied.
   std::copy(std::begin(estimate), std::end(estimate), _estimate);
   // The algorithm's host object is kept apart from _hostRef, which stays null in a newly built
   // action until ResolveReferences looks _hostId up.
   _algoRefs[0] = host;
}

KaspActionInitPlace::KaspActionInitPlace(const KaspActionInitPlace &other)
    : KaspActionBase(other),
      _vmRef(other._vmRef),
      _vmId(other._vmId),
      _hostRef(other._hostRef),
      _hostId(other._hostId),
      _additionalRef(other._additionalRef),
      _groupId(other._groupId),
      _values(other._values),
      _code(other._code),
      _floatValue(other._floatValue) {
   std::copy(std::begin(other._estimate), std::end(other._estimate), _estimate);
}

Brask::Ref<KaspActionBase> KaspActionInitPlace::CloneSelf() const {
   return Brask::Ref<KaspActionBase>(new KaspActionInitPlace(*this));
}

void KaspActionInitPlace::Dump(FILE *file) const {
   fprintf(file, "KaspActionInitPlace\t%lu\t%lu\t%lu\t%s\t%s\t%s\t%s\n", Id(_vmId), Id(_hostId), Id(_groupId),
           RefText(_vmRef).c_str(), RefText(_hostRef).c_str(), RefText(_additionalRef).c_str(),
           RefText(_groupRef).c_str());
   DumpBase(file);
}

bool KaspActionInitPlace::Read(FILE *file) {
   // Three ids, then the VM, host, additional and group references. Fields of one kind look alike,
   // so swapping two here or in Dump would still parse but mix them up.
   return Scan(file, "KaspActionInitPlace\t%lu\t%lu\t%lu\t", &_vmId, &_hostId, &_groupId) &&
          KaspDump::ReadMoRef(file, _vmRef, false) && KaspDump::ReadMoRef(file, _hostRef, false) &&
          KaspDump::ReadMoRef(file, _additionalRef, false) && KaspDump::ReadMoRef(file, _groupRef, true) &&
          ReadBase(file);
}

void KaspActionInitPlace::ResolveReferences(const KaspDomainConfig &domain) {
   if (_typeCode == kKaspActionInitPlaceMapped || _typeCode == kKaspActionInitPlaceMapped2) {
      // For these type codes _vmId starts as a key of the translation map and is replaced in
      // place, so this is to run once per action and before the VM lookup below. With an entry 7
      // -> (42, 3), an id of 7 becomes 42 and _values gains a 3; without an entry the id becomes
      // kKaspNoId and _values gains a 0.
      auto it = domain._vmIdTranslation.find(_vmId);
      bool found = it != domain._vmIdTranslation.end();
      _vmId = found ? it->second.first : kKaspNoId;
      _values.push_back(found ? static_cast<uint32_t>(it->second.second) : 0);
   }
   _hostRef = FindReference(domain, _hostId);
   _vmRef = FindReference(domain, _vmId);
   // Having no group is a normal case, and skipping the lookup avoids a log line about an unknown
   // id.
   if (_groupId != kKaspNoId) {
      _groupRef = FindReference(domain, _groupId);
   }
}

bool KaspActionInitPlace::IsAdditional(uint64_t id) const {
   // A missing additional reference counts as kKaspNoId, so asking for that id finds the actions
   // without one.
   return _additionalRef ? RefHash(_additionalRef) == id : id == kKaspNoId;
}

bool KaspActionInitPlace::Involves(uint32_t kind, uint64_t id) const {
   switch (kind) {
   case kKaspInvolvesAnyVm:
      return _vmId == id;
   case kKaspInvolvesPlacementHost:
      return _hostId == id;
   case kKaspInvolvesAdditional:
      return IsAdditional(id);
   case kKaspInvolvesGroup:
      return _groupId == id;
   case kKaspInvolvesAny:
      // With kKaspNoId this is true as soon as one of the four is missing.
      return _vmId == id || _hostId == id || IsAdditional(id) || _groupId == id;
   default:
      return false;
   }
}

bool KaspActionInitPlace::IsEqual(const KaspActionBase &other) const {
   const auto *o = dynamic_cast<const KaspActionInitPlace *>(&other);
   // The three ids and four references have to agree; the estimate, code and values are left out.
   return o && _vmId == o->_vmId && _hostId == o->_hostId && _groupId == o->_groupId && SameRef(_vmRef, o->_vmRef) &&
          SameRef(_hostRef, o->_hostRef) && SameRef(_additionalRef, o->_additionalRef) &&
          SameRef(_groupRef, o->_groupRef);
}

// ---------------------------------------------------------------------------------------------
// Infrastructure update

KaspActionInfraUpdateHa::KaspActionInfraUpdateHa(uint64_t hostId, uint32_t mode, uint32_t typeCode)
    : KaspActionBase(typeCode, false), _hostId(hostId), _mode(mode) {}

Brask::Ref<KaspActionBase> KaspActionInfraUpdateHa::CloneSelf() const {
   return Brask::Ref<KaspActionBase>(new KaspActionInfraUpdateHa(*this));
}

void KaspActionInfraUpdateHa::Dump(FILE *file) const {
   fprintf(file, "KaspActionInfraUpdateHa\t%u\t%lu\t%s\n", _mode, Id(_hostId), RefText(_hostRef).c_str());
   DumpBase(file);
}

bool KaspActionInfraUpdateHa::Read(FILE *file) {
   int32_t mode;
   if (!Scan(file, "KaspActionInfraUpdateHa\t%d\t%lu\t", &mode, &_hostId) ||
       !KaspDump::ReadMoRef(file, _hostRef, true)) {
      return false;
   }
   _mode = static_cast<uint32_t>(mode);
   return ReadBase(file);
}

void KaspActionInfraUpdateHa::ResolveReferences(const KaspDomainConfig &domain) {
   // An id unknown in this domain gives null, which also replaces a reference read from a dump.
   _hostRef = FindReference(domain, _hostId);
}

bool KaspActionInfraUpdateHa::Involves(uint32_t kind, uint64_t id) const {
   switch (kind) {
   case kKaspInvolvesUpdatedHost:
      // The constructor takes a type code, so an object of this class may carry another one; it
      // then matches under kKaspInvolvesAny alone.
      return _typeCode == kKaspActionInfraUpdateHa && _hostId == id;
   case kKaspInvolvesAny:
      return _hostId == id;
   default:
      return false;
   }
}

bool KaspActionInfraUpdateHa::IsEqual(const KaspActionBase &other) const {
   const auto *o = dynamic_cast<const KaspActionInfraUpdateHa *>(&other);
   // The mode counts, so two updates of one host with different modes are different actions.
   return o && _mode == o->_mode && _hostId == o->_hostId && SameRef(_hostRef, o->_hostRef);
}
