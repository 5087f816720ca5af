// The checks placement runs through the reservation manager: refused reservation entries leaving a
// request, the FT conditions of the two FT reservation kinds, the secondary of a failover
// reservation, which reservations an incoming placement ends and reports, and the name clash in
// the placement domain.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "pektl/pektlTypes.h"
#include "tamsk/tamskTypes.h"
#include "zarv/lodun/algo/kaspDomain.h"
#include "zarv/lodun/algo/kaspNetwork.h"
#include "zarv/lodun/algo/kaspVm.h"
#include "zarv/vask/ravik/inventory/vm.h"
#include "zarv/vask/ravik/vmcp/vmcpTestSupport.h"

namespace {

using namespace VmcpTesting;
using Brask::Service::kLogInfo;
using Brask::Service::kLogVerbose;
using Brask::Service::kLogWarning;
using Vask::Inventory::Vm;
using Entries = Pektra::DataArray<Vask::PlacementRequestEntry>;

// Drives the reservation manager directly, calling its methods with hand-built requests, and
// checks the results through what it returns, what it logs and what the fixture's repository
// helpers still find.
class VmcpVmReservationChecksTest : public VmcpFixture {
protected:
   // State 3 is the value the manager takes as master. Its notification handlers and the batch run
   // return early in any other state.
   VmcpVmReservationChecksTest() { Become(3); }

   // Puts a VM on host-1 and sets only what the reservation checks read. An empty pair leaves
   // ftPairCfg untouched, which the manager then logs as <unset>.
   Ref<Vm> Known(const std::string &id, uint32_t power = Vm::kPoweredOn, uint32_t type = Vm::kNonFt,
                 const std::string &pair = "") {
      Ref<Vm> vm = AddVm(id, "host-1");
      vm->powerState = power;
      vm->type = type;
      if (!pair.empty()) {
         vm->ftPairCfg = pair;
      }
      return vm;
   }
   // Builds a request with its entries in the given order. The type is stored by name, as
   // placement requests carry it, so the manager has to translate it back into the enum.
   static Ref<Vask::PlacementRequest> MakeRequest(const std::vector<std::pair<std::string, PlacementType>> &entries) {
      Ref<Vask::PlacementRequest> request(new Vask::PlacementRequest());
      request->entries = new Entries();
      for (const auto &[vm, type] : entries) {
         Ref<Vask::PlacementRequestEntry> entry(new Vask::PlacementRequestEntry());
         entry->vmCfgPath = vm;
         entry->type = PlacementTypeName(type);
         request->entries->Append(entry.GetPtr());
      }
      return request;
   }
   // Reads the VMs in entry order, so comparing the result with a vector checks the order as well
   // as the members.
   static std::vector<std::string> VmsOf(const Vask::PlacementRequest &request) {
      std::vector<std::string> out;
      for (uint32_t i = 0; i < request.entries->GetLength(); ++i) {
         out.push_back(request.entries->Get(i)->vmCfgPath);
      }
      return out;
   }
   // The same two hosts serve for every reservation made here, so the cases differ only in VM and
   // type.
   void Reserved(const std::string &vm, PlacementType type) { Reserve(vm, "host-1", "host-9", type); }

