// The agent's adapter server on activations made here: the checks, the two ways a call runs, the
// faults a caller gets, the operation ids, and the calls let through while the host is away.

#include "zarv/vask/ravik/ravikAdapterServer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <regex>
#include <string>

#include "pektl/pektlTypes.h"
#include "pektlQuery/pektlQueryTypes.h"
#include "tamsk/lib/brask/main/exception.h"
#include "tamsk/lib/brask/main/logger.h"
#include "tamsk/lib/brask/main/session.h"
#include "tamsk/lib/pektra/propertyProvider.h"
#include "tamsk/tamskTypes.h"
#include "vask/vaskTypes.h"
#include "zarv/common/zarvPektra.h"
#include "zarv/common/zarvPektraTestSupport.h"
#include "zarv/common/zarvTask.h"
#include "zarv/common/zarvTestSupport.h"
#include "zarv/vask/ravik/inventory/hal/ravikInvtHost.h"
#include "zarv/vask/ravik/ravikService.h"
#include "zarv/vask/ravik/ravikSessionAuthData.h"

namespace {

using Brask::Ref;
using Brask::Service::kLogError;
using testing::Contains;
using testing::HasSubstr;
using ZarvTesting::MakeActivation;
using ZarvTesting::RecordingResponse;
using ZarvTesting::ServedConsole;

// A property collector whose retrieveContents throws what the test sets.
class ThrowingCollector : public Pektra::Core::PropertyCollector, public ZarvMoBase {
public:
   explicit ThrowingCollector(const std::string &id) : ZarvMoBase(id) {}
   void GetFilter(Ref<Pektra::DataArray<Pektra::MoRef>> &) override {}
   void CreateFilter(Pektra::Core::FilterSpec *, bool, Ref<Pektra::MoRef> &) override {}
   void RetrieveContents(Pektra::DataArray<Pektra::Core::FilterSpec> *,
                         Ref<Pektra::DataArray<Pektra::Core::ObjectContent>> &result) override {
      if (throws) {
         throws();
      }
      result = new Pektra::DataArray<Pektra::Core::ObjectContent>();
   }
   void CheckForUpdates(const Pektra::Optional<std::string> &, Ref<Pektra::Core::UpdateSet> &) override {}
   void WaitForUpdates(const Pektra::Optional<std::string> &, Ref<Pektra::Core::UpdateSet> &) override {}
   void CancelWaitForUpdates() override {}
   void WaitForUpdatesEx(const Pektra::Optional<std::string> &, Pektra::Core::WaitOptions *,
                         Ref<Pektra::Core::UpdateSet> &) override {}
   void RetrievePropertiesEx(Pektra::DataArray<Pektra::Core::FilterSpec> *, Pektra::Core::RetrieveOptions *,
                             Ref<Pektra::Core::RetrieveResult> &) override {}
   void ContinueRetrievePropertiesEx(const std::string &, Ref<Pektra::Core::RetrieveResult> &) override {}
   void CancelRetrievePropertiesEx(const std::string &) override {}
   void CreatePropertyCollector(Ref<Pektra::MoRef> &) override {}
   void Destroy() override {}

   std::function<void()> throws;
};

class Refusing : public Pektra::ActivationValidator, public Brask::ObjectImpl {
public:
   void Validate(Pektra::Activation *) override {
      ++calls;
      Ref<Vask::Fault::NotAuthenticated> fault(new Vask::Fault::NotAuthenticated());
      fault->ThrowFault();
   }
   int calls = 0;
};

class Passing : public Pektra::ActivationValidator, public Brask::ObjectImpl {
public:
   void Validate(Pektra::Activation *) override { ++calls; }
   int calls = 0;
};

// The first filter replaces the result with 100; the next adds one to the integer it is given.
class Replacing : public RavikResultFilter, public Brask::ObjectImpl {
public:
   void Filter(Pektra::Activation *, Pektra::Any *, Ref<Pektra::Any> &out) override { out = Pektra::Box<int32_t>(100); }
};

class Incrementing : public RavikResultFilter, public Brask::ObjectImpl {
public:
   void Filter(Pektra::Activation *, Pektra::Any *value, Ref<Pektra::Any> &out) override {
      auto *number = dynamic_cast<Pektra::Primitive<int32_t> *>(value);
      out = Pektra::Box<int32_t>(number != nullptr ? number->GetValue() + 1 : -1);
   }
};

class AdapterServerTest : public ZarvTesting::AppTest {
protected:
   AdapterServerTest() {
      Pektra::InitTypeSystem();
      ZarvPektra::Init(server_.GetPtr());
      ZarvPektra::SetWebServiceStartedForTest(true);
      ZarvPektra::RegisterMo(console_.GetPtr());
      RavikInvtHost::SetConnectedForTest(true);
   }
   ~AdapterServerTest() override {
      ZarvPektra::UnregisterMo(console_.GetPtr());
      RavikInvtHost::SetConnectedForTest(false);
      Pektra::SetAdapterServer(nullptr);
      ZarvPektra::SetWebServiceStartedForTest(false);
   }

