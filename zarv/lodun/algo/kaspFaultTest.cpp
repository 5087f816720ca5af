/*
 * Tests the fault map, the resource faults, the demand ratio and the id sets. The map tests fill a
 * KaspFaultMap by hand and read it back through Get, Find, CountExcept and the captured log.
 * CpuFault supplies faults that differ only in the requested amount, so a test can tell which
 * entry survived, and Finder stands in for the domain when the log looks up names.
 */
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "tamsk/lib/brask/main/logCaptureTestSupport.h"
#include "tamsk/tamskTypes.h"
#include "zarv/lodun/algo/kaspFault.h"
#include "zarv/lodun/algo/kaspLog.h"
#include "zarv/lodun/algo/kaspTestSupport.h"
#include "zarv/lodun/algo/kaspVm.h"

namespace {

using Brask::MakeRef;
using Brask::Ref;

// Unreserved is fixed at 100; the requested amount is narrowed to 32 bits, so callers should pass
// small numbers.
Ref<Pektra::MethodFault> CpuFault(int64_t requested) {
   Ref<Pektra::MethodFault> fault;
   KaspMakeResourceFault(kKaspCpu, 100, static_cast<int32_t>(requested), fault);
   return fault;
}

TEST(KaspFaultMapTest, AddReplacesAndGetKeepsTheOutEntry) {
   KaspFaultMap map;
   Ref<FaultArgument> rule = MakeRef<RuleInfoArgument>(1, 2000001, 2000002);
   map.Add(12, 2000001, 3, {CpuFault(1), rule});
   // Same three keys as the line before with another argument type, so both parts of the entry
   // must be seen to change.
   map.Add(12, 2000001, 3, {CpuFault(2), MakeRef<ResourceFaultArgument>(4, 5)});
   KaspFaultEntry out;
   ASSERT_TRUE(map.Get(12, 2000001, 3, out));
   // The static_cast relies on CpuFault having made the object; it would not notice a fault of
   // another type.
   EXPECT_EQ(static_cast<Tamsk::Fault::InsufficientCpuResourcesFault *>(out.fault.GetPtr())->requested, 2);
   EXPECT_TRUE(dynamic_cast<ResourceFaultArgument *>(out.argument.GetPtr()));
   // A null argument must overwrite the old one instead of being merged with it.
   map.Add(12, 2000001, 3, {CpuFault(3), nullptr});
   ASSERT_TRUE(map.Get(12, 2000001, 3, out));
   EXPECT_FALSE(out.argument);
   ASSERT_NE(map.Find(12, 2000001), nullptr);
   EXPECT_EQ(map.Find(12, 2000001)->size(), 1u);

   // Prefilled so that a failed Get which cleared or changed its output would show up in the check
   // on the argument below.
   KaspFaultEntry kept{CpuFault(9), rule};
   EXPECT_FALSE(map.Get(12, 2000001, 4, kept));  // host not there
   EXPECT_FALSE(map.Get(11, 2000001, 3, kept));
   EXPECT_EQ(kept.argument, rule);
   EXPECT_EQ(map.Find(12, 2000009), nullptr);
}

TEST(KaspFaultMapTest, CountMergeAndCopy) {
   KaspFaultMap map;
   map.Add(12, 1, 0, {});
   map.Add(12, 2, 0, {});
   // Filed under the invalid reason, with no VM and no host, to show that the excluded reason is
   // left out: 2 entries remain without it, and 1 remains without reason 12.
   map.Add(kKaspReasonInvalid, kKaspNoId, kKaspNoId, {});
   EXPECT_EQ(map.CountExcept(kKaspReasonInvalid), 2u);
   EXPECT_EQ(map.CountExcept(12), 1u);

   KaspFaultMap other;
   // Shares its keys with an entry of map that has no fault, so the merge has one replacement and
   // one addition: 2 entries become 3, not 4.
   other.Add(12, 1, 0, {CpuFault(7), nullptr});
   other.Add(5, 3, 1, {});
   KaspFaultMap copy = map;  // copies every level
   copy.MergeFrom(other);
   EXPECT_EQ(copy.CountExcept(kKaspReasonInvalid), 3u);
   // The original still counts 2, which shows that the merge touched only the copy.
   EXPECT_EQ(map.CountExcept(kKaspReasonInvalid), 2u);
   KaspFaultEntry out;
   ASSERT_TRUE(copy.Get(12, 1, 0, out));
   EXPECT_TRUE(out.fault);

   KaspFaultMap single;
   single.CopyFrom(other, 5, 3, 1);
   single.CopyFrom(other, 5, 3, 2);  // not in other
   EXPECT_EQ(single.CountExcept(kKaspReasonInvalid), 1u);
}

// Resolves ids from two plain maps and returns null for an unknown id, which the log then prints
// as NotFoundObject. The maps hold the references, so the raw pointers last as long as their
// entries.
class Finder : public KaspObjectFinder {
public:
   KaspObject *FindVm(uint64_t id) const override { return Lookup(vms, id); }
   KaspObject *FindHost(uint64_t id) const override { return Lookup(hosts, id); }

