// The protection operations: the VM changes each builds, the batches it queues (also empty ones)
// and the initial protected list announced before its changes are applied.

#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "zarv/vask/ravik/inventory/inventoryTestSupport.h"
#include "zarv/vask/ravik/inventory/vm.h"

namespace InventoryTesting {
namespace {

using Brask::Service::kLogVerbose;
using Vask::Inventory::Vm;
using Vask::Notifications::InitialProtectedList;
using Vask::Notifications::Notification;
using Vask::Notifications::VmStateChange;
using Batch = std::vector<Ref<VmStateChange>>;

// The protection attributes of a change as one text: absent fields are left out.
std::string Protection(const VmStateChange &c) {
   std::string text = c._id;
   // Unset and false must stay distinguishable: an unset flag adds nothing, while false adds, for
   // example, " protected=0".
   auto tri = [&](const char *name, const Vask::TriBool &b) {
      if (b.IsSet()) {
         text += std::string(" ") + name + "=" + (b.IsTrue() ? "1" : "0");
      }
   };
   if (c._pwrState.isSet) {
      text += " pwr=" + std::to_string(c._pwrState.value);
   }
   tri("protected", c._protected);
   tri("desire", c._desireProtected);
   tri("unprotectReq", c._unProtectReq);
   tri("cptFt", c._isCptFt);
   // These fields have three states: absent adds nothing, set to null gives "null", and a value
   // gives its number. The difference matters because null tells the apply to clear something,
   // while absent says nothing about it.
   if (c._memRes.IsSet()) {
      text += " memRes=" + (c._memRes.IsNull() ? std::string("null") : std::to_string(c._memRes.value));
   }
   if (c._cpuRes.IsSet()) {
      text += " cpuRes=" + (c._cpuRes.IsNull() ? std::string("null") : std::to_string(c._cpuRes.value));
   }
   if (c._overhead.isSet) {
      text += " overhead=" + std::to_string(c._overhead.value);
   }
   if (c._ftPaircfg.IsSet()) {
      text += " pair=" + (c._ftPaircfg.IsNull() ? std::string("null") : c._ftPaircfg.value);
   }
   if (c._vmFaultDomainId.isSet) {
      text += " fd=" + c._vmFaultDomainId.value;
   }
   return text;
}

// Turns the records into plain text, so that expectations compare by content instead of by pointer
// and a failure prints readable attributes.
std::vector<std::string> Texts(const Batch &batch) {
   std::vector<std::string> out;
   for (const Ref<VmStateChange> &change : batch) {
      out.push_back(Protection(*change));
   }
   return out;
}

// Gives the tests a choice: after CaptureBatches the batches end in batches_ as text, and without
// it they take the inventory's normal path to the update queue.
class ProtectionTest : public InventoryFixture {
protected:
   // The hook captures this fixture, so it has to be removed before the members it writes to are
   // destroyed.
   ~ProtectionTest() override { ProtectionBatches() = nullptr; }

   // Every batch handed over, not applied.
   void CaptureBatches() {
      // While this hook is set, QueueProtectionChanges calls it instead of QueueVmChanges, so the
      // inventory's VMs stay as they were.
      ProtectionBatches() = [this](const Batch &batch) {
         std::lock_guard<std::mutex> hold(mutex_);
         batches_.push_back(Texts(batch));
      };
   }
   // Returns a copy made under the mutex, so the caller can compare it without holding anything.
   std::vector<std::vector<std::string>> Batches() {
      std::lock_guard<std::mutex> hold(mutex_);
      return batches_;
   }

