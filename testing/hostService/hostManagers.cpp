/*
 * Answers the host's management calls from state kept in memory, from the kernel's route tables
 * and from files on disk. Each getter builds a fresh result object, and stored data objects are
 * cloned on the way in and out, so a caller never holds the kept copy. The firewall and option
 * managers read under their object's lock and write through Change, naming the property that
 * changed; the metadata and switch managers guard their maps with a mutex of their own. The fault
 * tolerance and datastore managers rely on the shared inventory for VMs, tasks and datastores.
 * Failures leave as thrown faults, not as return values.
 */
#include "testing/hostService/hostManagers.h"

#include <arpa/inet.h>
#include <net/route.h>
#include <netinet/in.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "pektl/pektlTypes.h"
#include "testing/hostService/hostServiceDouble.h"

namespace Testing {
namespace HostService {

using Pektra::DataArray;
using Pektra::MoRef;

namespace {

// Marked noreturn so that callers can go on to use what they have just checked, as Set does with
// its iterator.
[[noreturn]] void ThrowNotFound() {
   Brask::Ref<Tamsk::Fault::NotFound> fault(new Tamsk::Fault::NotFound());
   fault->ThrowFault();
}

// Holds an object's read lock for one scope.
class ReadHold {
public:
   explicit ReadHold(Pektra::ManagedObjectImpl &object) : _object(object) { _object.ReadLock(); }
   ~ReadHold() { _object.Unlock(); }
   ReadHold(const ReadHold &) = delete;
   ReadHold &operator=(const ReadHold &) = delete;

private:
   Pektra::ManagedObjectImpl &_object;
};

}  // namespace

namespace {

// The gateway of the IPv4 default route in the table of /proc/net/route (addresses in the kernel's
// byte order, hexadecimal), or empty.
std::string KernelIpV4DefaultGateway() {
   std::ifstream table("/proc/net/route");
   std::string line;
   // The first line holds the column titles, so it is read and dropped.
   std::getline(table, line);
   while (std::getline(table, line)) {
      std::istringstream fields(line);
      std::string device, destination, gateway, flags, refs, use, metric, mask;
      if (!(fields >> device >> destination >> gateway >> flags >> refs >> use >> metric >> mask)) {
         continue;
      }
      const unsigned long bits = std::stoul(flags, nullptr, 16);
      // A default route has an all-zero destination and an all-zero mask. It counts only when it
      // is up and goes through a gateway: flags 0003 has both bits, 0001 lacks the gateway.
      if (destination != "00000000" || mask != "00000000" || (bits & RTF_UP) == 0 || (bits & RTF_GATEWAY) == 0) {
         continue;
      }
      in_addr address{};
      // The kernel prints the address word as it lies in memory, so the parsed number is already
      // what s_addr expects. A call to htonl here would reverse the bytes on a little-endian
      // machine.
      address.s_addr = static_cast<in_addr_t>(std::stoul(gateway, nullptr, 16));
      char text[INET_ADDRSTRLEN];
      if (inet_ntop(AF_INET, &address, text, sizeof text) != nullptr) {
         return text;
      }
   }
   return "";
}

// The next hop of the IPv6 default route in /proc/net/ipv6_route (32 hexadecimal digits per
// address, in network order), or empty.
std::string KernelIpV6DefaultGateway() {
   std::ifstream table("/proc/net/ipv6_route");
   std::string line;
   while (std::getline(table, line)) {
      std::istringstream fields(line);
      std::string destination, destinationLength, source, sourceLength, nextHop, metric, refs, use, flags;
      if (!(fields >> destination >> destinationLength >> source >> sourceLength >> nextHop >> metric >> refs >> use >>
            flags)) {
         continue;
      }
      const unsigned long bits = std::stoul(flags, nullptr, 16);
      // A prefix length of 00 marks the default route, and a next hop of all zeros means there is
      // no gateway to report. The size test keeps the digit pairs cut out below within the string.
      if (destination != std::string(32, '0') || destinationLength != "00" || nextHop == std::string(32, '0') ||
          nextHop.size() != 32 || (bits & RTF_UP) == 0 || (bits & RTF_GATEWAY) == 0) {
         continue;
      }
      in6_addr address{};
      for (size_t i = 0; i < 16; ++i) {
         // Two digits make one byte: for i = 3 the digits at positions 6 and 7 are used. The text
         // is already in network order, so the bytes are stored as they come.
         address.s6_addr[i] = static_cast<uint8_t>(std::stoul(nextHop.substr(2 * i, 2), nullptr, 16));
      }
      char text[INET6_ADDRSTRLEN];
      if (inet_ntop(AF_INET6, &address, text, sizeof text) != nullptr) {
         return text;
      }
   }
   return "";
}

}  // namespace

// Takes the routes through GetIpRouteConfig, so values set over "ipRouteConfig" show up here too.
// Those set over "networkInfo" are applied last and win.
void NetworkSystemImpl::GetNetworkInfo(Brask::Ref<Tamsk::Host::NetworkInfo> &result) {
   result = new Tamsk::Host::NetworkInfo();
   Brask::Ref<Tamsk::Host::IpRouteConfig> routes;
   GetIpRouteConfig(routes);
   result->ipRouteConfig = routes;
   overrides.Apply("networkInfo", result);
}

// Reads the kernel's tables anew on each call, so a route changed while the double runs is seen by
// the next one.
void NetworkSystemImpl::GetIpRouteConfig(Brask::Ref<Tamsk::Host::IpRouteConfig> &result) {
   result = new Tamsk::Host::IpRouteConfig();
   const std::string v4 = KernelIpV4DefaultGateway();
   // With no default route the property stays unset, which a client can tell apart from an empty
   // string.
   if (!v4.empty()) {
      result->defaultGateway = v4;
   }
   const std::string v6 = KernelIpV6DefaultGateway();
   if (!v6.empty()) {
      result->ipV6DefaultGateway = v6;
   }
   // Has to come after the kernel's values are filled in, or they would replace the ones set by a
   // test.
   overrides.Apply("ipRouteConfig", result);
}

// _rulesets holds the enabled flag and _rules the ports of the same key, so a ruleset is entered
// in both.
FirewallSystemImpl::FirewallSystemImpl() : Pektra::ManagedObjectImpl("ha-firewallsystem") {
   _rulesets["ravik"] = false;
   _rules["ravik"] = {{8182, false, "tcp"}, {8182, true, "tcp"}, {8182, false, "udp"}, {8182, true, "udp"}};
}

void FirewallSystemImpl::PutRuleset(const std::string &key, bool enabled, const std::vector<Rule> &rules) {
   // Both maps are written within one Change, so the flag and the rules of a ruleset are replaced
   // together.
   Change(*this, {"firewallInfo"}, [&] {
      _rulesets[key] = enabled;
      _rules[key] = rules;
   });
}

void FirewallSystemImpl::GetFirewallInfo(Brask::Ref<Tamsk::Host::FirewallInfo> &result) {
   result = new Tamsk::Host::FirewallInfo();
   // Held until the result is complete, so that the two maps are read in one consistent state.
   ReadHold hold(*this);
   for (const auto &ruleset : _rulesets) {
      Brask::Ref<Tamsk::Host::FirewallInfo::Ruleset> entry(new Tamsk::Host::FirewallInfo::Ruleset());
      entry->key = ruleset.first;
      entry->enabled = ruleset.second;
      // Uses find, since operator[] would insert a missing key while only a read lock is held. A
      // ruleset without rules is listed with none.
      auto rules = _rules.find(ruleset.first);
      for (const Rule &rule : rules != _rules.end() ? rules->second : std::vector<Rule>()) {
         Brask::Ref<Tamsk::Host::FirewallInfo::Ruleset::Rule> made(new Tamsk::Host::FirewallInfo::Ruleset::Rule());
         made->port = rule.port;
         made->direction = rule.outbound ? Tamsk::Host::FirewallInfo::Ruleset::Rule::Direction::outbound
                                         : Tamsk::Host::FirewallInfo::Ruleset::Rule::Direction::inbound;
         made->protocol = rule.protocol;
         entry->GetRule()->Append(made.GetPtr());
      }
      result->GetRuleset()->Append(entry.GetPtr());
   }
}

// Serves both EnableRuleset and DisableRuleset. An id that is not known throws NotFound before
// anything is modified; a ruleset is never created here.
void FirewallSystemImpl::Set(const std::string &id, bool enabled) {
   Change(*this, {"firewallInfo"}, [&] {
      auto found = _rulesets.find(id);
      if (found == _rulesets.end()) {
         ThrowNotFound();
      }
      found->second = enabled;
   });
}

// Refuses a missing primary, one the inventory does not know, and an empty configuration path, all
// with NotFound. The null test has to come first, as GetId is called on the pointer. The host,
// port and thumbprint are not looked at.
void FaultToleranceManagerImpl::FTManagerStartSecondaryOnRemoteHost(MoRef *primary, const std::string &secondaryCfgPath,
                                                                    const std::string &, int32_t,
                                                                    const Pektra::Optional<std::string> &,
                                                                    Brask::Ref<MoRef> &result) {
   if (primary == nullptr || !_inventory.FindVm(primary->GetId()) || secondaryCfgPath.empty()) {
      ThrowNotFound();
   }
   // The task's work is empty: the caller gets a task to follow, but no secondary comes into
   // being.
   result = _inventory.StartTask("FaultToleranceManager.startSecondary", primary, [] {});
}

// Applies the inputs in order and answers one result for each one applied. Inputs without
// vmMetadata are skipped, so three inputs of which one lacks it give two results, and positions in
// the two lists need not match.
void MetadataManagerImpl::UpdateMetadata(const std::string &owner, DataArray<VmMetadataInput> *metadata,
                                         Brask::Ref<DataArray<VmMetadataResult>> &result) {
   result = new DataArray<VmMetadataResult>();
   std::lock_guard<std::mutex> hold(_mutex);
   std::map<std::string, std::string> &entries = _entries[owner];
   for (uint32_t i = 0; metadata != nullptr && i < metadata->GetLength(); ++i) {
      VmMetadataInput *input = metadata->Get(i);
      if (input == nullptr || !input->vmMetadata) {
         continue;
      }
      if (input->operation == "remove") {
         // Removing an id that has no entry is not an error; it is answered like any other.
         entries.erase(input->vmMetadata->vmId);
      } else {
         // Metadata that is not set is stored as an empty string, and RetrieveAllMetadata later
         // reports it as set but empty.
         entries[input->vmMetadata->vmId] = input->vmMetadata->metadata.isSet ? input->vmMetadata->metadata.value : "";
      }
      Brask::Ref<VmMetadataResult> done(new VmMetadataResult());
      // A clone, so the result does not share an object with the request.
      done->vmMetadata = static_cast<VmMetadata *>(input->vmMetadata->Clone());
      result->Append(done.GetPtr());
   }
}

void MetadataManagerImpl::RetrieveAllMetadata(const std::string &owner, MoRef *,
                                              Brask::Ref<DataArray<VmMetadataResult>> &result) {
   result = new DataArray<VmMetadataResult>();
   std::lock_guard<std::mutex> hold(_mutex);
   // Looking up an unknown owner adds an empty map for it, so even this read changes _entries and
   // needs the mutex. The results come sorted by VM id, and the datastore argument is not used.
   for (const auto &entry : _entries[owner]) {
      Brask::Ref<VmMetadataResult> found(new VmMetadataResult());
      found->vmMetadata = new VmMetadata();
      found->vmMetadata->vmId = entry.first;
      found->vmMetadata->metadata = entry.second;
      result->Append(found.GetPtr());
   }
}

void DvsManagerImpl::LoadDVPort(const std::string &switchUuid, const std::string &portKey,
                                const std::string &filePath) {
   // The port's state comes from its data file, so a file that cannot be read (missing, or on a
   // datastore out of reach) fails the load, with a runtime fault: the method declares only
   // AlreadyExists.
   if (::access(filePath.c_str(), R_OK) != 0) {
      Brask::Ref<Pektra::Fault::SystemError> fault(new Pektra::Fault::SystemError());
      fault->reason = "cannot read " + filePath;
      fault->ThrowFault();
   }
   std::lock_guard<std::mutex> hold(_mutex);
   // Comes after the file check, so a load that failed on its file leaves the port unregistered
   // and can be tried again. The insert tests and records in one step; second is false when the
   // pair was already there.
   if (!_ports.insert({switchUuid, portKey}).second) {
      Brask::Ref<Tamsk::Fault::AlreadyExists> fault(new Tamsk::Fault::AlreadyExists());
      fault->ThrowFault();
   }
}

void DvsManagerImpl::RetrieveDVPortgroupConfigSpec(const std::string &switchUuid,
                                                   Pektra::Array<std::string> *portgroupKey,
                                                   Brask::Ref<DataArray<Tamsk::Dvs::PortgroupConfigSpec>> &result) {
   result = new DataArray<Tamsk::Dvs::PortgroupConfigSpec>();
   // No keys means an empty list, not every port group.
   if (portgroupKey == nullptr) {
      return;
   }
   std::lock_guard<std::mutex> hold(_mutex);
   for (const std::string &key : portgroupKey->GetValues()) {
      auto found = _portgroups.find({switchUuid, key});
      if (found == _portgroups.end()) {
         continue;
      }
      Brask::Ref<Tamsk::Dvs::PortgroupConfigSpec> spec(new Tamsk::Dvs::PortgroupConfigSpec());
      spec->key = key;
      spec->config = new Tamsk::Dvs::PortgroupConfigSpec::Config();
      // An empty string is how SetPortgroup records a group without a backing type, so the
      // property is left unset for it.
      if (!found->second.empty()) {
         spec->config->backingType = found->second;
      }
      result->Append(spec.GetPtr());
   }
}

void DvsManagerImpl::SetPortgroup(const std::string &switchUuid, const std::string &key,
                                  const std::string &backingType) {
   std::lock_guard<std::mutex> hold(_mutex);
   // Setting a group again replaces its backing type.
   _portgroups[{switchUuid, key}] = backingType;
}

void OptionManagerImpl::GetSetting(Brask::Ref<DataArray<Tamsk::Option::OptionValue>> &result) {
   result = new DataArray<Tamsk::Option::OptionValue>();
   ReadHold hold(*this);
   for (const auto &value : _values) {
      // Clones the option while the lock is held, so the caller can read or alter it later without
      // touching the kept one.
      result->Append(static_cast<Tamsk::Option::OptionValue *>(value.second->Clone()));
   }
}

// Merges into the kept options: keys not named stay as they are, and a key named twice ends with
// its last value. Null entries and those with an empty key are skipped.
void OptionManagerImpl::UpdateOptions(DataArray<Tamsk::Option::OptionValue> *changedValue) {
   Change(*this, {"setting"}, [&] {
      for (uint32_t i = 0; changedValue != nullptr && i < changedValue->GetLength(); ++i) {
         Tamsk::Option::OptionValue *value = changedValue->Get(i);
         if (value != nullptr && !value->key.empty()) {
            _values[value->key] = static_cast<Tamsk::Option::OptionValue *>(value->Clone());
         }
      }
   });
}

void DatastoreSystemImpl::GetDatastore(Brask::Ref<DataArray<MoRef>> &result) {
   result = new DataArray<MoRef>();
   for (const auto &ref : _inventory.DatastoreRefs()) {
      result->Append(ref.GetPtr());
   }
}

// Gives one answer per path, in the order asked. An answer set through the inventory takes
// precedence; only without one are the datastore and the disk consulted.
void DatastoreSystemImpl::CheckVmFileAccessibility(Pektra::Array<std::string> *vmFiles,
                                                   Brask::Ref<DataArray<VmFileAccessibilityResult>> &result) {
   result = new DataArray<VmFileAccessibilityResult>();
   for (uint32_t i = 0; vmFiles != nullptr && i < vmFiles->GetLength(); ++i) {
      const std::string &path = vmFiles->GetValues()[i];
      Brask::Ref<VmFileAccessibilityResult> answer(new VmFileAccessibilityResult());
      answer->vmId = path;
      const std::string given = _inventory.VmFileAnswer(path);
      if (!given.empty()) {
         // A fault type set as the answer gives accessible false plus an error of that type, while
         // "inaccessible" gives false with no error.
         answer->accessible = given == "accessible";
         if (given != "accessible" && given != "inaccessible") {
            answer->error = MakeFaultOfType(given);
         }
         result->Append(answer.GetPtr());
         continue;
      }
      // "[datastore] relative/path"
      size_t close = path.find(']');
      // For "[ds1] vm/a.vmx" close is 4, so the name is the 3 characters "ds1" and the rest, once
      // its leading space is erased, is "vm/a.vmx". A path of another shape skips the disk check.
      if (path.size() > 2 && path[0] == '[' && close != std::string::npos) {
         Brask::Ref<DatastoreImpl> datastore = _inventory.FindDatastore(path.substr(1, close - 1));
         std::string relative = path.substr(close + 1);
         relative.erase(0, relative.find_first_not_of(' '));
         // A relative part with ".." anywhere in it is not looked up, so the check stays with
         // paths written below the datastore's directory.
         if (datastore && relative.find("..") == std::string::npos) {
            // Copies both fields under the lock and lets go before the file system is asked, so a
            // slow disk does not hold up other users of the datastore.
            datastore->ReadLock();
            bool accessible = datastore->accessible;
            std::string directory = datastore->directory;
            datastore->Unlock();
            answer->accessible = accessible && ::access((directory + "/" + relative).c_str(), F_OK) == 0;
         }
      }
      result->Append(answer.GetPtr());
   }
}

}  // namespace HostService
}  // namespace Testing
