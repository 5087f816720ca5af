/*
 * Drives whole isolation runs of the policy on a simulated clock, against a mocked cluster manager
 * and mocked host operations. The run has its own thread, so a test moves the clock second by
 * second and after a step waits until the policy has published a later wake-up (or none) before it
 * looks at the effects. The mocks note what the run asks and at which second, and keep the
 * callbacks, so the test decides when and how a lock check, a power-off file or a host operation
 * is answered. Answering runs the policy's next step on the test's thread, inside that call. Both
 * threads reach the records under mutex_, which must be free whenever a callback enters the
 * policy. Tests that go through several isolations have to end one run before they reset the
 * records and the inventory for the next.
 */
#include "zarv/vask/ravik/policies/localIsolationPolicy.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include "tamsk/tamskTypes.h"
#include "testing/mocks/cluster/mockClusterManager.h"
#include "testing/mocks/inventory/mockInventoryOperationProvider.h"
#include "zarv/common/zarvTime.h"
#include "zarv/vask/ravik/core/dumpRecorderTestSupport.h"
#include "zarv/vask/ravik/core/eventManagerTestSupport.h"
#include "zarv/vask/ravik/policies/clusterConfigCacheTestSupport.h"

namespace {

using Brask::Ref;
using Brask::Service::kLogError;
using Brask::Service::kLogInfo;
using Brask::Service::kLogVerbose;
using Brask::Service::kLogWarning;
using ClusterMocks::MockClusterManager;
using DumpTesting::DumpRecorder;
using InventoryMocks::MockInventoryOperationProvider;
using testing::_;
using testing::NiceMock;
using Vask::Cluster::ClusterManager;
using Vask::Notifications::DumpStateChange;
using Vask::Notifications::IsolationChange;
using Vask::Notifications::Notification;
using Vask::Policies::LocalIsolationPolicy;

using ZarvCommon::kSecond;
// The paths double as the datastore names of the lock checks. A test picks the type separately
// through AddDatastore, so the name alone does not decide how a datastore is checked.
const std::string kNfs = "/dunmar/volumes/ds-nfs";
const std::string kDunmar = "/dunmar/volumes/ds-dunmar";

// Builds a VM id that starts with its datastore's path, by which the run groups VMs: VmOn(kNfs,
// "vm-1") gives "/dunmar/volumes/ds-nfs/vm-1/vm-1.cfg", which lands under kNfs.
std::string VmOn(const std::string &ds, const std::string &name) { return ds + "/" + name + "/" + name + ".cfg"; }

// The policy under test with its surroundings replaced: clock, cluster manager, host operations,
// dump listener and event host. The default mock actions only record and keep callbacks; nothing
// but a lock check with a preset answer is answered without the test asking for it.
class IsolationPolicyTest : public PolicyTesting::CacheFixture {
protected:
   // What the policy asked of the cluster manager and the host, at which second of the test.
   struct Call {
      std::string what;
      // The datastore for a "check", the VM for the other kinds.
      std::string id;
      int64_t second;
   };

   // Everything is hooked up before the first Announce, since from then on the run's thread may
   // call the mocks. ON_CALL on nice mocks sets behaviour without expectations, so a test asserts
   // on the recorded calls, and may replace a default by a later ON_CALL.
   IsolationPolicyTest() {
      start_ = clock_.MonotonicMicros();
      ON_CALL(*cluster_, GetHostId(_)).WillByDefault([](std::string &id) { id = "host-1"; });
      ON_CALL(*cluster_, CheckIfDatastoreLocked(_, _))
         .WillByDefault([this](const std::string &ds, const ClusterManager::LockStateCallback &callback) {
            // A unique_lock rather than a lock_guard, because it is released by hand before the
            // answer: the callback enters the policy, and a recorder reached from there would lock
            // the same non-recursive mutex.
            std::unique_lock<std::mutex> hold(mutex_);
            calls_.push_back({"check", ds, Second()});
            lockChecks_.push_back(callback);
            // An entry for this datastore wins over the common answer_, even when that entry is 0.
            int answer = answers_.count(ds) != 0 ? answers_[ds] : answer_;
            hold.unlock();
            // A preset answer arrives on the caller's thread before the check returns. With 0 the
            // callback just stays in lockChecks_ for the test to call, or to leave unanswered.
            if (answer != 0) {
               callback(ds, static_cast<ClusterManager::LockState>(answer));
            }
            return true;
         });
      ON_CALL(*cluster_, CreatePowerOffFile(_, _))
         .WillByDefault([this](const std::string &vmId, const ClusterManager::PowerOffFileCallback &callback) {
            std::lock_guard<std::mutex> hold(mutex_);
            calls_.push_back({"file", vmId, Second()});
            // Kept until FileWritten answers it; the true returned below tells the policy that the
            // request was taken, so it waits for the callback.
            files_.emplace_back(vmId, callback);
            return true;
         });
      // VMs without an entry in cancelStatus_ get 1. The flapping test sets 0 for a file that can
      // still be withdrawn and 2 for one that is being written.
      ON_CALL(*cluster_, CancelStatus(_)).WillByDefault([this](const std::string &vmId) {
         std::lock_guard<std::mutex> hold(mutex_);
         calls_.push_back({"cancelStatus", vmId, Second()});
         auto found = cancelStatus_.find(vmId);
         return found != cancelStatus_.end() ? found->second : 1u;
      });
      ON_CALL(*cluster_, RemovePowerOffFile(_)).WillByDefault([this](const std::string &vmId) {
         Record("removeFile", vmId);
      });
      // Takes effect beyond this object, so the destructor publishes an empty reference again once
      // the run has gone.
      ClusterManager::PublishForTest(Ref<ClusterManager>(cluster_.GetPtr()));
      // The three operations share one signature, so one recorder serves them all. The name is
      // copied into a string and captured by value because the lambda outlives the loop pass.
      for (const char *op : {"powerOff", "terminate", "shutdown"}) {
         std::string name = op;
         auto record = [this, name](const std::string &vmId,
                                    const MockInventoryOperationProvider::CompletionCallback &done,
                                    const MockInventoryOperationProvider::ErrorCallback &failed) {
            std::lock_guard<std::mutex> hold(mutex_);
            calls_.push_back({name, vmId, Second()});
            // The operation stays open until Complete or FailWithFault picks it, so a test can
            // look at the state while the host is still busy.
            ops_.push_back({name, vmId, done, failed});
         };
         if (name == "powerOff") {
            ON_CALL(*host_, PowerOffAsync(_, _, _)).WillByDefault(record);
         } else if (name == "terminate") {
            ON_CALL(*host_, TerminateAsync(_, _, _)).WillByDefault(record);
         } else {
            ON_CALL(*host_, ShutdownGuestAsync(_, _, _)).WillByDefault(record);
         }
      }
      policy_->SetOperationProvider(Ref<Vask::Inventory::InventoryOperationProvider>(host_.GetPtr()));
      Vask::Notifications::AddListener<DumpStateChange>(dumps_.GetPtr());
      // Draws off whatever is queued already, so that the event counts of a test cover only what
      // its own policy posted.
      EventTesting::TakeEvents();
      EventTesting::TakePlainEvents();
   }

