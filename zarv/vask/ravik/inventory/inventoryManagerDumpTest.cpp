/*
 * Checks the text of the inventory's state dump, mostly character by character. The fixture fills
 * the inventory's maps and the two monitors, hands a dump request straight to the inventory's
 * handler and returns what was written to a string. The tests compare this with texts put together
 * in the order of the dump, for an untouched inventory, for full and short dumps, and for a VM and
 * a host with their optional parts set. The last test goes through the dump service instead and
 * finds the section in the captured log.
 */
#include <gtest/gtest.h>

#include <string>

#include "tamsk/lib/brask/main/writer.h"
#include "tamsk/tamskTypes.h"
#include "zarv/vask/ravik/core/dumpRecorderTestSupport.h"
#include "zarv/vask/ravik/interfaces/dumpStateChange.h"
#include "zarv/vask/ravik/inventory/halDsMonitor.h"
#include "zarv/vask/ravik/inventory/halVmMonitor.h"
#include "zarv/vask/ravik/inventory/hostStateChangeTestSupport.h"
#include "zarv/vask/ravik/inventory/inventoryTestSupport.h"

namespace InventoryTesting {

using HostChangeTesting::ScopedRemotePlacement;
using Vask::Inventory::Host;
using Vask::Inventory::Vm;
using Vask::Notifications::DumpStateChange;

namespace {

// The id under which the inventory keeps its own host.
const std::string kLocal = "__localhost__";
// Lies below kDs, the datastore that Fill adds.
const std::string kVm = "/dunmar/volumes/ds1/vm-42/vm-42.krdn";
const std::string kDs = "/dunmar/volumes/ds1";

}  // namespace

class InventoryDumpTest : public InventoryTest {
protected:
   // The monitors are singletons that outlive a test. They are emptied before it, against what
   // earlier tests left, and after it, for the tests that follow.
   InventoryDumpTest() { ForgetMonitors(); }
   ~InventoryDumpTest() override { ForgetMonitors(); }

   static void ForgetMonitors() {
      Vask::HalDsMonitor::GetInstance().Reset();
      Vask::HalVmMonitor::GetInstance().Clear();
   }
   static void RememberVm(const std::string &moId, const std::string &vmId) {
      Vask::HalVmMonitor &monitor = Vask::HalVmMonitor::GetInstance();
      // The map is written directly, so the monitor's own lock has to be taken here.
      ZarvMutexHold hold(monitor._lock.GetPtr());
      monitor.moIdToPath[moId] = vmId;
   }
   // Goes through the monitor's update call with a list of one pair. That one call fills both
   // directions, name to path and path to name, which the full dump shows as two maps.
   static void LearnDatastoreName(const std::string &name, const std::string &url) {
      Ref<Pektra::DataArray<Tamsk::Vm::ConfigInfo::DatastoreUrlPair>> pairs(
         new Pektra::DataArray<Tamsk::Vm::ConfigInfo::DatastoreUrlPair>());
      Ref<Tamsk::Vm::ConfigInfo::DatastoreUrlPair> pair(new Tamsk::Vm::ConfigInfo::DatastoreUrlPair());
      pair->name = name;
      pair->url = url;
      pairs->Append(pair.GetPtr());
      Vask::HalDsMonitor::GetInstance().UpdateDatastoreUrls(pairs.GetPtr());
   }

   std::string Dump(uint32_t reason) {
      // Without the drain, the changes made by the test could still be queued: the sections would
      // lack them, and the number of pending changes would not be the 0 that Header expects.
      Drain();
      Ref<Brask::StringWriter> text = Brask::CreateStringWriter();
      Ref<DumpStateChange> request(new DumpStateChange(text, reason));
      Vask::Notifications::Notification<DumpStateChange> notification(request);
      // A direct call on the test's thread, so the text is complete when it returns. Handle takes
      // the inventory's lock itself.
      inventory_->Handle(&notification);
      return text->GetString();
   }

   // What lies between two markers of the dump, the first included.
   static std::string Section(const std::string &dump, const std::string &from, const std::string &to) {
      size_t begin = dump.find(from);
      // The search for the end starts behind the first marker, so text in that marker cannot
      // match. The end marker itself is not part of the result.
      size_t end = dump.find(to, begin == std::string::npos ? 0 : begin + from.size());
      if (begin == std::string::npos || end == std::string::npos) {
         // A text that no expectation equals, so a missing marker shows up in the failed
         // comparison by name.
         return "<missing " + from + ">";
      }
      return dump.substr(begin, end - begin);
   }

