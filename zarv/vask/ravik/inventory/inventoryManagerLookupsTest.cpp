#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tamsk/tamskTypes.h"
#include "zarv/vask/ravik/inventory/hal/halCnx.h"
#include "zarv/vask/ravik/inventory/inventoryTestSupport.h"

namespace InventoryTesting {
namespace {

using Brask::Service::kLogVerbose;
using Vask::Inventory::Datastore;
using Vask::Inventory::Host;
using Vask::Inventory::Vm;

using LookupsTest = InventoryFixture;

TEST_F(LookupsTest, CopyLookupsFindOnlyWhatTheyAskForAndLeaveTheOutputAloneOtherwise) {
   AddVm("/dunmar/volumes/ds1/vm-1/vm-1.cfg", "host-2");
   AddVm("/dunmar/volumes/ds1/vm-2/vm-2.cfg", InventoryManagerImpl::GetLocalHostId(), "vm-2-mo");

   Ref<Vm> held(new Vm());
   Vm *before = held.GetPtr();
   EXPECT_FALSE(inventory_->GetLocalVm("/dunmar/volumes/ds1/vm-1/vm-1.cfg", held));
   EXPECT_EQ(held.GetPtr(), before);
   EXPECT_FALSE(inventory_->GetVm("vm-none", held));
   EXPECT_EQ(held.GetPtr(), before);
   EXPECT_FALSE(inventory_->GetFtVm("vm-none", held));
   EXPECT_EQ(held.GetPtr(), before);

   ASSERT_TRUE(inventory_->GetVm("/dunmar/volumes/ds1/vm-1/vm-1.cfg", held));
   EXPECT_EQ(held->id, "/dunmar/volumes/ds1/vm-1/vm-1.cfg");
   EXPECT_NE(held.GetPtr(), Vms()["/dunmar/volumes/ds1/vm-1/vm-1.cfg"].GetPtr());
   ASSERT_TRUE(inventory_->GetVmById("/dunmar/volumes/ds1/vm-2/vm-2.cfg", held));
   ASSERT_TRUE(inventory_->GetLocalVm("/dunmar/volumes/ds1/vm-2/vm-2.cfg", held));
   EXPECT_EQ(held->moId, "vm-2-mo");

   std::unordered_map<std::string, Ref<Vm>> many;
   Ref<Vm> stale(new Vm());
   many["/dunmar/volumes/ds1/vm-1/vm-1.cfg"] = stale;
   inventory_->GetVms({"/dunmar/volumes/ds1/vm-1/vm-1.cfg", "vm-none"}, many);
   EXPECT_EQ(many.size(), 1u);
   EXPECT_NE(many["/dunmar/volumes/ds1/vm-1/vm-1.cfg"].GetPtr(), stale.GetPtr());

   std::vector<Ref<Vm>> onHost{stale};
   inventory_->GetVmsOnHost("host-2", onHost);
   inventory_->GetVmsOnHost("host-none", onHost);
   ASSERT_EQ(onHost.size(), 2u);
   EXPECT_EQ(onHost[0].GetPtr(), stale.GetPtr());
   EXPECT_EQ(onHost[1]->id, "/dunmar/volumes/ds1/vm-1/vm-1.cfg");
   EXPECT_NE(onHost[1].GetPtr(), Vms()["/dunmar/volumes/ds1/vm-1/vm-1.cfg"].GetPtr());
}

TEST_F(LookupsTest, ACopyKeepsItsValuesButSharesTheRecordsMapsAndIsHealthy) {
   Ref<Vm> vm = AddVm("vm-1", "host-2");
   vm->memReservation = 512;
   vm->componentHealthStatus = false;
   vm->hostMoIds["host-2"] = "vm-1-mo";
   vm->datastoresInUse = std::make_shared<const Vm::DatastoresInUse>();
   vm->dvsSwitchMap = std::make_shared<const Vm::DvsSwitchMap>();

   Ref<Vm> copy;
   ASSERT_TRUE(inventory_->GetVm("vm-1", copy));
   {
      ZarvMutexHold hold(inventory_->GetLock());
      vm->memReservation = 1024;
      vm->hostMoIds.clear();
   }
   EXPECT_EQ(copy->memReservation, 512u);
   EXPECT_EQ(copy->hostMoIds.size(), 1u);
   EXPECT_EQ(copy->datastoresInUse.get(), vm->datastoresInUse.get());
   EXPECT_EQ(copy->dvsSwitchMap.get(), vm->dvsSwitchMap.get());
   EXPECT_TRUE(copy->componentHealthStatus);
   EXPECT_FALSE(copy->zephanSupport);
   copy->memOverhead = 7;
   EXPECT_EQ(vm->memOverhead, 0u);
}

TEST_F(LookupsTest, FtLookupsAnswerOnlyForPrimariesAndSecondaries) {
   AddVm("vm-p", "host-2")->type = Vm::kFtPrimary;
   AddVm("vm-s", "host-2")->type = Vm::kFtSecondary;
   AddVm("vm-n", "host-2")->type = Vm::kNonFt;
   AddVm("vm-u", "host-2")->type = Vm::kFtUnknown;
   Ref<Vm> out;
   EXPECT_FALSE(inventory_->GetFtVm("vm-n", out));
   EXPECT_FALSE(inventory_->GetFtVm("vm-u", out));
   EXPECT_TRUE(inventory_->GetFtVm("vm-s", out));
   std::unordered_set<std::string> ids;
   inventory_->GetFtVmIds({"vm-p", "vm-s", "vm-n", "vm-u", "vm-none"}, ids);
   EXPECT_EQ(ids, (std::unordered_set<std::string>{"vm-p", "vm-s"}));
}

TEST_F(LookupsTest, LocalPowerStateIsTheRecordsForALocalVmAndUnknownOtherwise) {
   AddVm("vm-local", InventoryManagerImpl::GetLocalHostId(), "vm-local-mo");
   AddVm("vm-remote", "host-2");
   std::optional<uint32_t> state = 0;
   EXPECT_TRUE(inventory_->GetVmLocalPowerState("vm-local", state));
   EXPECT_FALSE(state.has_value());
   Vms()["vm-local"]->localPowerState = Pektra::Optional<uint32_t>(Vm::kPoweredOff);
   EXPECT_TRUE(inventory_->GetVmLocalPowerState("vm-local", state));
   EXPECT_EQ(state, std::optional<uint32_t>(Vm::kPoweredOff));
   EXPECT_FALSE(inventory_->GetVmLocalPowerState("vm-remote", state));
   EXPECT_EQ(state, std::optional<uint32_t>(Vm::kPowerUnknown));
   EXPECT_FALSE(inventory_->GetVmLocalPowerState("vm-none", state));
   EXPECT_EQ(state, std::optional<uint32_t>(Vm::kPowerUnknown));
}

TEST_F(LookupsTest, FieldLookupsThrowInvalidKeyNamingTheUnknownId) {
   AddHost("host-2")->name = "host-2.example";
   AddDatastore("/dunmar/volumes/ds1", "ds-1", {});
   EXPECT_EQ(inventory_->GetHostName("host-2"), "host-2.example");
   EXPECT_EQ(inventory_->GetDatastoreId("/dunmar/volumes/ds1"), "/dunmar/volumes/ds1");
   std::string name = inventory_->GetHostName("host-2");
   {
      ZarvMutexHold hold(inventory_->GetLock());
      inventory_->RemoveHostsLocked({"host-2"});
   }
   EXPECT_EQ(name, "host-2.example");

   auto keyOf = [](const std::function<void()> &call) {
      try {
         call();
      } catch (const Tamsk::Fault::InvalidKey::Exception &e) {
         return static_cast<Tamsk::Fault::InvalidKey *>(e.GetFault())->name;
      }
      return std::string("no InvalidKey");
   };
   EXPECT_EQ(keyOf([&] { inventory_->GetHostName("host-2"); }), "host-2");
   EXPECT_EQ(keyOf([&] { inventory_->GetDatastoreId("/dunmar/volumes/none"); }), "/dunmar/volumes/none");
   EXPECT_EQ(keyOf([&] { inventory_->IsVmCleanlyPoweredOff("vm-none"); }), "vm-none");
   // The lock is free again after each of them.
   EXPECT_FALSE(inventory_->GetLock()->IsLockedByCurrentThread());
   Ref<Vm> out;
   EXPECT_FALSE(inventory_->GetVm("vm-none", out));
}

TEST_F(LookupsTest, AgentVmNamesAndDatastoreKinds) {
   AgentVms()["vm-agent"] = "agent-1";
   std::string name = "old";
   EXPECT_TRUE(inventory_->GetAgentVmName("vm-agent", name));
   EXPECT_EQ(name, "agent-1");
   EXPECT_FALSE(inventory_->GetAgentVmName("vm-other", name));
   EXPECT_EQ(name, "");

   AddDatastore("/dunmar/volumes/pelvo", "ds-p", {}, Vask::Inventory::kDsTypePelvo);
   AddDatastore("/dunmar/volumes/marro", "ds-m", {}, Vask::Inventory::kDsTypeMarro);
   EXPECT_TRUE(inventory_->IsPelvoDatastore("/dunmar/volumes/pelvo/vm-1/vm-1.cfg"));
   EXPECT_FALSE(inventory_->IsMarroDatastore("/dunmar/volumes/pelvo/vm-1/vm-1.cfg"));
   EXPECT_TRUE(inventory_->IsMarroDatastore("/dunmar/volumes/marro/vm-1/vm-1.cfg"));
   EXPECT_FALSE(inventory_->IsPelvoDatastore("/dunmar/volumes/unknown/vm-1/vm-1.cfg"));
}

struct CleanPowerOffCase {
   const char *name;
   Tamsk::VirtualMachine::PowerState power;
   Tamsk::VirtualMachine::ConnectionState connection;
   std::optional<bool> cleanPowerOff;
   // Absent: InvalidState.
   std::optional<bool> expected;
};

TEST_F(LookupsTest, CleanPowerOffFollowsTheHostAgentsRuntime) {
   using Power = Tamsk::VirtualMachine::PowerState;
   using Cnx = Tamsk::VirtualMachine::ConnectionState;
   const CleanPowerOffCase cases[] = {
      {"on", Power::poweredOn, Cnx::connected, true, false},
      {"on and not connected", Power::poweredOn, Cnx::disconnected, true, false},
      {"suspended", Power::suspended, Cnx::connected, std::nullopt, true},
      {"off, clean", Power::poweredOff, Cnx::connected, true, true},
      {"off, unclean", Power::poweredOff, Cnx::connected, false, false},
      {"off, no flag", Power::poweredOff, Cnx::connected, std::nullopt, false},
      {"off, inaccessible", Power::poweredOff, Cnx::inaccessible, true, std::nullopt},
      {"suspended, orphaned", Power::suspended, Cnx::orphaned, std::nullopt, std::nullopt},
   };
   AddVm("vm-1", InventoryManagerImpl::GetLocalHostId(), "vm-1-mo");
   for (const CleanPowerOffCase &c : cases) {
      SCOPED_TRACE(c.name);
      std::string askedMoId;
      HostAgent().vmRuntime = [&](const std::string &moId, Ref<Tamsk::Vm::RuntimeInfo> &out) {
         askedMoId = moId;
         out = new Tamsk::Vm::RuntimeInfo();
         out->powerState = c.power;
         out->connectionState = c.connection;
         if (c.cleanPowerOff) {
            out->cleanPowerOff = Pektra::Optional<bool>(*c.cleanPowerOff);
         }
      };
      if (c.expected) {
         EXPECT_EQ(inventory_->IsVmCleanlyPoweredOff("vm-1"), *c.expected);
      } else {
         EXPECT_THROW(inventory_->IsVmCleanlyPoweredOff("vm-1"), Tamsk::Fault::InvalidState::Exception);
      }
      EXPECT_EQ(askedMoId, "vm-1-mo");
   }
   EXPECT_TRUE(Logged(kLogVerbose, "VM vm-1 is not connected: inaccessible"));
   // A VM that is not registered here is not asked about.
   AddVm("vm-2", "host-2");
   EXPECT_THROW(inventory_->IsVmCleanlyPoweredOff("vm-2"), Tamsk::Fault::InvalidKey::Exception);
}

TEST_F(LookupsTest, NoApiVersionIsCompatibleBeforeOneWasNegotiated) {
   ASSERT_EQ(HalCnx::GetApiVersion(), nullptr);
   EXPECT_FALSE(inventory_->IsHostAgentApiCompatible(nullptr));
}

}  // namespace
}  // namespace InventoryTesting