   // The run has to end here, in the body, while clock, mocks and inventory still exist: members
   // and base are destroyed only afterwards. Ending isolation is enough, as the run stops at its
   // next pass.
   ~IsolationPolicyTest() override {
      // No run may outlive the test: end isolation and let the run see it.
      Announce(false);
      // At most 100 simulated seconds, more than the longest start delay used here (45 s). A test
      // that leaves a run pending right after its announcement, for instance, needs 30 steps to
      // let it start and end. The expectation below reports a run that is still there.
      for (int i = 0; i < 100 && policy_->GetNextWakeForTest() != 0; ++i) {
         Step(kSecond);
      }
      EXPECT_EQ(policy_->GetNextWakeForTest(), 0);
      Vask::Notifications::RemoveListener<DumpStateChange>(dumps_.GetPtr());
      ClusterManager::PublishForTest(Ref<ClusterManager>());
   }

   // Whole seconds since start_, rounded down: 64,999,999 microseconds count as 64. Tests with
   // several cases set start_ anew, so that each case counts from its own isolation.
   int64_t Second() const { return (clock_.MonotonicMicros() - start_) / kSecond; }
   void Record(const std::string &what, const std::string &id) {
      std::lock_guard<std::mutex> hold(mutex_);
      calls_.push_back({what, id, Second()});
   }

   // Calls Handle directly on the test's thread, so it works whether or not the policy has been
   // enabled as a listener, also after a Disable.
   void Announce(bool isolated) {
      Ref<Notification<IsolationChange>> notification(new Notification<IsolationChange>(new IsolationChange(isolated)));
      policy_->Handle(notification.GetPtr());
   }

   // The run (or its pending start) sleeps until a later point of the clock, or there is none.
   bool Idle() {
      // A wake at or before the present time means that the run is due but has not yet got to its
      // next sleep, so its effects may still be missing.
      int64_t wake = policy_->GetNextWakeForTest();
      return wake == 0 || wake > clock_.MonotonicMicros();
   }
   // Advancing the clock only makes the run's thread runnable; the wait lets it do its pass and
   // publish the next wake. Without it the checks of a test would race with that thread. The
   // assertion leaves only this function, so a caller's loop goes on after a failure.
   void Step(int64_t micros) {
      clock_.Advance(micros);
      ASSERT_TRUE(ZarvTesting::Eventually([&] { return Idle(); }));
   }
   // Second by second up to the second of the test.
   void RunTo(int64_t second) {
      // Small steps matter because calls are stamped with the clock at the time they are made: one
      // jump from 30 to 130 would stamp the check due at 60 with 130. A second already reached
      // does nothing.
      while (Second() < second) {
         Step(kSecond);
      }
   }

   // The calls of one kind, as "id@second".
   std::vector<std::string> Calls(const std::string &what) {
      // Copies out in the order of recording, so comparing the whole vector also catches an extra,
      // missing or misplaced call.
      std::lock_guard<std::mutex> hold(mutex_);
      std::vector<std::string> out;
      for (const Call &call : calls_) {
         if (call.what == what) {
            out.push_back(call.id + "@" + std::to_string(call.second));
         }
      }
      return out;
   }
   // Answers the oldest unanswered host operation of that VM.
   void Complete(const std::string &what, const std::string &vmId, bool success = true) {
      // The callbacks are copied and the entry is erased under mutex_, but called only after the
      // block. Failing a shutdown, for example, makes the policy issue a power-off within the same
      // call, and its recorder locks mutex_ and appends to ops_.
      MockInventoryOperationProvider::CompletionCallback done;
      MockInventoryOperationProvider::ErrorCallback failed;
      {
         std::lock_guard<std::mutex> hold(mutex_);
         auto found =
            std::find_if(ops_.begin(), ops_.end(), [&](const Op &op) { return op.what == what && op.vmId == vmId; });
         ASSERT_NE(found, ops_.end()) << what << " " << vmId;
         done = found->done;
         failed = found->failed;
         ops_.erase(found);
      }
      if (success) {
         done();
      } else {
         // The exception lives on this stack frame, so the pointer handed to the policy holds only
         // for the length of the call.
         Brask::Exception failure("host agent gone");
         failed(&failure);
      }
   }
   // Fails the oldest unanswered host operation of that VM with the host's fault.
   template <class Fault>
   void FailWithFault(const std::string &what, const std::string &vmId) {
      // Same hand-over as in Complete: take the callback out under the lock, call it without.
      MockInventoryOperationProvider::ErrorCallback failed;
      {
         std::lock_guard<std::mutex> hold(mutex_);
         auto found =
            std::find_if(ops_.begin(), ops_.end(), [&](const Op &op) { return op.what == what && op.vmId == vmId; });
         ASSERT_NE(found, ops_.end()) << what << " " << vmId;
         failed = found->failed;
         ops_.erase(found);
      }
      // The policy receives faults as exceptions, so the fault is thrown and caught here to get
      // the exception object that carries it. The callback has to run inside the handler, because
      // the caught object ends with it.
      Ref<Fault> fault(new Fault());
      try {
         fault->ThrowFault();
      } catch (Pektra::MethodFault::Exception &e) {
         failed(&e);
      }
   }
   // Answers the file request of that VM. A status of done makes the policy apply the VM's
   // response before this returns, an error makes it terminate the VM instead; both record host
   // calls, hence the callback outside the lock.
   void FileWritten(const std::string &vmId, ClusterManager::PowerOffFileOpStatus status) {
      ClusterManager::PowerOffFileCallback callback;
      {
         std::lock_guard<std::mutex> hold(mutex_);
         auto found = std::find_if(files_.begin(), files_.end(), [&](const auto &file) { return file.first == vmId; });
         ASSERT_NE(found, files_.end()) << vmId;
         callback = found->second;
         files_.erase(found);
      }
      callback(vmId, status);
   }

   // The cluster's defaults and the host's settings: host monitoring on unless asked otherwise.
   void Configure(const std::string &isolation, const std::string &priority = "medium",
                  const std::vector<PolicyTesting::VmEntry> &vms = {}, const PolicyTesting::Options &options = {},
                  const std::string &hostMonitoring = "enabled") {
      // Builds the cluster side first: the response and restart priority set here count for VMs
      // whose own settings leave them open. With no options the option array stays unset instead
      // of empty.
      Ref<Tamsk::Cluster::TeskConfigInfo> ha = PolicyTesting::Ha();
      ha->hostMonitoring = hostMonitoring;
      Ref<Tamsk::Cluster::TeskVmSettings> defaults = PolicyTesting::VmSettings({}, {}, priority);
      defaults->isolationResponse = isolation;
      ha->defaultVmSettings = defaults;
      if (!options.empty()) {
         ha->option = PolicyTesting::OptionArray(options);
      }
      Apply(PolicyTesting::Config(ha, vms));
   }
   // Settings of one VM for Configure. A nullopt leaves the field unset, which is not the same as
   // naming the cluster's value: an agent VM gets "none" for an unset response but the cluster's
   // response for "clusterIsolationResponse".
   static PolicyTesting::VmEntry Own(const std::string &vmId, const std::optional<std::string> &isolation,
                                     const std::optional<std::string> &priority = std::nullopt) {
      Ref<Tamsk::Cluster::TeskVmSettings> settings = PolicyTesting::VmSettings({}, {}, priority);
      if (isolation) {
         settings->isolationResponse = *isolation;
      }
      return {vmId, settings};
   }
   // The defaults give a powered-on VM outside FT. Types 0 and 1 stand for the two sides of an FT
   // pair, and power state 1 is off.
   Ref<Vask::Inventory::Vm> OnVm(const std::string &id, uint32_t type = 3, uint32_t power = 0) {
      return AddVm(id, type, power);
   }
   // As the host's report of its own VM sets it: both the local and the cluster's state.
   void SetPower(const Ref<Vask::Inventory::Vm> &vm, uint32_t power) {
      // The run reads VM records from its own thread, so the two states change together under the
      // inventory's lock.
      ZarvMutexHold hold(inventory_->GetLock());
      vm->powerState = power;
      vm->localPowerState = power;
   }

