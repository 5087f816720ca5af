// The operations towards the host: a reset after a screenshot whatever the screenshot's outcome,
// the reset's events and its answer by fault, the immediate reset and the termination.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "pektl/pektlTypes.h"
#include "tamsk/lib/brask/main/logCaptureTestSupport.h"
#include "tamsk/tamskTypes.h"
#include "testing/mocks/inventory/mockInventoryOperationProvider.h"
#include "zarv/common/zarvTestSupport.h"
#include "zarv/vask/ravik/core/eventManagerTestSupport.h"
#include "zarv/vask/ravik/policies/vmOperations/vmOperations.h"
#include "zarv/vask/ravik/core/postEventEx.h"

namespace {

using Brask::Ref;
using InventoryMocks::MockInventoryOperationProvider;
using testing::_;
using testing::NiceMock;
using Vask::Policies::VmOperations::State;
using Vask::Policies::VmOperations::VmOperationsManager;
using ResetOp = VmOperationsManager::VmResetOperation;
using Callbacks = Vask::Inventory::InventoryOperationProvider;

const std::string kVm = "/dunmar/volumes/ds-1/vm-42/vm-42.cfg";

// What the completion callback was told. The count tells a missing answer from a doubled one, and
// tests that run several operations reset the whole record in between. The message is copied
// because the exception pointer need not outlive the callback.
struct Completion {
   int calls = 0;
   bool success = false;
   std::string failure;  // the message, empty for none
};

template <class F>
Pektra::MethodFault::Exception FaultException() {
   // Wraps a fault of the given type in the exception form in which the host reports it, so a case
   // needs to name nothing but the type.
   Ref<F> fault(new F());
   return Pektra::MethodFault::Exception(fault.GetPtr());
}

// What the reset's host calls get: each operation answers as the test sets up.
class VmHostOperationsTest : public ZarvTesting::AppTest {
public:
   VmHostOperationsTest() {
      // Posted events gather outside the fixture, and taking them empties the store. Doing so
      // before and after each test keeps one test's events out of the next one's lists.
      EventTesting::TakePlainEvents();
      EventTesting::TakeEvents();
   }
   ~VmHostOperationsTest() override {
      EventTesting::TakePlainEvents();
      EventTesting::TakeEvents();
   }

   VmOperationsManager::ResetCompletion ResetCompletion() {
      // The callback writes into the fixture through this, so an operation must be finished or
      // dropped before the fixture ends.
      return [this](const std::string &vmId, bool success, Brask::Exception *failure) {
         EXPECT_EQ(vmId, kVm);
         ++done_.calls;
         done_.success = success;
         done_.failure = failure != nullptr ? failure->what() : "";
      };
   }

   void ScreenshotAnswers(
      const std::function<void(const Callbacks::ScreenshotCallback &, const Callbacks::ErrorCallback &)> &answer) {
      // The answer is captured by value, since the mock keeps the action long after this call has
      // returned. It runs inside CreateScreenshotAsync, so with these helpers a whole reset is
      // over by the time Start returns.
      ON_CALL(*host_, CreateScreenshotAsync(kVm, _, _))
         .WillByDefault([answer](const std::string &, const Callbacks::ScreenshotCallback &onDone,
                                 const Callbacks::ErrorCallback &onError) { answer(onDone, onError); });
   }
   void ScreenshotReturns(const char *path) {
      ScreenshotAnswers([path](const Callbacks::ScreenshotCallback &onDone, const Callbacks::ErrorCallback &) {
         if (path == nullptr) {
            // A null path is still a success of the host's call, only without a result, and goes
            // through onDone. A failed screenshot goes through onError instead, and the operation
            // logs a different warning for it.
            onDone(nullptr);
         } else {
            Ref<Pektra::Primitive<std::string>> value(new Pektra::Primitive<std::string>(path));
            onDone(value.GetPtr());
         }
      });
   }
   void ResetSucceeds() {
      ON_CALL(*host_, ResetAsync(kVm, _, _))
         .WillByDefault([](const std::string &, const Callbacks::CompletionCallback &onDone,
                           const Callbacks::ErrorCallback &) { onDone(); });
   }
   void ResetFailsWith(const Brask::Exception &failure) {
      // Clone keeps the dynamic type; a plain copy through the base reference would cut a method
      // fault down to Brask::Exception, and the answer by fault could not be tested. The
      // shared_ptr makes the lambda copyable and keeps the exception alive for the callback.
      std::shared_ptr<Brask::Exception> copy(failure.Clone());
      ON_CALL(*host_, ResetAsync(kVm, _, _))
         .WillByDefault([copy](const std::string &, const Callbacks::CompletionCallback &,
                               const Callbacks::ErrorCallback &onError) { onError(copy.get()); });
   }

