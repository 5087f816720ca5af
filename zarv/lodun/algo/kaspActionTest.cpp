#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "zarv/lodun/algo/kaspAction.h"
#include "zarv/lodun/algo/kaspDomain.h"
#include "zarv/lodun/algo/kaspLog.h"
#include "zarv/lodun/algo/kaspTestSupport.h"

namespace {

using Brask::MakeRef;
using KaspTesting::Ref;

Brask::Ref<KaspActionInitPlace> Placement(uint64_t vm, uint64_t host, uint64_t group) {
   Brask::Ref<KaspActionInitPlace> a(new KaspActionInitPlace());
   a->_vmId = vm;
   a->_hostId = host;
   a->_groupId = group;
   return a;
}

// Host 7, group 1000000 and VMs 2000000 (powered on) and 2000001 (being placed).
class KaspActionTest : public ::testing::Test {
protected:
   void SetUp() override {
      KaspInitLoggers();
      auto host = MakeRef<KaspHost>(Ref("HostSystem", "host-7"), 7, "host-7.example", 0x70000, 1, 8, 8, 2000, 16000,
                                    65536, 16000, 65536, false, 1, true, false, 0, false);
      auto group =
         MakeRef<KaspGroup>(1000000, Ref("ResourcePool", "resgroup-1"), "ROOT", nullptr, KaspResourceConfigSpec());
      KaspResourceConfigSpec config;
      auto on = MakeRef<KaspVm>(2000000, Ref("VirtualMachine", "vm-40"), "vm-40", nullptr, config, "vm-40",
                                kKaspVmPoweredOn, 7);
      auto placing = MakeRef<KaspVm>(2000001, Ref("VirtualMachine", "vm-41"), "vm-41", nullptr, config, "vm-41",
                                     kKaspVmPoweringOn, kKaspNoId);
      domain = MakeRef<KaspDomainConfig>(1234, std::map<uint64_t, Brask::Ref<KaspHost>>{{7, host}},
                                         std::map<uint64_t, Brask::Ref<KaspVm>>{{2000000, on}, {2000001, placing}},
                                         std::map<uint64_t, Brask::Ref<KaspGroup>>{{1000000, group}}, 3, 3);
   }

