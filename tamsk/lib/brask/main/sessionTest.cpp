#include "tamsk/lib/brask/main/session.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tamsk/lib/brask/asio/tcpBindingInfo.h"
#include "tamsk/lib/brask/main/exception.h"
#include "tamsk/lib/brask/main/sessionPool.h"
#include "tamsk/lib/brask/ssl/sslBindingInfo.h"
#include "tamsk/lib/brask/system/clock.h"
#include "tamsk/lib/brask/system/thread.h"

namespace Brask {
namespace {

constexpr int64_t kMinute = 60LL * 1000 * 1000;

// Records what a session tells its pool, and checks that the session's lock is free meanwhile.
class RecordingPool : public SessionPool, public ObjectImpl {
public:
   void CollectStats(PerfCounter::LwStatsBuilder &) override {}
   void RegisterSession(Session *session) override {
      CheckUnlocked(session);
      calls.push_back("register " + session->GetId());
   }
   bool UnregisterSession(const std::string &id) override {
      calls.push_back("unregister " + id);
      return true;
   }
   bool FindSession(const std::string &, Ref<Session> &) override { return false; }
   void GetSessionsForUser(const std::string &, std::vector<Ref<Session>> &) override {}
   void GetSessions(std::vector<Ref<Session>> &) override {}
   bool AcquireTicket(const std::string &, std::string &) override { return false; }
   bool UseTicket(const std::string &, Ref<Session> &) override { return false; }

   static void CheckUnlocked(Session *session) {
      auto *lockable = dynamic_cast<System::LockableObject *>(session);
      EXPECT_FALSE(lockable->IsLockedByCurrentThread());
   }

   std::vector<std::string> calls;
};

class Recorder : public SessionAuthData, public ObjectImpl {
public:
   explicit Recorder(std::vector<std::string> &log, std::string name, Session *session = nullptr)
       : _log(log), _name(std::move(name)), _session(session) {}
   void CollectStats(PerfCounter::LwStatsBuilder &) override {}
   std::string GetUserName() override { return _name; }
   void OnSessionClosed() override {
      // Calls back into the session: it must not hold its lock.
      if (_session) {
         Ref<SessionObject> ignored;
         _session->GetObject("x", ignored);
      }
      _log.push_back("closed " + _name);
   }
   void OnAuthenticationChanged(bool on) override {
      if (_session) {
         RecordingPool::CheckUnlocked(_session);
      }
      _log.push_back(std::string(on ? "login " : "logout ") + _name);
   }

private:
   std::vector<std::string> &_log;
   std::string _name;
   Session *_session;
};

class SessionTest : public ::testing::Test {
protected:
   Ref<Session> Make(int64_t timeout) { return Ref<Session>(new SessionImpl("s1", timeout, pool.GetPtr())); }