   void Reset(uint32_t failureType) {
      // The local Ref is gone when this returns. If the host has not answered by then, the
      // callbacks it was given are what keeps the operation alive.
      Ref<ResetOp> op(new ResetOp(kVm, std::string(), failureType, ResetCompletion(), Ref<Callbacks>(host_.GetPtr())));
      op->Start();
   }

   // The typed events posted since the last call, as (class, reason, screenshot path).
   std::vector<std::string> TypedEvents() {
      std::vector<std::string> out;
      for (const Ref<Tamsk::Event::Event> &event : EventTesting::TakePlainEvents()) {
         // The null check is repeated as an if, because EXPECT_NE reports a missing VM but does
         // not stop the loop from reading through it.
         EXPECT_NE(event->vm.GetPtr(), nullptr);
         if (event->vm) {
            EXPECT_EQ(event->vm->vm->GetId(), kVm);
         }
         std::string text = event->GetDataType()->GetName();
         // The two casts are not alternatives. An event with a screenshot passes both and is
         // listed as name, reason and path; a failed-reset event passes neither and is listed by
         // name alone.
         if (auto *reset = dynamic_cast<Tamsk::Event::VmTeskBeingResetEvent *>(event.GetPtr())) {
            text += " " + reset->reason.value;
         }
         if (auto *shot = dynamic_cast<Tamsk::Event::VmTeskBeingResetWithScreenshotEvent *>(event.GetPtr())) {
            text += " " + shot->screenshotFilePath;
         }
         out.push_back(text);
      }
      return out;
   }
   std::vector<std::string> ExtendedEvents() {
      std::vector<std::string> out;
      for (const Ref<Tamsk::Event::EventEx> &event : EventTesting::TakeEvents()) {
         out.push_back(event->eventTypeId + " " + event->severity.value);
      }
      return out;
   }

   Ref<NiceMock<MockInventoryOperationProvider>> host_{new NiceMock<MockInventoryOperationProvider>()};
   Completion done_;
   Brask::Service::LogCapture capture_;
};

TEST_F(VmHostOperationsTest, AReturnedScreenshotGoesIntoTheBeingResetEvent) {
   ScreenshotReturns("/dunmar/volumes/ds-1/vm-42/vm-42-1.png");
   ResetSucceeds();
   // Having no action of its own, this expectation uses the success set up by ResetSucceeds and
   // adds that the host is asked exactly once.
   EXPECT_CALL(*host_, ResetAsync(kVm, _, _));
   Reset(Vask::Policies::VmOperations::VmHealth::GuestHeartbeatFailure);

   EXPECT_EQ(done_.calls, 1);
   EXPECT_TRUE(done_.success);
   EXPECT_EQ(done_.failure, "");
   EXPECT_THAT(TypedEvents(), testing::ElementsAre("tamsk.event.VmTeskBeingResetWithScreenshotEvent "
                                                   "ventixHeartbeatFailure /dunmar/volumes/ds-1/vm-42/vm-42-1.png"));
   EXPECT_THAT(ZarvTesting::Texts(capture_, Brask::Service::kLogInfo, "Policy"),
               testing::Contains("VM " + kVm + " has been reset"));
}

// A missing screenshot never stops the reset; the event is then the one without a screenshot.
TEST_F(VmHostOperationsTest, AFailedOrNullScreenshotStillResets) {
   struct Case {
      const char *name;
      // Takes the fixture as a parameter, so the table's lambdas need no capture and can call its
      // helpers.
      std::function<void(VmHostOperationsTest &)> screenshot;
      const char *warning;
   };
   const std::vector<Case> cases = {
      {"null path", [](VmHostOperationsTest &t) { t.ScreenshotReturns(nullptr); },
       "Got a null screenshot result for %1"},
      {"failure",
       [](VmHostOperationsTest &t) {
          t.ScreenshotAnswers([](const Callbacks::ScreenshotCallback &, const Callbacks::ErrorCallback &onError) {
             Brask::Exception failure("console gone");
             onError(&failure);
          });
       },
       "Error while getting screenshot for VM %1: console gone"},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.name);
      done_ = {};
      capture_.Clear();
      c.screenshot(*this);
      ResetSucceeds();
      EXPECT_CALL(*host_, ResetAsync(kVm, _, _));
      Reset(Vask::Policies::VmOperations::VmHealth::AppHeartbeatFailure);
      // Checks the single reset of this case now instead of at the end of the test. The ON_CALL
      // defaults stay, and the next round overrides them.
      testing::Mock::VerifyAndClearExpectations(host_.GetPtr());

      EXPECT_EQ(done_.calls, 1);
      EXPECT_TRUE(done_.success);
      EXPECT_THAT(TypedEvents(), testing::ElementsAre("tamsk.event.VmTeskBeingResetEvent appHeartbeatFailure"));
      std::string warning = c.warning;
      // No search guard is needed, as both warnings in the table contain %1.
      warning.replace(warning.find("%1"), 2, kVm);
      EXPECT_THAT(ZarvTesting::Texts(capture_, Brask::Service::kLogWarning, "Policy"), testing::Contains(warning));
   }
}