   // Takes the events out, so a second call returns only what was posted since the first.
   std::vector<Ref<Tamsk::Event::Event>> PlainEvents() { return EventTesting::TakePlainEvents(); }
   // An event without a VM yields an empty string, which fails the comparison in the test instead
   // of dereferencing a null reference.
   static std::string VmOf(const Tamsk::Event::Event &event) {
      return event.vm && event.vm->vm ? event.vm->vm->GetId() : std::string();
   }

   // A host operation waiting for its answer; just one of the two callbacks is called, then the
   // entry is gone.
   struct Op {
      std::string what;
      std::string vmId;
      MockInventoryOperationProvider::CompletionCallback done;
      MockInventoryOperationProvider::ErrorCallback failed;
   };

   // Members are built in this order: the clock has to exist before useClock_ installs it, and
   // both before policy_, which must not see real time. The mocks also precede the policy.
   ZarvTesting::WatchedClock &clock_ = ZarvTesting::NewClock();
   Brask::System::ScopedClock useClock_{clock_};
   int64_t start_ = 0;
   std::mutex mutex_;
   std::vector<Call> calls_;
   // In the order of the checks, including those answered at once; answering does not remove an
   // entry, so back() is the newest check.
   std::vector<ClusterManager::LockStateCallback> lockChecks_;
   std::vector<std::pair<std::string, ClusterManager::PowerOffFileCallback>> files_;
   std::vector<Op> ops_;
   std::map<std::string, uint32_t> cancelStatus_;
   int answer_ = 0;  // the lock state every check gets at once; 0: none
   std::map<std::string, int> answers_;  // the same for one datastore
   Ref<NiceMock<MockClusterManager>> cluster_{new NiceMock<MockClusterManager>()};
   Ref<NiceMock<MockInventoryOperationProvider>> host_{new NiceMock<MockInventoryOperationProvider>()};
   Ref<DumpRecorder> dumps_{new DumpRecorder()};
   DumpTesting::ScopedDumps dumpMachinery_;
   // queue_ and cache_ come from the base fixture, which is complete before any member here is
   // built.
   Ref<LocalIsolationPolicy> policy_{Brask::MakeRef<LocalIsolationPolicy>(queue_, cache_)};
   EventTesting::ScopedEventHost eventHost_{"host-1"};
};

// Compares whole lines, so text that is merely contained in a longer line does not count.
int CountOf(const std::vector<std::string> &lines, const std::string &text) {
   return static_cast<int>(std::count(lines.begin(), lines.end(), text));
}

// --- Isolation and its delay -----------------------------------------------------------------

TEST_F(IsolationPolicyTest, IsolationSchedulesOneRunAfterItsDelayAndAsksForAnIsolationDump) {
   struct Case {
      const char *option;
      int64_t delay;
   };
   // The delay never goes below 30 s: unset, "10" and "-5" all give 30, while "45" is taken as it
   // is.
   for (const Case &c : {Case{nullptr, 30}, Case{"10", 30}, Case{"45", 45}, Case{"-5", 30}}) {
      std::optional<ZarvTesting::ScopedSetting> setting;
      if (c.option != nullptr) {
         setting.emplace("ravik.isolationPolicyDelaySec", c.option);
      }
      capture_.Clear();
      // The second announcement finds a run pending. It still logs the flag, hence two lines, but
      // must schedule nothing, hence one delay line.
      Announce(true);
      Announce(true);
      std::vector<std::string> info = PolicyLines(kLogInfo);
      EXPECT_EQ(CountOf(info, "Host isolated is true"), 2);
      EXPECT_EQ(CountOf(info, "Disabling execution of isolation policy by " + std::to_string(c.delay) + " seconds."), 1)
         << testing::PrintToString(info);
      EXPECT_TRUE(policy_->IsScheduledForTest());
      // The clock has not moved since the announcement, so the difference is exactly the delay.
      EXPECT_EQ(policy_->GetNextWakeForTest() - clock_.MonotonicMicros(), c.delay * kSecond);
      // The run ends at once when isolation is over by its start.
      Announce(false);
      EXPECT_TRUE(PolicyLogged(kLogInfo, "Host isolated is false"));
      // Stops one microsecond short of the wake, which pins the start to the exact time; the next
      // step of 1 makes it due.
      Step(c.delay * kSecond - 1);
      EXPECT_TRUE(policy_->IsScheduledForTest()) << "not yet";
      Step(1);
      EXPECT_FALSE(policy_->IsScheduledForTest());
      EXPECT_EQ(policy_->GetNextWakeForTest(), 0);
   }
   EXPECT_TRUE(Calls("check").empty()) << "isolation over during the delay checks nothing";
   // Four isolations within the hour that holds Isolation dumps apart: one dump.
   EXPECT_TRUE(DumpTesting::WaitForFailoverDumps());
   // The four cases move the clock by only 30 + 30 + 45 + 30 = 135 s, so the later three requests
   // fall into the span in which a further Isolation dump is held back.
   EXPECT_EQ(dumps_->Reasons(), std::vector<uint32_t>{DumpStateChange::kIsolation});
}

// --- The lock checks and their answers --------------------------------------------------------

TEST_F(IsolationPolicyTest, TheLockAnswerDecidesWhenAndHowTheVmsAreActedOn) {
   // The three lists are complete up to the second given by until, so a call too many fails a case
   // as surely as a missing one.
   struct Case {
      const char *name;
      std::string ds;
      uint32_t dsType;
      int answer;  // 0: never answered
      int64_t until;
      std::vector<std::string> checks;
      std::vector<std::string> files;
      std::vector<std::string> terminates;
   };
   const std::string nfsVm = VmOn(kNfs, "vm-1");
   const std::string dunmarVm = VmOn(kDunmar, "vm-1");
   // Other datastores than the Dunmar one get a first check at 30, whose answer alone starts
   // nothing: a 2 given at 30 leads to a file only after the check at 60, at the pass of 65. An
   // unanswered check is not repeated; the one of 60 is given up at 125. Answers 1 and 3 lead to
   // further checks, 60, 95, 130, or for the Dunmar type 60, 80, 100, since 16 s end between two
   // passes 5 s apart.
   const std::vector<Case> cases = {
      {"held by another host", kNfs, 1, 2, 70, {kNfs + "@30", kNfs + "@60"}, {nfsVm + "@65"}, {}},
      {"lock error", kNfs, 1, 4, 70, {kNfs + "@30", kNfs + "@60"}, {}, {nfsVm + "@65"}},
      {"no answer", kNfs, 1, 0, 130, {kNfs + "@30", kNfs + "@60"}, {}, {nfsVm + "@125"}},
      {"held by this host", kNfs, 1, 1, 130, {kNfs + "@30", kNfs + "@60", kNfs + "@95", kNfs + "@130"}, {}, {}},
      {"not held", kNfs, 1, 3, 100, {kNfs + "@30", kNfs + "@60", kNfs + "@95"}, {}, {}},
      {"marro", kNfs, 2, 3, 100, {kNfs + "@30", kNfs + "@60", kNfs + "@95"}, {}, {}},
      {"dunmar: no first check, 16 s",
       kDunmar,
       3,
       3,
       100,
       {kDunmar + "@60", kDunmar + "@80", kDunmar + "@100"},
       {},
       {}},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.name);
      // Nothing runs at this point, so configuration, inventory and answer_ can change before the
      // next announcement.
      Configure("powerOff");
      AddDatastore(c.ds, "ds-1", {Vask::Inventory::InventoryManagerImpl::GetLocalHostId()}, c.dsType);
      OnVm(c.ds == kNfs ? nfsVm : dunmarVm);
      answer_ = c.answer;
      // Makes this case count from its own isolation; the clock itself goes on from the case
      // before.
      start_ = clock_.MonotonicMicros();
      capture_.Clear();
      Announce(true);
      RunTo(c.until);
      EXPECT_EQ(Calls("check"), c.checks);
      EXPECT_EQ(Calls("file"), c.files);
      EXPECT_EQ(Calls("terminate"), c.terminates);
      // Compares the presence of the warning with the case, so it must appear without an answer
      // and must be absent with one.
      EXPECT_EQ(PolicyLogged(kLogWarning, "Timeout checking lock for " + c.ds + " - will apply isolation response"),
                c.answer == 0);

      // Between the cases: isolation over, the run gone, the records dropped.
      Announce(false);
      // Five seconds reach the next pass, where the run sees that isolation is over and ends.
      RunTo(Second() + 5);
      EXPECT_EQ(policy_->GetNextWakeForTest(), 0);
      EXPECT_FALSE(policy_->IsScheduledForTest());
      // Comes after the end of the run, which might otherwise still be using the VMs dropped
      // below. The lock lasts to the end of the loop body and is free again before the next case
      // steps the clock.
      std::lock_guard<std::mutex> hold(mutex_);
      calls_.clear();
      files_.clear();
      ops_.clear();
      lockChecks_.clear();
      Vms().clear();
      HostToVmMap().clear();
   }
}