   static Pektra::MethodArgs ConfigureArgs(int32_t a) { return {Pektra::Box<int32_t>(a), nullptr, nullptr}; }
   Ref<Pektra::Activation> Configure(int32_t a, const Ref<RecordingResponse> &response,
                                     const Ref<Pektra::MoRef> &ref = Ref<Pektra::MoRef>()) {
      return MakeActivation(ref ? ref.GetPtr() : console_->_GetMoRef(), Pektra::GetManagedType<Servedtest::Console>(),
                            "configure", ConfigureArgs(a), response.GetPtr());
   }
   // A retrieveContents call on the collector of the identifier.
   Ref<Pektra::Activation> Retrieve(const std::string &id, const Ref<RecordingResponse> &response) {
      Ref<Pektra::MoRef> ref;
      Pektra::MoRef::Get(ref, Pektra::GetManagedType<Pektra::Core::PropertyCollector>(), id);
      return MakeActivation(ref.GetPtr(), Pektra::GetManagedType<Pektra::Core::PropertyCollector>(), "retrieveContents",
                            {new Pektra::DataArray<Pektra::Core::FilterSpec>()}, response.GetPtr());
   }
   std::string FaultType(const Ref<RecordingResponse> &response) {
      Ref<Pektra::MethodFault> fault = response->Fault();
      return fault ? fault->GetDataType()->GetName() : std::string();
   }
   std::vector<std::string> Errors() { return ZarvTesting::Texts(capture_, kLogError, "Default"); }

