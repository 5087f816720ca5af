/*
 * Drives a placement engine through a fake set of neighbours and checks which host each VM gets,
 * what is reported for VMs that get none, and what update goes out. Tests of the passes fill the
 * fixture's hosts, VMs, types and compatibility map, then call Run; tests of the outgoing update
 * or of history clearing call Place. The fake both feeds the engine and records its calls, so
 * expectations are read from its fields afterwards. The passes try failover hosts, then fault
 * domain hosts, then all compatible hosts. A second fixture replaces the fake with the agent's own
 * data source and a mocked placement service.
 */
#include "zarv/vask/ravik/placement/simplePlacementEngine.h"

#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "tamsk/lib/brask/main/exception.h"
#include "tamsk/lib/brask/main/logCaptureTestSupport.h"
#include "tamsk/tamskTypes.h"
#include "zarv/common/zarvTestSupport.h"
#include "zarv/vask/ravik/inventory/host.h"
#include "zarv/vask/ravik/inventory/inventoryVm.h"
#include "testing/mocks/placement/mockPlacementService.h"
#include "zarv/vask/ravik/placement/placementManager.h"
#include "zarv/vask/ravik/placement/placementManagerTestSupport.h"
#include "zarv/vask/ravik/placement/placementService.h"

namespace {

using Brask::Ref;
using Vask::Inventory::Host;
using Vask::Inventory::Vm;
using Vask::Placement::QuickStats;
using Vask::Placement::SimplePlacementEngine;
using HostSet = SimplePlacementEngine::HostSet;

constexpr int64_t kMB = 1048576;

// Memory is given in MB, but MakeHost turns unreservedMemMB and totalMemMB into bytes and leaves
// memLoadMB in MB, so a new field has to follow the unit of the Host member it fills.
struct HostSpec {
   std::string id;
   int64_t unreservedCpu;
   int64_t unreservedMemMB;
   int64_t cpuLoadMHz;
   int64_t memLoadMB;
   int16_t cores;
   int64_t frequencyHz;
   int64_t totalMemMB;
};

// The compatible hosts are no part of the VM: MakeVm ignores them and SetVms files them in
// compat_. A test that calls MakeVm directly has to pass them by another way.
struct VmSpec {
   std::string id;
   int64_t cpuRes;
   int64_t memResMB;
   int32_t numCpu;  // 0: unset
   uint32_t memMB;
   std::vector<std::string> compatible;
};

Ref<Host> MakeHost(const HostSpec &spec) {
   Ref<Host> host(new Host(spec.id));
   host->unreservedCpu = spec.unreservedCpu;
   // 8192 MB becomes 8589934592 bytes. kMB is 64 bits wide, so the product doesn't overflow as a
   // 32-bit one would.
   host->unreservedMem = spec.unreservedMemMB * kMB;
   host->cpuLoadMHz = spec.cpuLoadMHz;
   host->memLoadMB = spec.memLoadMB;
   host->numCpuCores = spec.cores;
   host->cpuFrequencyHz = spec.frequencyHz;
   host->totalMemoryBytes = spec.totalMemMB * kMB;
   return host;
}

Ref<Vm> MakeVm(const VmSpec &spec) {
   Ref<Vm> vm(new Vm());
   vm->id = spec.id;
   // The casts need specs of zero or more: -1 would turn into 2^64 - 1, a reservation beyond every
   // host in these tests.
   vm->cpuReservation = static_cast<uint64_t>(spec.cpuRes);
   // Stays in MB, while the host's free memory is in bytes. The expectations for a placed VM
   // therefore multiply the reservation by kMB.
   vm->memReservation = static_cast<uint64_t>(spec.memResMB);
   if (spec.numCpu != 0) {
      vm->numCpu = spec.numCpu;
   }
   vm->configuredMemoryMB = spec.memMB;
   return vm;
}

// What the engine would read of the manager, the data source, the inventory and the cluster.
class FakeNeighbours : public SimplePlacementEngine::Neighbours, public Brask::ObjectImpl {
public:
   void GetHosts(std::vector<Ref<Host>> &out) override { out = hosts; }
   void GetFailoverHosts(HostSet &out) override { out = failoverHosts; }
   void GetNotPreferredHosts(const HostSet &vmIds, const SimplePlacementEngine::TypeMap &,
                             SimplePlacementEngine::AvoidMap &out) override {
      // The set is replaced on each call, so a test sees the ids of the latest question only.
      askedAvoidFor = vmIds;
      out = avoid;
   }
   bool IsMultiFdEnabled() override { return multiFd; }
   void GetVmFaultDomainHosts(const std::string &vmId, HostSet &out) override {
      // A VM without an entry leaves the caller's set as it was passed in.
      auto it = faultDomains.find(vmId);
      if (it != faultDomains.end()) {
         out = it->second;
      }
   }
   // This id and the local one below stand for the same machine and must differ. A fault domain
   // lists host-own, the inventory lists __localhost__, and the multi-FD case passes only if the
   // engine translates one into the other.
   std::string GetClusterHostId() override { return "host-own"; }
   std::string GetLocalHostId() override { return "__localhost__"; }
   std::string GetRequestedVmId(const Vm &vm, const SimplePlacementEngine::TypeMap &) override {
      // The counter moves only while throwOnCall is set, and the test is for equality, so one call
      // throws and the ones after it succeed. With 4, calls 1 to 3 answer, call 4 throws and a
      // later pass can go on from call 5.
      if (throwOnCall != 0 && ++calls == throwOnCall) {
         throw Brask::Exception("lookup broke");
      }
      auto it = requestedIds.find(vm.GetId());
      return it == requestedIds.end() ? vm.GetId() : it->second;
   }
   bool MarkSimpleEngineActive() override {
      // Hands back the state from before the call. False tells the engine that it wasn't the
      // active one, which is its cue to clear all histories.
      bool was = simpleActive;
      simpleActive = true;
      return was;
   }
   void ClearAllExecutionHistories() override { ++clearedAll; }
   bool ClearExecutionHistory(const std::string &vmId) override {
      cleared.push_back(vmId);
      return clearSucceeds;
   }
   // Wrapping the raw pointer in a Ref keeps the update alive, so that tests can read it after
   // Place has returned.
   void PassToService(Vask::PlacementUpdate *update) override { updates.emplace_back(update); }