TEST_F(IsolationPolicyTest, AStaleAnswerIsCheckedAgainBeforeItIsUsed) {
   Configure("powerOff");
   AddDatastore(kNfs, "ds-1", {}, 1);
   const std::string vm = VmOn(kNfs, "vm-1");
   OnVm(vm);
   Announce(true);
   RunTo(60);
   ASSERT_EQ(Calls("check"), (std::vector<std::string>{kNfs + "@30", kNfs + "@60"}));
   // The pass-1 check answers 1 at once; 2 arrives only for the check at 95, which alone counts.
   lockChecks_.back()(kNfs, ClusterManager::kLockedByThisHost);
   // Answers checks from here on. The 1 just given is no reason to act and is old by the next
   // decision, so the policy asks again at 95 and uses the new 2 one pass later, at 100.
   answer_ = 2;
   RunTo(100);
   EXPECT_EQ(Calls("check").back(), kNfs + "@95");
   EXPECT_EQ(Calls("file"), (std::vector<std::string>{vm + "@100"}));
}

// A busy host can lose time between reading the clock and starting the wait it read it for; the
// wake the policy publishes must still be the one it keeps, or a test stepping the clock to it
// waits for good.
TEST_F(IsolationPolicyTest, TimeLostAfterAClockReadPutsNoWakeOffFromTheOnePublished) {
   Configure("powerOff");
   AddDatastore(kNfs, "ds-1", {}, 1);
   OnVm(VmOn(kNfs, "vm-1"));
   // Right after each check the run's thread loses a second after its next read of the clock: the
   // read that its lease wait starts from.
   ON_CALL(*cluster_, CheckIfDatastoreLocked(_, _))
      .WillByDefault([this](const std::string &ds, const ClusterManager::LockStateCallback &callback) {
         Record("check", ds);
         // Has to follow Record, which locks mutex_ itself; taken earlier, this guard would make
         // the thread wait for itself.
         std::lock_guard<std::mutex> hold(mutex_);
         lockChecks_.push_back(callback);
         clock_.StallAfterMyNextRead(kSecond);
         return true;
      });
   Announce(true);
   RunTo(65);
   // The lost second leaves the schedule alone: the second check comes at 60, 30 s after the
   // first, and the steps above did not hang on a wake that was published but not kept.
   EXPECT_EQ(Calls("check"), (std::vector<std::string>{kNfs + "@30", kNfs + "@60"}));
}

// --- The actions ------------------------------------------------------------------------------

TEST_F(IsolationPolicyTest, PowerOffWritesTheFileFirstThenPowersOffAndReportsIt) {
   Configure("powerOff");
   AddDatastore(kNfs, "ds-1", {}, 1);
   const std::string vm = VmOn(kNfs, "vm-1");
   OnVm(vm);
   answer_ = 2;
   Announce(true);
   RunTo(65);
   ASSERT_EQ(Calls("file"), (std::vector<std::string>{vm + "@65"}));
   EXPECT_TRUE(Calls("powerOff").empty()) << "nothing before the file is written";
   // The policy goes on inside this call, so the power-off is on record when it returns, still at
   // second 65.
   FileWritten(vm, ClusterManager::kPowerOffFileDone);
   EXPECT_EQ(Calls("powerOff"), (std::vector<std::string>{vm + "@65"}));
   Complete("powerOff", vm);
   EXPECT_TRUE(PolicyLogged(kLogInfo, "Power off vm " + vm + " completed"));
   std::vector<Ref<Tamsk::Event::Event>> events = PlainEvents();
   ASSERT_EQ(events.size(), 1u);
   auto *event = dynamic_cast<Tamsk::Event::VmPowerOffOnIsolationEvent *>(events[0].GetPtr());
   ASSERT_NE(event, nullptr);
   // A plain power-off must not come as the shutdown event, which is kept for VMs whose response
   // is a guest shutdown.
   EXPECT_EQ(dynamic_cast<Tamsk::Event::VmShutdownOnIsolationEvent *>(event), nullptr);
   EXPECT_EQ(VmOf(*event), vm);
   ASSERT_TRUE(event->isolatedHost && event->isolatedHost->host);
   EXPECT_EQ(event->isolatedHost->host->GetId(), "host-1");
   EXPECT_EQ(event->isolatedHost->name, "");
   // Nothing left: the next pass is the last.
   RunTo(70);
   // With the file written and the power-off answered nothing is outstanding, so the pass at 70
   // ends the run although the host is still isolated.
   EXPECT_TRUE(PolicyLogged(kLogInfo, "Done with isolation handling"));
   EXPECT_EQ(policy_->GetNextWakeForTest(), 0);
   EXPECT_FALSE(policy_->IsScheduledForTest());
}

TEST_F(IsolationPolicyTest, FailuresOfFilesAndHostOperations) {
   // vm-1 follows the cluster's "powerOff" and vm-2 has its own "shutdown", so both kinds of
   // response wait for a file in the same run.
   Configure("powerOff", "medium", {Own(VmOn(kNfs, "vm-2"), std::string("shutdown"))});
   AddDatastore(kNfs, "ds-1", {}, 1);
   const std::string off = VmOn(kNfs, "vm-1");
   const std::string down = VmOn(kNfs, "vm-2");
   OnVm(off);
   OnVm(down);
   answer_ = 2;
   Announce(true);
   RunTo(65);
   ASSERT_EQ(Calls("file").size(), 2u);
   // Not written: terminated instead, also for a shutdown.
   FileWritten(down, ClusterManager::kPowerOffFileError);
   // Without a file the VM's own response no longer matters: the VM is terminated, and no guest
   // shutdown is tried.
   EXPECT_EQ(Calls("terminate"), (std::vector<std::string>{down + "@65"}));
   EXPECT_TRUE(Calls("shutdown").empty());
   Complete("terminate", down);
   EXPECT_TRUE(PolicyLogged(kLogInfo, "Terminate for " + down + " succeeded"));
   // A failed power-off removes the file again: the VM still runs.
   FileWritten(off, ClusterManager::kPowerOffFileDone);
   Complete("powerOff", off, false);
   EXPECT_TRUE(PolicyLogged(kLogError, "Power off vm " + off + " failed: host agent gone"));
   // The file tells the master that the VM went down by isolation; left behind for a VM that still
   // runs, it would tell something untrue.
   EXPECT_EQ(Calls("removeFile"), (std::vector<std::string>{off + "@65"}));
   std::vector<Ref<Tamsk::Event::Event>> events = PlainEvents();
   // Only the VM that really went down is reported; the failed power-off posts nothing.
   ASSERT_EQ(events.size(), 1u);
   EXPECT_EQ(VmOf(*events[0]), down);
   EXPECT_EQ(policy_->PendingPowerOffFilesForTest(), 0u);
}

