/*
 * Drives GlobalPolicy with hand-made VM state changes and checks what it leaves in the table of a
 * VmOperationsManager. Rec builds a change with chosen fields, Run passes a batch straight to
 * HandleQueued, and Entry turns a VM's table entry into a short string that can be compared. The
 * fixture shares one policy, manager, cache and inventory within a test, so the table-driven tests
 * give each case VM paths of its own. Delivery through Enable, a notification and the work queue
 * is exercised by the disable test alone.
 */
#include "zarv/vask/ravik/policies/globalPolicy.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tamsk/lib/brask/system/clock.h"
#include "zarv/vask/ravik/inventory/datastore.h"
#include "zarv/vask/ravik/policies/clusterConfigCacheTestSupport.h"
#include "zarv/vask/ravik/policies/vmOperations/vmOperationsManager.h"

namespace {

using Brask::Ref;
using Brask::Service::kLogError;
using Brask::Service::kLogInfo;
using Vask::Inventory::Vm;
using Vask::Notifications::VmStateChange;
using Vask::Policies::GlobalPolicy;
using Vask::Policies::VmOperations::MonitorState;
using Vask::Policies::VmOperations::PlaceState;
using Vask::Policies::VmOperations::State;
using Vask::Policies::VmOperations::VmOperationsManager;

constexpr const char *kVm = "/dunmar/volumes/ds-1/vm-42/vm-42.cfg";
constexpr const char *kPrimary = "/dunmar/volumes/ds-1/vm-50/vm-50.cfg";
constexpr const char *kSecondary = "/dunmar/volumes/ds-1/vm-51/vm-51.cfg";
// PowerStates registers this path's datastore as a Pelvo one; on it an unknown power state is
// watched for 60 seconds instead of 10.
constexpr const char *kPelvoVm = "/dunmar/volumes/pelvo:ds-9/vm-7/vm-7.cfg";

// A VM state change with only the named fields.
struct Rec {
   // Held by reference, so copies of a Rec share one change: a setter called on a copy alters the
   // original too.
   Ref<VmStateChange> change;
   explicit Rec(const std::string &id) : change(new VmStateChange(id)) {}
   // In the cases below 0 is on, 1 is off and 2 is unknown. A record without this call has no
   // power state, which differs from 0: 0 cancels placements, none leaves the table alone.
   Rec &Power(uint32_t state) {
      change->_pwrState = state;
      return *this;
   }
   // Leaving this out is a third case beside true and false: an off record without the flag is not
   // taken for an unclean one (see noflag2 in PowerStates).
   Rec &Clean(bool clean) {
      change->_cleanPwrOff.SetValue(clean);
      return *this;
   }
   // What the record itself says about protection. It outranks the inventory, which counts for an
   // unclean power-off when the record is silent.
   Rec &Protected(bool on) {
      change->_protected.Set(on);
      return *this;
   }
   // False cancels both placements even for an unclean, protected power-off; unset acts as true.
   Rec &Desire(bool on) {
      change->_desireProtected.Set(on);
      return *this;
   }
   Rec &FtType(uint32_t type) {
      change->_type = type;
      return *this;
   }
   // FtStates names the values: 0 notConfigured, 1 disabled, 2 enabled, 3 needSecondary, 4
   // starting, 5 running. A 6 is logged as unknown and changes nothing.
   Rec &FtState(uint32_t state) {
      change->_ftState = state;
      return *this;
   }
};

class GlobalPolicyTest : public PolicyTesting::CacheFixture {
protected:
   // The body runs after the members below are built, so the queue starts with the manager and the
   // policy already in place.
   GlobalPolicyTest() : clock_(ZarvTesting::NewClock()), scoped_(clock_) { queue_->Start(true); }
   // Disabling comes first so that no further batch is queued; the drain then lets waiting work
   // finish while the policy and manager still exist, as members are destroyed after this body.
   ~GlobalPolicyTest() override {
      policy_->Disable();
      Drain();
   }

   void Drain() { PolicyTesting::DrainPolicyQueue(queue_.GetPtr()); }

