/*
 * Runs calls to managed objects as operations and checks what the caller and the operation each
 * get. Most tests build an activation against a served console, run the operation on the test's
 * own thread and then read the recorded response, the task state and the statistics; one goes
 * through the adapter server and its workers instead. For an ordinary method the outcome must
 * reach the response exactly once. For a task method the response stays unused and the outcome is
 * found on the operation. The argument given to the console's configure method selects whether it
 * returns or which exception it throws.
 */
#include "zarv/common/zarvActivationLRO.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>

#include "pektl/pektlTypes.h"
#include "tamsk/lib/brask/main/lwAccumulator.h"
#include "zarv/common/zarvPektra.h"
#include "zarv/common/zarvPektraTestSupport.h"
#include "zarv/common/zarvPektraTrace.h"
#include "zarv/common/zarvTestSupport.h"
#include "zarv/vask/ravik/inventory/hal/ravikInvtHost.h"
#include "zarv/vask/ravik/ravikAdapterServer.h"

namespace {

using Brask::Ref;
using namespace Brask::Service;
using ZarvTesting::RecordingResponse;
using ZarvTesting::ScopedSetting;
using ZarvTesting::ServedConsole;
using ZarvTesting::Texts;

const Pektra::ManagedObjectType *ConsoleType() { return Pektra::GetManagedType<Servedtest::Console>(); }

// The method's single argument goes in boxed; the two null entries fill the remaining places of
// the argument set.
Pektra::MethodArgs ConfigureArgs(int32_t a) { return {Ref<Pektra::Any>(Pektra::Box<int32_t>(a)), nullptr, nullptr}; }

// The type system must be ready before the console is registered, and the destructor expects the
// console to be registered still, so a test that unregisters it has to register it again.
class ActivationLroTest : public ZarvTesting::AppTest {
protected:
   ActivationLroTest() {
      Pektra::InitTypeSystem();
      ZarvPektra::RegisterMo(console_.GetPtr());
   }
   ~ActivationLroTest() override { ZarvPektra::UnregisterMo(console_.GetPtr()); }

   // Binds the response that response_ holds at the time of the call, so a test that wants a fresh
   // one must replace it first.
   Ref<Pektra::Activation> Activation(const std::string &method, const Pektra::MethodArgs &args,
                                      const Pektra::ManagedObjectType *methodType = ConsoleType()) {
      return ZarvTesting::MakeActivation(console_->_GetMoRef(), methodType, method, args, response_.GetPtr());
   }
   // The operation of the call, run on this thread as a worker would.
   Ref<RavikActivationLRO> Run(Pektra::Activation *activation, bool task = false) {
      // For configure the names come out as servedtest.Console.configure and Console.configure.
      // The task flag fills both of the last two parameters.
      Ref<RavikActivationLRO> lro(new RavikActivationLRO("", activation->GetMethod()->GetQualifiedName(),
                                                         "Console." + activation->GetMethod()->GetName(), "op-61",
                                                         LroQueueKind::ShortRunning, activation, task, task));
      // The statistics scope is pushed and the thread is bound to the operation before Run, so
      // that what Run counts has its path and its operation.
      lro->PushStatsScope();
      LroThreadScope scope(lro.GetPtr());
      lro->Run();
      return lro;
   }