// A VM that its user or its guest powered off after the run chose it (2 to 30 s before its
// response is due) gets no power-off, which the host would refuse, keeps no file by which the
// master would restart it, and nothing of it reads as a failure.
TEST_F(IsolationPolicyTest, AVmOffBeforeItsResponseGetsNoPowerOffAndNoErrorLine) {
   // The three moments at which the VM can go off: before a file is asked for, between the request
   // and its completion, and with the host call already issued.
   enum When { kBeforeItsFile, kWhileItsFileIsWritten, kWhileTheCallIsOut };
   struct Case {
      const char *name;
      const char *response;
      int answer;  // the datastore's lock: 2 held by another host, 4 unreadable
      When when;
      const char *fault;  // the host's answer to the call: "system" (the VM went off first) or "power"
      std::vector<std::string> removed;  // files removed again
      const char *info;  // the one line that tells, or null
   };
   const std::string vm = VmOn(kNfs, "vm-1");
   // What is removed follows from the moment: a VM off before 65 never gets a file, so there is
   // none to remove; in the other cases the file exists and goes again at 65. A fault is given
   // only where the host call is out.
   const std::vector<Case> cases = {
      {"power-off, off before its file", "powerOff", 2, kBeforeItsFile, nullptr, {}, nullptr},
      {"shutdown, off before its file", "shutdown", 2, kBeforeItsFile, nullptr, {}, nullptr},
      {"terminate, off before it", "powerOff", 4, kBeforeItsFile, nullptr, {}, nullptr},
      {"power-off, off while its file is written",
       "powerOff",
       2,
       kWhileItsFileIsWritten,
       nullptr,
       {vm + "@65"},
       nullptr},
      {"shutdown, off while its file is written",
       "shutdown",
       2,
       kWhileItsFileIsWritten,
       nullptr,
       {vm + "@65"},
       nullptr},
      {"off as the call went out",
       "powerOff",
       2,
       kWhileTheCallIsOut,
       "system",
       {vm + "@65"},
       "Power off vm /dunmar/volumes/ds-nfs/vm-1/vm-1.cfg failed: Fault cause: pektl.fault.SystemError"},
      {"the host tells before the inventory",
       "powerOff",
       2,
       kWhileTheCallIsOut,
       "power",
       {vm + "@65"},
       "Power off vm /dunmar/volumes/ds-nfs/vm-1/vm-1.cfg failed: Fault cause: tamsk.fault.InvalidPowerState"},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.name);
      Configure(c.response);
      AddDatastore(kNfs, "ds-1", {}, 1);
      Ref<Vask::Inventory::Vm> record = OnVm(vm);
      answer_ = c.answer;
      start_ = clock_.MonotonicMicros();
      capture_.Clear();
      Announce(true);
      RunTo(40);
      // The decision falls at 30, when the run starts. Going off at 40 is therefore too late to be
      // left out of the decision and early enough for the action at 65, which has to notice it by
      // itself.
      ASSERT_TRUE(PolicyLogged(kLogVerbose, "VM " + vm + " isolation response " + c.response)) << "chosen while on";
      if (c.when == kBeforeItsFile) {
         SetPower(record, 1);
      }
      RunTo(65);
      if (c.when == kBeforeItsFile) {
         EXPECT_TRUE(Calls("file").empty());
      } else {
         ASSERT_EQ(Calls("file"), (std::vector<std::string>{vm + "@65"}));
         if (c.when == kWhileItsFileIsWritten) {
            SetPower(record, 1);
         }
         FileWritten(vm, ClusterManager::kPowerOffFileDone);
      }
      if (c.when == kWhileTheCallIsOut) {
         ASSERT_EQ(Calls("powerOff"), (std::vector<std::string>{vm + "@65"}));
         // The cases with the call out name a fault, so the pointer is not null here; a string
         // must not be built from a null one.
         if (std::string(c.fault) == "system") {
            // Here the inventory already shows the VM off when the fault arrives, so a general
            // system error can be read as harmless. In the other branch the inventory still says
            // on, and the kind of fault alone tells.
            SetPower(record, 1);
            FailWithFault<Pektra::Fault::SystemError>("powerOff", vm);
         } else {
            FailWithFault<Tamsk::Fault::InvalidPowerState>("powerOff", vm);
         }
      } else {
         EXPECT_TRUE(Calls("powerOff").empty());
      }
      EXPECT_TRUE(Calls("shutdown").empty());
      EXPECT_TRUE(Calls("terminate").empty());
      EXPECT_EQ(Calls("removeFile"), c.removed);
      RunTo(75);
      EXPECT_EQ(policy_->GetNextWakeForTest(), 0) << "the run is over";
      EXPECT_TRUE(PlainEvents().empty()) << "no isolation event for a VM the response did not power off";
      // Compared with an empty list rather than searched for a text, so any error line fails the
      // case and is printed; the warnings below are treated alike.
      EXPECT_EQ(PolicyLines(kLogError), std::vector<std::string>{});
      EXPECT_EQ(PolicyLines(kLogWarning), std::vector<std::string>{});
      for (const auto &dump : capture_.Dumps()) {
         ADD_FAILURE() << dump.logger << ": " << dump.text;
      }
      if (c.info != nullptr) {
         EXPECT_TRUE(PolicyLogged(kLogInfo, c.info)) << testing::PrintToString(PolicyLines(kLogInfo));
      }

      Announce(false);
      RunTo(Second() + 5);
      std::lock_guard<std::mutex> hold(mutex_);
      calls_.clear();
      files_.clear();
      ops_.clear();
      lockChecks_.clear();
      Vms().clear();
      HostToVmMap().clear();
   }
}

TEST_F(IsolationPolicyTest, ARefusedFileLeavesTheVmAlone) {
   Configure("powerOff");
   AddDatastore(kNfs, "ds-1", {}, 1);
   const std::string vm = VmOn(kNfs, "vm-1");
   OnVm(vm);
   // Replaces the fixture's default, as the later ON_CALL wins; no request is recorded and no
   // callback will come, so the policy has to settle the VM from the return value alone.
   ON_CALL(*cluster_, CreatePowerOffFile(_, _)).WillByDefault(testing::Return(false));
   answer_ = 2;
   Announce(true);
   RunTo(70);
   EXPECT_TRUE(PolicyLogged(
      kLogError, "Failed to initiate create power-off file for " + vm + ". Not applying isolation response"));
   // A name left pending would keep the run waiting for a callback that never comes.
   EXPECT_EQ(policy_->PendingPowerOffFilesForTest(), 0u);
   EXPECT_TRUE(Calls("powerOff").empty());
   EXPECT_EQ(policy_->GetNextWakeForTest(), 0) << "done at the pass after";
}