   std::mutex mutex_;
   std::vector<std::vector<std::string>> batches_;
};

TEST_F(ProtectionTest, EachIdOperationQueuesOneBatchOfItsAttributes) {
   CaptureBatches();
   // Written in reverse on purpose: std::set sorts its elements, so the expected batches start
   // with vm-a.
   const std::set<std::string> ids = {"vm-b", "vm-a"};
   struct Case {
      const char *name;
      std::function<void(const std::set<std::string> &)> call;
      std::vector<std::string> batch;  // for ids, in the set's order
   } cases[] = {
      {"desired true",
       [&](const std::set<std::string> &s) { inventory_->QueueDesiredProtectionChanges(s, true); },
       {"vm-a desire=1", "vm-b desire=1"}},
      {"desired false",
       [&](const std::set<std::string> &s) { inventory_->QueueDesiredProtectionChanges(s, false); },
       {"vm-a desire=0", "vm-b desire=0"}},
      {"protected",
       [&](const std::set<std::string> &s) { inventory_->QueueProtectedVms(s); },
       {"vm-a pwr=2 protected=1 desire=1", "vm-b pwr=2 protected=1 desire=1"}},
      {"unprotected",
       [&](const std::set<std::string> &s) { inventory_->QueueUnprotectedVms(s); },
       {"vm-a protected=0", "vm-b protected=0"}},
      {"unprotect requests",
       [&](const std::set<std::string> &s) {
          // Passing the ids from last to first gives vm-b, vm-a. If the operation sorted them, the
          // result would differ from the expected text.
          inventory_->QueueUnprotectRequests(std::vector<std::string>(s.rbegin(), s.rend()));
       },
       // A vector keeps its own order.
       {"vm-b unprotectReq=1", "vm-a unprotectReq=1"}},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.name);
      // Needs no mutex here, because the hook runs directly inside the calls below, on this same
      // thread.
      batches_.clear();
      c.call(ids);
      // The id operations have no early return for empty input: OnePerId builds an empty batch and
      // it is queued like any other.
      c.call({});
      // Two batches for each case: the one for both ids, then the empty one. A change queued per
      // VM instead of per call would give a different count.
      std::vector<std::vector<std::string>> expected = {c.batch, {}};
      EXPECT_EQ(Batches(), expected) << "an empty set still gives its (empty) batch";
   }
}

// One record has all protection attributes and the other almost none, so the expected texts show
// both what is copied and how missing values are represented.
TEST_F(ProtectionTest, InitialListCarriesEachRecordsProtection) {
   CaptureBatches();
   Ref<Vm> paired(new Vm());
   paired->id = "/dunmar/volumes/ds1/vm-1/vm-1.cfg";
   paired->actualProtected = true;
   paired->desiredProtected = false;  // the list's own protection decides both
   paired->memReservation = 512;
   paired->cpuReservation = 1000;
   paired->memOverhead = 64;
   paired->ftPairCfg = std::string("/dunmar/volumes/ds2/vm-1/vm-1.cfg");
   paired->isCptFt = true;
   // The id counts only together with its flag on the next line; without the flag the change's
   // field stays absent, as for the second record.
   paired->faultDomainId = "fd-1";
   paired->hasFaultDomainId = true;
   Ref<Vm> plain(new Vm());
   plain->id = "/dunmar/volumes/ds1/vm-2/vm-2.cfg";
   // Set to true to show that it is ignored: the expected text has desire=0, taken from
   // actualProtected, which this record leaves false.
   plain->desiredProtected = true;

   // Both records belong to one call and so to one batch, in the order of the vector.
   inventory_->QueueInitialProtectedList("/dunmar/volumes/ds1", {paired, plain});
   std::vector<std::vector<std::string>> expected = {
      {"/dunmar/volumes/ds1/vm-1/vm-1.cfg pwr=2 protected=1 desire=1 cptFt=1 memRes=512 cpuRes=1000 overhead=64 "
       "pair=/dunmar/volumes/ds2/vm-1/vm-1.cfg fd=fd-1",
       // No partner: set and null; no fault domain: absent; an unset compatibility flag stays unset.
       "/dunmar/volumes/ds1/vm-2/vm-2.cfg pwr=2 protected=0 desire=0 memRes=0 cpuRes=0 overhead=0 pair=null"}};
   // The reservations and the overhead of the second record appear as 0 and not as absent, because
   // the change sets them without a condition.
   EXPECT_EQ(Batches(), expected);
   EXPECT_TRUE(Logged(kLogVerbose, "Adding 2 vms for datastore /dunmar/volumes/ds1"));
}

// Records the protected lists and VM batches announced, in one sequence; when a list arrives it
// also notes which of its VMs the inventory does not have yet.
class Sequence : public Vask::Notifications::NotificationHandler<InitialProtectedList>,
                 public Vask::Notifications::NotificationHandler<VmStateChange>,
                 public Brask::ObjectImpl {
public:
   // Keeps a plain pointer, so the inventory has to outlive the period in which this handler is
   // registered.
   explicit Sequence(InventoryManagerImpl *inventory) : _inventory(inventory) {}
   void Handle(const Notification<InitialProtectedList> *n) override {
      for (const auto &list : n->changes) {
         std::string text = "list " + list->_datastore;
         for (const std::string &id : list->_vmIds) {
            Ref<Vm> vm;
            // The lookup happens while the announcement is being delivered. Had the changes been
            // applied first, GetVm would find the VM and the "(absent)" suffix would be missing.
            text += " " + id + (_inventory->GetVm(id, vm) ? "" : "(absent)");
         }
         Add(text);
      }
   }
   // Only the size is noted, which is enough to tell an empty batch ("vms 0") from no batch at
   // all.
   void Handle(const Notification<VmStateChange> *n) override { Add("vms " + std::to_string(n->changes.size())); }
   std::vector<std::string> Events() {
      std::lock_guard<std::mutex> hold(_mutex);
      return _events;
   }

private:
   void Add(const std::string &event) {
      // Held just for the append: the inventory lookup in Handle is done before this, so the two
      // locks are not nested.
      std::lock_guard<std::mutex> hold(_mutex);
      _events.push_back(event);
   }
   InventoryManagerImpl *_inventory;
   std::mutex _mutex;
   std::vector<std::string> _events;
};

// Leaves the capture hook unset, so the batches pass through the real update queue and the order
// of announcement and changes can be observed.
class ProtectionQueueTest : public ProtectionTest {
protected:
   // sequence_ is already built when this body runs. It is registered once for each notification
   // type, since each has its own handler interface.
   ProtectionQueueTest() {
      Vask::Notifications::AddListener<InitialProtectedList>(sequence_.GetPtr());
      Vask::Notifications::AddListener<VmStateChange>(sequence_.GetPtr());
   }
   ~ProtectionQueueTest() override {
      // Drained before the listeners are removed, so that work a test left queued is still
      // delivered to a live, registered handler.
      Drain();
      Vask::Notifications::RemoveListener<InitialProtectedList>(sequence_.GetPtr());
      Vask::Notifications::RemoveListener<VmStateChange>(sequence_.GetPtr());
   }
   // inventory_ belongs to a base class, so it exists before this member is built and is destroyed
   // after it.
   Ref<Sequence> sequence_{new Sequence(inventory_.GetPtr())};
};

TEST_F(ProtectionQueueTest, TheListIsAnnouncedBeforeItsChangesApply) {
   Ref<Vm> listed(new Vm());
   listed->id = "vm-1";
   listed->actualProtected = true;
   listed->memReservation = 256;

   // The inventory does not have vm-1 yet; the list's change is what adds it.
   inventory_->QueueInitialProtectedList("ds1", {listed});
   Drain();
   // The suffix shows that the list arrived while vm-1 was unknown, and the second event is the
   // batch with its one change.
   std::vector<std::string> expected = {"list ds1 vm-1(absent)", "vms 1"};
   EXPECT_EQ(sequence_->Events(), expected);
   Ref<Vm> applied;
   ASSERT_TRUE(inventory_->GetVm("vm-1", applied));
   EXPECT_TRUE(applied->actualProtected);
   // The test left desiredProtected unset on the listed record; the value comes from
   // actualProtected, which fills both fields of the change.
   EXPECT_TRUE(applied->desiredProtected) << "the list's protection is also the desired one";
   EXPECT_EQ(applied->memReservation, 256u);
}

TEST_F(ProtectionQueueTest, AnEmptyListQueuesNothingWhileAnEmptySetIsOneEmptyBatch) {
   // An empty list is logged and then dropped before the announcement is built, so neither a list
   // nor a batch event appears.
   inventory_->QueueInitialProtectedList("ds1", {});
   Drain();
   EXPECT_TRUE(sequence_->Events().empty());
   EXPECT_TRUE(Logged(kLogVerbose, "Adding 0 vms for datastore ds1"));

   inventory_->QueueDesiredProtectionChanges({}, true);
   Drain();
   EXPECT_EQ(sequence_->Events(), std::vector<std::string>{"vms 0"});
}

}  // namespace
}  // namespace InventoryTesting