   Brask::Service::LogCapture capture_{{"Default"}};
   Ref<RavikAdapterServer> server_{new RavikAdapterServer()};
   Ref<ServedConsole> console_{Brask::MakeRef<ServedConsole>("console-7")};
};

TEST_F(AdapterServerTest, ACallRunsAsAnOperationAndItsAnswerPassesEveryFilterInTurn) {
   ZarvTesting::LroWorkers workers;
   server_->AddResultFilter(new Replacing());
   server_->AddResultFilter(new Incrementing());
   Ref<RecordingResponse> response(new RecordingResponse());
   server_->Dispatch(Configure(5, response).GetPtr());
   ASSERT_TRUE(response->WaitForAnswer());
   auto *number = dynamic_cast<Pektra::Primitive<int32_t> *>(response->Result().GetPtr());
   ASSERT_NE(number, nullptr);
   // The first filter's output is the second one's input.
   EXPECT_EQ(number->GetValue(), 101);
   EXPECT_EQ(response->Answers(), 1);
   EXPECT_EQ(console_->calls, 1);
}

TEST_F(AdapterServerTest, AValidatorThatRefusesHasAnsweredAndNothingRuns) {
   Ref<Passing> first(new Passing());
   Ref<Refusing> second(new Refusing());
   Ref<Passing> third(new Passing());
   server_->AddValidator(first.GetPtr());
   server_->AddValidator(second.GetPtr());
   server_->AddValidator(third.GetPtr());
   Ref<RecordingResponse> response(new RecordingResponse());
   server_->Dispatch(Configure(5, response).GetPtr());
   EXPECT_EQ(FaultType(response), "vask.fault.NotAuthenticated");
   EXPECT_EQ(response->Answers(), 1);
   EXPECT_EQ(first->calls, 1);
   EXPECT_EQ(third->calls, 0);
   EXPECT_EQ(console_->calls, 0);
}

TEST_F(AdapterServerTest, WhileTheHostIsAwayOnlyTheServicesLoginIsQueued) {
   ZarvTesting::LroWorkers workers;
   RavikInvtHost::SetConnectedForTest(false);
   Ref<RecordingResponse> refused(new RecordingResponse());
   server_->Dispatch(Configure(5, refused).GetPtr());
   EXPECT_EQ(FaultType(refused), "pektl.fault.HostNotReachable");
   EXPECT_EQ(console_->calls, 0);

   // No service object is served here: the queued login's own body answers that.
   Ref<Pektra::MoRef> service;
   Pektra::MoRef::Get(service, Pektra::GetManagedType<Vask::RavikService>(), "ravikService");
   Ref<RecordingResponse> login(new RecordingResponse());
   server_->Dispatch(MakeActivation(service.GetPtr(), Pektra::GetManagedType<Vask::RavikService>(), "login",
                                    {Pektra::Box(std::string("ravik-admin")), Pektra::Box(std::string("secret-1")),
                                     Pektra::Box<int32_t>(443)},
                                    login.GetPtr())
                        .GetPtr());
   ASSERT_TRUE(login->WaitForAnswer());
   EXPECT_EQ(FaultType(login), "pektl.fault.ManagedObjectNotFound");
   // The logout of the same service is no exception.
   Ref<RecordingResponse> logout(new RecordingResponse());
   server_->Dispatch(
      MakeActivation(service.GetPtr(), Pektra::GetManagedType<Vask::RavikService>(), "logout", {}, logout.GetPtr())
         .GetPtr());
   EXPECT_EQ(FaultType(logout), "pektl.fault.HostNotReachable");
}

TEST_F(AdapterServerTest, AnOperationIdIsTheCallersWithASuffixOrAFreshOne) {
   ZarvTesting::LroWorkers workers;
   struct Case {
      const char *incoming;  // null: none sent
      const char *pattern;
   } cases[] = {
      {"x", "x-[0-9a-f]{1,2}"},
      {"", "[0-9a-f]{1,8}"},
      {nullptr, "[0-9a-f]{1,8}"},
   };
   for (const Case &c : cases) {
      Ref<RecordingResponse> response(new RecordingResponse());
      Ref<Pektra::Activation> activation = Configure(20, response);
      if (c.incoming != nullptr) {
         activation->GetRequestContext()->SetValue("operationID", Pektra::Box(std::string(c.incoming)));
      }
      Brask::Service::SetLogContext("opID", "before");
      server_->Dispatch(activation.GetPtr());
      EXPECT_EQ(Brask::Service::GetLogContext("opID"), "before");
      Brask::Service::SetLogContext("opID", "");
      ASSERT_TRUE(response->WaitForAnswer());
      EXPECT_TRUE(std::regex_match(console_->LastOpId(), std::regex(c.pattern)))
         << (c.incoming ? c.incoming : "(none)") << ": " << console_->LastOpId();
   }
}

TEST_F(AdapterServerTest, ATaskMethodIsAnsweredWithItsTaskBeforeItRunsAndTheTaskNamesTheSessionsUser) {
   ZarvTesting::LroWorkers workers;
   // One gate for every restart, set before the first call and never replaced while one runs.
   struct Gate {
      std::mutex mutex;
      std::condition_variable cv;
      bool open = false;
   };
   auto gate = std::make_shared<Gate>();
   console_->restartFails = [gate] {
      std::unique_lock<std::mutex> hold(gate->mutex);
      gate->cv.wait(hold, [&] { return gate->open; });
   };
   struct Case {
      const char *user;  // null: a session without auth data
      const char *taskUser;
   } cases[] = {{"ravik-admin", "ravik-admin"}, {nullptr, "Username"}};
   for (const Case &c : cases) {
      {
         std::lock_guard<std::mutex> hold(gate->mutex);
         gate->open = false;
      }
      Ref<Brask::Session> session;
      Brask::CreateSession(std::string("52a1-") + (c.user ? c.user : "none"), -1, session);
      if (c.user != nullptr) {
         session->SetAuthData(new RavikSessionAuthData(c.user, true));
      }
      Ref<RecordingResponse> response(new RecordingResponse());
      server_->Dispatch(MakeActivation(console_->_GetMoRef(), Pektra::GetManagedType<Servedtest::Console>(), "restart",
                                       {}, response.GetPtr(), session.GetPtr())
                           .GetPtr());
      ASSERT_TRUE(response->WaitForAnswer());
      auto *taskRef = dynamic_cast<Pektra::MoRef *>(response->Result().GetPtr());
      ASSERT_NE(taskRef, nullptr);
      Ref<Pektra::ManagedObject> found;
      ASSERT_TRUE(ZarvPektra::FindMo(taskRef, found));
      Ref<ZarvTask> task(dynamic_cast<ZarvTask *>(found.GetPtr()));
      ASSERT_TRUE(task);
      Ref<Tamsk::TaskReason> reason = task->GetReason();
      auto *user = dynamic_cast<Tamsk::TaskReasonUser *>(reason.GetPtr());
      ASSERT_NE(user, nullptr);
      EXPECT_EQ(user->userName, c.taskUser);
      EXPECT_NE(task->GetState(), ZarvTask::kSuccess) << "answered before the work ended";
      {
         std::lock_guard<std::mutex> hold(gate->mutex);
         gate->open = true;
      }
      gate->cv.notify_all();
      EXPECT_TRUE(ZarvTesting::Eventually([&] { return task->GetState() == ZarvTask::kSuccess; }));
      EXPECT_EQ(response->Answers(), 1);
   }
   EXPECT_EQ(console_->restarts.load(), 2);
}

TEST_F(AdapterServerTest, ACollectorCallRunsHereAndWhatItThrowsBecomesTheCallersFault) {
   Ref<ThrowingCollector> collector = Brask::MakeRef<ThrowingCollector>("collector-1");
   ZarvPektra::RegisterMo(collector.GetPtr());
   struct Case {
      const char *name;
      std::function<void()> throws;
      const char *fault;  // "" for a result
      std::string detail;
      const char *error;  // the error line's start, null for none
   } cases[] = {
      {"success", nullptr, "", "", nullptr},
      {"API fault",
       [] {
          Ref<Pektra::Fault::InvalidArgument> fault(new Pektra::Fault::InvalidArgument());
          fault->ThrowFault();
       },
       "pektl.fault.InvalidArgument", "", nullptr},
      {"type mismatch", [] { throw Brask::TypeMismatchException("expected a filter spec"); }, "pektl.fault.InvalidType",
       "expected a filter spec", nullptr},
      {"framework exception", [] { throw Brask::InvalidStateException("collector is closing"); },
       "pektl.fault.SystemError", "collector is closing", "Unexpected Exception: "},
      {"foreign exception", [] { throw std::runtime_error("out of cheese"); }, "pektl.fault.SystemError",
       "internal error", "Unknown exception!"},
   };
   for (const Case &c : cases) {
      capture_.Clear();
      collector->throws = c.throws;
      Ref<RecordingResponse> response(new RecordingResponse());
      // No operation workers exist: an answer at all shows that the call ran on this thread.
      server_->Dispatch(Retrieve("collector-1", response).GetPtr());
      ASSERT_EQ(response->Answers(), 1) << c.name;
      EXPECT_EQ(FaultType(response), c.fault) << c.name;
      if (auto *mismatch = dynamic_cast<Pektra::Fault::InvalidType *>(response->Fault().GetPtr())) {
         EXPECT_EQ(mismatch->argument.value, c.detail) << c.name;
      }
      if (auto *error = dynamic_cast<Pektra::Fault::SystemError *>(response->Fault().GetPtr())) {
         EXPECT_EQ(error->reason, c.detail) << c.name;
      }
      std::vector<std::string> errors = Errors();
      if (c.error == nullptr) {
         EXPECT_TRUE(errors.empty()) << c.name;
      } else {
         ASSERT_EQ(errors.size(), 1u) << c.name;
         EXPECT_EQ(errors[0].rfind(c.error, 0), 0u) << errors[0];
      }
   }
   ZarvPektra::UnregisterMo(collector.GetPtr());
}

TEST_F(AdapterServerTest, AMissingObjectIsNotFoundOnBothPaths) {
   ZarvTesting::LroWorkers workers;
   Ref<RecordingResponse> collector(new RecordingResponse());
   server_->Dispatch(Retrieve("collector-nobody", collector).GetPtr());
   ASSERT_EQ(collector->Answers(), 1);
   Ref<Pektra::MoRef> missing;
   Pektra::MoRef::Get(missing, Pektra::GetManagedType<Servedtest::Console>(), "console-nobody");
   Ref<RecordingResponse> queued(new RecordingResponse());
   server_->Dispatch(Configure(5, queued, missing).GetPtr());
   ASSERT_TRUE(queued->WaitForAnswer());
   for (const auto &[response, id] : {std::pair{collector, "collector-nobody"}, std::pair{queued, "console-nobody"}}) {
      auto *fault = dynamic_cast<Pektra::Fault::ManagedObjectNotFound *>(response->Fault().GetPtr());
      ASSERT_NE(fault, nullptr) << id;
      ASSERT_TRUE(fault->obj);
      EXPECT_EQ(fault->obj->GetId(), id);
   }

   Ref<Pektra::PropertyProvider> provider;
   try {
      server_->LookupObject(missing.GetPtr(), provider);
      ADD_FAILURE() << "found a missing object";
   } catch (const Brask::NotFoundException &e) {
      EXPECT_STREQ(e.what(), "Object not found");
   }
   server_->LookupObject(console_->_GetMoRef(), provider);
   EXPECT_EQ(dynamic_cast<ServedConsole *>(provider.GetPtr()), console_.GetPtr());
}

TEST_F(AdapterServerTest, ATaskMethodCalledByItsPlainNameIsNotSupported) {
   Ref<RecordingResponse> response(new RecordingResponse());
   EXPECT_THROW(server_->InvokeSync(Configure(5, response).GetPtr()), Pektra::Fault::NotSupported::Exception);
   EXPECT_EQ(console_->calls, 0);
}

}  // namespace