TEST_F(IsolationPolicyTest, HostOperationsThatCannotBeQueuedAreHandledAtOnce) {
   Configure("shutdown", "medium", {Own(VmOn(kNfs, "vm-2"), std::string("powerOff"))});
   AddDatastore(kNfs, "ds-1", {}, 1);
   AddDatastore(kDunmar, "ds-2", {}, 3);
   const std::string down = VmOn(kNfs, "vm-1");
   const std::string off = VmOn(kNfs, "vm-2");
   const std::string gone = VmOn(kDunmar, "vm-3");
   OnVm(down);
   OnVm(off);
   OnVm(gone);
   // Throws out of the call itself, so the policy meets the failure on the spot and not through
   // the error callback.
   auto refuse = [](const std::string &, const MockInventoryOperationProvider::CompletionCallback &,
                    const MockInventoryOperationProvider::ErrorCallback &) { throw Brask::Exception("queue full"); };
   ON_CALL(*host_, ShutdownGuestAsync(_, _, _)).WillByDefault(refuse);
   ON_CALL(*host_, TerminateAsync(_, _, _)).WillByDefault(refuse);
   // The guest shutdown cannot be issued: a power-off instead, which cannot be issued either.
   ON_CALL(*host_, PowerOffAsync(_, _, _))
      .WillByDefault([this, refuse](const std::string &vmId, const auto &done, const auto &failed) {
         // Recorded before the throw, so that the attempts can be counted; the other two
         // operations just throw and show only in the log.
         Record("powerOff", vmId);
         refuse(vmId, done, failed);
      });
   // One answer per datastore: the VMs on the first get their responses, the one on the second is
   // terminated without a file.
   answers_[kNfs] = 2;
   answers_[kDunmar] = 4;
   Announce(true);
   RunTo(65);
   // The lock of the Dunmar datastore cannot be read: its terminate cannot be queued.
   EXPECT_TRUE(PolicyLogged(kLogInfo, "Terminating 1 vms"));
   EXPECT_TRUE(PolicyLogged(kLogError, "Terminate for " + gone + " failed: queue full"));
   FileWritten(down, ClusterManager::kPowerOffFileDone);
   EXPECT_TRUE(PolicyLogged(kLogError, "Failed to issue ShutdownGuestAsync operation for " + down + ": queue full"));
   // The entry of the guest shutdown must be gone, or later passes would go on waiting for a VM
   // whose shutdown was never issued.
   EXPECT_EQ(policy_->ShutdownsForTest(), 0u);
   FileWritten(off, ClusterManager::kPowerOffFileDone);
   // The first entry is the fallback of the shutdown: writing that one file led through the
   // refused shutdown and the refused power-off to the removal of the file, all in one call.
   EXPECT_EQ(Calls("powerOff"), (std::vector<std::string>{down + "@65", off + "@65"}));
   EXPECT_TRUE(PolicyLogged(kLogError, "Power off vm " + off + " failed: queue full"));
   EXPECT_EQ(Calls("removeFile"), (std::vector<std::string>{down + "@65", off + "@65"}));
   EXPECT_TRUE(PlainEvents().empty());
}

// --- Guest shutdowns --------------------------------------------------------------------------

TEST_F(IsolationPolicyTest, AGuestShutdownEndsInShutdownOrInAPowerOffAfterItsTimeout) {
   struct Case {
      const char *name;
      const char *timeout;  // null: the default 300 s
      int64_t offAt;  // when the guest is off; 0: never
      int64_t until;
      std::vector<std::string> powerOffs;
      const char *result;
   };
   const std::string vm = VmOn(kNfs, "vm-1");
   // The shutdown starts at 65. A guest off at 200, just after that second's pass, is seen at 205.
   // With 300 s the time is up at 365, but the power-off comes only at 370, when more than the
   // timeout has passed; likewise a timeout of 0 acts at 70 and not at 65.
   const std::vector<Case> cases = {
      {"off within the timeout", nullptr, 200, 205, {}, "shutdown"},
      {"still on after 300 s", nullptr, 0, 370, {vm + "@370"}, "poweredOff"},
      {"timeout 0", "0", 0, 70, {vm + "@70"}, "poweredOff"},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.name);
      PolicyTesting::Options options;
      if (c.timeout != nullptr) {
         options.push_back({"tesk.isolationShutdownTimeout", c.timeout});
      }
      Configure("shutdown", "medium", {}, options);
      AddDatastore(kNfs, "ds-1", {}, 1);
      Ref<Vask::Inventory::Vm> record = OnVm(vm);
      answer_ = 2;
      start_ = clock_.MonotonicMicros();
      Announce(true);
      RunTo(65);
      FileWritten(vm, ClusterManager::kPowerOffFileDone);
      ASSERT_EQ(Calls("shutdown"), (std::vector<std::string>{vm + "@65"}));
      // Success here means only that the guest was told to shut down. The VM is still on, so the
      // shutdown stays on the books until its power state changes or the timeout passes.
      Complete("shutdown", vm);
      EXPECT_TRUE(PolicyLogged(kLogVerbose, "Initiated guest OS shutdown for " + vm));
      EXPECT_EQ(policy_->ShutdownsForTest(), 1u);
      if (c.offAt != 0) {
         RunTo(c.offAt);
         SetPower(record, 1);
      }
      // Stopping a second early shows that the outcome belongs to the pass at until and not to an
      // earlier one.
      RunTo(c.until - 1);
      EXPECT_TRUE(Calls("powerOff").empty());
      EXPECT_TRUE(PlainEvents().empty());
      RunTo(c.until);
      EXPECT_EQ(Calls("powerOff"), c.powerOffs);
      // When the timeout ends in a power-off, the host's answer to it is needed before the event
      // is taken below.
      if (!c.powerOffs.empty()) {
         Complete("powerOff", vm);
      }
      std::vector<Ref<Tamsk::Event::Event>> events = PlainEvents();
      ASSERT_EQ(events.size(), 1u);
      // The event is of the shutdown kind in both outcomes, because the VM's response was a
      // shutdown; only the result tells how it went off.
      auto *event = dynamic_cast<Tamsk::Event::VmShutdownOnIsolationEvent *>(events[0].GetPtr());
      ASSERT_NE(event, nullptr);
      EXPECT_EQ(event->shutdownResult.value, c.result);
      EXPECT_EQ(VmOf(*event), vm);
      EXPECT_EQ(policy_->ShutdownsForTest(), 0u);

      Announce(false);
      RunTo(Second() + 5);
      EXPECT_EQ(policy_->GetNextWakeForTest(), 0);
      // files_ needs no clearing, as FileWritten has taken its only entry.
      std::lock_guard<std::mutex> hold(mutex_);
      calls_.clear();
      ops_.clear();
      Vms().clear();
      HostToVmMap().clear();
   }
}