   System::SimulatedClock clock;
   System::ScopedClock scoped{clock};
   Ref<RecordingPool> pool{new RecordingPool()};
   std::vector<std::string> log;
};

TEST_F(SessionTest, ExpiresOnlyWhenIdleForTheWholeTimeout) {
   Ref<Session> session = Make(30 * kMinute);
   int64_t start = System::GetMonotonicMicros();
   EXPECT_EQ(session->GetExpiration(), start + 30 * kMinute);
   clock.Advance(30 * kMinute - 1);
   EXPECT_FALSE(session->IsExpired());
   clock.Advance(1);
   EXPECT_TRUE(session->IsExpired());

   session->AcquireUse();
   clock.Advance(600 * kMinute);
   EXPECT_FALSE(session->IsExpired());
   EXPECT_EQ(session->GetExpiration(), -1);
   EXPECT_TRUE(session->IsInUse());

   Ref<Session> forever = Make(-1);
   clock.Advance(600 * kMinute);
   EXPECT_FALSE(forever->IsExpired());
   EXPECT_EQ(forever->GetExpiration(), -1);
}

TEST_F(SessionTest, UsesReRegisterAndTheLastReleaseOfAnAnonymousSessionUnregisters) {
   Ref<Session> session = Make(30 * kMinute);
   session->AcquireUse();
   session->AcquireUse();
   session->ReleaseUse();
   EXPECT_EQ(pool->calls, std::vector<std::string>{"register s1"});
   session->ReleaseUse();
   EXPECT_EQ(pool->calls, (std::vector<std::string>{"register s1", "unregister s1"}));

   pool->calls.clear();
   session->SetAuthData(Ref<Recorder>(new Recorder(log, "root")).GetPtr());
   session->AcquireUse();
   session->ReleaseUse();
   session->Touch();
   EXPECT_EQ(pool->calls, (std::vector<std::string>{"register s1", "register s1", "register s1"}));

   pool->calls.clear();
   session->Close();
   session->Touch();
   session->AcquireUse();
   session->ReleaseUse();
   EXPECT_TRUE(pool->calls.empty());
   session->SetTimeout(kMinute);
   EXPECT_EQ(pool->calls, std::vector<std::string>{"register s1"});
   EXPECT_EQ(session->GetTimeout(), kMinute);
}

TEST_F(SessionTest, AuthDataGenerationsNotifyTheObjects) {
   Ref<Session> session = Make(-1);
   session->SetObject("a", Ref<Recorder>(new Recorder(log, "a", session.GetPtr())).GetPtr());
   EXPECT_EQ(session->SetAuthData(nullptr), 1u);
   EXPECT_TRUE(log.empty());
   EXPECT_EQ(session->SetAuthData(Ref<Recorder>(new Recorder(log, "root")).GetPtr()), 2u);
   EXPECT_TRUE(session->IsAuthenticated());
   Ref<SessionAuthData> data;
   EXPECT_EQ(session->GetAuthData(data), 2u);
   EXPECT_EQ(data->GetUserName(), "root");
   data = nullptr;
   EXPECT_EQ(session->SetAuthData(nullptr), 3u);
   EXPECT_FALSE(session->IsAuthenticated());
   EXPECT_EQ(log, (std::vector<std::string>{"login a", "logout a"}));
}

TEST_F(SessionTest, ObjectsAreAddedOnceAndClosedOnce) {
   Ref<Session> session = Make(-1);
   Ref<Recorder> a(new Recorder(log, "a", session.GetPtr()));
   session->SetObject("a", a.GetPtr());
   EXPECT_THROW(session->SetObject("a", a.GetPtr()), AlreadyExistsException);
   session->SetObject("a", nullptr);
   session->SetObject("a", nullptr);
   session->SetObject("a", a.GetPtr());
   session->SetObject("b", Ref<Recorder>(new Recorder(log, "b", session.GetPtr())).GetPtr());
   session->SetAuthData(Ref<Recorder>(new Recorder(log, "user")).GetPtr());
   log.clear();

   session->Close();
   session->Close();
   EXPECT_EQ(log, (std::vector<std::string>{"closed a", "closed b", "closed user"}));
   EXPECT_TRUE(session->IsClosed());
   EXPECT_FALSE(session->IsAuthenticated());
   Ref<SessionObject> found;
   session->GetObject("a", found);
   EXPECT_FALSE(found);
   try {
      session->SetObject("c", a.GetPtr());
      FAIL();
   } catch (const InvalidStateException &e) {
      EXPECT_EQ(e.GetMessage(), "Invalid state");
   }
}

TEST_F(SessionTest, DestructionClosesASessionThatWasNotClosed) {
   {
      Ref<Session> session = Make(-1);
      session->SetObject("a", Ref<Recorder>(new Recorder(log, "a")).GetPtr());
   }
   EXPECT_EQ(log, std::vector<std::string>{"closed a"});
}

TEST_F(SessionTest, BindingsAreFoundByClass) {
   Ref<Session> session = Make(-1);
   Ref<System::BindingInfo> local(new System::TCPBindingInfoAsio({}));
   Ref<System::BindingInfo> peer(new System::TCPBindingInfoAsio({}));
   dynamic_cast<SessionMixin *>(session.GetPtr())->AddBinding(local, peer);
   Ref<System::BindingInfo> outLocal, outPeer;
   session->GetBinding(typeid(System::SSLBindingInfo), outLocal, outPeer);
   EXPECT_FALSE(outLocal);
   EXPECT_FALSE(outPeer);
   session->GetBinding(typeid(System::TCPBindingInfo), outLocal, outPeer);
   EXPECT_EQ(outLocal, local);
   EXPECT_EQ(outPeer, peer);
}

TEST_F(SessionTest, DescriptiveStringsAndAttachedObject) {
   Ref<Session> session = Make(-1);
   session->SetUserAgent("Velmor-client/6.5.0");
   session->SetClientId("vm-42");
   session->SetClientAddress("10.0.0.5");
   EXPECT_EQ(session->GetUserAgent(), "Velmor-client/6.5.0");
   EXPECT_EQ(session->GetClientId(), "vm-42");
   EXPECT_EQ(session->GetClientAddress(), "10.0.0.5");
   EXPECT_EQ(session->GetKey(), "s1");
   Ref<Object> attached(new Recorder(log, "x"));
   session->SetAttachedObject(attached);
   EXPECT_EQ(session->GetAttachedObject(), attached.GetPtr());
   std::string id;
   Ref<Session> created;
   EXPECT_EQ(CreateSession("s2", -1, created), "s2");
   EXPECT_EQ(created->GetId(), "s2");
}

}  // namespace
}  // namespace Brask