   // Calls the policy directly, with no notification, queue or Enable, so the table can be read as
   // soon as this returns. All the records go in as one batch.
   void Run(const std::vector<Rec> &records) {
      std::vector<Ref<VmStateChange>> batch;
      for (const Rec &rec : records) {
         batch.push_back(rec.change);
      }
      policy_->HandleQueued(batch);
   }

   // The VM's entry in the manager's table, short: "-" for none, "Monitor(<seconds>)", or
   // "Place(<type>:<P or C> ...)".
   std::string Entry(const std::string &vmId) {
      // Held until the text is complete, because the state's own fields are read after the lookup
      // and must not change halfway.
      ZarvMutexHold hold(manager_->GetLock());
      Ref<State> state = manager_->GetTable()->Find(vmId);
      if (state.GetPtr() == nullptr) {
         return "-";
      }
      if (auto *monitor = dynamic_cast<MonitorState *>(state.GetPtr())) {
         // Times are in microseconds, so an expiry 10000000 after the creation reads
         // "Monitor(10)". Taking the difference keeps the result free of the clock's current
         // value.
         return "Monitor(" + std::to_string((monitor->GetExpirationTime() - monitor->GetCreationTime()) / 1000000) +
                ")";
      }
      if (auto *place = dynamic_cast<PlaceState *>(state.GetPtr())) {
         std::string text = "Place(";
         // The text follows the order in which GetEntries yields the types; the expected strings
         // count on VmFailover coming before FtRestartSecondary.
         for (const auto &[type, mark] : place->GetEntries()) {
            text += std::string(type == Vask::PlacementType::VmFailover ? "VmFailover" : "FtRestartSecondary") + ":" +
                    (mark == PlaceState::kPlace ? "P" : "C") + " ";
         }
         // Overwrites the space left by the last entry: "Place(VmFailover:C " becomes
         // "Place(VmFailover:C)".
         text.back() = ')';
         return text;
      }
      return state->ToString();
   }

   // Puts a VM into the inventory. The protection given here is the inventory's view, apart from
   // what a record says through Protected.
   Ref<Vm> KnownVm(const std::string &id, bool actualProtected, uint32_t type = Vm::kNonFt) {
      Ref<Vm> vm = InventoryTesting::InventoryFixture::AddVm(id, "host-17.example");
      vm->actualProtected = actualProtected;
      vm->type = type;
      return vm;
   }
   // A checkpoint FT pair on host-17.example; the test sets the pair's states.
   void FtPair(Ref<Vm> &primary, Ref<Vm> &secondary, const std::string &primaryId = kPrimary,
               const std::string &secondaryId = kSecondary) {
      primary = KnownVm(primaryId, true, Vm::kFtPrimary);
      secondary = KnownVm(secondaryId, true, Vm::kFtSecondary);
      // The link goes both ways, so the policy can get from a record about either VM to its
      // partner.
      primary->ftPairCfg = secondaryId;
      secondary->ftPairCfg = primaryId;
      // A legacy pair is made by clearing this flag afterwards on one VM, the partner of the one
      // the record is about: the secondary in FtStates, the primary in the test for becoming a
      // secondary.
      primary->isCptFt = true;
      secondary->isCptFt = true;
   }

   bool Logged(int level, const std::string &text) { return PolicyLogged(level, text); }