TEST_F(IsolationPolicyTest, ShutdownFailuresPowerOffAndCompletedShutdownsReportInVmOrder) {
   Configure("shutdown");
   AddDatastore(kNfs, "ds-1", {}, 1);
   const std::string a = VmOn(kNfs, "vm-a");
   const std::string b = VmOn(kNfs, "vm-b");
   const std::string c = VmOn(kNfs, "vm-c");
   // Added as c, a, b, and their files are written in that order too, so the a, c order expected
   // at the end can come only from sorting by VM, not from the order of arrival.
   Ref<Vask::Inventory::Vm> recordC = OnVm(c);
   Ref<Vask::Inventory::Vm> recordA = OnVm(a);
   Ref<Vask::Inventory::Vm> recordB = OnVm(b);
   answer_ = 2;
   Announce(true);
   RunTo(65);
   for (const std::string &vm : {c, a, b}) {
      FileWritten(vm, ClusterManager::kPowerOffFileDone);
   }
   // b's shutdown fails to start: powered off at once, reported as "poweredOff", nothing more.
   Complete("shutdown", b, false);
   EXPECT_TRUE(PolicyLogged(kLogError, "Failed to initiate shutdown of vm " + b + ", host agent gone"));
   EXPECT_EQ(Calls("powerOff"), (std::vector<std::string>{b + "@65"}));
   Complete("powerOff", b);
   std::vector<Ref<Tamsk::Event::Event>> events = PlainEvents();
   ASSERT_EQ(events.size(), 1u);
   EXPECT_EQ(dynamic_cast<Tamsk::Event::VmShutdownOnIsolationEvent &>(*events[0]).shutdownResult.value, "poweredOff");
   Complete("shutdown", a);
   Complete("shutdown", c);
   SetPower(recordC, 1);
   SetPower(recordA, 1);
   // b is off as well by now, but its shutdown is already settled: the two events below are those
   // of a and c, and b is not reported again.
   SetPower(recordB, 1);
   RunTo(70);
   events = PlainEvents();
   ASSERT_EQ(events.size(), 2u);
   EXPECT_EQ(VmOf(*events[0]), a);
   EXPECT_EQ(VmOf(*events[1]), c);
   EXPECT_EQ(Calls("powerOff").size(), 1u);
   RunTo(75);
   EXPECT_EQ(policy_->GetNextWakeForTest(), 0);
}

// --- Flapping ---------------------------------------------------------------------------------

TEST_F(IsolationPolicyTest, IsolationOverMidRunCancelsFilesNotStartedAndEndsTheRun) {
   Configure("powerOff");
   AddDatastore(kNfs, "ds-1", {}, 1);
   const std::string waiting = VmOn(kNfs, "vm-1");
   const std::string writing = VmOn(kNfs, "vm-2");
   OnVm(waiting);
   OnVm(writing);
   answer_ = 2;
   // 0 lets the policy withdraw the request, while 2 means that the file is being written and
   // cannot be stopped.
   cancelStatus_[waiting] = 0;
   cancelStatus_[writing] = 2;
   Announce(true);
   RunTo(65);
   ASSERT_EQ(Calls("file").size(), 2u);
   EXPECT_TRUE(Calls("cancelStatus").empty()) << "nothing is cancelled while isolated";
   Announce(false);
   // Isolation ended at 65, right after that second's pass, so the next one at 70 does the
   // cancelling and ends the run.
   RunTo(70);
   EXPECT_TRUE(PolicyLogged(kLogInfo, "Cancelled isolation response for " + waiting));
   EXPECT_FALSE(PolicyLogged(kLogInfo, "Cancelled isolation response for " + writing));
   EXPECT_EQ(policy_->GetNextWakeForTest(), 0) << "the run has ended";
   EXPECT_FALSE(policy_->IsScheduledForTest());
   // The file that could not be cancelled stays pending beyond the run; its callback holds the
   // policy and can still arrive.
   EXPECT_EQ(policy_->PendingPowerOffFilesForTest(), 1u);
   // The creation in progress still applies its response when it is written.
   FileWritten(writing, ClusterManager::kPowerOffFileDone);
   EXPECT_EQ(Calls("powerOff"), (std::vector<std::string>{writing + "@70"}));
   EXPECT_EQ(policy_->PendingPowerOffFilesForTest(), 0u);

   // Isolated again: a new run after a new delay.
   capture_.Clear();
   Announce(true);
   EXPECT_TRUE(PolicyLogged(kLogInfo, "Disabling execution of isolation policy by 30 seconds."));
   RunTo(99);
   // Still the two checks of the first run, at 30 and 60. Isolation came back at 70, so the full
   // new delay lasts until 100.
   EXPECT_EQ(Calls("check").size(), 2u);
   RunTo(100);
   EXPECT_EQ(Calls("check").back(), kNfs + "@100");
}

TEST_F(IsolationPolicyTest, ALateLockAnswerRecordsNothing) {
   Configure("powerOff");
   AddDatastore(kNfs, "ds-1", {}, 1);
   OnVm(VmOn(kNfs, "vm-1"));
   Announce(true);
   RunTo(60);
   // Both checks went out without an answer, and the test holds their callbacks beyond the run.
   ASSERT_EQ(lockChecks_.size(), 2u);
   Announce(false);
   RunTo(65);
   ASSERT_EQ(policy_->GetNextWakeForTest(), 0);
   lockChecks_.back()(kNfs, ClusterManager::kLockedByOtherHost);
   EXPECT_TRUE(PolicyLogged(kLogVerbose, "Check of " + kNfs + " returned 2 (scheduled=false)"));
   Ref<Brask::StringWriter> writer = Brask::CreateStringWriter();
   // The flags are false and the map is empty: the end of the run cleared the lock states, and the
   // answer that came afterwards was logged but not stored, so it cannot pass for a fresh one in
   // the next run.
   policy_->Dump(DumpStateChange(Ref<Brask::Writer>(writer.GetPtr()), DumpStateChange::kIsolation), 0);
   EXPECT_EQ(writer->GetString(),
             "LocalIsolationPolicy = object\n"
             "    _isolated = false\n"
             "    _scheduled = false\n"
             "    _datastoreMap = container with 0 element(s).\n");
}

TEST_F(IsolationPolicyTest, TheDumpShowsTheLockStatesAndInTheUsersDumpTheRest) {
   Configure("powerOff");
   AddDatastore(kNfs, "ds-1", {}, 1);
   OnVm(VmOn(kNfs, "vm-1"));
   answer_ = 3;
   Announce(true);
   RunTo(60);
   Ref<Brask::StringWriter> writer = Brask::CreateStringWriter();
   // The user's dump goes on beyond the fields an Isolation dump has; the indent of 4 moves all
   // lines to the right.
   policy_->Dump(DumpStateChange(Ref<Brask::Writer>(writer.GetPtr()), DumpStateChange::kUser), 4);
   std::string text = writer->GetString();
   // rfind with position 0 tests for a prefix. The text cannot be compared as a whole because
   // pointer values follow.
   EXPECT_EQ(text.rfind("    LocalIsolationPolicy = object\n"
                        "        _isolated = true\n"
                        "        _scheduled = true\n"
                        "        _datastoreMap = container with 1 element(s).\n"
                        "            " +
                           kNfs +
                           " = 3\n"
                           "        _clusterConfigCache = 0x",
                        0),
             0u)
      << text;
   EXPECT_NE(text.find("        _workQueue = 0x"), std::string::npos) << text;
   EXPECT_NE(text.find("        base class = Policy\n"), std::string::npos) << text;
}

// --- The decision -----------------------------------------------------------------------------