TEST_F(VmHostOperationsTest, TheReasonFollowsTheFailureType) {
   // Type 9 has no reason of its own and falls back to the one for type 0. Reading the events also
   // empties the list, so each round sees the single event of its own reset.
   const std::vector<std::pair<uint32_t, std::string>> cases = {
      {0, "appHeartbeatFailure"}, {1, "ventixHeartbeatFailure"}, {2, "guestOsCrashFailure"},
      {3, "vmcpResetApdCleared"}, {9, "appHeartbeatFailure"},
   };
   ScreenshotReturns(nullptr);
   ResetSucceeds();
   for (const auto &[type, reason] : cases) {
      Reset(type);
      EXPECT_THAT(TypedEvents(), testing::ElementsAre("tamsk.event.VmTeskBeingResetEvent " + reason)) << type;
   }
}

// Faults that say retrying is pointless complete as a success; any other fails with its exception.
TEST_F(VmHostOperationsTest, AFailedResetAnswersByItsFault) {
   struct Case {
      const char *name;
      std::shared_ptr<Brask::Exception> failure;
      bool success;
      std::vector<std::string> typed;
      std::vector<std::string> extended;
   };
   const std::vector<std::string> none;
   // The first two faults end silently as a success, the inaccessible component as a success with
   // a warning event, and the last two as failures with a typed event. No case lists a being-reset
   // event, so that one is posted after the host's success and not when the reset is requested.
   const std::vector<Case> cases = {
      {"not found",
       std::make_shared<Pektra::MethodFault::Exception>(FaultException<Pektra::Fault::ManagedObjectNotFound>()), true,
       none, none},
      {"secondary",
       std::make_shared<Pektra::MethodFault::Exception>(FaultException<Tamsk::Fault::InvalidOperationOnSecondaryVm>()),
       true, none, none},
      {"inaccessible",
       std::make_shared<Pektra::MethodFault::Exception>(FaultException<Tamsk::Fault::CannotAccessVmComponent>()),
       true,
       none,
       {"com.velmor.dovc.HA.CannotResetVmWithInaccessibleDatastore warning"}},
      {"busy",
       std::make_shared<Pektra::MethodFault::Exception>(FaultException<Tamsk::Fault::TaskInProgress>()),
       false,
       {"tamsk.event.VmTeskResetFailedEvent"},
       none},
      {"not a fault",
       std::make_shared<Brask::Exception>("queue stopped"),
       false,
       {"tamsk.event.VmTeskResetFailedEvent"},
       none},
   };
   ScreenshotReturns(nullptr);
   for (const Case &c : cases) {
      SCOPED_TRACE(c.name);
      done_ = {};
      ResetFailsWith(*c.failure);
      Reset(Vask::Policies::VmOperations::VmHealth::GuestCrashFailure);
      EXPECT_EQ(done_.calls, 1);
      EXPECT_EQ(done_.success, c.success);
      // A fault that is turned into a success is not passed on: the completion then carries no
      // message. A real failure keeps the host's text.
      EXPECT_EQ(done_.failure, c.success ? "" : c.failure->what());
      EXPECT_EQ(TypedEvents(), c.typed);
      EXPECT_EQ(ExtendedEvents(), c.extended);
   }
}

