/*
 * Feeds cluster configurations, host placements and compatibility matrices into the inventory and
 * checks what it keeps, logs and passes on to its listeners. A test builds its input with the
 * small helpers, hands it over through Announce or a Queue call, and drains the queue before it
 * looks at the result. Results are read in three ways: from the inventory's own maps, from the
 * captured log, and from the counting listeners that the fixture registers. The listeners, the
 * published cluster manager and two tuning values live outside the fixture, so its destructor has
 * to put them back. Share flattening has a fixture of its own, which answers configuration
 * requests from a map.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <limits>
#include <mutex>

#include "tamsk/tamskTypes.h"
#include "testing/mocks/cluster/mockClusterManager.h"
#include "vask/vaskTypes.h"
#include "zarv/vask/ravik/interfaces/clusterNotifications.h"
#include "zarv/vask/ravik/inventory/hal/halCnx.h"
#include "zarv/vask/ravik/inventory/hal/zephanSupport.h"
#include "zarv/vask/ravik/inventory/inventoryTestSupport.h"

namespace {

using namespace InventoryTesting;
using Brask::Service::kLogError;
using Brask::Service::kLogTrivia;
using Brask::Service::kLogVerbose;
using testing::_;
using testing::NiceMock;

using Vask::Inventory::Vm;
using Vask::Notifications::ClusterConfigChange;
using Vask::Notifications::CompatListChange;
using Vask::Notifications::Notification;
using Vask::Notifications::VmStateChange;
using Entries = Pektra::DataArray<Vask::DictionaryEntry>;

// Listener that keeps what it hears. Handle and both readers take the same mutex, so a delivery on
// another thread cannot race with a test that reads.
template <class T>
class Counter : public Vask::Notifications::NotificationHandler<T>, public Brask::ObjectImpl {
public:
   void Handle(const Notification<T> *notification) override {
      std::lock_guard<std::mutex> hold(_mutex);
      ++batches;
      // A notification counts as one batch however many changes it carries: one with three changes
      // adds 1 to batches and 3 to records.
      for (const auto &change : notification->changes) {
         records.push_back(change);
      }
   }
   // Returns a copy made under the lock, so a caller can loop over it while more changes arrive.
   // The copied references still point to the same change objects.
   std::vector<Ref<T>> Records() {
      std::lock_guard<std::mutex> hold(_mutex);
      return records;
   }
   int Batches() {
      std::lock_guard<std::mutex> hold(_mutex);
      return batches;
   }

private:
   std::mutex _mutex;
   int batches = 0;
   std::vector<Ref<T>> records;
};

class InventoryClusterConfigTest : public InventoryTest {
protected:
   InventoryClusterConfigTest() {
      // These registrations outlive the object unless they are undone, so each AddListener here
      // needs its RemoveListener in the destructor.
      Vask::Notifications::AddListener<VmStateChange>(vmChanges_.GetPtr());
      Vask::Notifications::AddListener<CompatListChange>(compatChanges_.GetPtr());
      // This is the id under which the local host appears in a cluster configuration.
      // MasterHandsChangedFaultDomainsToTheVms relies on it: a VM placed on GetLocalHostId() gets
      // the domain listed for host-17.
      ON_CALL(*manager_, GetHostId(_)).WillByDefault([](std::string &id) { id = "host-17"; });
      Vask::Cluster::ClusterManager::PublishForTest(manager_);
   }
   ~InventoryClusterConfigTest() override {
      // Drained first, so that queued work still finds the manager and the listeners that the next
      // lines take away.
      Drain();
      Vask::Cluster::ClusterManager::PublishForTest({});
      Vask::Notifications::RemoveListener<VmStateChange>(vmChanges_.GetPtr());
      Vask::Notifications::RemoveListener<CompatListChange>(compatChanges_.GetPtr());
      // Tests change the update limit and the check interval through configurations; without this
      // the values would carry over into the next test.
      HalCnx::SetMaxObjectUpdates(savedMaxUpdates_);
      ZephanSupport::CheckInterval().store(savedInterval_);
      HalCnx::CalydMonitor::SetComponentHealthEnabled(false);
   }

   // hosts: host id -> fault domain ("" for none).
   static Ref<Vask::ConfigInfoEx> Config(const std::vector<std::pair<std::string, std::string>> &hosts) {
      // Flattening is switched on here, so a test that wants it off has to clear the flag itself.
      // The agent list and the required number stay unset.
      Ref<Vask::ConfigInfoEx> config(new Vask::ConfigInfoEx());
      config->lodunFlattenSharesEnabled = true;
      config->pelvoHostConfig = new Pektra::DataArray<Tamsk::Cluster::PelvoHostConfigInfo>();
      for (const auto &[hostId, domain] : hosts) {
         Ref<Tamsk::Cluster::PelvoHostConfigInfo> host(new Tamsk::Cluster::PelvoHostConfigInfo());
         Pektra::MoRef::Get(host->hostSystem, Pektra::GetManagedType<Tamsk::HostSystem>(), hostId);
         // A host without a domain gets no faultDomainInfo at all, rather than one with an empty
         // name.
         if (!domain.empty()) {
            host->faultDomainInfo = new Tamsk::Cluster::PelvoHostConfigInfo::FaultDomainInfo();
            host->faultDomainInfo->name = domain;
         }
         config->pelvoHostConfig->Append(host.GetPtr());
      }
      return config;
   }

   // Calls the inventory's handler directly, not through the registered listeners, and drains, so
   // that queued follow-up work is done when it returns.
   void Announce(const Ref<Vask::ConfigInfoEx> &config, const Vask::ClusterOptions &options) {
      Ref<ClusterConfigChange> change(new ClusterConfigChange(config, options));
      Notification<ClusterConfigChange> notification(change);
      inventory_->Handle(&notification);
      Drain();
   }

   // Without this option the inventory leaves its fault domain map alone, as the first test shows,
   // so each test that expects a new map passes it.
   static Vask::ClusterOptions MultiFd() {
      Vask::ClusterOptions options;
      options.enableMultiFdSupport = 1;
      return options;
   }

   // The inventory shares the returned object: FaultDomainLookups sets fields on it after this
   // call and expects the lookups to see them. VMs are powered on unless told otherwise, which the
   // share computation depends on.
   Ref<Vm> AddVm(const std::string &id, const std::string &hostId, uint32_t powerState = Vm::kPoweredOn) {
      Ref<Vm> vm(new Vm());
      vm->id = id;
      vm->powerState = powerState;
      inventory_->AddVmsToHost({vm}, hostId);
      return vm;
   }

   Ref<Counter<VmStateChange>> vmChanges_{new Counter<VmStateChange>()};
   Ref<Counter<CompatListChange>> compatChanges_{new Counter<CompatListChange>()};
   Ref<NiceMock<ClusterMocks::MockClusterManager>> manager_{new NiceMock<ClusterMocks::MockClusterManager>()};
   // Both saved values are read by member initialisers, so they are taken before the constructor
   // body and before a test can announce a configuration.
   int32_t savedMaxUpdates_ = HalCnx::GetMaxObjectUpdates();
   int64_t savedInterval_ = ZephanSupport::CheckInterval().load();
};

TEST_F(InventoryClusterConfigTest, WithoutMultiFaultDomainsOnlyFlagsAndAgentVmsChange) {
   // Seeded by hand, so that a map left alone can be told from one that was rebuilt: the
   // configuration below names fd-a, and neither the old entry may go nor fd-a appear.
   VmFaultDomains()["fd-old"] = {"host-1"};
   Ref<Vask::ConfigInfoEx> config = Config({{"host-1", "fd-a"}});
   config->lodunFlattenSharesEnabled = false;
   config->agentVmList = new Pektra::DataArray<Vask::AgentVmInfo>();
   // The first path comes twice with different names. The map is keyed by path and the later entry
   // wins, so three entries give two agent VMs, and agent-1.cfg ends with agent-9.
   for (const auto &[id, name] : std::vector<std::pair<std::string, std::string>>{
           {"/mnt/a/agent-1.cfg", "agent-1"}, {"/mnt/a/agent-2.cfg", "agent-2"}, {"/mnt/a/agent-1.cfg", "agent-9"}}) {
      Ref<Vask::AgentVmInfo> agent(new Vask::AgentVmInfo());
      agent->vmCfgFilePath = id;
      agent->hostId = name;
      config->agentVmList->Append(agent.GetPtr());
   }
   config->numRequiredAgentVms = 3;
   Vask::ClusterOptions options;
   options.maskCleanShutdownEnabled = 0;
   options.zephanPollTimeout = 30;
   options.maxWfuObjectUpdates = 70;
   Announce(config, options);

   EXPECT_TRUE(Logged(kLogVerbose, "Processing cluster config notification"));
   EXPECT_FALSE(FlattenSharesEnabled());
   EXPECT_FALSE(MaskCleanShutdown());
   // The option is scaled by a million on its way into the interval: 30 is stored as 30000000.
   EXPECT_EQ(ZephanSupport::CheckInterval().load(), 30 * 1000000);
   EXPECT_EQ(HalCnx::GetMaxObjectUpdates(), 70);
   EXPECT_EQ(AgentVms(), (std::unordered_map<std::string, std::string>{{"/mnt/a/agent-1.cfg", "agent-9"},
                                                                       {"/mnt/a/agent-2.cfg", "agent-2"}}));
   EXPECT_EQ(NumRequiredAgentVms(), 3u);
   EXPECT_TRUE(Logged(kLogVerbose, "Adding agent vm /mnt/a/agent-2.cfg(agent-2)"));
   EXPECT_TRUE(Logged(kLogVerbose, "Number of required agents vms changed to 3"));
   EXPECT_EQ(VmFaultDomains().size(), 1u);
   EXPECT_EQ(VmFaultDomains().count("fd-old"), 1u);

   // Without a required number the old one stays; the agent list is replaced whole. The
   // inventory hears of configurations as a listener.
   Vask::Notifications::Announce(new ClusterConfigChange(Config({}), options));
   // Config({}) has no agent list, which empties the map rather than keeping the two earlier
   // entries. Nothing is drained in between, so these checks count on the configuration being
   // applied by the time Announce returns.
   EXPECT_TRUE(AgentVms().empty());
   EXPECT_EQ(NumRequiredAgentVms(), 3u);
   // Still the single message of the first configuration: an unset number is not reported as a
   // change.
   EXPECT_EQ(Count(kLogVerbose, "Number of required agents vms changed to 3"), 1);
}

TEST_F(InventoryClusterConfigTest, MasterHandsChangedFaultDomainsToTheVms) {
   // The role matters: as master the inventory queues a change for its VMs when the map changes,
   // and the end of this test shows a slave queuing none.
   inventory_->ApplyClusterState(InventoryManagerImpl::kMaster);
   AddVm("/mnt/a/vm-1.cfg", "host-1");
   AddVm("/mnt/a/vm-2.cfg", "host-1");
   AddVm("/mnt/a/vm-3.cfg", InventoryManagerImpl::GetLocalHostId());
   // Covers a domain with two hosts, one with the local host, and a host with no domain. The last,
   // host-5, must not show up in the map, not even under an empty name.
   Ref<Vask::ConfigInfoEx> config =
      Config({{"host-1", "fd-a"}, {"host-2", "fd-a"}, {"host-17", "fd-b"}, {"host-5", ""}});
   Announce(config, MultiFd());
   EXPECT_EQ(VmFaultDomains(), (std::unordered_map<std::string, std::unordered_set<std::string>>{
                                  {"fd-a", {"host-1", "host-2"}}, {"fd-b", {"host-17"}}}));
   EXPECT_TRUE(Logged(kLogVerbose, "Added Host host-2 to Fd fd-a"));
   EXPECT_EQ(Count(kLogTrivia, "Updating Pelvo fault domain configuration"), 1);
   EXPECT_TRUE(Logged(kLogTrivia, "Queue vmStateChange for VM /mnt/a/vm-1.cfg with Fd Id fd-a"));
   EXPECT_TRUE(Logged(kLogTrivia, "Queue vmStateChange for VM /mnt/a/vm-3.cfg with Fd Id fd-b"));
   std::map<std::string, std::string> domains;
   // Collected in a map by VM id, so the order in which the changes arrive does not matter. A VM
   // reported twice would be hidden here; the count of 3 further down catches that.
   for (const auto &change : vmChanges_->Records()) {
      ASSERT_TRUE(change->_vmFaultDomainId.isSet);
      EXPECT_FALSE(change->_pwrState.isSet) << "the fault domain is the only field";
      domains[change->_id] = change->_vmFaultDomainId.value;
   }
   EXPECT_EQ(domains, (std::map<std::string, std::string>{
                         {"/mnt/a/vm-1.cfg", "fd-a"}, {"/mnt/a/vm-2.cfg", "fd-a"}, {"/mnt/a/vm-3.cfg", "fd-b"}}));

   // The same map again replaces nothing and queues nothing.
   Announce(Config({{"host-2", "fd-a"}, {"host-1", "fd-a"}, {"host-17", "fd-b"}}), MultiFd());
   // The hosts were listed in another order and host-5 was left out, yet the resulting sets are
   // equal. Equality of the map decides, not equality of the configuration.
   EXPECT_EQ(Count(kLogTrivia, "Updating Pelvo fault domain configuration"), 1);
   EXPECT_EQ(vmChanges_->Records().size(), 3u);

   // A slave takes the new map and queues nothing.
   inventory_->ApplyClusterState(InventoryManagerImpl::kSlave);
   Announce(Config({{"host-1", "fd-c"}}), MultiFd());
   // The map is replaced whole: fd-a and fd-b are gone, not merged with fd-c.
   EXPECT_EQ(VmFaultDomains(),
             (std::unordered_map<std::string, std::unordered_set<std::string>>{{"fd-c", {"host-1"}}}));
   EXPECT_EQ(vmChanges_->Records().size(), 3u);
}

TEST_F(InventoryClusterConfigTest, FaultDomainLookups) {
   // Sets up one case of each kind: vm-1 has a domain that is in the map, vm-2 one that is not
   // (fd-z), vm-3 has none, and vm-9 is never added.
   VmFaultDomains() = {{"fd-a", {"host-1", "host-2"}}};
   Ref<Vm> placed = AddVm("/mnt/a/vm-1.cfg", "host-1");
   placed->faultDomainId = "fd-a";
   placed->hasFaultDomainId = true;
   Ref<Vm> elsewhere = AddVm("/mnt/a/vm-2.cfg", "host-1");
   elsewhere->faultDomainId = "fd-z";
   elsewhere->hasFaultDomainId = true;
   AddVm("/mnt/a/vm-3.cfg", "host-1");
   {
      // GetHostFaultDomainId is called with the inventory lock held, while GetVmFaultDomainHosts
      // below is called without it. The block ends the hold before those calls.
      ZarvMutexHold hold(inventory_->GetLock());
      EXPECT_EQ(inventory_->GetHostFaultDomainId("host-2"), "fd-a");
      // A host in no domain gives an empty string, not an error.
      EXPECT_EQ(inventory_->GetHostFaultDomainId("host-9"), "");
   }
   EXPECT_TRUE(Logged(kLogVerbose, "Fd Id is fd-a for Host host-2"));

   // The set starts with a marker, because an empty one could not tell "left alone" from
   // "cleared". In all three failing cases the caller's set must come back as it went in.
   const std::unordered_set<std::string> untouched{"keep"};
   for (const char *vmId : {"/mnt/a/vm-9.cfg", "/mnt/a/vm-2.cfg", "/mnt/a/vm-3.cfg"}) {
      std::unordered_set<std::string> hosts = untouched;
      inventory_->GetVmFaultDomainHosts(vmId, hosts);
      EXPECT_EQ(hosts, untouched) << vmId;
   }
   EXPECT_TRUE(Logged(kLogVerbose, "Vm /mnt/a/vm-9.cfg is not in inventory, skip"));
   EXPECT_TRUE(Logged(kLogTrivia, "Fd Id for VM /mnt/a/vm-3.cfg is null"));
   std::unordered_set<std::string> hosts;
   inventory_->GetVmFaultDomainHosts("/mnt/a/vm-1.cfg", hosts);
   EXPECT_EQ(hosts, (std::unordered_set<std::string>{"host-1", "host-2"}));
}

Ref<Tamsk::ResourceAllocationInfo> Allocation(int32_t shares) {
   Ref<Tamsk::ResourceAllocationInfo> allocation(new Tamsk::ResourceAllocationInfo());
   allocation->shares = new Tamsk::SharesInfo();
   allocation->shares->shares = shares;
   return allocation;
}

// The shares are totals for the VM, not rates: 2 CPUs with 2000 CPU shares and 1024 MB with 10240
// memory shares stand for 1000 per CPU and 10 per MB.
Ref<Tamsk::Vm::ConfigInfo> VmConfig(int32_t cpus, int32_t memoryMB, int32_t cpuShares, int32_t memShares) {
   Ref<Tamsk::Vm::ConfigInfo> config(new Tamsk::Vm::ConfigInfo());
   config->hardware = new Tamsk::Vm::VirtualHardware();
   config->hardware->numCPU = cpus;
   config->hardware->memoryMB = memoryMB;
   config->cpuAllocation = Allocation(cpuShares);
   config->memoryAllocation = Allocation(memShares);
   return config;
}

// Replaces the source of VM configurations with configs_. The map is read at each call, so a test
// may add or swap entries at any time.
class FlattenedSharesTest : public InventoryClusterConfigTest {
protected:
   FlattenedSharesTest() {
      Neighbours().getVmConfig = [this](const std::string &vmId, Ref<Tamsk::Vm::ConfigInfo> &out) {
         auto found = configs_.find(vmId);
         // An unknown id leaves the output as it was, so a caller that passes an empty reference
         // gets null back. The tests use this for the missing configuration.
         if (found != configs_.end()) {
            out = found->second;
         }
      };
   }
   std::map<std::string, Ref<Tamsk::Vm::ConfigInfo>> configs_;
};

TEST_F(FlattenedSharesTest, RatesOfThePoweredOnLocalVms) {
   // Started at -1, so that the zeros expected below prove that the outputs were written. With no
   // VM to sum, the rates must be 0 and not a quotient of zeros.
   double perVcpu = -1.0;
   double perMB = -1.0;
   inventory_->ComputeFlattenedShares(perVcpu, perMB);
   EXPECT_EQ(perVcpu, 0.0);
   EXPECT_EQ(perMB, 0.0);
   Tamsk::Vm::ConfigSpec spec;
   configs_["/mnt/a/vm-1.cfg"] = VmConfig(2, 1024, 2000, 10240);
   // A rate of zero means no change, even though the VM has a configuration with shares; the spec
   // must stay without an allocation.
   EXPECT_FALSE(inventory_->UpdateVmShares("/mnt/a/vm-1.cfg", 0.0, 0.0, spec));
   EXPECT_FALSE(spec.cpuAllocation);

   const std::string local = InventoryManagerImpl::GetLocalHostId();
   AddVm("/mnt/a/vm-1.cfg", local);
   configs_["/mnt/a/vm-2.cfg"] = VmConfig(4, 2048, 4000, 20480);
   AddVm("/mnt/a/vm-2.cfg", local);
   // From here on come the VMs that must not count: vm-3 is powered off, vm-4 runs on another host
   // and vm-5 has no configuration. Were vm-3 included, the CPU rate would be 6001 / 14 instead of
   // 1000.
   configs_["/mnt/a/vm-3.cfg"] = VmConfig(8, 8192, 1, 1);
   AddVm("/mnt/a/vm-3.cfg", local, Vm::kPoweredOff);
   configs_["/mnt/a/vm-4.cfg"] = VmConfig(8, 8192, 1, 1);
   AddVm("/mnt/a/vm-4.cfg", "host-2");
   AddVm("/mnt/a/vm-5.cfg", local);
   inventory_->ComputeFlattenedShares(perVcpu, perMB);
   // Sums are divided by sums over vm-1 and vm-2: (2000 + 4000) / (2 + 4) = 1000 per CPU, and
   // (10240 + 20480) / (1024 + 2048) = 10 per MB. The failed vm-5 is logged and does not stop the
   // computation.
   EXPECT_DOUBLE_EQ(perVcpu, 1000.0);
   EXPECT_DOUBLE_EQ(perMB, 10.0);
   EXPECT_TRUE(Logged(kLogError, "VM config or hardware is null. Cannot compute its shares (vmid /mnt/a/vm-5.cfg)"));
   EXPECT_TRUE(Logged(kLogVerbose,
                      "Shares per VCPU=1000, Shares Per MB=10, sumMem=3072, sumCpu=6, sumMemShares=30720, "
                      "sumCpuShares=6000"));
}

TEST_F(FlattenedSharesTest, NewSharesAreCutAndHeld) {
   configs_["vm-3cpu"] = VmConfig(3, 1000, 1000, 1000);
   struct Case {
      const char *name;
      double perVcpu;
      double perMB;
      bool changed;
      // An empty optional means that the spec must carry no allocation of that kind, which is
      // different from one with zero shares.
      std::optional<int32_t> cpuShares;
      std::optional<int32_t> memShares;
   };
   // With 3 CPUs, 1000 MB and 1000 shares of each kind: 3 * 333.33 = 999.99 is cut to 999, and 3 *
   // 333.5 = 1000.5 is cut to 1000, which equals the present value and so is no change. The huge
   // rates exceed an int32_t and must stop at its maximum.
   const std::vector<Case> cases = {
      {"truncated, not rounded", 333.33, 0.0, true, 999, std::nullopt},
      {"the same shares change nothing", 333.5, 1.0, false, std::nullopt, std::nullopt},
      {"a huge rate saturates", 1e300, 3e9, true, std::numeric_limits<int32_t>::max(),
       std::numeric_limits<int32_t>::max()},
      {"no rates", 0.0, 0.0, false, std::nullopt, std::nullopt},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.name);
      // A new spec for each case, since an allocation left from the one before would look like a
      // change.
      Tamsk::Vm::ConfigSpec spec;
      EXPECT_EQ(inventory_->UpdateVmShares("vm-3cpu", c.perVcpu, c.perMB, spec), c.changed);
      EXPECT_EQ(spec.cpuAllocation ? std::optional<int32_t>(spec.cpuAllocation->shares->shares) : std::nullopt,
                c.cpuShares);
      EXPECT_EQ(spec.memoryAllocation ? std::optional<int32_t>(spec.memoryAllocation->shares->shares) : std::nullopt,
                c.memShares);
   }
   // New shares go into the spec only. The cases depend on this, as each is compared with the
   // original 1000.
   EXPECT_EQ(configs_["vm-3cpu"]->cpuAllocation->shares->shares, 1000) << "the configuration is not changed";
   EXPECT_TRUE(Logged(kLogVerbose, "Changing cpu shares from 1000 to 999"));

   Tamsk::Vm::ConfigSpec spec;
   EXPECT_FALSE(inventory_->UpdateVmShares("vm-unknown", 1.0, 0.0, spec));
   EXPECT_TRUE(Logged(kLogError, "Vm config or hardware is null. Cannot change shares (vmid vm-unknown)"));
   configs_["vm-bare"] = VmConfig(1, 1, 1, 1);
   // The hardware is present and only the CPU allocation is missing, so this reaches a later check
   // than the unknown VM above and logs a different message.
   configs_["vm-bare"]->cpuAllocation = nullptr;
   EXPECT_FALSE(inventory_->UpdateVmShares("vm-bare", 5.0, 0.0, spec));
   EXPECT_TRUE(Logged(kLogError, "Cpu allocation is null (vmid vm-bare)"));
   // An exception from the configuration source must not leave UpdateVmShares; it becomes a logged
   // error and a result of false.
   Neighbours().getVmConfig = [](const std::string &, Ref<Tamsk::Vm::ConfigInfo> &) {
      throw Brask::Exception("cache gone");
   };
   EXPECT_FALSE(inventory_->UpdateVmShares("vm-3cpu", 5.0, 0.0, spec));
   int failures = 0;
   for (const std::string &line : ZarvTesting::Texts(capture_, kLogError, "Invt")) {
      // Only the start of the line is compared, because the text of the exception follows it.
      failures += line.rfind("Failed to compute flattened shares for VM id vm-3cpu: ", 0) == 0 ? 1 : 0;
   }
   EXPECT_EQ(failures, 1);

   Vask::ClusterOptions options;
   Ref<Vask::ConfigInfoEx> off = Config({});
   off->lodunFlattenSharesEnabled = false;
   Announce(off, options);
   EXPECT_FALSE(inventory_->UpdateVmShares("vm-3cpu", 5.0, 5.0, spec));
}

// Serves for VMs and hosts alike: the same entry type pairs an index in the matrix with a name.
Ref<Entries> EntryList(const std::vector<std::pair<int32_t, std::string>> &entries) {
   Ref<Entries> list(new Entries());
   for (const auto &[index, name] : entries) {
      Ref<Vask::DictionaryEntry> entry(new Vask::DictionaryEntry());
      entry->index = index;
      entry->name = name;
      list->Append(entry.GetPtr());
   }
   return list;
}

// Wraps the list in the lookup that turns a VM id into its matrix index.
Ref<VmMetadataUtils::QuickDictionary> Dictionary(const std::vector<std::pair<int32_t, std::string>> &vms) {
   Ref<Vask::HostVmDictionary> dictionary(new Vask::HostVmDictionary());
   dictionary->vms = EntryList(vms);
   return Ref<VmMetadataUtils::QuickDictionary>(new VmMetadataUtils::QuickDictionary(dictionary.GetPtr()));
}

// Each pair is a VM index and its bitmap, in which a bit stands for a host index. An empty list
// still gives an empty array, not a null one; tests that want no matrix at all pass a null
// reference instead.
Ref<Vask::VmCompatMatrix> Matrix(const std::vector<std::pair<int32_t, Pektra::Binary>> &restart,
                                 const std::vector<std::pair<int32_t, Pektra::Binary>> &glimov) {
   Ref<Vask::VmCompatMatrix> matrix(new Vask::VmCompatMatrix());
   auto fill = [](const std::vector<std::pair<int32_t, Pektra::Binary>> &from,
                  Ref<Pektra::DataArray<Vask::VmCompatibility>> &to) {
      to = new Pektra::DataArray<Vask::VmCompatibility>();
      for (const auto &[index, mask] : from) {
         Ref<Vask::VmCompatibility> entry(new Vask::VmCompatibility());
         entry->index = index;
         entry->compatMask = mask;
         to->Append(entry.GetPtr());
      }
   };
   fill(restart, matrix->restartCompat);
   fill(glimov, matrix->glimovCompat);
   return matrix;
}

TEST_F(InventoryClusterConfigTest, CompatibilityMatrix) {
   // An update before any full matrix works on the empty holder.
   inventory_->QueueVmCompatMatrixUpdate(Matrix({{1, {0xff, 0xff}}}, {}), EntryList({{4, "vm-4"}}),
                                         EntryList({{3, "host-3"}}), Ref<VmMetadataUtils::QuickDictionary>());
   Drain();
   EXPECT_TRUE(Logged(kLogVerbose, "Updating the existing compat matrix"));
   EXPECT_TRUE(Logged(kLogVerbose, "Removed 1 VMs from the compatibility matrix"));
   EXPECT_TRUE(Logged(kLogVerbose, "Removing host host-3 (index 3) from the compatibility sets for all VMs"));
   // Host index 3 is removed by the same update that brings this bitmap, yet its bit stays set;
   // cleared, the first byte would read 0xf7. An update's removals do not cut the bitmaps it
   // brings along.
   EXPECT_EQ(CompatInfo().restart.at(1), (std::vector<uint8_t>{0xff, 0xff}));
   // A bitmap alone is not enough: without a dictionary the VM id cannot be turned into an index.
   EXPECT_FALSE(inventory_->GetVmCompatibility("/mnt/a/vm-1.cfg"));
   EXPECT_TRUE(Logged(kLogVerbose, "Dictionary is null. Wait for compatInfo to be updated"));
   EXPECT_EQ(compatChanges_->Batches(), 1);

   inventory_->QueueVmCompatMatrixChange(Matrix({{1, {0xff, 0xff}}, {2, {0x01}}}, {{1, {0x00, 0x02}}}),
                                         Dictionary({{1, "/mnt/a/vm-1.cfg"}, {-1, "/mnt/a/vm-7.cfg"}}));
   Drain();
   EXPECT_TRUE(Logged(kLogVerbose, "Replacing the existing compat matrix"));
   EXPECT_TRUE(inventory_->GetVmCompatibility("/mnt/a/vm-1.cfg"));
   // The VM is in the dictionary, but under -1, which must count as unknown. The next check covers
   // a VM that is not listed at all.
   EXPECT_FALSE(inventory_->GetVmCompatibility("/mnt/a/vm-7.cfg")) << "a negative index";
   EXPECT_FALSE(inventory_->GetVmCompatibility("/mnt/a/vm-9.cfg"));

   // Host index 9 is bit 1 of byte 1, in both maps; a bitmap without that bit stays as it is.
   inventory_->QueueVmCompatMatrixUpdate(Ref<Vask::VmCompatMatrix>(), EntryList({}),
                                         EntryList({{9, "host-9"}, {-1, "host-x"}}),
                                         Dictionary({{1, "/mnt/a/vm-1.cfg"}}));
   Drain();
   // 0xff without bit 1 (0x02) is 0xfd. The bitmap of VM 2 has a single byte, so host index 9 lies
   // beyond its end and it must be neither changed nor extended.
   EXPECT_EQ(CompatInfo().restart.at(1), (std::vector<uint8_t>{0xff, 0xfd}));
   EXPECT_EQ(CompatInfo().restart.at(2), (std::vector<uint8_t>{0x01}));
   EXPECT_EQ(CompatInfo().glimov.at(1), (std::vector<uint8_t>{0x00, 0x00}));
   // The message counts the entries handed in, so host-x with its index of -1 is included although
   // it has no bit to clear.
   EXPECT_TRUE(Logged(kLogVerbose, "Removed 2 hosts from the compatibility matrix"));
   EXPECT_EQ(compatChanges_->Batches(), 3) << "every change is announced";

   // A null matrix and a null host list are both accepted; only the VM removal and the new
   // dictionary take effect.
   inventory_->QueueVmCompatMatrixUpdate(Ref<Vask::VmCompatMatrix>(), EntryList({{2, "/mnt/a/vm-2.cfg"}}),
                                         Ref<Entries>(), Dictionary({}));
   Drain();
   EXPECT_EQ(CompatInfo().restart.count(2), 0u);
   EXPECT_EQ(CompatInfo().restart.count(1), 1u);
   // The bitmap for index 1 is still there, but the empty dictionary has replaced the one that led
   // to it.
   EXPECT_FALSE(inventory_->GetVmCompatibility("/mnt/a/vm-1.cfg"));
}

}  // namespace