   ZarvTesting::WatchedClock &clock_;
   Brask::System::ScopedClock scoped_;
   // Must stay declared before the policy, which takes it in its initializer: members are built in
   // declaration order.
   Ref<VmOperationsManager> manager_{Brask::MakeRef<VmOperationsManager>(queue_)};
   Ref<GlobalPolicy> policy_{Brask::MakeRef<GlobalPolicy>(queue_, manager_, cache_)};
};

// What a powered-on VM, a running FT pair and a VM that became a secondary have in common: neither
// a failover nor a secondary restart is wanted any more.
const std::string kBothCancelled = "Place(VmFailover:C FtRestartSecondary:C)";

// Checks the power rules alone, with no FT fields set. The periods seen are 30 seconds after a
// power-off, 10 for an unknown state and 60 for an unknown state on a Pelvo datastore.
TEST_F(GlobalPolicyTest, PowerStates) {
   AddDatastore("/dunmar/volumes/pelvo:ds-9", "ds-9", {"host-17.example"}, Vask::Inventory::kDsTypePelvo);
   // These four differ in protection and in the record sent for them. With an unclean power-off,
   // known-off gives "-", known-prot gives "Monitor(30)", and known-prot2 gives "-" because its
   // record says unprotected. A VM missing from the inventory is monitored as well.
   KnownVm("/dunmar/volumes/ds-1/known-off/x.cfg", false);
   KnownVm("/dunmar/volumes/ds-1/known-prot/x.cfg", true);
   KnownVm("/dunmar/volumes/ds-1/known-prot2/x.cfg", true);
   KnownVm("/dunmar/volumes/ds-1/known-clean/x.cfg", true);
   struct Case {
      const char *what;
      Rec record;
      std::string expected;
   };
   // For a clean power-off, the inventory's protection is not enough to start monitoring but the
   // record's is: compare known-clean with clean-prot.
   const std::vector<Case> cases = {
      {"powered on cancels both", Rec("/dunmar/volumes/ds-1/on/x.cfg").Power(0), kBothCancelled},
      {"not desired protected cancels only",
       Rec("/dunmar/volumes/ds-1/undesired/x.cfg").Power(1).Clean(false).Protected(true).Desire(false), kBothCancelled},
      {"desire unset acts as true", Rec("/dunmar/volumes/ds-1/unset/x.cfg").Power(2), "Monitor(10)"},
      {"desire true", Rec("/dunmar/volumes/ds-1/desired/x.cfg").Power(2).Desire(true), "Monitor(10)"},
      {"unknown on a Pelvo datastore", Rec(kPelvoVm).Power(2), "Monitor(60)"},
      {"unclean off, VM not in the inventory", Rec("/dunmar/volumes/ds-1/unknown/x.cfg").Power(1).Clean(false),
       "Monitor(30)"},
      {"unclean off, known unprotected VM", Rec("/dunmar/volumes/ds-1/known-off/x.cfg").Power(1).Clean(false), "-"},
      {"unclean off, known protected VM", Rec("/dunmar/volumes/ds-1/known-prot/x.cfg").Power(1).Clean(false),
       "Monitor(30)"},
      {"unclean off, record says unprotected",
       Rec("/dunmar/volumes/ds-1/known-prot2/x.cfg").Power(1).Clean(false).Protected(false), "-"},
      {"unclean off, record says protected",
       Rec("/dunmar/volumes/ds-1/rec-prot/x.cfg").Power(1).Clean(false).Protected(true), "Monitor(30)"},
      {"clean off, known protected VM", Rec("/dunmar/volumes/ds-1/known-clean/x.cfg").Power(1).Clean(true), "-"},
      {"clean off, record says protected",
       Rec("/dunmar/volumes/ds-1/clean-prot/x.cfg").Power(1).Clean(true).Protected(true), "Monitor(30)"},
      {"off without a clean flag, protected", Rec("/dunmar/volumes/ds-1/noflag/x.cfg").Power(1).Protected(true),
       "Monitor(30)"},
      {"off without a clean flag, unset", Rec("/dunmar/volumes/ds-1/noflag2/x.cfg").Power(1), "-"},
      {"no power state", Rec("/dunmar/volumes/ds-1/nopower/x.cfg").Protected(true), "-"},
   };
   for (const Case &c : cases) {
      Run({c.record});
      EXPECT_EQ(Entry(c.record.change->_id), c.expected) << c.what;
   }
}

// Shows that both periods can be changed: 40 and 15 replace the 30 and 10 that PowerStates sees.
TEST_F(GlobalPolicyTest, MonitorPeriodsComeFromTheSettings) {
   ZarvTesting::ScopedSetting unclean("ravik.policy.uncleanPowerOffMonitorPeriod", "40");
   ZarvTesting::ScopedSetting unknown("ravik.policy.unknownStateMonitorPeriod", "15");
   // The cache and policy are built anew with the settings in force, as the fixture's own were
   // built before them. They share the fixture's manager, so Entry still finds the results.
   Ref<Vask::Policies::ClusterConfigCache> cache = Brask::MakeRef<Vask::Policies::ClusterConfigCache>(queue_);
   Ref<GlobalPolicy> policy = Brask::MakeRef<GlobalPolicy>(queue_, manager_, cache);
   policy->HandleQueued({Rec(kVm).Power(1).Clean(false).change, Rec(kPrimary).Power(2).change});
   EXPECT_EQ(Entry(kVm), "Monitor(40)");
   EXPECT_EQ(Entry(kPrimary), "Monitor(15)");
}

// A power value outside the known ones is logged but does not end the handling of the record: FT
// state 5, running, still cancels both placements.
TEST_F(GlobalPolicyTest, UnknownPowerStateStillRunsTheFtRules) {
   Ref<Vm> primary;
   Ref<Vm> secondary;
   FtPair(primary, secondary);
   Run({Rec(kPrimary).Power(9).FtState(5)});
   EXPECT_TRUE(Logged(kLogError, "Received unknown VM power state value: 9"));
   EXPECT_EQ(Entry(kPrimary), kBothCancelled);
}

// The record is about the secondary, yet both VMs get an entry. The primary is watched for the 30
// seconds of an unclean power-off, not the 10 of an unknown state.
TEST_F(GlobalPolicyTest, UncleanSecondaryWithUncleanPrimaryMonitorsThePair) {
   Ref<Vm> primary;
   Ref<Vm> secondary;
   FtPair(primary, secondary);
   primary->powerState = Vm::kPowerUnknown;
   primary->cleanPowerOff = false;
   Run({Rec(kSecondary).Power(1).Clean(false)});
   EXPECT_TRUE(Logged(kLogInfo, std::string("Requesting primary VM ") + kPrimary +
                                   " power monitoring as its secondary VM " + kSecondary +
                                   " was also uncleanly powered off"));
   EXPECT_EQ(Entry(kPrimary), "Monitor(30)");
   EXPECT_EQ(Entry(kSecondary), "Monitor(30)");
}

// With its primary running, a lost secondary is left alone, although the same unclean power-off of
// a protected VM outside FT would be monitored.
TEST_F(GlobalPolicyTest, UncleanSecondaryAloneIsIgnored) {
   Ref<Vm> primary;
   Ref<Vm> secondary;
   FtPair(primary, secondary);
   primary->powerState = Vm::kPoweredOn;
   // The inventory's protection does not restart a secondary on its own.
   Run({Rec(kSecondary).Power(1).Clean(false)});
   EXPECT_TRUE(Logged(kLogInfo, std::string("Ignoring uncleanly powered off FT secondary VM ") + kSecondary));
   EXPECT_EQ(Entry(kPrimary), "-");
   EXPECT_EQ(Entry(kSecondary), "-");
   // Its record saying protected does.
   Run({Rec(kSecondary).Power(1).Clean(false).Protected(true)});
   EXPECT_EQ(Entry(kSecondary), "Monitor(30)");
}

// Each record names the primary, and restarts of the secondary are entered under the primary's
// path; the secondary's own entry stays "-" throughout.
TEST_F(GlobalPolicyTest, FtStates) {
   struct Case {
      const char *what;
      uint32_t ftState;
      // Without a value the record carries no power state, so the result comes from the FT rules
      // alone.
      std::optional<uint32_t> power;
      bool legacy;
      std::string expected;
   };
   const std::vector<Case> cases = {
      {"notConfigured", 0, std::nullopt, false, "Place(FtRestartSecondary:C)"},
      {"disabled", 1, std::nullopt, false, "Place(FtRestartSecondary:C)"},
      {"enabled", 2, std::nullopt, false, "-"},
      {"needSecondary", 3, std::nullopt, false, "Place(FtRestartSecondary:P)"},
      // The power-on cancels first, then the secondary restart is placed again.
      {"needSecondary, powered on", 3, 0u, false, "Place(VmFailover:C FtRestartSecondary:P)"},
      {"needSecondary while off only cancels", 3, 1u, false, "Place(FtRestartSecondary:C)"},
      {"needSecondary, legacy pair", 3, std::nullopt, true, "-"},
      {"starting", 4, std::nullopt, false, "-"},
      {"running", 5, std::nullopt, false, kBothCancelled},
      {"above running", 6, std::nullopt, false, "-"},
   };
   int n = 0;
   for (const Case &c : cases) {
      // The number is the case's index and is raised in the second path, so both paths of a pair
      // share it. The log check after the loop names ft-5p, the sixth case; a case put in before
      // it shifts that name.
      std::string primaryId = "/dunmar/volumes/ds-1/ft-" + std::to_string(n) + "p/x.cfg";
      std::string secondaryId = "/dunmar/volumes/ds-1/ft-" + std::to_string(n++) + "s/x.cfg";
      Ref<Vm> primary;
      Ref<Vm> secondary;
      FtPair(primary, secondary, primaryId, secondaryId);
      secondary->isCptFt = !c.legacy;
      Rec record = Rec(primaryId).FtState(c.ftState);
      if (c.power) {
         record.Power(*c.power);
      }
      Run({record});
      EXPECT_EQ(Entry(primaryId), c.expected) << c.what;
      EXPECT_EQ(Entry(secondaryId), "-") << c.what;
   }
   EXPECT_TRUE(Logged(kLogError, "Received unknown VM FT state value: 6"));
   EXPECT_TRUE(Logged(Brask::Service::kLogVerbose,
                      "primary VM /dunmar/volumes/ds-1/ft-5p/x.cfg power state is powered off. Cancelling any "
                      "outstanding restarts of its secondary vm."));
}

// The record says no more than that a VM is now a secondary; what happens to its primary depends
// on the primary's state in the inventory.
TEST_F(GlobalPolicyTest, BecomingSecondaryRestartsThePrimaryWhenItNeedsIt) {
   // A flag that was never set must stay apart from a false one: an off primary is restarted for
   // kNo, but not for kUnset or kYes.
   enum Tri { kUnset, kNo, kYes };
   struct Case {
      const char *what;
      uint32_t primaryPower;
      uint32_t primaryFtState;
      Tri primaryClean;
      bool marked;
      bool legacy;
      bool primaryKnown;
      std::string primaryEntry;
   };
   // A primary that is on can get a secondary restart, one that is off or unknown can get a
   // failover. The third case differs from the first by the mark alone, which is enough to
   // suppress the placement.
   const std::vector<Case> cases = {
      {"primary needs a secondary", Vm::kPoweredOn, 3, kUnset, false, false, true, "Place(FtRestartSecondary:P)"},
      {"primary needs one, legacy pair", Vm::kPoweredOn, 3, kUnset, false, true, true, "-"},
      {"primary needs one, marked", Vm::kPoweredOn, 3, kUnset, true, false, true, "-"},
      {"primary runs", Vm::kPoweredOn, 5, kNo, false, false, true, "-"},
      {"primary off uncleanly", Vm::kPoweredOff, 1, kNo, false, false, true, "Place(VmFailover:P)"},
      {"primary unknown, unclean", Vm::kPowerUnknown, 2, kNo, false, false, true, "Place(VmFailover:P)"},
      {"primary off cleanly", Vm::kPoweredOff, 1, kYes, false, false, true, "-"},
      {"primary off, clean unknown", Vm::kPoweredOff, 1, kUnset, false, false, true, "-"},
      {"primary not in the inventory", Vm::kPoweredOff, 1, kNo, false, false, false, "-"},
   };
   int n = 0;
   for (const Case &c : cases) {
      std::string primaryId = "/dunmar/volumes/ds-1/sec-" + std::to_string(n) + "p/x.cfg";
      std::string secondaryId = "/dunmar/volumes/ds-1/sec-" + std::to_string(n++) + "s/x.cfg";
      Ref<Vm> primary;
      Ref<Vm> secondary;
      FtPair(primary, secondary, primaryId, secondaryId);
      primary->powerState = c.primaryPower;
      primary->ftState = c.primaryFtState;
      if (c.primaryClean != kUnset) {
         primary->cleanPowerOff = c.primaryClean == kYes;
      }
      primary->isCptFt = !c.legacy;
      if (c.marked) {
         ZarvMutexHold hold(inventory_->GetLock());
         // The reference stored is empty: having the key in the map is what marks the primary.
         FtMarks()[primaryId] = Ref<Brask::System::ScheduledItem>();
      }
      if (!c.primaryKnown) {
         ZarvMutexHold hold(inventory_->GetLock());
         // Removed after the pair is linked, so the secondary still names a primary that the
         // inventory can't find.
         Vms().erase(primaryId);
      }
      Run({Rec(secondaryId).FtType(Vm::kFtSecondary)});
      // The secondary's own placements are cancelled in every case, whatever becomes of the
      // primary.
      EXPECT_EQ(Entry(secondaryId), kBothCancelled) << c.what;
      EXPECT_EQ(Entry(primaryId), c.primaryEntry) << c.what;
   }
   EXPECT_TRUE(Logged(kLogInfo,
                      "Requesting restart of FT primary /dunmar/volumes/ds-1/sec-4p/x.cfg for FT secondary "
                      "/dunmar/volumes/ds-1/sec-4s/x.cfg as its power state is unknown and it was uncleanly "
                      "powered-off"));
}

// A batch queued before a disable must not act later, even when the policy is enabled again by the
// time the queue gets to it.
TEST_F(GlobalPolicyTest, BatchQueuedBeforeADisableIsDropped) {
   // A queue of its own, started only after the switch, so that the batch surely waits.
   Ref<Vask::WorkQueue> queue = Brask::MakeRef<Vask::WorkQueue>("PolicyManager", 1);
   Ref<GlobalPolicy> policy = Brask::MakeRef<GlobalPolicy>(queue, manager_, cache_);
   // Enabled before the notification, since the batch has to be accepted and queued for the test
   // to mean anything.
   ASSERT_TRUE(policy->Enable());
   Ref<Vask::Notifications::Notification<VmStateChange>> notification(
      new Vask::Notifications::Notification<VmStateChange>(Rec(kVm).Power(2).change));
   Vask::Notifications::Notify(notification.GetPtr());
   ASSERT_TRUE(policy->Disable());
   ASSERT_TRUE(policy->Enable());
   queue->Start(true);
   PolicyTesting::DrainPolicyQueue(queue.GetPtr());
   EXPECT_EQ(Entry(kVm), "-");
   // Keeps this second policy out of the next notification; it writes to the same manager, and the
   // last check is about the fixture's policy.
   policy->Disable();

   // While enabled, a batch reaches the policy.
   ASSERT_TRUE(policy_->Enable());
   Vask::Notifications::Notify(notification.GetPtr());
   Drain();
   EXPECT_EQ(Entry(kVm), "Monitor(10)");
}

// A failover dump is brief, while one asked for by a user adds the work queue and the base
// classes.
TEST_F(GlobalPolicyTest, Dump) {
   Ref<Brask::StringWriter> writer = Brask::CreateStringWriter();
   Vask::Notifications::DumpStateChange failover(Ref<Brask::Writer>(writer.GetPtr()),
                                                 Vask::Notifications::DumpStateChange::kFailoverStart);
   policy_->Dump(failover, 2);
   std::string text = writer->GetString();
   // Starting the search at 0 makes this a test of the prefix. Indent 2 puts the name at column 2
   // and its fields four further in, at column 6.
   EXPECT_EQ(text.rfind("  GlobalPolicy = (object)\n      _vmOpManager = 0x", 0), 0u) << text;
   // Two line ends mean the object's line and one field, so nothing of the longer dump has slipped
   // in.
   EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 2) << text;

   Ref<Brask::StringWriter> full = Brask::CreateStringWriter();
   Vask::Notifications::DumpStateChange user(Ref<Brask::Writer>(full.GetPtr()),
                                             Vask::Notifications::DumpStateChange::kUser);
   policy_->Dump(user, 0);
   text = full->GetString();
   // DISABLED is expected because this test never enables the policy.
   for (const char *line : {"    _workQueue = 0x", "    base class = QueueingListener<VmStateChange>\n",
                            "    base class = Policy\n        Policy = (object)\n            _state = DISABLED\n"}) {
      EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
   }
}

}  // namespace