   // The manager appends to this list and does not empty it between calls, so a test that makes
   // two refused calls finds two entries.
   VmcpVmReservationManagerImpl::NotPlacedVms notPlaced_;
};

// vm-a is powered off and goes, vm-b is powered on and stays. vm-c is not in the inventory and
// stays too: its type is VmFailover, and only entries of a reservation type are checked.
TEST_F(VmcpVmReservationChecksTest, ARefusedEntryLeavesTheRequestAndTheRestKeepTheirOrder) {
   Known("vm-a", Vm::kPoweredOff);
   Known("vm-b");
   Ref<Vask::PlacementRequest> request = MakeRequest({{"vm-a", PlacementType::VmReservation},
                                                      {"vm-b", PlacementType::VmReservation},
                                                      {"vm-c", PlacementType::VmFailover}});
   manager_->CheckReservationRequestList({request}, notPlaced_);
   EXPECT_EQ(VmsOf(*request), (std::vector<std::string>{"vm-b", "vm-c"}));
   // The refused entry is not just dropped. It comes back with its VM, the status, the type name
   // and a fault that tells the reason.
   ASSERT_EQ(notPlaced_.GetLength(), 1u);
   EXPECT_EQ(notPlaced_.Get(0)->vm, "vm-a");
   EXPECT_EQ(notPlaced_.Get(0)->vmStatus, "InvalidRequest");
   EXPECT_EQ(notPlaced_.Get(0)->placementType, "VmReservation");
   EXPECT_NE(dynamic_cast<Tamsk::Fault::InvalidPowerState *>(notPlaced_.Get(0)->fault.GetPtr()), nullptr);
   EXPECT_TRUE(
      LoggedVmcp(kLogWarning,
                 "[VmcpVmRM::CheckOneReservationRequest] VM vm-a is not powered on. Ignore the reservation request."));
}

// Covers the type of the VM and its pair setting separately. Being a primary is not enough: the
// pair must be set and must name another VM.
TEST_F(VmcpVmReservationChecksTest, FtReservationsNeedAPrimaryWithAProperPair) {
   Known("vm-secondary", Vm::kPoweredOn, Vm::kFtSecondary, "vm-p");
   Known("vm-self", Vm::kPoweredOn, Vm::kFtPrimary, "vm-self");
   Known("vm-unpaired", Vm::kPoweredOn, Vm::kFtPrimary);
   // vm-s is not added to the inventory here, yet vm-primary is accepted below. This check looks
   // only at the configured pair name; whether the secondary exists is left to
   // ProcessFtReserveFailover.
   Known("vm-primary", Vm::kPoweredOn, Vm::kFtPrimary, "vm-s");
   struct Case {
      std::string vm;
      PlacementType type;
      bool accepted;
      std::string line;  // warning, when refused with one
   };
   const std::string prefix = "[VmcpVmRM::CheckOneReservationRequest] Vm ";
   // The last two rows are the accepted ones. vm-secondary appears twice on purpose: it is refused
   // for FtReserveSecondary because it is no primary, but accepted for VmReservation, since the FT
   // conditions bind only the FT kinds.
   const std::vector<Case> cases = {
      {"vm-secondary", PlacementType::FtReserveSecondary, false,
       prefix + "vm-secondary is to reserve secondary but it is not a primary. Ignore the reservation request."},
      {"vm-self", PlacementType::FtReserveSecondary, false,
       prefix + "vm-self is to reserve secondary but its pair config vm-self is not correct. Ignore the reservation "
                "request."},
      {"vm-unpaired", PlacementType::FtReserveFailover, false,
       prefix + "vm-unpaired is to reserve failover but its pair config <unset> is not correct. Ignore the reservation "
                "request."},
      {"vm-primary", PlacementType::FtReserveFailover, true, ""},
      {"vm-secondary", PlacementType::VmReservation, true, ""},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.vm + " " + PlacementTypeName(c.type));
      Ref<Pektra::MethodFault> fault;
      Ref<Vm> vm;
      EXPECT_EQ(manager_->CheckOneReservationRequest(c.vm, PlacementTypeName(c.type), fault, vm), c.accepted);
      // The VM is handed back even when the request is refused, so the caller can still use it
      // when it reports the refusal.
      ASSERT_TRUE(vm);
      EXPECT_EQ(vm->id, c.vm);
      if (c.accepted) {
         EXPECT_FALSE(fault);
      } else {
         EXPECT_NE(dynamic_cast<Tamsk::Fault::InvalidState *>(fault.GetPtr()), nullptr);
         EXPECT_TRUE(LoggedVmcp(kLogWarning, c.line));
      }
   }
   Ref<Pektra::MethodFault> fault;
   Ref<Vm> vm;
   // An unknown VM is the one refusal that leaves vm empty. It has its own fault and is logged as
   // verbose, not as a warning.
   EXPECT_FALSE(manager_->CheckOneReservationRequest("vm-gone", "VmReservation", fault, vm));
   EXPECT_NE(dynamic_cast<Pektra::Fault::ManagedObjectNotFound *>(fault.GetPtr()), nullptr);
   EXPECT_FALSE(vm);
   EXPECT_TRUE(LoggedVmcp(kLogVerbose, "[VmcpVmRM::CheckOneReservationRequest] Vm vm-gone is not in inventory."));
}