   std::vector<Ref<Host>> hosts;
   HostSet failoverHosts;
   SimplePlacementEngine::AvoidMap avoid;
   bool multiFd = false;
   std::map<std::string, HostSet> faultDomains;
   std::map<std::string, std::string> requestedIds;
   int throwOnCall = 0;
   int calls = 0;
   bool simpleActive = false;
   int clearedAll = 0;
   std::vector<std::string> cleared;
   bool clearSucceeds = true;
   HostSet askedAvoidFor;
   std::vector<Ref<Vask::PlacementUpdate>> updates;
};

class SimplePlacementEngineTest : public ZarvTesting::AppTest {
protected:
   // Appends to the hosts already there; a test that wants a fresh inventory clears the list
   // first.
   void SetHosts(const std::vector<HostSpec> &specs) {
      for (const HostSpec &spec : specs) {
         neighbours_->hosts.push_back(MakeHost(spec));
      }
   }
   // Adds the VMs as "VmFailover" requests.
   void SetVms(const std::vector<VmSpec> &specs) {
      // vms_ keeps the order of the specs, which fixes the order of the engine's lookups that
      // throwOnCall counts. The two maps are keyed by id, so a repeated id would overwrite its
      // type and hosts but add a second VM.
      for (const VmSpec &spec : specs) {
         vms_.push_back(MakeVm(spec));
         types_[spec.id] = "VmFailover";
         compat_[spec.id] = HostSet(spec.compatible.begin(), spec.compatible.end());
      }
   }
   // VM -> host of the results.
   std::map<std::string, std::string> Run() {
      results_.clear();
      notPlaced_.clear();
      engine_.RunPlacementPasses(vms_, types_, compat_, notPlaced_, results_);
      // A map keeps one entry per VM, so a VM placed twice would not show in the returned value.
      // Tests that care about this check results_.size() as well.
      return std::map<std::string, std::string>(results_.begin(), results_.end());
   }
   // Gives the fault of the first record for the VM, or an empty string when it has none. It can't
   // reveal a second record, so duplicates have to be counted in notPlaced_.
   std::string FaultOf(const std::string &vm) {
      for (const auto &info : notPlaced_) {
         if (info->vm == vm) {
            return info->fault->GetType()->GetName();
         }
      }
      return "";
   }
   // Matches whole lines, not parts of them. An expectation that a line is absent would also pass
   // if its text were misspelt, so keep such texts in step with the engine's wording.
   bool Logged(int level, const std::string &text) {
      for (const std::string &line : ZarvTesting::Texts(capture_, level, "Placement")) {
         if (line == text) {
            return true;
         }
      }
      return false;
   }