TEST_F(VmHostOperationsTest, ARequestThatCannotBeQueuedFailsTheReset) {
   // The call itself throws instead of reporting through onError. This ends differently from a
   // failed screenshot: the reset is aborted and no reset request reaches the host. The exception
   // must not leave Start either, but come out as one failed completion.
   ON_CALL(*host_, CreateScreenshotAsync(kVm, _, _)).WillByDefault([](auto &&...) {
      throw Brask::Exception("queue full");
   });
   EXPECT_CALL(*host_, ResetAsync(_, _, _)).Times(0);
   Reset(Vask::Policies::VmOperations::VmHealth::GuestHeartbeatFailure);
   EXPECT_EQ(done_.calls, 1);
   EXPECT_FALSE(done_.success);
   EXPECT_EQ(done_.failure, "queue full");
   EXPECT_THAT(TypedEvents(), testing::ElementsAre("tamsk.event.VmTeskResetFailedEvent"));
   EXPECT_THAT(
      ZarvTesting::Texts(capture_, Brask::Service::kLogError, "Policy"),
      testing::Contains("Failed to issue CreateScreenshotAsync operation for " + kVm + ": queue full, aborting reset"));

   done_ = {};
   // Lifts the ban on ResetAsync set above, which the second half would otherwise violate. The
   // throwing screenshot default survives this call, so ScreenshotReturns has to override it
   // before the reset step can be reached.
   testing::Mock::VerifyAndClearExpectations(host_.GetPtr());
   ScreenshotReturns(nullptr);
   ON_CALL(*host_, ResetAsync(kVm, _, _)).WillByDefault([](auto &&...) { throw Brask::Exception("queue full"); });
   Reset(Vask::Policies::VmOperations::VmHealth::GuestHeartbeatFailure);
   EXPECT_EQ(done_.calls, 1);
   EXPECT_FALSE(done_.success);
   EXPECT_THAT(ZarvTesting::Texts(capture_, Brask::Service::kLogError, "Policy"),
               testing::Contains("Failed to issue ResetAsync operation for " + kVm + ": queue full"));
}

// The operation lives on in the callbacks it handed over until the host answers.
TEST_F(VmHostOperationsTest, AnOperationOutlivesItsStarterUntilTheAnswer) {
   // Holds a copy of the callback, and with it the operation, once Reset has dropped its own
   // reference. Nothing is completed until it is called; the null result then leads through the
   // reset to the completion within that one call.
   Callbacks::ScreenshotCallback screenshotDone;
   ON_CALL(*host_, CreateScreenshotAsync(kVm, _, _))
      .WillByDefault([&](const std::string &, const Callbacks::ScreenshotCallback &onDone,
                         const Callbacks::ErrorCallback &) { screenshotDone = onDone; });
   ResetSucceeds();
   Reset(Vask::Policies::VmOperations::VmHealth::GuestHeartbeatFailure);
   EXPECT_EQ(done_.calls, 0);
   screenshotDone(nullptr);
   EXPECT_EQ(done_.calls, 1);
   EXPECT_TRUE(done_.success);
}

