#pragma once

// The host's configuration managers and the service's other managers in the double: kept state,
// nothing applied (firewall rules and options are recorded, not enforced).

#include <map>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "tamsk/tamskTypes.h"
#include "tamsk/lib/pektra/propertyProvider.h"
#include "testing/hostService/propertyOverrides.h"

namespace Testing {
namespace HostService {

class Inventory;

class FirewallSystemImpl : public Tamsk::Host::FirewallSystem, public Pektra::ManagedObjectImpl {
public:
   // One rule of a ruleset.
   struct Rule {
      int32_t port;
      bool outbound;
      std::string protocol;
   };
   // Knows the agent's ruleset "ravik", disabled at first, with inbound and outbound rules for tcp
   // and udp on the agent's default port 8182.
   FirewallSystemImpl();
   // Adds or replaces a ruleset.
   void PutRuleset(const std::string &key, bool enabled, const std::vector<Rule> &rules);
   void GetFirewallInfo(Brask::Ref<Tamsk::Host::FirewallInfo> &result) override;
   void EnableRuleset(const std::string &id) override { Set(id, true); }
   void DisableRuleset(const std::string &id) override { Set(id, false); }
   void RefreshFirewall() override { ++refreshes; }

   int refreshes = 0;

private:
   void Set(const std::string &id, bool enabled);
   std::map<std::string, bool> _rulesets;
   std::map<std::string, std::vector<Rule>> _rules;
};

// The host's network system. Its default gateways are those of the network namespace that the
// double runs in, so a test host reports the routes its namespace really has; "network set" puts
// other values over them.
class NetworkSystemImpl : public Tamsk::Host::NetworkSystem, public Pektra::ManagedObjectImpl {
public:
   NetworkSystemImpl() : Pektra::ManagedObjectImpl("ha-networksystem") {}
   void GetNetworkInfo(Brask::Ref<Tamsk::Host::NetworkInfo> &result) override;
   void GetIpRouteConfig(Brask::Ref<Tamsk::Host::IpRouteConfig> &result) override;

   PropertyOverrides overrides;
};

class ServiceSystemImpl : public Tamsk::Host::ServiceSystem, public Pektra::ManagedObjectImpl {
public:
   ServiceSystemImpl() : Pektra::ManagedObjectImpl("ha-servicesystem") {}
   void RefreshServices() override {}
};

class FirmwareSystemImpl : public Tamsk::Host::FirmwareSystem, public Pektra::ManagedObjectImpl {
public:
   FirmwareSystemImpl() : Pektra::ManagedObjectImpl("ha-firmwareSystem") {}
   void SyncFirmwareConfiguration() override {}
};

class MemoryManagerSystemImpl : public Tamsk::Host::MemoryManagerSystem, public Pektra::ManagedObjectImpl {
public:
   MemoryManagerSystemImpl() : Pektra::ManagedObjectImpl("memoryManagerSystem") {}
   void GetConsoleReservationInfo(Pektra::Optional<int64_t> &result) override { result = int64_t{0}; }
};

class SystemDebugManagerImpl : public Tamsk::Host::SystemDebugManager, public Pektra::ManagedObjectImpl {
public:
   SystemDebugManagerImpl() : Pektra::ManagedObjectImpl("ha-systemdebugmgr") {}
};

class ServiceManagerImpl : public Tamsk::ServiceManager, public Pektra::ManagedObjectImpl {
public:
   ServiceManagerImpl() : Pektra::ManagedObjectImpl("ha-servicemanager") {}
};

// Starting a secondary is a task of the double, like the VM operations.
class FaultToleranceManagerImpl : public Tamsk::Host::FaultToleranceManager, public Pektra::ManagedObjectImpl {
public:
   explicit FaultToleranceManagerImpl(Inventory &inventory)
       : Pektra::ManagedObjectImpl("ha-ftmanager"), _inventory(inventory) {}
   void FTManagerStartSecondaryOnRemoteHost(Pektra::MoRef *primary, const std::string &secondaryCfgPath,
                                            const std::string &host, int32_t port,
                                            const Pektra::Optional<std::string> &sslThumbprint,
                                            Brask::Ref<Pektra::MoRef> &result) override;

private:
   Inventory &_inventory;
};

// Metadata per owner and VM id; "remove" drops an entry, any other operation sets it.
class MetadataManagerImpl : public Tamsk::Vm::MetadataManager, public Pektra::ManagedObjectImpl {
public:
   MetadataManagerImpl() : Pektra::ManagedObjectImpl("ha-vm-metadata-manager") {}
   void UpdateMetadata(const std::string &owner, Pektra::DataArray<VmMetadataInput> *metadata,
                       Brask::Ref<Pektra::DataArray<VmMetadataResult>> &result) override;
   void RetrieveAllMetadata(const std::string &owner, Pektra::MoRef *datastore,
                            Brask::Ref<Pektra::DataArray<VmMetadataResult>> &result) override;
   void RetrieveMetadata(const std::string &owner, Pektra::MoRef *datastore,
                         Brask::Ref<Pektra::DataArray<VmMetadataResult>> &result) override {
      RetrieveAllMetadata(owner, datastore, result);
   }

private:
   std::mutex _mutex;
   std::map<std::string, std::map<std::string, std::string>> _entries;
};

// A port loaded twice is AlreadyExists. The port groups it knows are answered with their backing
// type (none when it was given none); keys it does not know are left out of the answer.
class DvsManagerImpl : public Tamsk::Dvs::HostDistributedVirtualSwitchManager, public Pektra::ManagedObjectImpl {
public:
   DvsManagerImpl() : Pektra::ManagedObjectImpl("ha-hostdvsmanager") {}
   void LoadDVPort(const std::string &switchUuid, const std::string &portKey, const std::string &filePath) override;
   void RetrieveDVPortgroupConfigSpec(const std::string &switchUuid, Pektra::Array<std::string> *portgroupKey,
                                      Brask::Ref<Pektra::DataArray<Tamsk::Dvs::PortgroupConfigSpec>> &result) override;

   // backingType empty: the group's configuration has none.
   void SetPortgroup(const std::string &switchUuid, const std::string &key, const std::string &backingType);

private:
   std::mutex _mutex;
   std::set<std::pair<std::string, std::string>> _ports;
   std::map<std::pair<std::string, std::string>, std::string> _portgroups;
};

class OptionManagerImpl : public Tamsk::Option::OptionManager, public Pektra::ManagedObjectImpl {
public:
   explicit OptionManagerImpl(const std::string &id) : Pektra::ManagedObjectImpl(id) {}
   void GetSetting(Brask::Ref<Pektra::DataArray<Tamsk::Option::OptionValue>> &result) override;
   void UpdateOptions(Pektra::DataArray<Tamsk::Option::OptionValue> *changedValue) override;

private:
   std::map<std::string, Brask::Ref<Tamsk::Option::OptionValue>> _values;
};

// A VM file is accessible when its datastore is and the file exists in the datastore's directory.
class DatastoreSystemImpl : public Tamsk::Host::DatastoreSystem, public Pektra::ManagedObjectImpl {
public:
   explicit DatastoreSystemImpl(Inventory &inventory)
       : Pektra::ManagedObjectImpl("ha-datastoresystem"), _inventory(inventory) {}
   void GetDatastore(Brask::Ref<Pektra::DataArray<Pektra::MoRef>> &result) override;
   void CheckVmFileAccessibility(Pektra::Array<std::string> *vmFiles,
                                 Brask::Ref<Pektra::DataArray<VmFileAccessibilityResult>> &result) override;

private:
   Inventory &_inventory;
};

}  // namespace HostService
}  // namespace Testing