   Brask::Ref<KaspDomainConfig> domain;
};

TEST_F(KaspActionTest, InvolvementByKind) {
   Brask::Ref<KaspActionGlimov> move(new KaspActionGlimov(2000000, 3, 7));
   auto place = Placement(2000001, 7, 1000000);
   Brask::Ref<KaspActionPower> powerOn(new KaspActionPower(Ref("HostSystem", "host-9"), true, false));
   uint64_t host9 = static_cast<uint64_t>(powerOn->_hostRef->GetHash());
   Brask::Ref<KaspActionInfraUpdateHa> update(new KaspActionInfraUpdateHa(7, 1));
   struct Case {
      const KaspActionBase *action;
      uint32_t kind;
      uint64_t id;
      bool expected;
   } cases[] = {
      {move.GetPtr(), kKaspInvolvesAny, 2000000, true},
      {move.GetPtr(), kKaspInvolvesAny, 3, true},
      {move.GetPtr(), kKaspInvolvesAny, 7, true},
      {move.GetPtr(), kKaspInvolvesAny, 8, false},
      {move.GetPtr(), kKaspInvolvesAnyVm, 2000000, true},
      {move.GetPtr(), kKaspInvolvesSourceHost, 7, false},
      {move.GetPtr(), kKaspInvolvesDestinationHost, 7, true},
      {place.GetPtr(), kKaspInvolvesAdditional, kKaspNoId, true},
      {place.GetPtr(), kKaspInvolvesAdditional, 5, false},
      {place.GetPtr(), kKaspInvolvesPlacementHost, 7, true},
      {place.GetPtr(), kKaspInvolvesGroup, 1000000, true},
      {place.GetPtr(), kKaspInvolvesVm, 2000001, false},
      {place.GetPtr(), kKaspInvolvesAny, kKaspNoId, true},
      {powerOn.GetPtr(), kKaspInvolvesPowerHost, host9, true},
      {powerOn.GetPtr(), kKaspInvolvesPoweredOnHost, host9, true},
      {powerOn.GetPtr(), kKaspInvolvesPoweredOffHost, host9, false},
      {powerOn.GetPtr(), kKaspInvolvesTestedPowerHost, host9, false},
      {update.GetPtr(), kKaspInvolvesUpdatedHost, 7, true},
      {update.GetPtr(), kKaspInvolvesAny, 7, true},
   };
   for (const auto &c : cases) {
      EXPECT_EQ(c.action->Involves(c.kind, c.id), c.expected)
         << "type " << c.action->GetTypeCode() << " kind " << c.kind << " id " << c.id;
   }
}

TEST_F(KaspActionTest, PowerDestinationIsTheHostOnlyWhenPoweringOff) {
   auto host = Ref("HostSystem", "host-9");
   KaspActionPower on(host, true, false), off(host, false, true);
   EXPECT_EQ(on.GetDestinationHost(), kKaspNoId);
   EXPECT_EQ(off.GetDestinationHost(), static_cast<uint64_t>(host->GetHash()));
   EXPECT_TRUE(on.IsDifferent(off));
   EXPECT_EQ(KaspActionPower(nullptr, false, false).GetDestinationHost(), kKaspNoId);
}

TEST_F(KaspActionTest, LiveMigrationEqualityIsOneWay) {
   Brask::Ref<KaspActionGlimov> live(new KaspActionGlimov(2000000, 3, 7));
   Brask::Ref<KaspActionStorageGlimov> storage(new KaspActionStorageGlimov(2000000));
   storage->SetVmId(2000000);
   storage->SetSourceHostId(3);
   storage->SetDestinationHostId(7);
   EXPECT_TRUE(live->IsEqual(*storage));
   EXPECT_FALSE(storage->IsEqual(*live));
   EXPECT_FALSE(live->IsEqual(*Placement(2000000, 7, kKaspNoId)));
}

TEST_F(KaspActionTest, CopiedPlacementRegainsItsGroupWhenResolved) {
   auto place = Placement(2000000, 7, 1000000);
   place->ResolveReferences(*domain);
   ASSERT_TRUE(place->_groupRef);
   place->_state = 3;
   auto copy = KaspActionBase::Clone(*place);
   auto *copied = dynamic_cast<KaspActionInitPlace *>(copy.GetPtr());
   ASSERT_NE(copied, nullptr);
   EXPECT_FALSE(copied->_groupRef);
   EXPECT_EQ(copied->_groupId, 1000000u);
   EXPECT_EQ(copied->_state, 3u);
   EXPECT_FALSE(copied->IsEqual(*place));
   copied->ResolveReferences(*domain);
   EXPECT_TRUE(copied->IsEqual(*place));
   EXPECT_EQ(copied->_hostRef->GetId(), "host-7");
   EXPECT_EQ(copied->_vmRef->GetId(), "vm-40");
}

TEST_F(KaspActionTest, CopiesKeepTheirOwnClassAndTypeCode) {
   auto config = std::make_shared<KaspResourceConfigSpec>();
   config->cpuAllocation.reservation = 500;
   Brask::Ref<KaspActionChangeResourceSettings> settings(new KaspActionChangeResourceSettings(1000000, 7, config));
   settings->_targetName = "pool-3";
   auto settingsCopy = KaspActionBase::Clone(*settings);
   ASSERT_NE(dynamic_cast<KaspActionChangeResourceSettings *>(settingsCopy.GetPtr()), nullptr);
   EXPECT_TRUE(settingsCopy->IsEqual(*settings));

   // A reader makes a storage migration of code 2; its copy stays one with the same code.
   for (uint32_t code : {2u, 6u, 42u}) {
      auto read = KaspActionBase::CreateForRead(code);
      auto copy = KaspActionBase::Clone(*read);
      EXPECT_NE(dynamic_cast<KaspActionStorageGlimov *>(copy.GetPtr()), nullptr) << code;
      EXPECT_EQ(copy->GetTypeCode(), code);
   }

   Brask::Ref<KaspActionGlimov> live(new KaspActionGlimov(1, 2, 3));
   live->_costValue = 99;
   auto liveCopy = KaspActionBase::Clone(*live);
   EXPECT_EQ(dynamic_cast<KaspActionGlimov &>(*liveCopy)._costValue, 5);
   EXPECT_TRUE(liveCopy->IsEqual(*live));
}

TEST_F(KaspActionTest, ResolvingTranslatesMappedPlacements) {
   domain->_vmIdTranslation[17] = {2000000, 4};
   for (uint64_t vm : {17ull, 18ull}) {
      Brask::Ref<KaspActionInitPlace> place(new KaspActionInitPlace(kKaspActionInitPlaceMapped));
      place->_vmId = vm;
      place->_hostId = 7;
      place->ResolveReferences(*domain);
      EXPECT_EQ(place->_vmId, vm == 17 ? 2000000u : kKaspNoId);
      EXPECT_EQ(place->_values, std::vector<uint32_t>{vm == 17 ? 4u : 0u});
      EXPECT_EQ(static_cast<bool>(place->_vmRef), vm == 17);
   }
}

TEST_F(KaspActionTest, FindReferenceHidesVmsNotPoweredOnAndLogsUnknownIds) {
   Brask::Service::LogCapture capture({"kaspLogger"});
   EXPECT_FALSE(KaspActionBase::FindReference(*domain, 2000001));
   EXPECT_TRUE(KaspTesting::KaspLogLines(capture).empty());
   EXPECT_EQ(KaspActionBase::FindReference(*domain, 1000000)->GetId(), "resgroup-1");
   EXPECT_FALSE(KaspActionBase::FindReference(*domain, 77));
   EXPECT_EQ(KaspTesting::KaspLogLines(capture), std::vector<std::string>{"KaspObject not found for id: 77"});
}

TEST_F(KaspActionTest, StorageMigrationResolvesFromTheMigratedObject) {
   Brask::Ref<KaspActionStorageGlimov> storage(new KaspActionStorageGlimov(2000000));
   storage->SetDestinationHostId(7);
   storage->SetSourceHostId(7);
   storage->ResolveReferences(*domain);
   EXPECT_EQ(storage->GetVmId(), 2000000u);
   EXPECT_EQ(storage->_vmRef->GetId(), "vm-40");
   EXPECT_EQ(storage->_destinationHostRef->GetId(), "host-7");
}

}  // namespace