TEST_F(IsolationPolicyTest, TheResponseFollowsPriorityAgentVmsAndOwnSettings) {
   struct Case {
      const char *name;
      std::string clusterIsolation;
      std::string clusterPriority;
      std::optional<std::string> ownIsolation;
      std::optional<std::string> ownPriority;
      bool agent;
      std::string response;
      bool disabled;
   };
   // A disabled restart priority turns "powerOff" into "none" and sets the flag, but where the
   // response is "none" anyway there was no action to keep back and the flag stays false. An agent
   // VM ignores the priority: cluster "shutdown" with priority "disabled" still gives "shutdown",
   // provided that its own settings name a response.
   const std::vector<Case> cases = {
      {"cluster default", "powerOff", "medium", {}, {}, false, "powerOff", false},
      {"own response", "powerOff", "medium", std::string("shutdown"), {}, false, "shutdown", false},
      {"own says cluster", "shutdown", "medium", std::string("clusterIsolationResponse"), {}, false, "shutdown", false},
      {"disabled via cluster", "powerOff", "disabled", {}, std::string("clusterRestartPriority"), false, "none", true},
      {"own disabled", "powerOff", "high", {}, std::string("disabled"), false, "none", true},
      {"disabled, nothing to do", "none", "disabled", {}, {}, false, "none", false},
      {"agent without settings", "powerOff", "medium", {}, {}, true, "none", false},
      {"agent, cluster response",
       "shutdown",
       "disabled",
       std::string("clusterIsolationResponse"),
       {},
       true,
       "shutdown",
       false},
      {"agent, own response", "shutdown", "medium", std::string("powerOff"), {}, true, "powerOff", false},
   };
   const std::string vm = VmOn(kNfs, "vm-1");
   for (const Case &c : cases) {
      SCOPED_TRACE(c.name);
      Configure(c.clusterIsolation, c.clusterPriority, {Own(vm, c.ownIsolation, c.ownPriority)});
      // The map outlives a case, so an agent entry of an earlier one has to go first.
      AgentVms().clear();
      if (c.agent) {
         AgentVms()[vm] = "agent-1";
      }
      // Starts as the opposite of the expected value, so a call that failed to write the flag
      // would be noticed in either direction.
      bool disabled = !c.disabled;
      EXPECT_EQ(policy_->GetVmIsolationResponse(vm, disabled), c.response);
      EXPECT_EQ(disabled, c.disabled);
   }
}

TEST_F(IsolationPolicyTest, TheDecisionSkipsFtPoweredOffAndNoneVmsAndReportsDisabledOnes) {
   const std::string plain = VmOn(kNfs, "vm-1");
   const std::string primary = VmOn(kNfs, "vm-2");
   const std::string secondary = VmOn(kNfs, "vm-3");
   const std::string off = VmOn(kNfs, "vm-4");
   const std::string none = VmOn(kNfs, "vm-5");
   const std::string disabled = VmOn(kNfs, "vm-6");
   const std::string elsewhere = VmOn(kDunmar, "vm-7");
   Configure("powerOff", "medium", {Own(none, std::string("none")), Own(disabled, {}, std::string("disabled"))});
   AddDatastore(kNfs, "ds-1", {}, 1);
   OnVm(plain);
   OnVm(primary, 0);
   OnVm(secondary, 1);
   OnVm(off, 3, 1);
   OnVm(none);
   OnVm(disabled);
   OnVm(elsewhere);
   Ref<Vask::Policies::IsolationResponseInfo> info;
   // Called directly on the test's thread; no isolation and no clock step are needed to look at
   // the decision alone.
   policy_->BuildIsolationResponseInfo(info);
   // The second datastore was never added to the inventory. Its VM is kept all the same, under
   // type 0 and with a warning, so an unknown datastore does not drop a VM from the run.
   ASSERT_EQ(info->datastores.size(), 2u);
   const auto &nfs = *info->datastores.at(kNfs);
   EXPECT_EQ(nfs.datastoreType, 1u);
   EXPECT_EQ(nfs.lastCheckTime, 0u);
   // Only the first of six VMs is left: two belong to FT, one is off, one has the response "none"
   // and one a disabled priority.
   ASSERT_EQ(nfs.vms.size(), 1u);
   EXPECT_EQ(nfs.vms[0]->vm->id, plain);
   EXPECT_EQ(nfs.vms[0]->isolationResponse, "powerOff");
   EXPECT_EQ(info->datastores.at(kDunmar)->datastoreType, 0u);
   EXPECT_TRUE(PolicyLogged(kLogWarning, "Could not find datastore for " + kDunmar + "!"));
   EXPECT_TRUE(PolicyLogged(kLogInfo, "VM " + primary + " is enabled for FT. Ignored for host isolation"));
   EXPECT_TRUE(PolicyLogged(kLogInfo, "VM " + secondary + " is enabled for FT. Ignored for host isolation"));
   EXPECT_TRUE(PolicyLogged(kLogVerbose, "VM " + off + " is poweredOff. Ignored for host isolation"));
   EXPECT_TRUE(
      PolicyLogged(kLogVerbose, "VM " + disabled + " restart priority is disabled, so no isolation action will occur"));
   std::vector<Ref<Tamsk::Event::EventEx>> events = EventTesting::TakeEvents();
   // Only the disabled priority is worth an event; the VM set to "none" and the skipped ones post
   // nothing here.
   ASSERT_EQ(events.size(), 1u);
   EXPECT_EQ(events[0]->eventTypeId, "com.velmor.dovc.HA.VMIsHADisabledIsolationEvent");
   EXPECT_EQ(events[0]->severity.value, "info");
   EXPECT_EQ(VmOf(*events[0]), disabled);
   ASSERT_TRUE(events[0]->host && events[0]->host->host);
   EXPECT_EQ(events[0]->host->host->GetId(), "host-1");
}

TEST_F(IsolationPolicyTest, HostMonitoringOffSkipsTheRun) {
   Configure("powerOff", "medium", {}, {}, "disabled");
   AddDatastore(kNfs, "ds-1", {}, 1);
   OnVm(VmOn(kNfs, "vm-1"));
   Announce(true);
   // The setting is looked at when the run starts, so the delay still passes, but at 30 the run
   // ends without a lock check or the wait that would follow.
   RunTo(30);
   EXPECT_TRUE(PolicyLogged(kLogInfo, "Skipping isolation response since host monitoring has been disabled"));
   EXPECT_TRUE(Calls("check").empty());
   EXPECT_FALSE(policy_->IsScheduledForTest());
   EXPECT_EQ(policy_->GetNextWakeForTest(), 0);
}

TEST_F(IsolationPolicyTest, AnEmptyHostSleepsTheLeaseThenEnds) {
   Configure("powerOff");
   Announce(true);
   // The run starts at 30 and waits 30 s even with no VM to act on, so at 59 it must still be
   // there.
   RunTo(59);
   EXPECT_FALSE(PolicyLogged(kLogInfo, "Done with isolation handling"));
   RunTo(60);
   EXPECT_TRUE(PolicyLogged(kLogInfo, "Done with isolation handling"));
   EXPECT_EQ(policy_->GetNextWakeForTest(), 0);
}

TEST_F(IsolationPolicyTest, EnableListensToIsolationAndDisableStops) {
   EXPECT_TRUE(policy_->Enable());
   EXPECT_TRUE(PolicyLogged(kLogVerbose, "Enabling local policy."));
   // Goes through the notification machinery, unlike the fixture's Announce, so it reaches the
   // policy only because Enable registered it.
   Vask::Notifications::Announce(new IsolationChange(1));
   EXPECT_TRUE(policy_->IsScheduledForTest());
   EXPECT_TRUE(policy_->Disable());
   EXPECT_TRUE(PolicyLogged(kLogVerbose, "Disabling local policy."));
   capture_.Clear();
   Vask::Notifications::Announce(new IsolationChange(0));
   EXPECT_FALSE(PolicyLogged(kLogInfo, "Host isolated is false")) << "no longer listening";
   // The pending run is left to the destructor, which ends isolation by calling Handle directly
   // and steps the clock until the run is gone.
   EXPECT_TRUE(policy_->IsScheduledForTest()) << "disabling leaves the run";
}

}  // namespace
