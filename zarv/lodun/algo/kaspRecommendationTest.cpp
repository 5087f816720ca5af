/*
 * Checks recommendations, their action edges and the placement groups by building small action
 * lists and looking at the links, queries and text records that come out. Most cases use host 7 as
 * the contested host: one VM leaves it and another arrives, so the arrival has to wait for the
 * departure. The helpers build actions and insert them in order, which creates those links as a
 * side effect. The record tests dump an object, read it into a fresh one and compare the two, or
 * damage the text in between.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "zarv/lodun/algo/kaspLog.h"
#include "zarv/lodun/algo/kaspRecommendation.h"
#include "zarv/lodun/algo/kaspTestSupport.h"

namespace {

using Brask::Ref;
using ActionRef = Brask::Ref<KaspActionBase>;

ActionRef Move(uint64_t vm, uint64_t from, uint64_t to) { return ActionRef(new KaspActionGlimov(vm, from, to)); }

// Sets only the two ids on a default placement; the tests that need more set the fields
// themselves.
ActionRef Place(uint64_t vm, uint64_t host) {
   Brask::Ref<KaspActionInitPlace> a(new KaspActionInitPlace());
   a->_vmId = vm;
   a->_hostId = host;
   return a;
}

// An edge is kept at both ends, so both are checked: a link recorded on one side only counts as
// not waiting.
bool Waits(const ActionRef &action, const ActionRef &prerequisite) {
   return action->_edges.prerequisites.count(prerequisite) == 1 &&
          prerequisite->_edges.dependents.count(action.GetPtr()) == 1;
}

// Inserts through InsertAction, not by filling the list, so the actions are linked in passing.
// Callers keep their own references and can look at the edges afterwards.
Ref<KaspRecommendation> Rec(std::vector<ActionRef> actions) {
   Ref<KaspRecommendation> rec(new KaspRecommendation(4, 11));
   for (const auto &a : actions) {
      rec->InsertAction(rec->_actions.end(), a);
   }
   return rec;
}

class KaspRecommendationTest : public ::testing::Test {
protected:
   void SetUp() override { KaspInitLoggers(); }
};

TEST_F(KaspRecommendationTest, SequenceNumbersAndEquivalence) {
   Ref<KaspRecommendation> first(new KaspRecommendation(3, 11));
   Ref<KaspRecommendation> second(new KaspRecommendation(3, 11));
   // Other tests in the same process may have used up numbers, so only a lower bound holds here;
   // the exact start is checked in a process of its own.
   EXPECT_GE(first->_sequence, 1u);
   EXPECT_EQ(second->_sequence, first->_sequence + 1);
   EXPECT_EQ(first->_secondReason, kKaspNoSecondReason);
   EXPECT_EQ(first->_value64, UINT64_MAX);

   first->InsertAction(first->_actions.end(), Move(2000000, 1, 2));
   first->InsertAction(first->_actions.end(), Move(2000001, 2, 1));
   Ref<KaspRecommendation> copy(new KaspRecommendation(*first));
   EXPECT_EQ(copy->_sequence, first->_sequence);
   EXPECT_TRUE(copy->IsEquivalent(*first));
   // Equivalent but not shared: the copy has its own action objects, so changing one does not
   // reach the original.
   EXPECT_NE(copy->_actions.front(), first->_actions.front());

   // The same actions under another sequence number are another recommendation.
   second->InsertAction(second->_actions.end(), Move(2000000, 1, 2));
   second->InsertAction(second->_actions.end(), Move(2000001, 2, 1));
   EXPECT_FALSE(second->IsEquivalent(*first));

   // The sequence number still matches, so this shows that the actions are compared too: the last
   // one now goes to host 5 instead of 1.
   dynamic_cast<KaspActionGlimov &>(*copy->_actions.back()).SetDestinationHostId(5);
   EXPECT_FALSE(copy->IsEquivalent(*first));
}

// The counter is process-wide: a fresh process (the re-executed test binary) starts it at 1.
TEST(KaspRecommendationDeathTest, FirstSequenceNumberOfAProcessIsOne) {
   // This style runs the test binary again for the child instead of only forking, which gives the
   // counter a fresh start whatever ran before in the parent.
   GTEST_FLAG_SET(death_test_style, "threadsafe");
   // The child reports through its exit code: 0 only if the two numbers are 1 and 2.
   EXPECT_EXIT(
      {
         Ref<KaspRecommendation> first(new KaspRecommendation(1, 11));
         Ref<KaspRecommendation> second(new KaspRecommendation(1, 11));
         std::exit(first->_sequence == 1 && second->_sequence == 2 ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST_F(KaspRecommendationTest, CopyRelinksTheCopiedActions) {
   auto off = Move(2000000, 7, 1);
   auto onto = Move(2000001, 2, 7);
   auto rec = Rec({off, onto});
   ASSERT_TRUE(Waits(onto, off));
   KaspRecommendation copy(*rec);
   ActionRef copiedOff = copy._actions.front(), copiedOnto = copy._actions.back();
   EXPECT_TRUE(Waits(copiedOnto, copiedOff));
   // A count of one shows that the copied action waits for the copied departure alone and not for
   // the original as well.
   EXPECT_EQ(copiedOnto->_edges.prerequisites.size(), 1u);
   // The original side must be untouched: its departure still has the original arrival as its one
   // dependent, and the copy has not attached itself.
   EXPECT_TRUE(off->_edges.dependents.count(onto.GetPtr()));
   EXPECT_EQ(off->_edges.dependents.size(), 1u);
}

TEST_F(KaspRecommendationTest, InsertionLinksMovesOntoAFreedHostEitherWay) {
   // Earlier move off host 7, then a move onto it.
   auto off = Move(2000000, 7, 1);
   auto onto = Move(2000001, 2, 7);
   // The recommendation is a temporary and gone after this statement. The edges checked next live
   // in the actions, which the test still holds.
   Rec({off, onto});
   EXPECT_TRUE(Waits(onto, off));
   EXPECT_FALSE(Waits(off, onto));

   // A move off host 7 inserted before an existing move onto it.
   auto rec = Rec({Move(2000001, 2, 7)});
   auto laterOff = Move(2000000, 7, 1);
   auto entry = rec->InsertAction(rec->_actions.begin(), laterOff);
   EXPECT_EQ(entry, rec->_actions.begin());
   // Here the new action comes first and the existing one has to be linked to it, the reverse of
   // the case above.
   EXPECT_TRUE(Waits(rec->_actions.back(), laterOff));

   // Powering a host on before a placement onto it.
   auto host = KaspTesting::Ref("HostSystem", "host-9");
   ActionRef power(new KaspActionPower(host, true, false));
   // A power action identifies its host by the hash of the reference, so the placement must use
   // that hash as its host id for the two to meet.
   auto place = Place(2000002, static_cast<uint64_t>(host->GetHash()));
   Rec({power, place});
   EXPECT_TRUE(Waits(place, power));
}

TEST_F(KaspRecommendationTest, AddActionUniqueAndRemoveAction) {
   auto off = Move(2000000, 7, 1);
   auto onto = Move(2000001, 2, 7);
   auto rec = Rec({off, onto});
   auto again = rec->AddActionUnique(Move(2000000, 7, 1));
   // The entry returned holds the original object, not the equal one passed in, and the list has
   // not grown.
   EXPECT_EQ(*again, off);
   EXPECT_EQ(rec->_actions.size(), 2u);
   // Removal must cut the edge at both ends; otherwise the remaining move would wait for an action
   // that is no longer listed.
   rec->RemoveAction(off.GetPtr());
   EXPECT_EQ(rec->_actions.size(), 1u);
   EXPECT_TRUE(onto->_edges.prerequisites.empty());
   EXPECT_TRUE(off->_edges.dependents.empty());
}

TEST_F(KaspRecommendationTest, MergeSharesEqualActionsAndRepointsDependents) {
   auto kept = Move(2000000, 7, 1);
   auto destination = Rec({kept});
   auto sourceOff = Move(2000000, 7, 1);
   auto sourceOnto = Move(2000001, 2, 7);
   auto source = Rec({sourceOff, sourceOnto});
   ASSERT_TRUE(Waits(sourceOnto, sourceOff));
   // Differs from the state of the equal action in source, so that the merge has a state to carry
   // over.
   kept->_state = 2;
   KaspRecommendation::MergeInto(destination.GetPtr(), destination->_actions.end(), destination->_actions.end(),
                                 source.GetPtr(), false);
   ASSERT_EQ(destination->_actions.size(), 2u);
   EXPECT_EQ(destination->_actions.front(), kept);
   EXPECT_EQ(destination->_actions.back(), sourceOnto);
   // The arrival waited for source's own departure, which is not taken over because an equal one
   // is kept. Its edge has to move to the kept action, or it would wait for something outside the
   // list.
   EXPECT_TRUE(Waits(sourceOnto, kept));
   EXPECT_FALSE(Waits(sourceOnto, sourceOff));
   // The equal action in source had state 0, which replaces the 2 set above.
   EXPECT_EQ(kept->_state, 0u);
   // Merging leaves the source's list as it was; the arrival is now an entry of both.
   EXPECT_EQ(source->_actions.size(), 2u);

   // Inserting before an infrastructure update makes the update wait instead.
   ActionRef update(new KaspActionInfraUpdateHa(7, 1));
   auto withUpdate = Rec({update});
   auto moved = Move(2000003, 3, 4);
   auto third = Rec({moved});
   KaspRecommendation::MergeInto(withUpdate.GetPtr(), withUpdate->_actions.begin(), withUpdate->_actions.end(),
                                 third.GetPtr(), true);
   // The move stands behind the update in the list although it must run first, so the edge checked
   // next, not the position, carries the order.
   EXPECT_EQ(withUpdate->_actions.back(), moved);
   EXPECT_TRUE(Waits(update, moved));
}

TEST_F(KaspRecommendationTest, InvolvementQueriesSkipFinishedAndExcludedActions) {
   auto finished = Move(2000000, 1, 2);
   finished->_state = kKaspActionFinished;
   auto excluded = Move(2000001, 1, 2);
   excluded->_state = 3;
   // Both actions involve different VMs in one recommendation, so each query below depends on the
   // state of a single action.
   KaspRecommendationList::List list{Rec({finished, excluded})};
   EXPECT_FALSE(KaspRecommendationList::HasInvolvingAction(list, kKaspInvolvesVm, 2000000, 3));
   // This action is skipped only because its state equals the excluded one; the next query
   // excludes state 1 instead and finds it.
   EXPECT_FALSE(KaspRecommendationList::HasInvolvingAction(list, kKaspInvolvesVm, 2000001, 3));
   EXPECT_TRUE(KaspRecommendationList::HasInvolvingAction(list, kKaspInvolvesVm, 2000001, 1));
   // One matching id is enough: 5 occurs in no action.
   EXPECT_TRUE(KaspRecommendationList::HasInvolvingActionAny(list, kKaspInvolvesVm, KaspIdSet{5, 2000001}, 1));
   // The recommendation's own query does not look at states, so it still reports the finished
   // action that the list query passes over.
   EXPECT_TRUE(list[0]->Involves(kKaspInvolvesVm, 2000000));

   list.push_back(Rec({Place(2000002, 1)}));
   std::vector<ActionRef> placements;
   // The first recommendation holds only migrations, so a single result shows that the filter goes
   // by type across the whole list.
   KaspRecommendationList::CollectActionsOfType(list, kKaspActionInitPlace, placements);
   ASSERT_EQ(placements.size(), 1u);
   EXPECT_EQ(placements[0], list[1]->_actions.front());
}

TEST_F(KaspRecommendationTest, DependsOnFollowsPrerequisitesAndEndsOnCycles) {
   Ref<KaspRecommendation> a(new KaspRecommendation(1, 0)), b(new KaspRecommendation(1, 0)),
      c(new KaspRecommendation(1, 0)), d(new KaspRecommendation(1, 0));
   EXPECT_FALSE(KaspRecommendation::DependsOn(a.GetPtr(), b.GetPtr()));
   KaspRecommendation::AddPrerequisite(a.GetPtr(), b.GetPtr());
   KaspRecommendation::AddPrerequisite(b.GetPtr(), c.GetPtr());
   // Closes the ring from a over b and c back to a. The query for d below can find nothing and has
   // to end anyway, without going round forever.
   KaspRecommendation::AddPrerequisite(c.GetPtr(), a.GetPtr());
   EXPECT_TRUE(KaspRecommendation::DependsOn(a.GetPtr(), c.GetPtr()));
   EXPECT_FALSE(KaspRecommendation::DependsOn(a.GetPtr(), d.GetPtr()));
   // The cycle is broken again so the three can go.
   KaspRecommendation::RemovePrerequisite(c.GetPtr(), a.GetPtr());
   EXPECT_TRUE(a->_dependents.empty());
   // The edge removed was the only prerequisite of c, so nothing can be reached from it any more.
   EXPECT_FALSE(KaspRecommendation::DependsOn(c.GetPtr(), a.GetPtr()));
}

TEST_F(KaspRecommendationTest, ListNumberingRecordsPrerequisitePositions) {
   Ref<KaspRecommendation> a(new KaspRecommendation(1, 0)), b(new KaspRecommendation(1, 0));
   KaspRecommendation::AddPrerequisite(b.GetPtr(), a.GetPtr());
   b->_prereqPos.insert(9);  // left from an earlier numbering
   KaspRecommendationList::AssignIndices({a, b});
   EXPECT_EQ(a->_position, 0);
   EXPECT_EQ(b->_position, 1);
   // Only the position of a remains: numbering replaces the earlier set, it does not add to it.
   EXPECT_EQ(b->_prereqPos, std::set<int32_t>{0});
   EXPECT_TRUE(a->_prereqPos.empty());
}

TEST_F(KaspRecommendationTest, RecommendationRecordRoundTrip) {
   auto first = Move(2000000, 7, 1);
   dynamic_cast<KaspActionGlimov &>(*first)._vmRef = KaspTesting::Ref("VirtualMachine", "vm-40");
   auto second = Move(2000001, 2, 7);
   Brask::Ref<KaspActionStorageGlimov> storage(new KaspActionStorageGlimov(2000002));
   storage->_diskPositions = {0, 2};
   Brask::Ref<KaspActionStorageGlimov> replicated(new KaspActionStorageGlimov(2000003));
   replicated->_collectionId = "collection-1";
   replicated->_sivtraDiskIds = {"disk-a", "disk-b"};
   replicated->_storageFlag = true;
   auto config = std::make_shared<KaspResourceConfigSpec>();
   // Too large for a signed 32-bit number, whose maximum is 2147483647, so a narrowing on the way
   // out or in would show up in the text or the comparison.
   config->cpuAllocation.reservation = 4000000000ll;
   config->memoryAllocation.expandableReservation = false;
   config->memoryAllocation.limit = -1;
   Brask::Ref<KaspActionChangeResourceSettings> settings(
      new KaspActionChangeResourceSettings(1000000, 7, config, true));
   ActionRef power(new KaspActionPower(KaspTesting::Ref("HostSystem", "host-9"), false, true));
   ActionRef update(new KaspActionInfraUpdateHa(7, 2));
   auto place = Place(2000004, 7);
   dynamic_cast<KaspActionInitPlace &>(*place)._groupRef = KaspTesting::Ref("ResourcePool", "resgroup-1");
   // Equality of actions does not cover the state, so a value other than the default is needed to
   // show that the record carries it.
   place->_state = 2;

   Ref<KaspRecommendation> rec(new KaspRecommendation(5, 11));
   rec->_value = 17;
   rec->_secondReason = 3;
   std::vector<ActionRef> actions{first, second, storage, replicated, settings, power, update, place};
   for (const auto &a : actions) {
      // Filled directly to bypass linking. InsertAction would also make the placement on host 7
      // wait for the first move, which leaves that host; this way the explicit edge below is the
      // only one.
      rec->_actions.push_back(a);
   }
   KaspActionBase::AddPrerequisite(second.GetPtr(), first.GetPtr());

   KaspTesting::DumpFile file;
   rec->Dump(file.Get());
   std::string text = file.Text();
   // The two empty strings are written differently, one with a marker word and one as nothing, and
   // both must read back as empty.
   EXPECT_NE(text.find("KaspActionChangeResourceSettings::_targetName\tEMPTY_STRING\n"), std::string::npos);
   EXPECT_NE(text.find("KaspActionStorageGlimov::_collectionId\t\n"), std::string::npos);
   EXPECT_NE(text.find("ResourceAllocationInfo\t1\t4000000000\t"), std::string::npos);

   Ref<KaspRecommendation> read(new KaspRecommendation(0, 0));
   ASSERT_TRUE(read->Read(file.Get())) << text;
   // The new object got its own sequence number when made, and equivalence needs equal numbers, so
   // this also proves that reading restores the recorded one.
   EXPECT_TRUE(read->IsEquivalent(*rec));
   EXPECT_EQ(read->_reason, 11);
   EXPECT_EQ(read->_secondReason, 3);
   ASSERT_EQ(read->_actions.size(), actions.size());
   auto it = read->_actions.begin();
   for (const auto &original : actions) {
      EXPECT_EQ((*it)->GetTypeCode(), original->GetTypeCode());
      EXPECT_TRUE((*it)->IsEqual(*original)) << original->GetTypeCode();
      EXPECT_EQ((*it)->_state, original->_state);
      EXPECT_EQ((*it)->_flag, original->_flag);
      ++it;
   }
   ActionRef readFirst = read->_actions.front(), readSecond = *std::next(read->_actions.begin());
   // The record names prerequisites by position in the list; the edge checked next has to be
   // rebuilt from that 0.
   EXPECT_EQ(readSecond->_prereqPos, std::set<int32_t>{0});
   EXPECT_TRUE(Waits(readSecond, readFirst));
   auto &readSettings = dynamic_cast<KaspActionChangeResourceSettings &>(**std::next(read->_actions.begin(), 4));
   // The marker word must be turned back into an empty string and not be kept as a name.
   EXPECT_TRUE(readSettings._targetName.empty());
   auto &readStorage = dynamic_cast<KaspActionStorageGlimov &>(**std::next(read->_actions.begin(), 2));
   EXPECT_TRUE(readStorage._collectionId.empty());
   EXPECT_TRUE(readStorage._sivtraDiskIds.empty());
   // The counterpart with all of these fields set, so that the empty result above cannot come from
   // fields that are never read.
   auto &readReplicated = dynamic_cast<KaspActionStorageGlimov &>(**std::next(read->_actions.begin(), 3));
   EXPECT_EQ(readReplicated._collectionId, "collection-1");
   EXPECT_EQ(readReplicated._sivtraDiskIds, (std::vector<std::string>{"disk-a", "disk-b"}));
   EXPECT_TRUE(readReplicated._storageFlag);
}

TEST_F(KaspRecommendationTest, ReadingFailsOnABadActionAndIgnoresOutsidePositions) {
   auto rec = Rec({Move(2000000, 7, 1), Move(2000001, 2, 7)});
   std::string text = KaspTesting::DumpText([&](FILE *f) { rec->Dump(f); });
   {
      std::string broken = text;
      // The last occurrence belongs to the second action, so the first still reads well. The
      // replacement has the same 16 characters' length and leaves the tab in place, so only the
      // class name is wrong.
      broken.replace(broken.rfind("KaspActionGlimov\t"), 16, "KaspActionGlimoX");
      KaspTesting::DumpFile file(broken);
      Ref<KaspRecommendation> read(new KaspRecommendation(0, 0));
      EXPECT_FALSE(read->Read(file.Get()));
      // The first action was readable, yet it must not remain: a failed read leaves no partial
      // list behind.
      EXPECT_TRUE(read->_actions.empty());
   }
   {
      // The second action names positions 5 and its own 1 besides 0.
      std::string edited = text;
      size_t at = edited.find("GraphNode\t1\t1\nGraphNode::_prereqPos\t0\t");
      ASSERT_NE(at, std::string::npos) << text;
      // The 38 characters replaced are the whole search text. The count goes from 1 to 3, followed
      // by the positions 0, 1 and 5.
      edited.replace(at, 38, "GraphNode\t1\t3\nGraphNode::_prereqPos\t0\t1\t5\t");
      KaspTesting::DumpFile file(edited);
      Ref<KaspRecommendation> read(new KaspRecommendation(0, 0));
      ASSERT_TRUE(read->Read(file.Get())) << edited;
      // Of the three positions only 0 becomes an edge: 5 lies beyond the two actions, and 1 would
      // make the action wait for itself.
      EXPECT_EQ(read->_actions.back()->_edges.prerequisites.size(), 1u);
      EXPECT_TRUE(Waits(read->_actions.back(), read->_actions.front()));
   }
}

TEST_F(KaspRecommendationTest, PlacementGroupsDescribeAndRoundTrip) {
   KaspInitPlaceGroup empty;
   EXPECT_EQ(empty.Describe(), "[ ]");

   KaspResourceConfigSpec config;
   KaspInitPlaceGroup group;
   for (uint64_t id : {12u, 15u, 19u}) {
      group.AddVm(Brask::MakeRef<KaspVm>(id, Ref<Pektra::MoRef>(), "vm-" + std::to_string(id), nullptr, config,
                                         "vm-" + std::to_string(id), kKaspVmPoweringOn, kKaspNoId));
   }
   // A comma follows each id, the last one included, while the empty group has none.
   EXPECT_EQ(group.Describe(), "[ 12,15,19,]");
   auto &vms = group.GetVms();
   // The third VM waits for both others and the second for the first, so the prerequisite counts
   // are 0, 1 and 2, each different, and a mixed-up position would be noticed.
   KaspInitPlaceVm::AddPrerequisite(vms[2].GetPtr(), vms[0].GetPtr());
   KaspInitPlaceVm::AddPrerequisite(vms[2].GetPtr(), vms[1].GetPtr());
   KaspInitPlaceVm::AddPrerequisite(vms[1].GetPtr(), vms[0].GetPtr());

   KaspTesting::DumpFile file;
   group.Dump(file.Get());
   // The dump leaves the file at its end, so it has to be rewound before it can be read.
   file.Rewind();
   // Reading appends to the group, so it must start empty for the count of three to hold.
   KaspInitPlaceGroup read;
   ASSERT_TRUE(read.Read(file.Get())) << file.Text();
   ASSERT_EQ(read._vms.size(), 3u);
   EXPECT_EQ(read.Describe(), "[ 12,15,19,]");
   EXPECT_TRUE(read._vms[0]->_edges.prerequisites.empty());
   EXPECT_EQ(read._vms[1]->_edges.prerequisites.size(), 1u);
   EXPECT_EQ(read._vms[2]->_edges.prerequisites.size(), 2u);
   EXPECT_TRUE(read._vms[2]->_edges.prerequisites.count(read._vms[1]));
   // Checks the other end of the rebuilt edges: both later VMs wait for the first.
   EXPECT_EQ(read._vms[0]->_edges.dependents.size(), 2u);

   KaspInitPlaceFtGroup pair;
   EXPECT_EQ(pair.retryMark, 0u);
   EXPECT_FALSE(pair.primary);
}

}  // namespace