   Brask::Service::LogCapture capture_{{"Placement"}};
   // Members are built in the order of declaration: the fake must exist before the engine takes
   // it, and engineRef_ before engine_ is bound to it. Test and engine share the one fake, so a
   // changed field counts from the engine's next call on.
   Ref<FakeNeighbours> neighbours_{new FakeNeighbours()};
   Ref<SimplePlacementEngine> engineRef_{
      new SimplePlacementEngine(Ref<SimplePlacementEngine::Neighbours>(neighbours_.GetPtr()))};
   SimplePlacementEngine &engine_ = *engineRef_;
   SimplePlacementEngine::VmList vms_;
   SimplePlacementEngine::TypeMap types_;
   SimplePlacementEngine::CompatibilityMap compat_;
   SimplePlacementEngine::NotPlacedList notPlaced_;
   SimplePlacementEngine::ResultList results_;
};

// A 16 000 MHz, 16 GiB host with the given load and free resources.
HostSpec Host16(const std::string &id, int64_t cpuLoad, int64_t memLoad, int64_t freeCpu = 10000,
                int64_t freeMemMB = 8192) {
   // 8 cores at 2000 MHz give the 16000 MHz. The load figures and the free figures are
   // independent: the first rank the hosts, the second decide whether a VM fits.
   return {id, freeCpu, freeMemMB, cpuLoad, memLoad, 8, 2000000000, 16384};
}

// One row of the table. avoid and faultDomains are keyed by VM id. Leaving a VM out of expected
// makes the loop demand an InsufficientResourcesFault for it.
struct PlacementCase {
   const char *name;
   std::vector<HostSpec> hosts;
   std::vector<VmSpec> vms;
   HostSet failoverHosts;
   SimplePlacementEngine::AvoidMap avoid;
   bool multiFd;
   std::map<std::string, HostSet> faultDomains;
   std::map<std::string, std::string> expected;  // VM -> host; absent: not placed
};

// A host's load is its CPU fraction plus its memory fraction. In the first row host-1 stands at
// 8000/16000 + 8000/16384, about 0.99, and host-2 at about 0.12, but host-2 has 512 MB free
// against 1024 reserved, so host-1 wins. When no host has room, load alone decides and the VM is
// still placed.
TEST_F(SimplePlacementEngineTest, PicksTheHostEachVmGets) {
   // In the spreading row each VM adds 4000/16000 + 1024/16384 = 0.3125, so once vm-1 is on
   // host-1, the idle host-2 takes vm-2. In the row with equal loads both lists name host-2 first
   // and yet host-1 is expected, so list order doesn't settle a tie. In the first multi-FD row
   // host-3 beats host-2 by load inside the fault domain, while the idle host-1 outside it is
   // passed over.
   const std::vector<PlacementCase> cases = {
      {"a fitting busier host beats a freer one short of memory",
       {Host16("host-1", 8000, 8000), Host16("host-2", 1000, 1000, 10000, 512)},
       {{"vm-1", 500, 1024, 1, 1024, {"host-1", "host-2"}}},
       {},
       {},
       false,
       {},
       {{"vm-1", "host-1"}}},
      {"none fits: the least loaded",
       {Host16("host-1", 8000, 8000, 100, 100), Host16("host-2", 1000, 1000, 100, 100)},
       {{"vm-1", 500, 1024, 1, 1024, {"host-1", "host-2"}}},
       {},
       {},
       false,
       {},
       {{"vm-1", "host-2"}}},
      {"equal loads: the host examined first",
       {Host16("host-2", 1000, 1000), Host16("host-1", 1000, 1000)},
       {{"vm-1", 0, 0, 1, 1024, {"host-2", "host-1"}}},
       {},
       {},
       false,
       {},
       {{"vm-1", "host-1"}}},
      {"two 2-vCPU VMs spread over two equal hosts",
       {Host16("host-1", 0, 0), Host16("host-2", 0, 0)},
       {{"vm-1", 0, 0, 2, 1024, {"host-1", "host-2"}}, {"vm-2", 0, 0, 2, 1024, {"host-1", "host-2"}}},
       {},
       {},
       false,
       {},
       {{"vm-1", "host-1"}, {"vm-2", "host-2"}}},
      {"pass 1 keeps to the failover hosts, however loaded",
       {Host16("host-1", 0, 0), Host16("host-2", 12000, 12000)},
       {{"vm-1", 0, 0, 1, 1024, {"host-1", "host-2"}}},
       {"host-2"},
       {},
       false,
       {},
       {{"vm-1", "host-2"}}},
      {"a VM no failover host suits goes on to the compatible hosts",
       {Host16("host-1", 5000, 5000), Host16("host-2", 1000, 1000), Host16("host-3", 0, 0)},
       {{"vm-1", 0, 0, 1, 1024, {"host-1", "host-2"}}, {"vm-2", 0, 0, 1, 1024, {"host-3"}}},
       {"host-3"},
       {},
       false,
       {},
       {{"vm-1", "host-2"}, {"vm-2", "host-3"}}},
      {"hosts to avoid are left out",
       {Host16("host-1", 0, 0), Host16("host-2", 9000, 9000)},
       {{"vm-1", 0, 0, 1, 1024, {"host-1", "host-2"}}},
       {},
       {{"vm-1", {"host-1"}}},
       false,
       {},
       {{"vm-1", "host-2"}}},
      {"multi-FD: the fault domain's hosts come before freer ones",
       {Host16("host-1", 0, 0), Host16("host-2", 9000, 9000), Host16("host-3", 3000, 3000)},
       {{"vm-1", 0, 0, 1, 1024, {"host-1", "host-2", "host-3"}}},
       {},
       {},
       true,
       {{"vm-1", {"host-2", "host-3"}}},
       {{"vm-1", "host-3"}}},
      {"multi-FD: this host's cluster id stands for the inventory's local id",
       {Host16("__localhost__", 9000, 9000), Host16("host-1", 0, 0)},
       {{"vm-1", 0, 0, 1, 1024, {"__localhost__", "host-1"}}},
       {},
       {},
       true,
       {{"vm-1", {"host-own"}}},
       {{"vm-1", "__localhost__"}}},
      {"multi-FD: a VM whose fault domain suits no host falls to pass 3",
       {Host16("host-1", 0, 0), Host16("host-2", 9000, 9000)},
       {{"vm-1", 0, 0, 1, 1024, {"host-2", "host-1"}}},
       {},
       {},
       true,
       {{"vm-1", {"host-9"}}},
       {{"vm-1", "host-1"}}},
      {"no failover hosts and multi-FD off: pass 3 alone",
       {Host16("host-1", 6000, 6000), Host16("host-2", 2000, 2000)},
       {{"vm-1", 0, 0, 1, 1024, {"host-1", "host-2"}}},
       {},
       {},
       false,
       {{"vm-1", {"host-1"}}},
       {{"vm-1", "host-2"}}},
      {"unknown hosts are skipped",
       {Host16("host-1", 9000, 9000)},
       {{"vm-1", 0, 0, 1, 1024, {"host-0", "host-1"}}, {"vm-2", 0, 0, 1, 1024, {"host-8"}}},
       {},
       {},
       false,
       {},
       {{"vm-1", "host-1"}}},
   };
   for (const PlacementCase &c : cases) {
      SCOPED_TRACE(c.name);
      // All rows run on one fixture, and SetHosts and SetVms append, so what the previous row left
      // has to go first. Otherwise its hosts would still be there under the same ids.
      neighbours_->hosts.clear();
      vms_.clear();
      types_.clear();
      compat_.clear();
      SetHosts(c.hosts);
      SetVms(c.vms);
      neighbours_->failoverHosts = c.failoverHosts;
      neighbours_->avoid = c.avoid;
      neighbours_->multiFd = c.multiFd;
      neighbours_->faultDomains = c.faultDomains;
      EXPECT_EQ(Run(), c.expected);
      for (const VmSpec &vm : c.vms) {
         if (c.expected.count(vm.id) == 0) {
            EXPECT_EQ(FaultOf(vm.id), "tamsk.fault.InsufficientResourcesFault") << vm.id;
         }
      }
      // Catches a VM that is recorded twice, which FaultOf can't see. In the row with unknown
      // hosts, 2 VMs less 1 placed leaves exactly 1 record.
      EXPECT_EQ(notPlaced_.size(), c.vms.size() - c.expected.size());
   }
}

// Places the same VM twice against one stats table. The host starts with 1000 MHz and 1024 MB
// free; the first round leaves 400 MHz, too little for another 600, and the second ends at -200
// MHz and -200 bytes. The free figures therefore have to be signed.
TEST_F(SimplePlacementEngineTest, PlacingChangesTheHostFiguresLaterVmsSee) {
   SetHosts({Host16("host-1", 0, 0, 1000, 1024)});
   SetVms({{"vm-1", 600, 512, 2, 2048, {"host-1"}}});
   // The overhead counts in bytes, unlike the reservation in MB: each round takes 512 * kMB + 100
   // off the host.
   vms_[0]->memOverhead = 100;
   SimplePlacementEngine::StatsTable stats{{"host-1", QuickStats::Of(*neighbours_->hosts[0])}};
   SimplePlacementEngine::CandidateTable candidates{{"vm-1", {"host-1"}}};
   for (int i = 0; i < 2; ++i) {
      engine_.PlaceVmsByLoad(vms_, candidates, types_, stats, notPlaced_, results_);
   }
   // The second VM finds no room left and still goes there, driving the figures below zero.
   const QuickStats &s = stats["host-1"];
   EXPECT_EQ(s.unreservedCpuMHz, 1000 - 2 * 600);
   EXPECT_EQ(s.unreservedMemBytes, 1024 * kMB - 2 * (512 * kMB + 100));
   // Load grows by the VM's configured size, not by its reservations: 2 virtual CPUs at 2000 MHz
   // and 2048 MB add 0.25 + 0.125 per round, 0.75 in all.
   EXPECT_DOUBLE_EQ(s.overallLoad, 2 * (4000.0 / 16000 + 2048.0 / 16384));
   EXPECT_EQ(results_.size(), 2u);
   EXPECT_TRUE(notPlaced_.empty());
}

// A host without cores or without a usable frequency counts as 100000 MHz, and one with less than
// 1 MB of memory as 102400 MB, so the load never divides by zero. With 2900999999 Hz, 4 cores make
// 4 * 2900 = 11600, but 2 virtual CPUs make 5801, because their product is cut only at the end.
// With 999999 Hz and 8 cores, 2 virtual CPUs make 2 * 100000 / 8 = 25000.
TEST_F(SimplePlacementEngineTest, QuickStatsOfAHost) {
   struct Case {
      HostSpec host;
      int32_t maxCpu;
      int32_t maxMem;
      double load;
      int64_t twoVcpusMHz;  // what a VM of 2 virtual CPUs adds
   } cases[] = {
      {{"host-1", 0, 0, 4000, 2048, 8, 2000000000, 16384}, 16000, 16384, 0.25 + 0.125, 4000},
      // Fractions of a MHz are dropped before the cores multiply, and after the virtual CPUs do.
      {{"host-1", 0, 0, 0, 0, 4, 2900999999, 1024}, 11600, 1024, 0.0, 5801},
      {{"host-1", 0, 0, 50000, 0, 0, 2000000000, 1024}, 100000, 1024, 0.5, 4000},
      // No frequency: a virtual CPU counts as a core of the substitute capacity, or as all of it.
      {{"host-1", 0, 0, 0, 0, 8, 999999, 1024}, 100000, 1024, 0.0, 25000},
      {{"host-1", 0, 0, 1200, 12288, 0, 0, 0}, 100000, 102400, 12288.0 / 102400 + 1200.0 / 100000, 200000},
      {{"host-1", 0, 0, 0, 51200, 8, 2000000000, 0}, 16000, 102400, 0.5, 4000},
   };
   for (const Case &c : cases) {
      Ref<Host> host = MakeHost(c.host);
      // A total of 0 in the table becomes one byte less than 1 MB. That is no zero, but it holds
      // no whole MB, and the substitute capacity is expected all the same.
      host->totalMemoryBytes = c.host.totalMemMB == 0 ? kMB - 1 : host->totalMemoryBytes;
      QuickStats s = QuickStats::Of(*host);
      EXPECT_EQ(s.maxCpuLoadMHz, c.maxCpu);
      EXPECT_EQ(s.maxMemLoadMB, c.maxMem);
      EXPECT_DOUBLE_EQ(s.overallLoad, c.load);
      EXPECT_EQ(s.VcpuLoadMHz(2), c.twoVcpusMHz);
   }
}

// The result is the third set, narrowed to the first unless that is empty, less the second. An
// empty first set means no restriction: avoiding h2 among h1, h2 and h3 leaves h1 and h3. A first
// set that matches nothing, such as h9, leaves no host at all and doesn't fall back to the
// compatible ones.
TEST_F(SimplePlacementEngineTest, ComputeCandidateHosts) {
   using Set = SimplePlacementEngine::CandidateSet;
   EXPECT_EQ(SimplePlacementEngine::ComputeCandidateHosts({"h1", "h9"}, {}, {"h1", "h2"}), Set({"h1"}));
   EXPECT_EQ(SimplePlacementEngine::ComputeCandidateHosts({}, {"h2"}, {"h1", "h2", "h3"}), Set({"h1", "h3"}));
   EXPECT_EQ(SimplePlacementEngine::ComputeCandidateHosts({"h1"}, {"h1"}, {"h1", "h2"}), Set());
   EXPECT_EQ(SimplePlacementEngine::ComputeCandidateHosts({"h9"}, {}, {"h1"}), Set());
}

// Both hosts of vm-1 are to be avoided, so it has no candidate left. Clearing its history doesn't
// rescue it within the same run: it is still reported as not placed. vm-2 has a host and its
// history is left alone.
TEST_F(SimplePlacementEngineTest, AVmThatFailedOnAllItsHostsHasItsHistoryCleared) {
   SetHosts({Host16("host-1", 0, 0), Host16("host-2", 0, 0)});
   SetVms({{"vm-1", 0, 0, 1, 1024, {"host-1", "host-2"}}, {"vm-2", 0, 0, 1, 1024, {"host-1"}}});
   neighbours_->avoid = {{"vm-1", {"host-1", "host-2"}}};
   EXPECT_EQ(Run(), (std::map<std::string, std::string>{{"vm-2", "host-1"}}));
   EXPECT_EQ(neighbours_->cleared, std::vector<std::string>{"vm-1"});
   EXPECT_TRUE(Logged(Brask::Service::kLogVerbose, "Cleared history for vm vm-1 as failover failed on all hosts"));
   EXPECT_EQ(FaultOf("vm-1"), "tamsk.fault.InsufficientResourcesFault");

   // The avoid sets are still in place, so the second run comes to the same clearing step, and the
   // refusal has to show up as an error in the log.
   neighbours_->clearSucceeds = false;
   Run();
   EXPECT_TRUE(Logged(Brask::Service::kLogError, "Failed to clear execution history for vm vm-1"));
}

TEST_F(SimplePlacementEngineTest, AVmWithoutCompatibleHostsEndsShortOfResources) {
   // Without failover hosts pass 1 first marks every VM InvalidState; the record that comes back
   // is the one of the last pass that tried the VM.
   SetHosts({Host16("host-1", 0, 0)});
   SetVms({{"vm-1", 0, 0, 1, 1024, {}}});
   EXPECT_TRUE(Run().empty());
   ASSERT_EQ(notPlaced_.size(), 1u);
   EXPECT_EQ(FaultOf("vm-1"), "tamsk.fault.InsufficientResourcesFault");
   EXPECT_EQ(notPlaced_.front()->vmStatus, "VmCannotPlace");
   EXPECT_EQ(notPlaced_.front()->placementType, "VmFailover");
}

TEST_F(SimplePlacementEngineTest, AllPlacedInPassOneEndsThere) {
   SetHosts({Host16("host-1", 0, 0), Host16("host-2", 0, 0)});
   SetVms({{"vm-1", 0, 0, 1, 1024, {"host-1"}}, {"vm-2", 0, 0, 1, 1024, {"host-2"}}});
   neighbours_->failoverHosts = {"host-1", "host-2"};
   neighbours_->avoid = {{"vm-1", {"host-2"}}};
   Run();
   EXPECT_EQ(results_.size(), 2u);
   EXPECT_TRUE(Logged(Brask::Service::kLogVerbose, "All VMs (2) are processed in pass 1"));
   // The missing line shows that the engine stopped once every VM had a host, and didn't go on to
   // the last pass with an empty list.
   EXPECT_FALSE(Logged(Brask::Service::kLogVerbose, "Pass 3: use all compatible hosts - notPreferredHosts"));
   EXPECT_EQ(neighbours_->askedAvoidFor, (HostSet{"vm-1", "vm-2"}));
}

// In pass 1 vm-1 puts 2000/16000 + 1024/16384 = 0.1875 on host-1. In pass 3 the idle host-2 takes
// vm-1, both hosts then stand at 0.1875, and the tie sends vm-2 to host-1. If the load were taken
// back along with the results, the two VMs would come out the other way round.
TEST_F(SimplePlacementEngineTest, AnExceptionInAPassDropsAllResultsAndTheLaterPassPlacesAgain) {
   SetHosts({Host16("host-1", 0, 0), Host16("host-2", 0, 0)});
   SetVms({{"vm-1", 0, 0, 1, 1024, {"host-1", "host-2"}}, {"vm-2", 0, 0, 1, 1024, {"host-1", "host-2"}}});
   neighbours_->failoverHosts = {"host-1", "host-2"};
   // Calls 1 and 2 collect the ids before the passes; call 4 is vm-2's in pass 1.
   neighbours_->throwOnCall = 4;
   std::map<std::string, std::string> placed = Run();
   EXPECT_TRUE(Logged(Brask::Service::kLogError, "SPE algorithm throws exception lookup broke"));
   // Pass 3 places both again; vm-1 went to host-1 in pass 1 before the failure and that host
   // keeps the load it gained there.
   EXPECT_EQ(placed, (std::map<std::string, std::string>{{"vm-1", "host-2"}, {"vm-2", "host-1"}}));
   // Shows that the result vm-1 had from pass 1 is gone from the list; the map returned by Run
   // would hide a leftover.
   EXPECT_EQ(results_.size(), 2u);
   EXPECT_TRUE(notPlaced_.empty());
}

// An exception in the last pass takes the results of the earlier passes along: those VMs are then
// named as not placed, and the VMs of the pass once each.
TEST_F(SimplePlacementEngineTest, AnExceptionInTheLastPassLeavesNoVmOutOfTheAnswer) {
   SetHosts({Host16("host-1", 0, 0), Host16("host-2", 0, 0)});
   // The order counts: vm-3 has to come before vm-2, so that it has already failed in the last
   // pass when the lookup of vm-2 throws.
   SetVms({{"vm-1", 0, 0, 1, 1024, {"host-1"}}, {"vm-3", 0, 0, 1, 1024, {}}, {"vm-2", 0, 0, 1, 1024, {"host-2"}}});
   neighbours_->failoverHosts = {"host-1"};
   // Calls 1 to 3 collect the ids, 4 to 6 are pass 1 (vm-1 placed), 7 and 8 pass 3: vm-3 has no
   // host there either, and vm-2's lookup breaks.
   neighbours_->throwOnCall = 8;
   EXPECT_TRUE(Run().empty());
   EXPECT_TRUE(Logged(Brask::Service::kLogError, "SPE algorithm throws exception lookup broke"));
   std::map<std::string, int> records;
   for (const auto &info : notPlaced_) {
      ++records[info->vm];
      // vm-3 failed for want of a host, yet it is expected to carry InvalidState like the others:
      // after the exception the earlier reason no longer stands.
      EXPECT_EQ(info->fault->GetType()->GetName(), "tamsk.fault.InvalidState") << info->vm;
   }
   EXPECT_EQ(records, (std::map<std::string, int>{{"vm-1", 1}, {"vm-2", 1}, {"vm-3", 1}}));
}

// recommendedHosts holds positions in hostIndex: vm-1 and vm-3 share 0 for host-5, and vm-2 has 1
// for host-3. The per-VM arrays run in parallel, so a VM without a type has to be missing from all
// of them. host-7, used by vm-x alone, gets no position, which keeps the later ones dense.
TEST_F(SimplePlacementEngineTest, TheRecommendationListsEachHostOnceInOrderOfFirstUse) {
   SimplePlacementEngine::TypeMap types{{"vm-1", "VmFailover"}, {"vm-2", "FtRestartSecondary"}, {"vm-3", "VmFailover"}};
   Ref<Vask::SimpleHostRecommendation> rec = SimplePlacementEngine::BuildSimpleHostRecommendation(
      {{"vm-1", "host-5"}, {"vm-x", "host-7"}, {"vm-2", "host-3"}, {"vm-3", "host-5"}}, types);
   EXPECT_EQ(rec->hostIndex->GetValues(), (std::vector<std::string>{"host-5", "host-3"}));
   EXPECT_EQ(rec->vms->GetValues(), (std::vector<std::string>{"vm-1", "vm-2", "vm-3"}));
   EXPECT_EQ(rec->types->GetValues(), (std::vector<std::string>{"VmFailover", "FtRestartSecondary", "VmFailover"}));
   EXPECT_EQ(rec->recommendedHosts->GetValues(), (std::vector<int32_t>{0, 1, 0}));
   EXPECT_TRUE(
      Logged(Brask::Service::kLogWarning, "SPE: VM vm-x doesn't have a placement type.Skipping placement for it."));
}

TEST_F(SimplePlacementEngineTest, AnUpdateCarriesTheRequestedIdsAndTheRefusedRecordsFirst) {
   SetHosts({Host16("host-1", 0, 0)});
   SetVms({{"vm-1-sec", 0, 0, 1, 1024, {"host-1"}}, {"vm-2", 0, 0, 1, 1024, {}}});
   neighbours_->requestedIds = {{"vm-1-sec", "vm-1"}};
   // SetVms filed the type under vm-1-sec; this puts it under the requested id instead. compat_
   // keeps the key vm-1-sec, so the engine has to find types by the requested id and hosts by the
   // VM's own id.
   types_ = {{"vm-1", "FtRestartSecondary"}, {"vm-2", "VmFailover"}};
   Pektra::DataArray<Vask::NotPlacedVmInfo> refused;
   Vask::Placement::MakeNotPlacedVmInfo("vm-0", Vask::NotPlacedVmInfo::VmStatus::InvalidRequest, "VmFailover",
                                        new Tamsk::Fault::InvalidState(), refused);
   // The record for vm-0 was made before the engine ran. It must reach the update unchanged and
   // ahead of the engine's own record for vm-2.
   engine_.Place(42, vms_, types_, compat_, {Ref<Vask::NotPlacedVmInfo>(refused.Get(0))});

   ASSERT_EQ(neighbours_->updates.size(), 1u);
   Vask::PlacementUpdate &update = *neighbours_->updates[0];
   EXPECT_EQ(update.requestId, 42);
   EXPECT_EQ(update.requestStatus, "RequestCompleted");
   ASSERT_TRUE(update.recommendation);
   EXPECT_EQ(update.recommendation->vms->GetValues(), std::vector<std::string>{"vm-1"});
   EXPECT_EQ(update.recommendation->types->GetValues(), std::vector<std::string>{"FtRestartSecondary"});
   ASSERT_EQ(update.notPlacedVms->GetLength(), 2u);
   EXPECT_EQ(update.notPlacedVms->Get(0)->vm, "vm-0");
   EXPECT_EQ(update.notPlacedVms->Get(1)->vm, "vm-2");
}

TEST_F(SimplePlacementEngineTest, OnlyTheFirstRequestAfterAnotherEngineClearsTheHistories) {
   SetHosts({Host16("host-1", 0, 0)});
   engine_.Place(1, {}, {}, {}, {});
   engine_.Place(2, {}, {}, {}, {});
   EXPECT_EQ(neighbours_->clearedAll, 1);
   neighbours_->simpleActive = false;  // another engine ran
   engine_.Place(3, {}, {}, {}, {});
   EXPECT_EQ(neighbours_->clearedAll, 2);
   // No VMs: no recommendation at all.
   ASSERT_EQ(neighbours_->updates.size(), 3u);
   // A request without VMs still produces an update. Its recommendation is null while notPlacedVms
   // is an empty array, so a receiver has to test the first before using it.
   EXPECT_FALSE(neighbours_->updates[2]->recommendation);
   EXPECT_EQ(neighbours_->updates[2]->notPlacedVms->GetLength(), 0u);
}

TEST_F(SimplePlacementEngineTest, AVmWithoutATypeIsSkipped) {
   SetHosts({Host16("host-1", 0, 0)});
   SetVms({{"vm-1", 0, 0, 1, 1024, {"host-1"}}, {"vm-2", 0, 0, 1, 1024, {}}});
   // Undoes the types SetVms gave. vm-2 has neither host nor type and leaves no record in
   // notPlaced_; the warning in the log is the trace of it that the test looks for.
   types_.clear();
   neighbours_->failoverHosts = {"host-1"};
   Run();
   EXPECT_TRUE(notPlaced_.empty());
   EXPECT_EQ(results_.size(), 1u);  // vm-1 has a host but no type: the recommendation leaves it out
   EXPECT_TRUE(
      Logged(Brask::Service::kLogWarning, "SPE: VM vm-2 doesn't have a placement type.Skipping placement for it."));
}

// The engine over the agent's own pieces: the manager's data source and settings, the inventory,
// the cluster manager and the process-wide placement service.
class SimplePlacementEngineAgentTest : public PlacementTesting::PlacementFixture {
protected:
   SimplePlacementEngineAgentTest() {
      // The engine gets no manager or service handed in by the test, so both are set in their
      // process-wide places before a request is processed.
      Vask::Placement::PlacementManager::Publish(Ref<Vask::Placement::PlacementManager>(manager_.GetPtr()));
      ON_CALL(*service_, GetRequestedVmId(testing::_, testing::_)).WillByDefault([](const Vm &vm, const auto &) {
         return vm.GetId();
      });
      ON_CALL(*service_, ProcessPlacementUpdate(testing::_)).WillByDefault([this](Vask::PlacementUpdate *update) {
         updates_.emplace_back(update);
      });
      Vask::Placement::SetPlacementServiceForTest(Ref<Vask::Placement::PlacementService>(service_.GetPtr()));
   }
   // The body runs before the members are destroyed, so the process-wide places let go of the
   // service while updates_, which its lambda writes to, still exists. It also keeps this
   // fixture's objects out of the next test.
   ~SimplePlacementEngineAgentTest() override {
      Vask::Placement::SetPlacementServiceForTest({});
      Vask::Placement::PlacementManager::Publish({});
   }