// Walks one primary through three states: its secondary is unknown, then known but with a
// placement request of its own, then known and free. Only the last one yields the secondary.
TEST_F(VmcpVmReservationChecksTest, AFailoverReservationNeedsASecondaryInTheInventoryWithoutItsOwnRequest) {
   Ref<Vm> primary = Known("vm-p", Vm::kPoweredOn, Vm::kFtPrimary, "vm-s");
   Ref<Vm> secondary;
   // The set is empty, so the refusal can only come from the inventory, where vm-s is still
   // missing.
   EXPECT_FALSE(manager_->ProcessFtReserveFailover({}, *primary, notPlaced_, secondary));
   EXPECT_TRUE(LoggedVmcp(kLogWarning,
                          "[VmcpVmRM::ProcessFtReserveFailover] Invalid FtReserveFailover request for vm-p "
                          "because its secondary isn't in inventory"));
   Known("vm-s", Vm::kPoweredOn, Vm::kFtSecondary, "vm-p");
   // The set names the VMs that have a placement request. With vm-s among them the call fails and
   // leaves the output empty, although vm-s could now be found.
   EXPECT_FALSE(manager_->ProcessFtReserveFailover({"vm-s"}, *primary, notPlaced_, secondary));
   EXPECT_FALSE(secondary);
   EXPECT_TRUE(LoggedVmcp(kLogWarning,
                          "[VmcpVmRM::ProcessFtReserveFailover] Invalid FtReserveFailover request for vm-p "
                          "because its secondary has placement request"));
   // Each refusal adds one entry, and it names the primary vm-p, which made the request, not the
   // secondary that caused the refusal.
   ASSERT_EQ(notPlaced_.GetLength(), 2u);
   for (uint32_t i = 0; i < 2; ++i) {
      EXPECT_EQ(notPlaced_.Get(i)->vm, "vm-p");
      EXPECT_EQ(notPlaced_.Get(i)->vmStatus, "InvalidRequest");
      EXPECT_EQ(notPlaced_.Get(i)->placementType, "FtReserveFailover");
      EXPECT_NE(dynamic_cast<Tamsk::Fault::InvalidState *>(notPlaced_.Get(i)->fault.GetPtr()), nullptr);
   }
   // A request for some other VM does not stand in the way; only one for the secondary itself
   // does.
   EXPECT_TRUE(manager_->ProcessFtReserveFailover({"vm-other"}, *primary, notPlaced_, secondary));
   ASSERT_TRUE(secondary);
   EXPECT_EQ(secondary->id, "vm-s");
}

TEST_F(VmcpVmReservationChecksTest, WhichEndedReservationsAPlacementReports) {
   using T = PlacementType;
   const std::vector<T> all = {T::VmFailover, T::FtRestartSecondary, T::VmReservation, T::FtReserveSecondary,
                               T::FtReserveFailover};
   // The flag says whether the FT pair of the placed VM holds a reservation too. Together with
   // five incoming and five reserved types this gives 50 combinations, of which exactly four are
   // reported.
   for (bool pair : {false, true}) {
      for (T incoming : all) {
         for (T reserved : all) {
            // The flag turns the outcome round for FtRestartSecondary: without a reserved pair
            // only FtReserveSecondary counts, with one only VmReservation and FtReserveFailover
            // do. A VmFailover counts only over a VmReservation and without a reserved pair.
            const bool expected = (!pair && incoming == T::VmFailover && reserved == T::VmReservation) ||
                                  (!pair && incoming == T::FtRestartSecondary && reserved == T::FtReserveSecondary) ||
                                  (pair && incoming == T::FtRestartSecondary &&
                                   (reserved == T::VmReservation || reserved == T::FtReserveFailover));
            EXPECT_EQ(VmcpVmReservationManagerImpl::IsCancelledByPlacement(reserved, incoming, pair), expected)
               << PlacementTypeName(reserved) << " " << PlacementTypeName(incoming) << " " << pair;
         }
      }
   }
}

