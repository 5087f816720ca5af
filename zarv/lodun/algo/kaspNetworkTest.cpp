/*
 * Tests placement and release of reserved bandwidth on a host, and the text form of the network
 * records inside a KaspVm and a KaspHost. Most cases build VMs through VmWith and small hosts with
 * one or two pNICs, then compare flags, usage and log lines with figures worked out by hand. The
 * last test dumps an object, reads the text into an empty one and expects a second dump to be
 * identical.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "tamsk/lib/brask/main/logCaptureTestSupport.h"
#include "zarv/lodun/algo/kaspLog.h"
#include "zarv/lodun/algo/kaspNetwork.h"
#include "zarv/lodun/algo/kaspTestSupport.h"
#include "zarv/lodun/algo/kaspVm.h"

namespace {

using Brask::MakeRef;
using Brask::Ref;
using KaspTesting::DumpFile;
using KaspTesting::DumpText;

// Returns the reservations in stored order, so a test can see the sorting done by AddVnic.
std::vector<int64_t> Reservations(const KaspNetVm &vm) {
   std::vector<int64_t> out;
   for (const auto &vnic : vm._vnics) {
      out.push_back(vnic->_resource._reservation);
   }
   return out;
}

// Keys count up from 4000 in argument order, so the names show the order of addition even after
// sorting: the third value for "vm-42" becomes "vm-424002". The uplink team is empty, which leaves
// PlacementAlgo free to use every pNIC of the host.
Ref<KaspNetVm> VmWith(const std::string &name, std::vector<int64_t> reservations) {
   auto vm = MakeRef<KaspNetVm>(name, false);
   int32_t key = 4000;
   for (int64_t r : reservations) {
      vm->AddVnic(key++, r, kKaspSwitchDvs, {}, "dvs-uuid-1", "");
   }
   return vm;
}

// Matches a whole log line, not a part of it, so the expected texts must include every filled-in
// value.
bool Logged(const Brask::Service::LogCapture &capture, const std::string &text) {
   auto lines = KaspTesting::KaspLogLines(capture);
   return std::find(lines.begin(), lines.end(), text) != lines.end();
}

TEST(KaspNetworkTest, VnicsSortByReservationAndSumIn32Bits) {
   auto vm = VmWith("vm-42", {100, 300, 100, 200});
   EXPECT_EQ(Reservations(*vm), (std::vector<int64_t>{300, 200, 100, 100}));
   EXPECT_EQ(vm->_vnics[2]->_name, "vm-424000");  // the first 100 stays first
   EXPECT_EQ(vm->_vnics[3]->_name, "vm-424002");
   // The sum is 6000000000, and taking off 2^32, which is 4294967296, leaves 1705032704.
   EXPECT_EQ(VmWith("vm-1", {3000000000, 3000000000})->GetReservation(), 1705032704u);
   EXPECT_EQ(VmWith("vm-1", {})->GetReservation(), 0u);
}

TEST(KaspNetworkTest, AddVmPicksTheFreestPnicAndMarksViolations) {
   KaspInitLoggers();
   KaspNetHost host("host-1", {{"A", 1000}, {"B", 1000}}, {});
   // Usage is set directly, without VMs behind it. A then has 600 free and B 400, so 500 fits on A
   // alone.
   host._pnicReservedUsage = {{"A", 400}, {"B", 600}};
   std::string pnic;
   auto fits = VmWith("vm-1", {500});
   ASSERT_TRUE(host.PlacementAlgo(*fits->_vnics[0], host._pnicReservedUsage, pnic));
   EXPECT_EQ(pnic, "A");

   Brask::Service::LogCapture capture({"kaspLogger"});
   // 700 fits on neither pNIC. A still has the most room and is charged, which gives 400 + 700 =
   // 1100 against a capacity of 1000.
   auto big = VmWith("vm-2", {700});
   host.AddVm(big);
   EXPECT_EQ(host._vnicAssignment.at("vm-24000"), "A");
   EXPECT_EQ(host._pnicReservedUsage.at("A"), 1100);
   EXPECT_TRUE(host._isViolatingReservation);
   EXPECT_TRUE(big->_isViolatingReservation);
   EXPECT_TRUE(Logged(capture, "KaspNetHost::PlacementAlgo: no pnic has enough capacity"));
   EXPECT_TRUE(Logged(
      capture, "vNIC vm-24000 is violating network reservation on host host-1. uuid=dvs-uuid-1 reservation=700"));

   // Removing the only violating VM brings usage back within capacity and clears every flag.
   host.RemoveVm(big);
   EXPECT_FALSE(host._isViolatingReservation);
   EXPECT_FALSE(big->_isViolatingReservation);
   // Usage returns to the 400 set by hand at the start, not to 0, because only the VM's own 700 is
   // taken back.
   EXPECT_EQ(host._pnicReservedUsage.at("A"), 400);
   EXPECT_TRUE(host._netVms.empty());
   EXPECT_TRUE(host._vnicAssignment.empty());
}

// With one pNIC of 1000, the first VM brings usage to 800 and the second to 1600, so only the
// second is marked when it is added.
TEST(KaspNetworkTest, ViolationsStayWhileAPnicIsOverCapacity) {
   KaspNetHost host("host-1", {{"A", 1000}}, {});
   auto first = VmWith("vm-1", {800});
   auto second = VmWith("vm-2", {800});
   host.AddVm(first);
   host.AddVm(second);
   ASSERT_TRUE(second->_isViolatingReservation);
   // A VM with a zero reservation changes no usage, so adding and removing it leaves A at 1600.
   // The removal runs the capacity test again, and the flags must survive it.
   auto third = VmWith("vm-3", {0});
   host.AddVm(third);
   host.RemoveVm(third);
   EXPECT_TRUE(host._isViolatingReservation);
   EXPECT_TRUE(second->_isViolatingReservation);
   // Usage falls back to 800, which is within capacity, so the flags are cleared and only the
   // first VM remains.
   host.RemoveVm(second);
   EXPECT_FALSE(host._isViolatingReservation);
   EXPECT_EQ(host._netVms.size(), 1u);
}

TEST(KaspNetworkTest, CurrentPnicAndCandidates) {
   // Ties go to the pNIC that sorts first.
   KaspNetHost even("host-1", {{"B", 1000}, {"A", 1000}}, {});
   std::string pnic;
   ASSERT_TRUE(even.PlacementAlgo(*VmWith("vm-1", {10})->_vnics[0], {}, pnic));
   EXPECT_EQ(pnic, "A");

   // The current pNIC with room stays although another has more free bandwidth.
   KaspNetHost host("host-1", {{"A", 1000}, {"B", 1000}}, {{"vm-14000", "B"}});
   // A has 1000 free and B only 500, yet B wins because it is the current pNIC and 500 + 100 still
   // fits. The entry for B also matters: with it, the candidate list is not consulted.
   host._pnicReservedUsage = {{"A", 0}, {"B", 500}};
   auto vm = VmWith("vm-1", {100});
   host.AddVm(vm);
   EXPECT_EQ(host._vnicAssignment.at("vm-14000"), "B");

   // A current pNIC without a usage entry stays only as a candidate.
   KaspInitLoggers();
   Brask::Service::LogCapture capture({"kaspLogger"});
   KaspNetHost fresh("host-2", {{"A", 1000}, {"B", 1000}}, {{"vm-14000", "B"}});
   // The usage map stays empty throughout, so each check of B is decided by the candidate list and
   // not by bandwidth.
   KaspPnicUsage usage;
   auto noTeam = VmWith("vm-1", {100});
   fresh.SetVnicCandidatePnics(*noTeam);
   // An empty team gives an empty candidate list, which CanPlaceVnicOnPnic refuses although
   // PlacementAlgo would accept it.
   EXPECT_FALSE(fresh.CanPlaceVnicOnPnic("B", *noTeam->_vnics[0], usage));
   EXPECT_TRUE(Logged(capture, "vNIC vm-14000 uplink policy has no pNICs"));
   auto teamed = MakeRef<KaspNetVm>("vm-1", false);
   teamed->AddVnic(4000, 100, kKaspSwitchDvs, {"B"}, "dvs-uuid-1", "");
   fresh.SetVnicCandidatePnics(*teamed);
   EXPECT_TRUE(fresh.CanPlaceVnicOnPnic("B", *teamed->_vnics[0], usage));
   // C is not in the capacity map, so it is refused before the candidates are looked at.
   EXPECT_FALSE(fresh.CanPlaceVnicOnPnic("C", *teamed->_vnics[0], usage));
   EXPECT_TRUE(Logged(capture, "pNIC C on host host-2 has no capacity. Ignore pNIC for vNIC vm-14000 placement"));

   // Uplink ports are translated through the switch's table; an opaque network uses its own list.
   KaspNetHost translated("host-3", {{"vmnic0", 1000}, {"vmnic1", 1000}}, {});
   translated._switchUplinkPnics["dvs-uuid-1"] = {{"uplink1", "vmnic1"}};
   translated._opaqueNetworkPnics["net-7"] = {"vmnic0"};
   auto ports = MakeRef<KaspNetVm>("vm-5", true);
   // uplink2 has no entry in the switch's table and is dropped, leaving vmnic1 from uplink1.
   // Reservations of 50 and 40 keep the vNICs in the order added, so the indexes below match.
   ports->AddVnic(1, 50, kKaspSwitchDvs, {"uplink2", "uplink1"}, "dvs-uuid-1", "");
   ports->AddVnic(2, 40, kKaspSwitchOmbrix, {}, "Ombrix", "net-7");
   translated.SetVnicCandidatePnics(*ports);
   EXPECT_EQ(ports->_vnics[0]->_candidatePnics, (std::list<std::string>{"vmnic1"}));
   EXPECT_EQ(ports->_vnics[1]->_candidatePnics, (std::list<std::string>{"vmnic0"}));
}

TEST(KaspNetworkTest, CheckVmAddsToTheCallersUsageOnly) {
   KaspNetHost host("host-1", {{"A", 1000}}, {});
   KaspPnicUsage usage;
   // The first 600 fits and is counted; the second would make 1200 and fails. The caller's map
   // keeps the 600, which the next checks build on.
   EXPECT_FALSE(host.CheckVm(VmWith("vm-1", {600, 600}), usage));
   EXPECT_EQ(usage.at("A"), 600);
   EXPECT_TRUE(host._pnicReservedUsage.empty());
   EXPECT_TRUE(host._netVms.empty());
   // A VM without vNICs passes and adds nothing.
   EXPECT_TRUE(host.CheckVm(VmWith("vm-2", {}), usage));
   // 600 + 400 reaches the capacity exactly, which still counts as fitting.
   EXPECT_TRUE(host.CheckVm(VmWith("vm-3", {400}), usage));
   EXPECT_EQ(usage.at("A"), 1000);

   // With no pNICs there is nothing to choose from, so even a reservation of 1 fails.
   KaspNetHost empty("host-2", {}, {});
   KaspPnicUsage none;
   EXPECT_FALSE(empty.CheckVm(VmWith("vm-4", {1}), none));
}

TEST(KaspNetworkTest, RecordsInsideHostAndVm) {
   auto vm = MakeRef<KaspVm>(2000001, KaspTesting::Ref("VirtualMachine", "vm-42"), "vm-42", nullptr,
                             KaspResourceConfigSpec(), "vm-42", kKaspVmPoweredOn, 0);
   vm->_netVm = MakeRef<KaspNetVm>("vm-42", true);
   // The empty second uplink checks that an empty string in a list is neither lost nor merged with
   // the next line.
   vm->_netVm->AddVnic(4000, 100, kKaspSwitchDvs, {"uplink1", ""}, "dvs-uuid-1", "");
   vm->_netVm->AddVnic(4001, 300, kKaspSwitchOmbrix, {}, "Ombrix", "net-7");
   auto readVm = MakeRef<KaspVm>(kKaspNoId, Ref<Pektra::MoRef>(), "", nullptr, KaspResourceConfigSpec(), "", 0, 0);
   std::string vmText = DumpText([&](FILE *f) { vm->Dump(f); });
   DumpFile vmFile(vmText);
   ASSERT_TRUE(readVm->Read(vmFile.Get())) << vmText;
   EXPECT_EQ(DumpText([&](FILE *f) { readVm->Dump(f); }), vmText);
   ASSERT_TRUE(readVm->_netVm);
   // The vNIC with 300 was added last but sorts first, so index 0 is the Ombrix one. The order has
   // to come from the text, as reading does not sort.
   EXPECT_EQ(readVm->_netVm->_vnics[0]->_switchType, kKaspSwitchOmbrix);
   EXPECT_EQ(readVm->_netVm->_vnics[1]->_resource._uplinkTeam, (std::list<std::string>{"uplink1", ""}));
   EXPECT_EQ(readVm->GetNetworkReservation(), 400u);

   auto host = MakeRef<KaspHost>(KaspTesting::Ref("HostSystem", "host-1"), 1, "host-1.example", 0x70000, 1, 256, 256,
                                 4000, 9000, 65536, 1024000, 131072, false, 1, true, false, 0, false);
   // The negative capacity checks that the sign survives the round trip.
   host->_netHost = MakeRef<KaspNetHost>("host-1", KaspPnicUsage{{"vmnic0", 10000}, {"vmnic1", -5}},
                                         std::map<std::string, std::string>{{"vm-424000", "vmnic0"}});
   host->_netHost->_vnicAssignment["vm-424001"] = "vmnic1";
   host->_netHost->_switchUplinkPnics["dvs-uuid-1"] = {{"uplink1", "vmnic1"}};
   host->_netHost->_opaqueNetworkPnics["net-7"] = {"vmnic0", "vmnic1"};
   std::string hostText = DumpText([&](FILE *f) { host->Dump(f); });
   auto readHost =
      MakeRef<KaspHost>(Ref<Pektra::MoRef>(), 0, "", 0, 0, 0, 0, 0, 0, 0, 0, 0, false, 0, false, false, 0, false);
   DumpFile hostFile(hostText);
   ASSERT_TRUE(readHost->Read(hostFile.Get())) << hostText;
   EXPECT_EQ(DumpText([&](FILE *f) { readHost->Dump(f); }), hostText);
   ASSERT_TRUE(readHost->_netHost);
   EXPECT_EQ(readHost->_netHost->_pnicCapacity.at("vmnic1"), -5);

   // A count beyond the file fails the read.
   std::string bad = hostText;
   // The search finds the first of the two MultiMapSize lines, that of the switch uplink tables.
   // The 14 characters replaced are the label with its count of 1.
   bad.replace(bad.find("MultiMapSize:1"), 14, "MultiMapSize:99999");
   DumpFile badFile(bad);
   auto again =
      MakeRef<KaspHost>(Ref<Pektra::MoRef>(), 0, "", 0, 0, 0, 0, 0, 0, 0, 0, 0, false, 0, false, false, 0, false);
   EXPECT_FALSE(again->Read(badFile.Get()));
}

}  // namespace
