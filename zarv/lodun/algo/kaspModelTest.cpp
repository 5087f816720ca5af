/*
 * Tests the records for hosts, VMs, disks and resource allocations: Dump must write text that Read
 * turns back into the same object, and Read must refuse damaged text. Small builders make the
 * objects, TextOf captures what Dump writes, and ExpectRoundTrip joins the two by comparing the
 * text before and after. The rest checks values worked out from the fields, such as shares by
 * level, reservations by state and memory overhead on a host.
 */
#include <gtest/gtest.h>

#include <string>

#include "zarv/lodun/algo/kaspDisk.h"
#include "zarv/lodun/algo/kaspDump.h"
#include "zarv/lodun/algo/kaspGroup.h"
#include "zarv/lodun/algo/kaspTestSupport.h"
#include "zarv/lodun/algo/kaspVm.h"

namespace {

using KaspTesting::DumpFile;
using KaspTesting::DumpText;

// Works for any type with a Dump(FILE *) method, so the classes need no common base.
template <class T>
std::string TextOf(const T &object) {
   return DumpText([&](FILE *f) { object.Dump(f); });
}

// The id changes only the number and the reference; the name stays the same. The version packs
// 7.0.3 into one number, with the major part shifted by 16 bits and the last part in the low byte.
Brask::Ref<KaspHost> MakeHost(uint64_t id = 7) {
   return Brask::MakeRef<KaspHost>(KaspTesting::Ref("HostSystem", "host-" + std::to_string(id)), id, "host-7.example",
                                   (7u << 16) | (0u << 8) | 3u, 1, 256, 256, 4000, 9000, 65536, 1024000, 131072, false,
                                   1, true, false, 0, false);
}

// Leaves gaps on purpose: CPU does not say whether it is expandable and memory has no shares, so a
// test can see what the conversion does with missing values.
KaspResourceConfigSpec ConfigWithLimits(int64_t cpuLimit, int64_t memLimit) {
   KaspResourceConfigSpec config;
   config.cpuAllocation.reservation = 500;
   config.cpuAllocation.limit = cpuLimit;
   config.cpuAllocation.shares = KaspSharesSpec{3000, kKaspSharesCustom};
   config.memoryAllocation.reservation = 1024;
   config.memoryAllocation.expandableReservation = false;
   config.memoryAllocation.limit = memLimit;
   config.memoryAllocation.overheadLimit = 200;
   return config;
}

// No CPU limit, a memory limit of 4096, and powering on without a host.
Brask::Ref<KaspVm> MakeVm(uint64_t id = 2000001, KaspGroup *parent = nullptr) {
   return Brask::MakeRef<KaspVm>(id, KaspTesting::Ref("VirtualMachine", "vm-42"), "vm-42", parent,
                                 ConfigWithLimits(-1, 4096), "/vmfs/volumes/ds1/vm-42/vm-42.cfg", kKaspVmPoweringOn,
                                 kKaspNoId);
}

// Holds no id, reference, name or parent, so what a test finds after Read must have come from the
// text.
Brask::Ref<KaspVm> EmptyVm() {
   return Brask::MakeRef<KaspVm>(kKaspNoId, Brask::Ref<Pektra::MoRef>(), "", nullptr, KaspResourceConfigSpec(), "", 0,
                                 kKaspNoId);
}

// Writes object, reads the text into fresh, and expects the same text back.
template <class T>
void ExpectRoundTrip(const T &object, T &fresh) {
   // Comparing text cannot reveal a field that Dump leaves out, which is why callers also check
   // single fields.
   std::string text = TextOf(object);
   DumpFile file(text);
   // A failed ASSERT leaves only this helper, and the calling test carries on.
   ASSERT_TRUE(fresh.Read(file.Get())) << text;
   EXPECT_EQ(TextOf(fresh), text);
}

TEST(KaspAllocTest, ConversionAndDefaults) {
   KaspAlloc alloc(ConfigWithLimits(-1, 0), false, 12);
   // A limit of -1 means none, while 0 is a real limit of zero.
   EXPECT_FALSE(alloc.blocks[kKaspCpu].limitSet);
   EXPECT_TRUE(alloc.blocks[kKaspMem].limitSet);
   EXPECT_EQ(alloc.blocks[kKaspMem].limit, 0);
   // Three values are possible: -1 when the config does not say, 0 for false and 1 for true.
   EXPECT_EQ(alloc.blocks[kKaspCpu].expandable, -1);
   EXPECT_EQ(alloc.blocks[kKaspMem].expandable, 0);
   EXPECT_EQ(alloc.blocks[kKaspCpu].shares, 3000);
   EXPECT_EQ(alloc.blocks[kKaspCpu].sharesLevel, kKaspSharesCustom);
   EXPECT_EQ(alloc.blocks[kKaspMem].shares, 0);  // no shares object: normal, shares untouched
   EXPECT_EQ(alloc.blocks[kKaspMem].sharesLevel, kKaspSharesNormal);
   EXPECT_EQ(alloc.version, 12u);

   KaspResourceConfigSpec scaled;
   scaled.scaleDescendantsShares = "scaleCpuAndMemoryShares";
   EXPECT_FALSE(KaspAlloc(scaled, false, 0).blocks[kKaspCpu].scaleDescendantsShares);  // switch off by default
   // The switch is global to the process, so it is turned off again below; otherwise it would
   // affect later tests.
   KaspSetScaleDescendantsSharesEnabled(true);
   EXPECT_TRUE(KaspAlloc(scaled, false, 0).blocks[kKaspMem].scaleDescendantsShares);
   KaspSetScaleDescendantsSharesEnabled(false);

   // Called on an object that already holds other values, so this also shows that they are reset:
   // the CPU shares go from 3000 at custom level to 4000 at normal.
   alloc.InitDefaults();
   EXPECT_EQ(TextOf(alloc),
             "KaspAlloc\nResourceConfigSpec\n"
             "ResourceAllocationInfo\t1\t0\t1\t1\t0\t0\t0\t0\nSharesInfo\t4000\t1\n"
             "ResourceAllocationInfo\t1\t0\t1\t1\t0\t0\t0\t0\nSharesInfo\t163840\t1\n"
             "empty\t0\t18446744073709551615\n");
}

TEST(KaspAllocTest, SharesByLevel) {
   KaspAlloc alloc;
   alloc.InitDefaults();
   const std::pair<int32_t, uint32_t> cpu[] = {
      {kKaspSharesLow, 2000}, {kKaspSharesNormal, 4000}, {kKaspSharesHigh, 8000}};
   // The shares grow with the size: at size 4, low gives 4 * 500 = 2000, normal 4 * 1000 and high
   // 4 * 2000.
   for (auto [level, shares] : cpu) {
      alloc.blocks[kKaspCpu].sharesLevel = level;
      EXPECT_EQ(alloc.GetShares(kKaspCpu, 4), shares) << level;
   }
   // Memory at normal level gives 10 per unit of size, so 4 * 10 = 40. The stored 163840 is
   // ignored until the level is custom, and then the size no longer matters.
   EXPECT_EQ(alloc.GetShares(kKaspMem, 4), 40u);
   alloc.blocks[kKaspMem].sharesLevel = kKaspSharesCustom;
   EXPECT_EQ(alloc.GetShares(kKaspMem, 4), 163840u);
   EXPECT_EQ(alloc.GetShares(kKaspMem, 1000), 163840u);
}

TEST(KaspAllocTest, RoundTripAndBadLevels) {
   KaspAlloc written(ConfigWithLimits(8000, 4096), false, 3);
   written.empty = true;
   KaspAlloc read;
   ExpectRoundTrip(written, read);
   EXPECT_EQ(read, written);

   std::string text = TextOf(written);
   for (const char *level : {"\t7\n", "\t-1\n"}) {
      std::string bad = text;
      // The memory block is the one with 0 shares, so the first "\t1\n" after "SharesInfo\t0" is
      // its level. The new values lie outside the known levels and must make Read fail.
      bad.replace(bad.find("\t1\n", bad.find("SharesInfo\t0")), 3, level);
      DumpFile file(bad);
      KaspAlloc alloc;
      EXPECT_FALSE(alloc.Read(file.Get())) << bad;
   }
}

TEST(KaspHostTest, RecordRoundTrip) {
   auto host = MakeHost();
   host->_network2Switch["vm-network"] = "vswitch0";
   // An empty name cannot stand as a field in tab-separated text, so it is written as
   // EMPTY_STRING. It sorts first, and each line gives the value before the key.
   host->_network2Switch[""] = "vswitch1";
   host->_connectedDatastores = {4, 2, 9};
   host->_hostPairB[0] = 64;
   host->_hostPairB[1] = 32;
   std::string text = TextOf(*host);
   // rfind with position 0 tests whether the text starts with this string.
   EXPECT_EQ(text.rfind("KaspHost\t0\t-1\t1\t256\t256\t4000\t0\t0\t0\t0\t1024000\t131072\t1024000\t131072\t1\t1\t0\t7."
                        "0\t64\t32\t0\t0\t0\t0\tEMPTY_STRING\n"
                        "KaspHost::_network2Switch\t2\nvswitch1\tEMPTY_STRING\nvswitch0\tvm-network\n"
                        "KaspHost::_connectedDatastores\t3\t2\t4\t9\t\n"
                        "KaspCapacity\t9000\t65536\t0\t0\t0\t\nKaspCapacity\t9000\t65536\t0\t0\t0\t\n"
                        "KaspObject\t7\ttamsk.HostSystem:host-7\thost-7.example\n",
                        0),
             0u)
      << text;

   // The target starts with another id, a stale text and version 0, so a field that Read skips
   // would show up.
   auto read = MakeHost(1);
   read->_hostText = "stale";
   read->_version = 0;
   ExpectRoundTrip(*host, *read);
   // The text holds only "7.0", so what comes back is 7 * 65536 = 458752, without the 3 that was
   // in the low byte.
   EXPECT_EQ(read->_version, 458752u);  // 7.0.3 loses its third part
   EXPECT_EQ(read->_hostText, "");
   EXPECT_EQ(read->_network2Switch, host->_network2Switch);
   EXPECT_EQ(read->_connectedDatastores, host->_connectedDatastores);
   EXPECT_EQ(read->GetId(), 7u);
   EXPECT_TRUE(Pektra::MoRef::AreEqual(read->_moRef.GetPtr(), host->_moRef.GetPtr()));
}

TEST(KaspVmTest, NodeParentIdAndGroupLink) {
   auto vm = MakeVm();
   std::string text = TextOf(*vm);
   EXPECT_NE(text.find("KaspNode\t18446744073709551615\nKaspAlloc\n"), std::string::npos);
   auto read = EmptyVm();
   // A wrong value to begin with: the record has no parent, and Read must put kKaspNoId in its
   // place.
   read->_parentId = 5;
   ExpectRoundTrip(*vm, *read);
   EXPECT_EQ(read->_parentId, kKaspNoId);

   auto group =
      Brask::MakeRef<KaspGroup>(1000000, Brask::Ref<Pektra::MoRef>(), "root", nullptr, KaspResourceConfigSpec());
   auto child = MakeVm(2000002, group.GetPtr());
   EXPECT_EQ(child->_parentId, 1000000u);
   // _parentId follows the link, so clearing the parent must clear the id too.
   child->SetParent(nullptr);
   EXPECT_EQ(child->_parentId, kKaspNoId);
}

// Fills the optional parts, with edge cases among them: an empty island, an overhead entry without
// a value, a network with empty names, and a second disk left at its defaults.
Brask::Ref<KaspVm> FullVm() {
   auto vm = MakeVm();
   vm->_isToPlace = 1;
   vm->_numVcpus = 4;
   vm->_memSizeMb = 8192;
   vm->_overheadMb = 120;
   vm->_keepsReservation = true;
   vm->_vmFlag14 = true;
   vm->_nominalHostId = 3;
   vm->_compatibleHosts = {1, 2, 3};
   vm->_preferredHosts = {2};
   vm->_incompatibleVMs = {2000005};
   vm->_affineVMs = {2000007, 2000008};
   // These values are exact in binary, so they can be compared for equality after passing through
   // text.
   vm->glimovTimes[0] = 1.5;
   vm->glimovTimes[1] = 0.25;
   vm->glimovTimes[2] = 30;
   vm->_predictedOverheadMap.Set("host-1", 1048577);
   vm->_predictedOverheadMap.Set("host-2", KaspPredictedOverheadMap::kNoValue);
   vm->_networks.push_back({3, "", "", 9});
   vm->_networks.push_back({1, "net-a", "dvs-1", 2});
   vm->_ftInfo = Brask::MakeRef<KaspVmFtInfo>();
   vm->_ftInfo->_isPrimary = true;
   vm->_ftInfo->_islands = {KaspIdSet{1, 2}, KaspIdSet{}};
   vm->_ftInfo->_enabledVmsInGroup = {2000001, 2000002};
   vm->_ftInfo->_setToUse = std::make_unique<KaspIdSet>(KaspIdSet{1, 2});
   auto disk = Brask::MakeRef<KaspDisk>();
   disk->_affineDisks = {5, 7};
   disk->_diskText = "scsi0:0";
   disk->_profileId = "profile-1";
   // tail points at the slot that takes the next backing, so the chain grows at its end in the
   // order of the names and the first element needs no special case.
   Brask::Ref<KaspDiskBacking> *tail = &disk->_backing;
   for (const char *name : {"base.vmdk", "delta-1.vmdk", "delta-2.vmdk"}) {
      *tail = Brask::MakeRef<KaspDiskBacking>();
      (*tail)->_backingName = name;
      tail = &(*tail)->_next;
   }
   vm->_disks.push_back(disk);
   vm->_disks.push_back(Brask::MakeRef<KaspDisk>());
   vm->_isGorskCollection = true;
   vm->_collectionId = "";
   return vm;
}

TEST(KaspVmTest, RecordRoundTrip) {
   auto vm = FullVm();
   auto read = EmptyVm();
   ExpectRoundTrip(*vm, *read);
   EXPECT_EQ(read->_state, kKaspVmPoweringOn);
   EXPECT_TRUE(read->_keepsReservation);
   EXPECT_EQ(read->_networks, vm->_networks);
   EXPECT_EQ(read->_predictedOverheadMap, vm->_predictedOverheadMap);
   ASSERT_TRUE(read->_ftInfo);
   EXPECT_EQ(read->_ftInfo->_islands, vm->_ftInfo->_islands);
   ASSERT_TRUE(read->_ftInfo->_setToUse);
   EXPECT_EQ(*read->_ftInfo->_setToUse, KaspIdSet({1, 2}));
   ASSERT_EQ(read->_disks.size(), 2u);
   std::string chain;
   // Walks the chain from the disk's first backing to check that the order survived as well as the
   // names.
   for (const KaspDiskBacking *b = read->_disks[0]->_backing.GetPtr(); b; b = b->_next.GetPtr()) {
      chain += b->_backingName + " ";
   }
   EXPECT_EQ(chain, "base.vmdk delta-1.vmdk delta-2.vmdk ");
   EXPECT_EQ(read->_disks[0]->_affineDisks, KaspIdSet({5, 7}));
   EXPECT_EQ(read->_disks[1]->_sivtraDiskId, "");
   EXPECT_EQ(read->_collectionId, "");
   EXPECT_EQ(read->_vmAlloc, vm->_vmAlloc);
   EXPECT_EQ(read->glimovTimes[1], 0.25);
}

// Pins an odd detail of the format: the label of the next set follows the last number directly, as
// in "7KaspDisk::". Read has to cope with that, and a line break added here would change the
// format.
TEST(KaspVmTest, DiskSetsAreWrittenWithoutLineBreaks) {
   KaspDisk disk;
   disk._affineDisks = {5, 7};
   std::string text = TextOf(disk);
   EXPECT_NE(text.find("KaspDisk::_affineDisks\t2\n\t5\t7KaspDisk::_incompatibleDisks\t0\nKaspDisk::_requiredFeatures"),
             std::string::npos)
      << text;
   EXPECT_NE(text.find("KaspDisk::_sivtraDiskId\tEMPTY_STRING\n"), std::string::npos);
}

TEST(KaspVmTest, FlagFourteenOnlySetsAndOthersNeedOne) {
   auto vm = MakeVm();
   vm->_vmFlag14 = false;
   std::string text = TextOf(*vm);
   // Position 11 (keeps reservation) as 2: not 1, so false.
   text.replace(text.find("\t0\t0\t0\t0\t0\n"), 11, "\t2\t0\t0\t0\t0\n");
   auto read = EmptyVm();
   // Both flags start as true. The text has 0 for _vmFlag14 and the flag stays true, because Read
   // can set it but does not clear it. The other flag is overwritten, and it becomes true only for
   // exactly 1.
   read->_vmFlag14 = true;
   read->_keepsReservation = true;
   DumpFile file(text);
   ASSERT_TRUE(read->Read(file.Get()));
   EXPECT_TRUE(read->_vmFlag14);
   EXPECT_FALSE(read->_keepsReservation);
}

TEST(KaspVmTest, BrokenRecordsFailWithoutCrashing) {
   std::string text = TextOf(*FullVm());
   // Every truncation point up to the last field, which may end the file without a line break.
   for (size_t n = 0; n <= text.rfind('\t'); n += 7) {
      DumpFile file(text.substr(0, n));
      EXPECT_FALSE(EmptyVm()->Read(file.Get())) << n;
   }
   auto replaced = [&](const std::string &from, const std::string &to) {
      // If the text to replace is not found, replace throws, so a change of format cannot quietly
      // turn these cases into valid records.
      std::string t = text;
      t.replace(t.find(from), from.size(), to);
      return t;
   };
   // In turn: a count far too large, a negative count, an unknown shares level, a misspelt label,
   // and a number too large for 32 bits. Each must make Read return false.
   const std::string bad[] = {
      replaced("KaspVm::_disks\t2", "KaspVm::_disks\t1000000000000"),
      replaced("KaspVm::_networks\t2", "KaspVm::_networks\t-2"),
      replaced("SharesInfo\t3000\t3", "SharesInfo\t3000\t7"),
      replaced("KaspVm::_affineVMs", "KaspVm::_affineVMz"),
      replaced("KaspVm\t1\t", "KaspVm\t99999999999\t"),
   };
   for (const std::string &t : bad) {
      DumpFile file(t);
      EXPECT_FALSE(EmptyVm()->Read(file.Get()));
   }
}

TEST(KaspVmTest, OverheadMapOfNinetySevenEntriesFails) {
   KaspPredictedOverheadMap map;
   for (int i = 0; i < 97; ++i) {
      map.Set("host-" + std::to_string(i), 1);
   }
   DumpFile file(TextOf(map));
   KaspPredictedOverheadMap read;
   EXPECT_FALSE(read.Read(file.Get()));
   // One entry fewer makes 96, the largest number that Read accepts.
   map.erase(map.begin());
   DumpFile fits(TextOf(map));
   // Uses the object whose read has just failed, so the comparison also demands that nothing from
   // that attempt remains.
   EXPECT_TRUE(read.Read(fits.Get()));
   EXPECT_EQ(read, map);
}

TEST(KaspVmTest, OverheadOnHost) {
   auto vm = MakeVm();
   vm->_overheadMb = 50;
   auto host = MakeHost(1);
   EXPECT_EQ(vm->GetOverheadMbOnHost(host.GetPtr()), 50u);  // no prediction
   // Bytes are rounded up to whole megabytes: 1048576 gives 1 and 1048577 gives 2. An entry
   // without a value falls back to the VM's own 50.
   const std::pair<uint64_t, uint32_t> cases[] = {
      {1, 1}, {1048576, 1}, {1048577, 2}, {KaspPredictedOverheadMap::kNoValue, 50}};
   for (auto [bytes, mb] : cases) {
      vm->_predictedOverheadMap.Set("host-1", bytes);
      EXPECT_EQ(vm->GetOverheadMbOnHost(host.GetPtr()), mb) << bytes;
   }
   vm->_predictedOverheadMap.Set("host-1", 10 * 1048576);
   // The VM's own 50 less the predicted 10 gives 40. Without a host there is no difference to
   // report.
   EXPECT_EQ(vm->GetOverheadDeltaOnHost(host.GetPtr()), 40u);
   EXPECT_EQ(vm->GetOverheadDeltaOnHost(nullptr), 0u);
}

TEST(KaspVmTest, ReservationsByState) {
   auto vm = MakeVm();  // CPU reservation 500, memory 1024, overhead override 200
   vm->_overheadMb = 70;
   EXPECT_EQ(vm->GetReservation(kKaspCpu), 500);
   // 1024 + 200: the override in the allocation wins over the VM's own overhead of 70.
   EXPECT_EQ(vm->GetReservation(kKaspMem), 1224);
   vm->MarkCannotPlace();
   // A VM that cannot be placed reserves nothing unless _keepsReservation is set, but its entitled
   // minimum does not depend on the state.
   EXPECT_EQ(vm->GetReservation(kKaspMem), 0);
   EXPECT_EQ(vm->GetEntitledMin(kKaspMem), 1224u);
   vm->_keepsReservation = true;
   EXPECT_EQ(vm->GetReservation(kKaspMem), 1224);
   // Neither value counts as an override, so the VM's own overhead is used: 1024 + 70 = 1094.
   for (int32_t invalid : {-1, KaspUnlimited}) {
      vm->_vmAlloc.blocks[kKaspMem].overheadLimit = invalid;
      EXPECT_EQ(vm->GetEntitledMin(kKaspMem), 1094u) << invalid;
   }
   EXPECT_EQ(vm->GetEntitledMin(kKaspDisk), 0u);
   EXPECT_EQ(vm->GetSize(kKaspCpu), 1);
   EXPECT_EQ(vm->GetNetworkReservation(), 0u);
}

// The memory limit may not exceed the size: a limit of 2048 stays for a size of 4096 but drops to
// 1024 for a size of 1024, and an unlimited one becomes the size itself. A size of -1 removes the
// limit and sets it to 0.
TEST(KaspVmTest, SetMemorySizeAdjustsTheLimit) {
   struct Case {
      bool limitSet;
      int32_t limit;
      int32_t size;
      bool expectSet;
      int32_t expectLimit;
   };
   const Case cases[] = {
      {true, 2048, 4096, true, 2048},          {true, 2048, 1024, true, 1024}, {false, 0, -1, false, 0},
      {true, KaspUnlimited, 4096, true, 4096}, {true, 2048, -1, false, 0},
   };
   for (const Case &c : cases) {
      auto vm = MakeVm();
      // Overwrites the limit of 4096 that MakeVm gives, so each case starts from its own values.
      vm->_alloc.blocks[kKaspMem].limitSet = c.limitSet;
      vm->_alloc.blocks[kKaspMem].limit = c.limit;
      vm->SetMemorySize(c.size);
      EXPECT_EQ(vm->_memSizeMb, c.size);
      EXPECT_EQ(vm->_alloc.blocks[kKaspMem].limitSet, c.expectSet) << c.size;
      EXPECT_EQ(vm->_alloc.blocks[kKaspMem].limit, c.expectLimit) << c.size;
   }
}

}  // namespace