   std::map<uint64_t, Ref<KaspObject>> vms, hosts;

private:
   static KaspObject *Lookup(const std::map<uint64_t, Ref<KaspObject>> &m, uint64_t id) {
      auto it = m.find(id);
      return it == m.end() ? nullptr : it->second.GetPtr();
   }
};

TEST(KaspFaultMapTest, LogNamesObjectsAndArguments) {
   KaspInitLoggers();
   Finder domain;
   domain.vms[2000001] = MakeRef<KaspVm>(2000001, Ref<Pektra::MoRef>(), "vm-42", nullptr, KaspResourceConfigSpec(),
                                         "vm-42", kKaspVmPoweringOn, kKaspNoId);
   KaspFaultMap map;
   // Reasons 11, 12 and 13 are logged in that order because the map sorts by code. Between them
   // they cover no argument, a rule argument and a resource argument; host 0 is unknown to the
   // finder, just like kKaspNoId.
   map.Add(11, 2000001, 0, {nullptr, nullptr});
   map.Add(12, kKaspNoId, kKaspNoId, {nullptr, MakeRef<RuleInfoArgument>()});
   map.Add(13, 2000001, kKaspNoId, {nullptr, MakeRef<ResourceFaultArgument>(-5, 7)});
   {
      Brask::Service::LogCapture capture({"kaspLogger"});
      map.Log(domain, Brask::Service::kLogInfo);
      EXPECT_EQ(KaspTesting::KaspLogLines(capture),
                (std::vector<std::string>{
                   "KaspFault: reason powerOnVm, vm vm-42, host NotFoundObject, fault (null)",
                   "FaultArgument: none",
                   "KaspFault: reason checkResource, vm NotFoundObject, host NotFoundObject, fault (null)",
                   "RuleInfoArgument",
                   "KaspFault: reason unreservedCapacity, vm vm-42, host NotFoundObject, fault (null)",
                   "ResourceFaultArgument: -5 7",
                }));
   }
   {
      Brask::Service::LogCapture capture({"kaspLogger"});
      // With the logger at error level, a log at info level must write nothing, neither fault
      // lines nor argument lines.
      KaspLogger()->level = Brask::Service::kLogError;
      map.Log(domain, Brask::Service::kLogInfo);
      EXPECT_TRUE(KaspTesting::KaspLogLines(capture).empty());
   }
}

TEST(KaspFaultTest, ResourceFaultsByResource) {
   // One reference serves all four calls, so each call also has to replace the fault left by the
   // one before.
   Ref<Pektra::MethodFault> fault;
   KaspMakeResourceFault(kKaspMem, 300, 500, fault);
   auto *mem = dynamic_cast<Tamsk::Fault::InsufficientMemoryResourcesFault *>(fault.GetPtr());
   ASSERT_NE(mem, nullptr);
   EXPECT_EQ(mem->unreserved, 300);
   EXPECT_EQ(mem->requested, 500);
   KaspMakeResourceFault(kKaspCpu, 1, -2, fault);
   auto *cpu = dynamic_cast<Tamsk::Fault::InsufficientCpuResourcesFault *>(fault.GetPtr());
   ASSERT_NE(cpu, nullptr);
   EXPECT_EQ(cpu->requested, -2);
   KaspMakeResourceFault(kKaspDisk, 1, 2, fault);
   EXPECT_NE(dynamic_cast<Tamsk::Fault::NoDiskSpace *>(fault.GetPtr()), nullptr);
   KaspMakeResourceFault(kKaspStorageIo, 1, 2, fault);
   // Compares the exact type, since a dynamic_cast would also accept a type derived from the
   // general fault.
   EXPECT_EQ(fault->GetType(), Pektra::GetType<Tamsk::Fault::InsufficientResourcesFault>());

   EXPECT_STREQ(KaspReasonName(0), "shareSetup");
   EXPECT_STREQ(KaspReasonName(27), "bookmarkReason");
   EXPECT_STREQ(KaspReasonName(46), "INVALID");
   // The first code past the table reads as INVALID, the same name as the last valid code, 46.
   EXPECT_STREQ(KaspReasonName(47), "INVALID");
}

// A failed power-on is filed under the power-on reason with kKaspNoId as host, because the failure
// belongs to no single host, and it carries no argument.
TEST(KaspFaultTest, FailPowerOnRecordsTheVm) {
   auto vm = MakeRef<KaspVm>(2000003, Ref<Pektra::MoRef>(), "vm-3", nullptr, KaspResourceConfigSpec(), "vm-3",
                             kKaspVmPoweringOn, kKaspNoId);
   KaspFaultMap map;
   vm->FailPowerOn(CpuFault(10), map);
   EXPECT_EQ(vm->_state, kKaspVmCannotPlace);
   KaspFaultEntry out;
   ASSERT_TRUE(map.Get(kKaspReasonPowerOnVm, 2000003, kKaspNoId, out));
   EXPECT_TRUE(out.fault);
   EXPECT_FALSE(out.argument);
}

TEST(KaspFaultTest, MaxDemandRatio) {
   // Starts outside 0..4 so that an index which was never written would be noticed.
   uint32_t index = 9;
   const uint32_t capacity[5] = {0, 100, 100, 0, 10};
   // Resource 0 has demand without capacity and gives 2^31, ahead of the 0.5 of resources 1 and 4;
   // resource 3 has neither and counts as 0.
   const uint32_t demand[5] = {5, 50, 0, 0, 5};
   EXPECT_EQ(KaspMaxDemandRatio(capacity, demand, index), 2147483648.0f);
   EXPECT_EQ(index, 0u);
   // Uses the 64-bit overload. The ratios are 0.005, 0.5, 0, 0 and 0.5, so resources 1 and 4 tie.
   const uint64_t wide[5] = {1000, 100, 100, 1, 10};
   EXPECT_EQ(KaspMaxDemandRatio(wide, demand, index), 0.5f);
   EXPECT_EQ(index, 1u);  // the first of the equal ratios
}

TEST(KaspIdSetTest, Operations) {
   const KaspIdSet a{1, 3, 5, 7}, b{3, 7}, c{2, 4};
   EXPECT_TRUE(KaspIdSet::Includes(a, b));
   EXPECT_FALSE(KaspIdSet::Includes(b, a));
   // The empty set is included in any set.
   EXPECT_TRUE(KaspIdSet::Includes(c, KaspIdSet{}));
   EXPECT_TRUE(KaspIdSet::Intersects(a, b));
   EXPECT_FALSE(KaspIdSet::Intersects(a, c));
   // Without a common id the result is the end of the first range, so callers compare with that
   // one and not with the second.
   EXPECT_EQ(KaspIdSet::FirstCommon(a.begin(), a.end(), c.begin(), c.end()), a.end());
   EXPECT_EQ(*KaspIdSet::FirstCommon(a.begin(), a.end(), b.begin(), b.end()), 3u);
   // The three Into operations add to the output instead of replacing it: 100 survives the
   // intersection, and the union below extends the {1, 5} left by the difference.
   KaspIdSet out{100};
   KaspIdSet::IntersectionInto(out, a, b);
   EXPECT_EQ(out, KaspIdSet({3, 7, 100}));
   out.clear();
   KaspIdSet::DifferenceInto(out, a, b);
   EXPECT_EQ(out, KaspIdSet({1, 5}));
   KaspIdSet::UnionInto(out, b, c);
   EXPECT_EQ(out, KaspIdSet({1, 2, 3, 4, 5, 7}));
}

TEST(KaspIdSetTest, Records) {
   KaspIdSet set{9, 2};
   std::string text = KaspTesting::DumpText([&](FILE *f) { KaspIdSet::DumpNamed(set, f, "Name"); });
   // A record is the name, the number of values and the values in ascending order, each followed
   // by a tab, then a newline.
   EXPECT_EQ(text, "Name\t2\t2\t9\t\n");
   // The second record counts 3 values though 4 appears twice: the count covers the values
   // written, not the distinct ones. Reading adds to the set, so the initial 1 stays.
   KaspTesting::DumpFile file(text + "Name\t3\t4\t4\t5\t\n");
   KaspIdSet read{1};
   ASSERT_TRUE(KaspIdSet::ReadNamed(read, file.Get(), "Name"));
   ASSERT_TRUE(KaspIdSet::ReadNamed(read, file.Get(), "Name"));
   EXPECT_EQ(read, KaspIdSet({1, 2, 4, 5, 9}));
   // The bad records have a wrong name, a huge count with no values, a negative count, and a count
   // of 2 with a single value.
   for (const char *bad : {"Other\t1\t1\t\n", "Name\t1000000000000\t", "Name\t-1\t\n", "Name\t2\t1\t"}) {
      KaspTesting::DumpFile f(bad);
      KaspIdSet s;
      EXPECT_FALSE(KaspIdSet::ReadNamed(s, f.Get(), "Name")) << bad;
   }
}

}  // namespace
