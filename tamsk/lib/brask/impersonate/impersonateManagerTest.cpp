#include "tamsk/lib/brask/impersonate/impersonateManager.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include "tamsk/lib/brask/main/exception.h"
#include "tamsk/lib/brask/main/logCaptureTestSupport.h"

namespace Brask::Impersonate {
namespace {

// A real session without a pool to tell.
Ref<Session> MakeSession(const std::string &id) { return Ref<Session>(new SessionImpl(id, -1, nullptr)); }

// Records switches and notices one made while another thread's identity is in force.
class FakeImpersonator : public System::Impersonator, public ObjectImpl {
public:
   bool Impersonate(const std::string &userName, System::AuthTokenHelper *token) override {
      std::lock_guard<std::mutex> hold(_mutex);
      if (!_current.empty() && _owner != std::this_thread::get_id()) {
         overlapped = true;
      }
      _current = userName;
      _owner = std::this_thread::get_id();
      lastToken = token;
      ++switches;
      return true;
   }
   bool StopImpersonating() override {
      std::lock_guard<std::mutex> hold(_mutex);
      _current.clear();
      return true;
   }
   std::string GetCurrentUserName() override {
      std::lock_guard<std::mutex> hold(_mutex);
      return _current.empty() ? "root" : _current;
   }

   std::atomic<bool> overlapped{false};
   std::atomic<int> switches{0};
   System::AuthTokenHelper *lastToken = nullptr;

private:
   std::mutex _mutex;
   std::string _current;
   std::thread::id _owner;
};

bool Logged(const Service::LogCapture &capture, const std::string &text) {
   for (const auto &record : capture.Records()) {
      if (record.text == text) {
         return true;
      }
   }
   return false;
}

class ImpersonateManagerTest : public ::testing::Test {
protected:
   void SetUp() override {
      _fake = MakeRef<FakeImpersonator>();
      Init(Ref<System::Impersonator>(_fake.GetPtr()));
      GetManager(&_manager);
   }
   void TearDown() override { Shutdown(); }