   LogCapture capture_{{"Pektra"}};
   Ref<ServedConsole> console_{Brask::MakeRef<ServedConsole>("console-61")};
   Ref<RecordingResponse> response_{new RecordingResponse()};
};

TEST_F(ActivationLroTest, AResultIsAnsweredAndCompletesTheOperation) {
   Ref<RavikActivationLRO> lro = Run(Activation("configure", ConfigureArgs(5)).GetPtr());
   ASSERT_EQ(response_->Answers(), 1);
   // The console answers 5 with 6, so the value shows that the argument got through as well as the
   // result.
   EXPECT_EQ(static_cast<Pektra::Primitive<int32_t> *>(response_->Result().GetPtr())->GetValue(), 6);
   EXPECT_EQ(lro->GetTaskState(), ZarvTask::kSuccess);
   EXPECT_FALSE(lro->GetActivation()) << "the operation lets its activation go";
   // The operation must not leave its activation set on the worker thread, where the next one
   // would find it.
   EXPECT_EQ(Pektra::GetCurrentActivation(), nullptr);
   EXPECT_EQ(lro->GetDescription(), "servedtest.Console.configure");
   EXPECT_EQ(lro->GetStats().GetPath(), "/ActivationStats/Actv='servedtest.Console.configure'/");
}

TEST_F(ActivationLroTest, APropertyIsReadThroughTheProvider) {
   Run(Activation("GetMotd", {}).GetPtr());
   ASSERT_EQ(response_->Answers(), 1);
   // A property read arrives as a method named GetMotd and needs no arguments.
   EXPECT_EQ(static_cast<Pektra::Primitive<std::string> *>(response_->Result().GetPtr())->GetValue(),
             "hello from host-17.example");
}

// The object disappears between the making of the call and its dispatch. The target is therefore
// looked up when the call is served, and the caller gets a fault with the reference it used.
TEST_F(ActivationLroTest, ATargetNoLongerServedIsNotFoundAndNotCalled) {
   ZarvTesting::LroWorkers workers;
   Ref<RavikAdapterServer> server(new RavikAdapterServer());
   Pektra::SetAdapterServer(server.GetPtr());
   RavikInvtHost::SetConnectedForTest(true);
   // Made while the console is still registered; the line below takes it away before the dispatch.
   Ref<Pektra::Activation> activation = Activation("configure", ConfigureArgs(5));
   ZarvPektra::UnregisterMo(console_.GetPtr());
   server->Dispatch(activation.GetPtr());
   // The answer comes from a worker thread, so it has to be waited for, unlike in the tests that
   // use Run.
   ASSERT_TRUE(response_->WaitForAnswer());
   auto *fault = dynamic_cast<Pektra::Fault::ManagedObjectNotFound *>(response_->Fault().GetPtr());
   ASSERT_NE(fault, nullptr);
   EXPECT_EQ(fault->obj.GetPtr(), console_->_GetMoRef());
   // The fault came instead of the call, not after it.
   EXPECT_EQ(console_->calls, 0);
   EXPECT_EQ(response_->Answers(), 1);
   RavikInvtHost::SetConnectedForTest(false);
   Pektra::SetAdapterServer(nullptr);
   // Restores what the fixture's destructor will undo.
   ZarvPektra::RegisterMo(console_.GetPtr());
}

TEST_F(ActivationLroTest, AMethodOfAnotherTypeIsRefusedWithTheDeclaringTypesWireName) {
   // The reference names a console while the method belongs to Other, so the object is found but
   // does not fit the method.
   Run(Activation("ping", {}, Pektra::GetManagedType<Servedtest::Other>()).GetPtr());
   auto *fault = dynamic_cast<Pektra::Fault::InvalidType *>(response_->Fault().GetPtr());
   ASSERT_NE(fault, nullptr);
   EXPECT_EQ(fault->argument, Pektra::GetManagedType<Servedtest::Other>()->GetWsdlName());
}

// Each row gives an argument that makes the method throw another kind of exception, the fault
// expected from it, the text that the fault carries and the start of the error line. A null error
// line means that nothing may be logged as an error.
TEST_F(ActivationLroTest, WhatTheMethodThrowsBecomesOneFault) {
   struct Case {
      int32_t a;
      const char *faultType;
      std::string text;  // the argument, the reason or the method
      const char *errorLine;
   } cases[] = {
      {16, "pektl.fault.InvalidType", "expected vm-42 to be a host", nullptr},
      {17, "pektl.fault.SystemError", "console is busy", nullptr},
      {18, "pektl.fault.SystemError", "out of cheese", "Unhandled exception: out of cheese"},
      {19, "pektl.fault.MethodNotFound", "configure", "Unhandled Exception: "},
   };
   for (const Case &c : cases) {
      capture_.Clear();
      // A new response for each row, so that one answer is counted per row and no fault is left
      // over from the row before.
      response_ = new RecordingResponse();
      Ref<RavikActivationLRO> lro = Run(Activation("configure", ConfigureArgs(c.a)).GetPtr());
      ASSERT_EQ(response_->Answers(), 1) << c.a;
      Ref<Pektra::MethodFault> fault = response_->Fault();
      ASSERT_TRUE(fault) << c.a;
      EXPECT_EQ(fault->GetType()->GetQualifiedName(), c.faultType) << c.a;
      // The text sits in a different field for each fault type, so the type decides which field is
      // compared.
      if (auto *invalid = dynamic_cast<Pektra::Fault::InvalidType *>(fault.GetPtr())) {
         EXPECT_EQ(invalid->argument, c.text);
      } else if (auto *system = dynamic_cast<Pektra::Fault::SystemError *>(fault.GetPtr())) {
         EXPECT_EQ(system->reason, c.text);
      } else if (auto *missing = dynamic_cast<Pektra::Fault::MethodNotFound *>(fault.GetPtr())) {
         EXPECT_EQ(missing->method, c.text);
      }
      ASSERT_TRUE(lro->GetFault()) << c.a;
      // The operation keeps a fault of the same type that the caller received.
      EXPECT_EQ(lro->GetFault()->GetType(), fault->GetType()) << c.a;
      std::vector<std::string> errors = Texts(capture_, kLogError, "Pektra");
      if (c.errorLine == nullptr) {
         EXPECT_TRUE(errors.empty()) << c.a;
      } else {
         ASSERT_EQ(errors.size(), 1u) << c.a;
         // Only the beginning is fixed, since the last row's line goes on with details.
         EXPECT_EQ(errors[0].rfind(c.errorLine, 0), 0u) << errors[0];
      }
   }
}

TEST_F(ActivationLroTest, AFaultReachesTheCallerUnchanged) {
   Ref<RavikActivationLRO> lro = Run(Activation("configure", ConfigureArgs(15)).GetPtr());
   auto *fault = dynamic_cast<Servedtest::Fault::Refused *>(response_->Fault().GetPtr());
   ASSERT_NE(fault, nullptr);
   // The method's own fault type and its code arrive intact, not wrapped in a system error.
   EXPECT_EQ(fault->code, 15);
   EXPECT_EQ(lro->GetTaskState(), ZarvTask::kError);
}

// The caller of a task method has its task already: the outcome only goes to the operation.
TEST_F(ActivationLroTest, ATaskMethodCountsItsTimeOrItsErrorUnderItsScope) {
   // The path has an extra Task element compared with that of an ordinary method,
   // /ActivationStats/Actv='servedtest.Console.configure'/.
   const std::string scope = "/ActivationStats/Task/Actv='servedtest.Console.restart'/";
   Ref<RavikActivationLRO> done = Run(Activation("restart", {}).GetPtr(), true);
   EXPECT_EQ(console_->restarts, 1);
   // No answer, though the method did run once.
   EXPECT_EQ(response_->Answers(), 0);
   auto &accumulators = done->GetStats().GetAccumulators();
   EXPECT_EQ(accumulators.count(scope + "TotalTime"), 1u);
   // Success adds a time and creates no error counter at all.
   EXPECT_EQ(accumulators.count(scope + "Errors"), 0u);

   // From here on the console's restart throws a fault when called.
   console_->restartFails = [] {
      Ref<Servedtest::Fault::Refused> fault(new Servedtest::Fault::Refused());
      fault->ThrowFault();
   };
   Ref<RavikActivationLRO> failed = Run(Activation("restart", {}).GetPtr(), true);
   EXPECT_EQ(response_->Answers(), 0);
   auto it = failed->GetStats().GetAccumulators().find(scope + "Errors");
   ASSERT_NE(it, failed->GetStats().GetAccumulators().end());
   // One failed run counts as one error. The cast also checks that the statistic is a plain
   // counter.
   EXPECT_EQ(dynamic_cast<Brask::PerfCounter::LwCounter *>(it->second.GetPtr())->GetTotal(), 1);
   EXPECT_EQ(failed->GetTaskState(), ZarvTask::kError);
   ASSERT_TRUE(failed->GetTask());
   ASSERT_TRUE(failed->GetFault());
   EXPECT_EQ(failed->GetFault()->GetType(), Pektra::GetType<Servedtest::Fault::Refused>());
}

// Tells standard error which answer it got, so that a death test sees it came first.
class StderrResponse : public Pektra::ActivationResponse, public Brask::ObjectImpl {
public:
   // Written to standard error because a death test matches its pattern against what the dying
   // process prints there.
   void SetResult(const Pektra::Any *) override { std::fprintf(stderr, "answered with a result\n"); }
   void SetFault(const Pektra::MethodFault *fault) override {
      std::fprintf(stderr, "answered with %s\n", fault->GetType()->GetQualifiedName().c_str());
   }
};

TEST_F(ActivationLroTest, WithCrashOnErrorAForeignExceptionEndsTheProcessAfterTheFault) {
   // The threadsafe style starts the test program anew for the child instead of only forking,
   // which matters once threads exist.
   GTEST_FLAG_SET(death_test_style, "threadsafe");
   // The pattern needs the answer first and the panic later, which proves that the caller gets its
   // fault before the process ends. The part between them accepts newlines too. Argument 18 is the
   // case that logs an unhandled exception in the table above.
   EXPECT_DEATH(
      {
         ZarvTesting::CopyLogToStandardError();
         ScopedSetting crash("debug.crashOnError", "true");
         response_ = nullptr;
         Ref<StderrResponse> response(new StderrResponse());
         Ref<Pektra::Activation> activation = ZarvTesting::MakeActivation(
            console_->_GetMoRef(), ConsoleType(), "configure", ConfigureArgs(18), response.GetPtr());
         Run(activation.GetPtr());
      },
      "answered with pektl.fault.SystemError(.|\n)*PANIC .*zarvActivationLRO");
}

}  // namespace