// Ending a reservation and reporting it are two separate results. vm-2, vm-5 and vm-gone lose
// theirs without appearing in the reported set, while vm-1 and vm-4 lose theirs and are reported.
TEST_F(VmcpVmReservationChecksTest, AnIncomingPlacementEndsTheVmsReservationAndReportsFailoversOfIt) {
   Known("vm-1");  // failover of a VmReservation: reported
   Known("vm-2");  // a new VmReservation: ended, not reported
   Known("vm-3", Vm::kPoweredOn, Vm::kFtPrimary, "vm-3s");  // only its pair holds one: nothing
   Known("vm-3s", Vm::kPoweredOn, Vm::kFtSecondary, "vm-3");
   Known("vm-4", Vm::kPoweredOn, Vm::kFtPrimary, "vm-4s");  // restart of the secondary, pair reserved
   Known("vm-4s", Vm::kPoweredOn, Vm::kFtSecondary, "vm-4");
   Known("vm-5", Vm::kPoweredOn, Vm::kFtPrimary, "vm-5s");  // type 3 with a reserved pair: not reported
   Known("vm-5s", Vm::kPoweredOn, Vm::kFtSecondary, "vm-5");
   // vm-3 is left out of this list: only its pair vm-3s holds a reservation. vm-4 and vm-5 differ
   // only in their own reserved type, and that alone decides which of them is reported.
   for (const auto &[vm, type] :
        std::vector<std::pair<std::string, PlacementType>>{{"vm-1", PlacementType::VmReservation},
                                                           {"vm-2", PlacementType::VmReservation},
                                                           {"vm-3s", PlacementType::VmReservation},
                                                           {"vm-4", PlacementType::FtReserveFailover},
                                                           {"vm-4s", PlacementType::VmReservation},
                                                           {"vm-5", PlacementType::FtReserveSecondary},
                                                           {"vm-5s", PlacementType::VmReservation},
                                                           {"vm-gone", PlacementType::VmReservation}}) {
      Reserved(vm, type);
   }
   Ref<Vask::PlacementRequest> request = MakeRequest({{"vm-1", PlacementType::VmFailover},
                                                      {"vm-2", PlacementType::VmReservation},
                                                      {"vm-3", PlacementType::VmFailover},
                                                      {"vm-4", PlacementType::FtRestartSecondary},
                                                      {"vm-5", PlacementType::FtRestartSecondary},
                                                      {"vm-gone", PlacementType::VmFailover}});
   // The leftover name must be gone afterwards: the manager empties the set before it fills it, so
   // callers can pass the same one again.
   std::unordered_set<std::string> canceled{"stale"};
   manager_->CancelReservationsForPlacement({request}, canceled);

   EXPECT_EQ(canceled, (std::unordered_set<std::string>{"vm-1", "vm-4"}));
   for (const char *vm : {"vm-1", "vm-2", "vm-4", "vm-5", "vm-gone"}) {
      EXPECT_FALSE(HasRequest(vm)) << vm;
   }
   // The placement of vm-3 must not touch what its pair holds.
   EXPECT_TRUE(HasReservation("vm-3s"));
   // The reservation type is logged as its number and the incoming type by its name, so
   // VmReservation shows up as 2 here.
   EXPECT_TRUE(LoggedVmcp(
      kLogInfo,
      "Cancelled the reservation of type 2 for VM vm-1 due to incoming placement request of type VmFailover."));
   EXPECT_TRUE(LoggedVmcp(kLogVerbose, "Add VM vm-1 with reservation of type 2 to the canceledReservation set."));
   EXPECT_TRUE(
      LoggedVmcp(kLogInfo, "Cancel the reservation of VM vm-gone since the VM doesn't exist in the inventory."));
   // The message needs both the VM and its pair to be without a reservation. vm-3s has one, so it
   // is not written for vm-3.
   EXPECT_FALSE(LoggedVmcp(kLogVerbose, "NO reservation for VM vm-3"));

   // Now vm-1 has none and no pair.
   manager_->CancelReservationsForPlacement({MakeRequest({{"vm-1", PlacementType::VmFailover}})}, canceled);
   EXPECT_TRUE(LoggedVmcp(kLogVerbose, "NO reservation for VM vm-1"));
}