   Ref<testing::NiceMock<PlacementMocks::MockPlacementService>> service_{
      new testing::NiceMock<PlacementMocks::MockPlacementService>()};
   std::vector<Ref<Vask::PlacementUpdate>> updates_;
};

// vm-1 may use host-2 or the idle host-3 and gets host-2, the failover host, in spite of its load
// of 12000. vm-2 can't run on host-2, so it goes on to its fault domain, which leads to
// __localhost__ at 9000 and not to the idle host-3.
TEST_F(SimplePlacementEngineAgentTest, PlacesFromTheInventorysHostsTheFailoverHostsAndTheFaultDomains) {
   for (const HostSpec &spec :
        {Host16("__localhost__", 9000, 9000), Host16("host-2", 12000, 12000), Host16("host-3", 0, 0)}) {
      Hosts()[spec.id] = MakeHost(spec);
   }
   // vm-2's fault domain holds this host, which the domain names by its cluster id.
   Ref<Vm> vm2 = MakeVm({"vm-2", 0, 0, 1, 1024, {}});
   vm2->faultDomainId = "fd-1";
   vm2->hasFaultDomainId = true;
   Vms()["vm-2"] = vm2;
   VmFaultDomains()["fd-1"] = {PlacementTesting::kOwnHost};

   Ref<Vask::ConfigInfoEx> config(new Vask::ConfigInfoEx());
   config->teskConfig = new Tamsk::Cluster::TeskConfigInfo();
   Ref<Tamsk::Cluster::FailoverHostAdmissionControlPolicy> policy(
      new Tamsk::Cluster::FailoverHostAdmissionControlPolicy());
   policy->failoverHosts = new Pektra::DataArray<Pektra::MoRef>();
   policy->failoverHosts->Append(PlacementTesting::HostRef("host-2").GetPtr());
   config->teskConfig->admissionControlPolicy = policy;
   Vask::ClusterOptions options;
   options.enableMultiFdSupport = 1;
   // Has to precede the request: the failover hosts and the multi-FD switch both come from this
   // configuration.
   Configure(config, options);

   Ref<Vask::Placement::PlacementRequestInfo> info(new Vask::Placement::PlacementRequestInfo());
   info->requestId = 31;
   info->vms = {MakeVm({"vm-1", 0, 0, 1, 1024, {}}), vm2};
   info->placementTypes = {{"vm-1", "VmFailover"}, {"vm-2", "VmFailover"}};
   info->compatibleHosts = {{"vm-1", {"host-2", "host-3"}}, {"vm-2", {"__localhost__", "host-3"}}};
   Ref<SimplePlacementEngine> engine(new SimplePlacementEngine(dataSource_.GetPtr()));
   EXPECT_EQ(engine->GetId(), -1);
   EXPECT_FALSE(engine->IsLocal());
   // False here and true after the request: handling a request marks the engine active,
   // constructing it doesn't.
   EXPECT_FALSE(manager_->IsSimpleEngineActive());
   EXPECT_TRUE(engine->ProcessRequest(info.GetPtr()));

   EXPECT_TRUE(manager_->IsSimpleEngineActive());
   ASSERT_EQ(updates_.size(), 1u);
   const Vask::SimpleHostRecommendation &rec = *updates_[0]->recommendation;
   EXPECT_EQ(rec.vms->GetValues(), (std::vector<std::string>{"vm-1", "vm-2"}));
   EXPECT_EQ(rec.hostIndex->GetValues(), (std::vector<std::string>{"host-2", "__localhost__"}));
   EXPECT_TRUE(
      LoggedLine(Brask::Service::kLogVerbose, "Invoke the placement service to process the placement update from SPE"));
   EXPECT_FALSE(engine->SendPlacementRequest(nullptr));
}

}  // namespace