   Ref<FakeImpersonator> _fake;
   Ref<ImpersonateManager> _manager;
};

TEST_F(ImpersonateManagerTest, SingletonLifecycle) {
   ASSERT_TRUE(_manager);
   try {
      Init();
      FAIL() << "no exception";
   } catch (const AlreadyInitializedException &e) {
      EXPECT_EQ(e.GetMessage(), "Already initialized");
   }
   Ref<ImpersonateManager> again;
   GetManager(&again);
   EXPECT_EQ(again.GetPtr(), _manager.GetPtr());

   Shutdown();
   GetManager(&again);
   EXPECT_FALSE(again);
   Service::LogCapture capture({"Impersonate"});
   Ref<Session> session = MakeSession("s1");
   try {
      _manager->Impersonate(session.GetPtr(), "alice", nullptr);
      FAIL() << "no exception";
   } catch (const NotInitializedException &e) {
      EXPECT_EQ(e.GetMessage(), "impersonation not initialized");
   }
   EXPECT_TRUE(Logged(capture, "Impersonation not initialized"));
   EXPECT_FALSE(_manager->IsImpersonating(session.GetPtr()));
   Shutdown();  // a second one does nothing
}

TEST_F(ImpersonateManagerTest, SessionRecordsTheUser) {
   Service::LogCapture capture({"Impersonate"});
   Ref<Session> session = MakeSession("s1");
   EXPECT_FALSE(_manager->ApplySessionIdentity(session.GetPtr()));
   EXPECT_EQ(_fake->switches, 0);

   _manager->Impersonate(session.GetPtr(), "alice", nullptr);
   EXPECT_TRUE(Logged(capture, "Impersonating user alice in session s1"));
   EXPECT_TRUE(_manager->IsImpersonating(session.GetPtr()));
   EXPECT_EQ(_manager->GetCurrentUserName(), "root");  // recording switches nothing
   EXPECT_THROW(_manager->Impersonate(session.GetPtr(), "bob", nullptr), AlreadyExistsException);

   EXPECT_TRUE(_manager->ApplySessionIdentity(session.GetPtr()));
   EXPECT_EQ(_manager->GetCurrentUserName(), "alice");  // the first record stayed
   EXPECT_EQ(_fake->lastToken, nullptr);
   EXPECT_TRUE(_manager->RevertToSelf());
   EXPECT_EQ(_manager->GetCurrentUserName(), "root");

   _manager->StopImpersonating(session.GetPtr());
   EXPECT_FALSE(_manager->IsImpersonating(session.GetPtr()));
   _manager->StopImpersonating(session.GetPtr());
   EXPECT_TRUE(Logged(capture, "Stopped impersonating in session s1"));

   session->Close();
   EXPECT_THROW(_manager->Impersonate(session.GetPtr(), "alice", nullptr), InvalidStateException);
}

TEST_F(ImpersonateManagerTest, ForeignSessionObjectIsATypeMismatch) {
   class Other : public SessionObject, public ObjectImpl {
   public:
      void OnSessionClosed() override {}
      void CollectStats(PerfCounter::LwStatsBuilder &) override {}
   };
   Ref<Session> session = MakeSession("s1");
   session->SetObject(kSessionKey, MakeRef<Other>().GetPtr());
   EXPECT_THROW(_manager->ApplySessionIdentity(session.GetPtr()), TypeMismatchException);
   EXPECT_EQ(_fake->switches, 0);
}

TEST_F(ImpersonateManagerTest, SecondThreadWaitsUntilTheFirstReverts) {
   Ref<Session> first = MakeSession("s1");
   Ref<Session> second = MakeSession("s2");
   _manager->Impersonate(first.GetPtr(), "alice", nullptr);
   _manager->Impersonate(second.GetPtr(), "bob", nullptr);

   ASSERT_TRUE(_manager->ApplySessionIdentity(first.GetPtr()));
   // A further switch inside this thread's own scope does not wait on itself.
   ASSERT_TRUE(_manager->ApplySessionIdentity(first.GetPtr()));
   std::future<std::string> other = std::async(std::launch::async, [&] {
      _manager->ApplySessionIdentity(second.GetPtr());
      std::string seen = _manager->GetCurrentUserName();
      _manager->RevertToSelf();
      return seen;
   });
   // While this thread's scope lasts the other switch cannot complete; a broken lock would let it
   // through at once, a slow scheduler only makes this check weaker.
   EXPECT_EQ(other.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
   EXPECT_EQ(_manager->GetCurrentUserName(), "alice");
   EXPECT_TRUE(_manager->RevertToSelf());
   ASSERT_EQ(other.wait_for(std::chrono::seconds(30)), std::future_status::ready);
   EXPECT_EQ(other.get(), "bob");
   EXPECT_FALSE(_fake->overlapped);
}

TEST(ImpersonateManagerPlatformTest, AppliesAUserNameWithoutToken) {
   if (geteuid() != 0) {
      GTEST_SKIP() << "identity switches need root";
   }
   std::string savedUser = getenv("USER") ? getenv("USER") : "";
   std::string savedHome = getenv("HOME") ? getenv("HOME") : "";
   std::string savedShell = getenv("SHELL") ? getenv("SHELL") : "";
   Init();
   Ref<ImpersonateManager> manager;
   GetManager(&manager);
   Ref<Session> session = MakeSession("s1");
   manager->Impersonate(session.GetPtr(), "nobody", nullptr);
   uid_t during = 0;
   uid_t after = 1;
   std::thread worker([&] {
      EXPECT_TRUE(manager->ApplySessionIdentity(session.GetPtr()));
      during = geteuid();
      EXPECT_EQ(manager->GetCurrentUserName(), "nobody");
      EXPECT_TRUE(manager->RevertToSelf());
      after = geteuid();
   });
   worker.join();
   Shutdown();
   setenv("USER", savedUser.c_str(), 1);
   setenv("HOME", savedHome.c_str(), 1);
   setenv("SHELL", savedShell.c_str(), 1);
   EXPECT_EQ(during, 65534u);
   EXPECT_EQ(after, 0u);
}

}  // namespace
}  // namespace Brask::Impersonate