// The event's reason is fixed here, as the constructor takes no failure type. Success and failure
// are otherwise reported as for an ordinary reset, down to the same failed-reset event.
TEST_F(VmHostOperationsTest, AnImmediateResetTakesNoScreenshot) {
   EXPECT_CALL(*host_, CreateScreenshotAsync(_, _, _)).Times(0);
   ResetSucceeds();
   Ref<VmOperationsManager::VmImmediateResetOperation> op(
      new VmOperationsManager::VmImmediateResetOperation(kVm, ResetCompletion(), Ref<Callbacks>(host_.GetPtr())));
   op->Start();
   EXPECT_EQ(done_.calls, 1);
   EXPECT_TRUE(done_.success);
   EXPECT_THAT(TypedEvents(), testing::ElementsAre("tamsk.event.VmTeskBeingResetEvent appImmediateResetRequest"));

   done_ = {};
   ResetFailsWith(FaultException<Tamsk::Fault::InvalidPowerState>());
   op = new VmOperationsManager::VmImmediateResetOperation(kVm, ResetCompletion(), Ref<Callbacks>(host_.GetPtr()));
   op->Start();
   EXPECT_EQ(done_.calls, 1);
   EXPECT_FALSE(done_.success);
   EXPECT_THAT(TypedEvents(), testing::ElementsAre("tamsk.event.VmTeskResetFailedEvent"));
}

TEST_F(VmHostOperationsTest, ATerminationCompletesWithItsStateAndOutcome) {
   // Any state will do, since the operation hands it through to the completion. The test compares
   // pointers to see that the same object comes back and not a copy.
   Ref<State> state(new Vask::Policies::VmOperations::InitialState(kVm));
   struct Seen {
      int calls = 0;
      bool success = false;
      std::string failure;
      const State *state = nullptr;
   } seen;
   VmOperationsManager::TerminateCompletion completion = [&seen](const std::string &vmId, const Ref<State> &s,
                                                                 bool success, Brask::Exception *failure) {
      EXPECT_EQ(vmId, kVm);
      ++seen.calls;
      seen.success = success;
      seen.failure = failure != nullptr ? failure->what() : "";
      seen.state = s.GetPtr();
   };
   auto terminate = [&] {
      // Clears the record before each run, so a count of 1 always belongs to the latest one. Both
      // seen and state are declared outside and outlive the three operations.
      seen = {};
      Ref<VmOperationsManager::VmTerminateOperation> op(
         new VmOperationsManager::VmTerminateOperation(kVm, state, completion, Ref<Callbacks>(host_.GetPtr())));
      op->Start();
   };

   ON_CALL(*host_, TerminateAsync(kVm, _, _)).WillByDefault([](const std::string &, const auto &onDone, const auto &) {
      onDone();
   });
   terminate();
   EXPECT_EQ(seen.calls, 1);
   EXPECT_TRUE(seen.success);
   EXPECT_EQ(seen.state, state.GetPtr());

   ON_CALL(*host_, TerminateAsync(kVm, _, _)).WillByDefault([](const std::string &, const auto &, const auto &onError) {
      // The exception lives on the mock's stack and ends with the callback, which is why the
      // completion above copies its text at once.
      Brask::Exception failure("VM busy");
      onError(&failure);
   });
   terminate();
   EXPECT_EQ(seen.calls, 1);
   EXPECT_FALSE(seen.success);
   EXPECT_EQ(seen.failure, "VM busy");
   EXPECT_THAT(ZarvTesting::Texts(capture_, Brask::Service::kLogWarning, "Policy"),
               testing::Contains("Error while terminating VM " + kVm + ": VM busy"));

   capture_.Clear();
   // A request that cannot be queued writes two lines, the error about issuing it and then the
   // same warning that a failure answered by the host gives, so both ways end in one completion.
   ON_CALL(*host_, TerminateAsync(kVm, _, _)).WillByDefault([](auto &&...) { throw Brask::Exception("queue full"); });
   terminate();
   EXPECT_EQ(seen.calls, 1);
   EXPECT_FALSE(seen.success);
   EXPECT_EQ(seen.failure, "queue full");
   EXPECT_THAT(ZarvTesting::Texts(capture_, Brask::Service::kLogError, "Policy"),
               testing::Contains("Failed to issue TerminateAsync operation for " + kVm + ": queue full"));
   EXPECT_THAT(ZarvTesting::Texts(capture_, Brask::Service::kLogWarning, "Policy"),
               testing::Contains("Error while terminating VM " + kVm + ": queue full"));
   // The events were not read earlier in this test, so this covers all three terminations: neither
   // success nor failure posts a typed event.
   EXPECT_TRUE(TypedEvents().empty());
}

}  // namespace