// The log line about a VM missing from the inventory proves the shortcut: vm-gone is unknown and
// would cause it if the manager went through the entries. The set is emptied all the same.
TEST_F(VmcpVmReservationChecksTest, WithoutReservationsNothingIsLookedUp) {
   std::unordered_set<std::string> canceled{"stale"};
   manager_->CancelReservationsForPlacement({MakeRequest({{"vm-gone", PlacementType::VmFailover}})}, canceled);
   EXPECT_TRUE(canceled.empty());
   EXPECT_FALSE(
      LoggedVmcp(kLogInfo, "Cancel the reservation of VM vm-gone since the VM doesn't exist in the inventory."));
}

// Only id and name vary, so two VMs with the same name and different ids stage the clash.
Ref<KaspVm> DomainVm(uint64_t id, const std::string &name) {
   return Ref<KaspVm>(new KaspVm(id, nullptr, name, nullptr, KaspResourceConfigSpec(), name, 0, kKaspNoId));
}

TEST_F(VmcpVmReservationChecksTest, TheDomainsVmOfTheSameNameMovesToTheNextFreeSuffix) {
   Ref<KaspDomainConfig> domain(new KaspDomainConfig(0, {}, {}, {}, 0, 0));
   Ref<KaspVm> a = DomainVm(1, "vm-a");
   a->_memSizeMb = 2048;
   domain->AddVm(a);
   domain->AddVm(DomainVm(2, "vm-a-1"));
   Ref<KaspVm> placed = DomainVm(3, "vm-a");

   // VmFailover is not a reservation type, so the clash is left alone and the domain keeps the
   // very same object under vm-a.
   manager_->ResolveDuplicateVmNameForReservation("VmFailover", *placed, *domain);
   EXPECT_EQ(domain->FindVmByName("vm-a"), a.GetPtr());

   // The domain already holds vm-a and vm-a-1, so suffix 1 is taken and the old vm-a becomes
   // vm-a-2. That frees the name vm-a for the VM being placed.
   manager_->ResolveDuplicateVmNameForReservation("VmReservation", *placed, *domain);
   EXPECT_EQ(domain->FindVmByName("vm-a"), nullptr);
   ASSERT_NE(domain->FindVmByName("vm-a-1"), nullptr);
   KaspVm *moved = domain->FindVmByName("vm-a-2");
   ASSERT_NE(moved, nullptr);
   // The renamed VM is a new object with the old id and memory size. A pointer to the VM taken
   // before the call no longer leads to the one in the domain.
   EXPECT_NE(moved, a.GetPtr());
   EXPECT_EQ(moved->GetName(), "vm-a-2");
   EXPECT_EQ(moved->GetId(), 1u);
   EXPECT_EQ(moved->_memSizeMb, 2048);
   // Still two: the renamed VM takes the place of the old one, and the VM being placed is not
   // added by this call.
   EXPECT_EQ(domain->_vms.size(), 2u);

   Ref<KaspVm> lonely = DomainVm(4, "vm-b");
   // No VM in the domain is called vm-b, so there is nothing to rename and a warning is all that
   // happens.
   manager_->ResolveDuplicateVmNameForReservation("FtReserveFailover", *lonely, *domain);
   EXPECT_TRUE(LoggedVmcp(kLogWarning, "VmcpVmRM::ResolveDuplicateVmNameForReservation No duplicate Vm for vm-b"));
   // A type name that the enum does not know raises an exception; it is not treated as merely
   // another non-reservation type.
   EXPECT_THROW(manager_->ResolveDuplicateVmNameForReservation("Nonsense", *lonely, *domain),
                Brask::InvalidArgumentException);
}

}  // namespace