   // One VM of defaults on the local host, a datastore, an FT VM, an agent VM, one entry in each
   // set and in each monitor's maps.
   void Fill() {
      Ref<Vm> vm = AddVm(kVm, kLocal, "vm-42-mo");
      AddDatastore(kDs, "ds-1", {kLocal});
      {
         // AddVm and AddDatastore are called without the lock; it is taken only for the maps that
         // are edited by hand.
         ZarvMutexHold hold(inventory_->GetLock());
         FtVms()[kVm] = vm;
         AgentVms()["/dunmar/volumes/ds1/agent-1/agent-1.krdn"] = "agent-1";
         // operator[] creates the entry with an empty value, here and for the migration mark. That
         // is enough, as the dump prints only the keys of these two maps.
         DisabledDatastores()["/dunmar/volumes/ds2"];
         SGlimovMarks()["/dunmar/volumes/ds1/vm-43/vm-43.krdn"];
         RetryCreatePowerOffVms().insert("/dunmar/volumes/ds1/vm-44/vm-44.krdn");
      }
      LearnDatastoreName("ds1", kDs);
      RememberVm("vm-42-mo", kVm);
   }

   // The head of the dump for an inventory whose flags were not touched. A test that changes the
   // cluster state cannot use it.
   static std::string Header() {
      return "\nMODULE=InventoryManager\n"
             "Cluster state: 0\n"
             "Flatten shares enabled: true\n"
             "Masking cleanShutdown for inaccessible VMs enabled: true\n"
             "Host agent connection state: NotConnected\n"
             "Pending changes in update queue: 0\n";
   }
   static std::string LocalHost(bool remotePlacement) {
      std::string text =
         "\nHosts (1):\n"
         "\t__localhost__ state=RAVIKUnreachable reservedMem=0 reservedCpu=0 unreservedMem=0 unreservedCpu=0 "
         "inMaintenanceMode=true \n";
      // The load line depends on the switch alone, not on the reason for the dump, so it appears
      // with zeros too.
      if (remotePlacement) {
         text += "\t\tcpuLoadMHz=0 memLoadMB=0 cpuFrequencyHz=0 numCpuCores=0 totalMemoryBytes=0 \n";
      }
      return text;
   }
};

// A fresh inventory knows only its own host, still unreachable, and nothing else.
TEST_F(InventoryDumpTest, AFreshInventoryDumpsItsLocalHostAndEmptySections) {
   ScopedRemotePlacement on(true);
   // Compares the whole text, so a new, missing or moved line in any section fails here. The
   // user's reason brings in the two host maps and the VM monitor, which a short dump would leave
   // out.
   EXPECT_EQ(Dump(DumpStateChange::kUser), Header() + LocalHost(true) +
                                              "\nVMs (0):\n"
                                              "\nFT VMs (0):\n"
                                              "\nAgent VMs (0):\n"
                                              "\nNumber of required agent VMs: 0\n"
                                              "\nDatastores (0):\n"
                                              "\nHost-to-vm map (0):\n"
                                              "\nHost-to-datastore map (0):\n"
                                              "\nDisabledDatastore map (0):\n"
                                              "\nset of storage-Glimoving VMs (0):\n"
                                              "\nRetryCreatePowerOffFile set (0):\n"
                                              "\nHalDsMonitor state\n"
                                              "dsNameToPath (0)\n"
                                              "dsPathToName (0)\n"
                                              "moIdToPath (0)\n"
                                              "\nHalVmMonitor state\n"
                                              "moIdToPath (0)\n");
}

// The user's dump against the agent's own (here: an isolation's), with the remote-placement switch
// on and off: the short one leaves out the zero reservations, the unset FT values, both maps and
// the VM monitor, but keeps the disabled datastores, the migration marks and the retry set; the
// switch alone decides the load, configured-memory and FT-VM lines.
TEST_F(InventoryDumpTest, FullAndShortDumpWithTheRemotePlacementSwitchOnAndOff) {
   // Done once for all four cases, since a dump changes nothing in the inventory.
   Fill();
   struct Case {
      uint32_t reason;
      bool remotePlacement;
   };
   for (const Case &c : {Case{DumpStateChange::kUser, true}, Case{DumpStateChange::kUser, false},
                         Case{DumpStateChange::kIsolation, true}, Case{DumpStateChange::kIsolation, false}}) {
      SCOPED_TRACE(testing::Message() << "reason " << c.reason << ", remote placement " << c.remotePlacement);
      // Made anew in each round and before the dump, because the switch is read while the dump is
      // being written.
      ScopedRemotePlacement feature(c.remotePlacement);
      const bool full = c.reason == DumpStateChange::kUser;
      std::string expected = Header() + LocalHost(c.remotePlacement);
      expected +=
         "\nVMs (1):\n"
         "\t" +
         kVm +
         "\n"
         "\t\ttype=2 moId=vm-42-mo, actual/desired protected=false/false\n"
         "\t\thost(s)=\n"
         "\t\tpowerState=unknown, cleanPowerOff=<unset>\n";
      // With everything at its default, the short dump loses both lines entirely, tabs included,
      // rather than keeping empty ones.
      if (full) {
         expected +=
            "\t\tmemRes=0 cpuRes=0 memOvrd=0 \n"
            "\t\tftState=0 ftPair=<unset> isCptFt=<unset> \n";
      }
      // Expected in all four cases: an unset CPU count is printed even in the short dump.
      expected += "\t\tnumCpu = <unset>\n";
      // One block for two sections: the memory line ends the VM's entry, and the FT list follows
      // directly.
      if (c.remotePlacement) {
         expected +=
            "\t\tconfiguredMemoryMB = 0\n"
            "\nFT VMs (1):\n"
            "\t" +
            kVm + "\n";
      }
      expected +=
         "\nAgent VMs (1):\n"
         "\t/dunmar/volumes/ds1/agent-1/agent-1.krdn(agent-1)\n"
         "\nNumber of required agent VMs: 0\n"
         "\nDatastores (1):\n"
         "\t/dunmar/volumes/ds1\n"
         "\t\tmoId=ds-1 masterOwned=false\n"
         "\t\thosts=__localhost__ \n"
         "\t\taccessible hosts=__localhost__ \n";
      if (full) {
         expected +=
            "\nHost-to-vm map (1):\n"
            "\t__localhost__ (1 vms):\n"
            "\t\t" +
            kVm +
            "\n"
            "\nHost-to-datastore map (1):\n"
            "\t__localhost__ (1 datastores):\n"
            "\t\t/dunmar/volumes/ds1\n";
      }
      expected +=
         "\nDisabledDatastore map (1):\n"
         "\t/dunmar/volumes/ds2\n"
         "\nset of storage-Glimoving VMs (1):\n"
         "\t/dunmar/volumes/ds1/vm-43/vm-43.krdn \n"
         "\nRetryCreatePowerOffFile set (1):\n"
         "\t/dunmar/volumes/ds1/vm-44/vm-44.krdn\n"
         "\nHalDsMonitor state\n"
         "dsNameToPath (1)\n"
         "\tds1 -> /dunmar/volumes/ds1\n";
      // Of the datastore monitor's three maps, the short dump keeps just the first, names to
      // paths.
      if (full) {
         expected +=
            "dsPathToName (1)\n"
            "\t/dunmar/volumes/ds1 -> ds1\n"
            "moIdToPath (0)\n"
            "\nHalVmMonitor state\n"
            "moIdToPath (1)\n"
            "\tvm-42-mo -> " +
            kVm + "\n";
      }
      EXPECT_EQ(Dump(c.reason), expected);
   }
}

// Every optional part of a VM's entry, and the short dump's choice of the values that are not at
// their defaults.
TEST_F(InventoryDumpTest, AVmWithEveryPartSet) {
   // Needed for more than the memory line: the FT section exists only with the switch on, and its
   // heading is the end marker for Section below.
   ScopedRemotePlacement on(true);
   Ref<Vm> vm = AddVm(kVm, kLocal, "vm-42-mo");
   {
      ZarvMutexHold hold(inventory_->GetLock());
      vm->type = Vm::kFtPrimary;
      vm->actualProtected = true;
      vm->hostMoIds = {{"host-17.example", "vm-17"}, {"host-18.example", "vm-18"}};
      vm->powerState = Vm::kPoweredOn;
      vm->cleanPowerOff = true;
      vm->localPowerState = Vm::kPoweredOff;
      vm->connectionState = 3u;
      // The CPU reservation stays at 0 between two values that are set, so the short dump has to
      // drop the middle piece and still print the other two correctly.
      vm->memReservation = 1048576;
      vm->memOverhead = 44040192;
      vm->ftPairCfg = std::string("/dunmar/volumes/ds2/vm-42/vm-42.krdn");
      // The VM holds a pointer to a constant map, so a new map is put in its place instead of
      // changing the old one.
      vm->dvsSwitchMap = std::make_shared<const Vm::DvsSwitchMap>(Vm::DvsSwitchMap{{1, {"dvs-uuid-1", "port-7"}}});
      Ref<Vm::VnicReservation> reservation(new Vm::VnicReservation());
      reservation->_reservation = 100;
      reservation->_backingId = "pg-1";
      reservation->_switchType = Vm::VnicReservation::kDvs;
      vm->vnicReservations =
         std::make_shared<const Vm::VnicReservationMap>(Vm::VnicReservationMap{{4000, reservation}});
      vm->numCpu = 2;
      vm->configuredMemoryMB = 4096;
      vm->hasFaultDomainId = true;
      vm->faultDomainId = "fd-1";
   }
   // Only the reservation and FT lines differ between the two dumps, so they are the parameters;
   // the rest has to be the same in both.
   auto entry = [&](const std::string &reservations, const std::string &ft) {
      return "\t" + kVm +
             "\n"
             "\t\ttype=0 moId=vm-42-mo, actual/desired protected=true/false\n"
             "\t\thost(s)=ID host-17.example MoID on host vm-17ID host-18.example MoID on host vm-18\n"
             "\t\tpowerState=powered on, cleanPowerOff=true\n"
             "\t\tlocal power state=powered off\n"
             "\t\tconnectionState=inaccessible\n" +
             reservations + ft +
             "\t\tDvs proxy switches needed by vm (1):\n"
             "\t\tdvs-uuid-1 -> port-7\n"
             "\t\t vnic reservation information(#res 1):\n"
             "\t\t vnicId 4000 reservation 100 backingId pg-1 switchType DVS\n"
             "\t\tnumCpu = 2\n"
             "\t\tconfiguredMemoryMB = 4096\n"
             "\t VmFaultDomainId = fd-1\n";
   };
   EXPECT_EQ(Section(Dump(DumpStateChange::kUser), "\t" + kVm, "\nFT VMs"),
             entry("\t\tmemRes=1048576 cpuRes=0 memOvrd=44040192 \n",
                   "\t\tftState=0 ftPair=/dunmar/volumes/ds2/vm-42/vm-42.krdn isCptFt=<unset> \n"));
   // The same VM in a dump the agent writes by itself: the zero CPU reservation, the FT state 0
   // and the unset isCptFt are gone, while the memory values and the pair remain.
   EXPECT_EQ(Section(Dump(DumpStateChange::kFailoverStart), "\t" + kVm, "\nFT VMs"),
             entry("\t\tmemRes=1048576 memOvrd=44040192 \n", "\t\tftPair=/dunmar/volumes/ds2/vm-42/vm-42.krdn \n"));

   {
      // Turns the choice round: what was shown is now at its default, and what was left out is
      // set. The memory pieces and the pair have to vanish.
      ZarvMutexHold hold(inventory_->GetLock());
      vm->ftPairCfg = Pektra::Optional<std::string>();
      vm->ftState = 3;
      // Set to false, which is not the same as unset, so the short dump has to show it.
      vm->isCptFt = false;
      vm->memReservation = 0;
      vm->memOverhead = 0;
      vm->cpuReservation = 500;
   }
   const std::string shortDump = Dump(DumpStateChange::kPartition);
   // The two lines are searched for as one text, which also proves that nothing stands between
   // them.
   EXPECT_NE(shortDump.find("\t\tcpuRes=500 \n\t\tftState=3 isCptFt=false \n"), std::string::npos) << shortDump;
}

// The host's load, its proxy switches, opaque networks and physical NICs.
TEST_F(InventoryDumpTest, AHostWithItsNetworks) {
   ScopedRemotePlacement on(true);
   // Shown as the number 3 in the head of the dump.
   SetClusterState(InventoryManagerImpl::kMaster);
   {
      ZarvMutexHold hold(inventory_->GetLock());
      // A reference into the map's entry, used only while the lock is held.
      Host &host = *Hosts()[kLocal];
      host.state = 0;
      host.reservedMem = 1024;
      host.reservedCpu = 2000;
      host.unreservedMem = 8192;
      host.unreservedCpu = 12000;
      host.inMaintenanceMode = false;
      host.cpuLoadMHz = 300;
      host.memLoadMB = 512;
      // Too large for a signed 32-bit number, and the total memory below, 2 to the power of 34,
      // for an unsigned one as well. Both would come out wrong if the dump narrowed them.
      host.cpuFrequencyHz = 2400000000;
      host.numCpuCores = 8;
      host.totalMemoryBytes = 17179869184;
      host.dvsSwitchInfoMap["switch-1"] =
         Ref<Host::ProxySwitchInfo>(new Host::ProxySwitchInfo("dvs-uuid-1", 16, {"vmnic0"}));
      host.ombrixNetworkInfoMap["net-1"] = {"vmnic1", "vmnic2"};
      // One vnic on the NIC is enough to bring out the "vnics" line, which a NIC without any would
      // not have.
      host.physicalNicInfoMap["vmnic0"] = Ref<Host::PhysicalNicInfo>(new Host::PhysicalNicInfo(1000, {"vnic-4000"}));
   }
   const std::string dump = Dump(DumpStateChange::kUser);
   EXPECT_NE(dump.find("Cluster state: 3\n"), std::string::npos) << dump;
   EXPECT_EQ(Section(dump, "\nHosts", "\nVMs"),
             "\nHosts (1):\n"
             "\t__localhost__ state=Live reservedMem=1024 reservedCpu=2000 unreservedMem=8192 unreservedCpu=12000 "
             "inMaintenanceMode=false \n"
             "\t\tcpuLoadMHz=300 memLoadMB=512 cpuFrequencyHz=2400000000 numCpuCores=8 totalMemoryBytes=17179869184 \n"
             "\t\tproxySwitch: key switch-1 uuid dvs-uuid-1 ports 16\n"
             "\t\t\tproxySwitchPnics switch-1 -> vmnic0 \n"
             "\t\topaqueNetwork: id net-1\n"
             "\t\t\topaqueSwitchPnics net-1 -> vmnic1 vmnic2 \n"
             "\t\tpnic vmnic0 availBandwidth 1000 numVnicsUsing 1 \n"
             "\t\t\tvnics: vnic-4000 \n");
}

// The program's dump road: the module start registers the inventory, and the dump the service
// writes on SIGUSR2 carries its section between the frame lines.
TEST_F(InventoryDumpTest, TheServiceDumpCarriesTheInventorySection) {
   DumpTesting::ScopedDumps dumps(true);
   // Goes through the service and not through the fixture's Dump, so the inventory has to be
   // registered for dumps to appear at all.
   dumps->DumpState({}, DumpStateChange::kUser);
   std::string dump = DumpTesting::DumpLogText(capture_);
   const size_t module = dump.find("\nMODULE=InventoryManager\n");
   ASSERT_NE(module, std::string::npos) << dump;
   // rfind with position 0 can match only at the very start, so this says that the dump begins
   // with the line.
   EXPECT_EQ(dump.rfind("BEGIN DUMP\n", 0), 0u) << dump;
   EXPECT_LT(dump.find("Dump Reason=User\n"), module);
   EXPECT_LT(module, dump.find("\nHosts (1):\n"));
   EXPECT_LT(dump.find("\nHalVmMonitor state\n"), dump.find("END DUMP"));

   // A later module start's inventory takes the place of this one.
   Ref<InventoryManagerImpl> previous = inventory_;
   inventory_ = InventoryManagerImpl::Init();
   inventory_->GetUpdateQueue()->Start(true);
   // Drops the first dump from the log, so the count below sees only the second.
   capture_.Clear();
   dumps->DumpState({}, DumpStateChange::kUser);
   dump = DumpTesting::DumpLogText(capture_);
   size_t sections = 0;
   for (size_t at = dump.find("MODULE=InventoryManager"); at != std::string::npos;
        at = dump.find("MODULE=InventoryManager", at + 1)) {
      ++sections;
   }
   // Two sections would mean that the earlier inventory still answers dump requests next to the
   // new one.
   EXPECT_EQ(sections, 1u);
   DrainUpdates(previous.GetPtr());
}

}  // namespace InventoryTesting
