#include "tamsk/lib/brask/main/sessionPool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>

#include "tamsk/lib/brask/main/exception.h"
#include "tamsk/lib/brask/main/logCaptureTestSupport.h"
#include "tamsk/lib/brask/system/clock.h"
#include "tamsk/lib/brask/system/threadPoolFairTestSupport.h"

namespace {

using namespace Brask;
using System::GetMonotonicMicros;

constexpr int64_t kSecond = 1000000;

// Who was closed, in order, across all fake sessions of a test.
struct CloseLog {
   std::mutex mutex;
   std::vector<std::string> ids;
   void Add(const std::string &id) {
      std::lock_guard<std::mutex> lock(mutex);
      ids.push_back(id);
   }
   std::vector<std::string> Get() {
      std::lock_guard<std::mutex> lock(mutex);
      return ids;
   }
};

class FakeAuth : public SessionAuthData, public ObjectImpl {
public:
   explicit FakeAuth(std::string user) : user(std::move(user)) {}
   std::string GetUserName() override { return user; }
   void OnSessionClosed() override {}
   void CollectStats(PerfCounter::LwStatsBuilder &) override {}
   const std::string user;
};

class OtherObject : public SessionObject, public ObjectImpl {
public:
   void OnSessionClosed() override {}
   void CollectStats(PerfCounter::LwStatsBuilder &) override {}
};

// A real session whose expiration the test sets, which records its closing and can refuse objects.
class FakeSession : public SessionImpl {
public:
   FakeSession(std::string id, int64_t expiration, CloseLog *log = nullptr, std::string user = {})
       : SessionImpl(id, -1, nullptr), expiration(expiration), log(log) {
      if (!user.empty()) {
         SetAuthData(MakeRef<FakeAuth>(user).GetPtr());
      }
      SetClientAddress("10.0.0.9");
   }
   void CollectStats(PerfCounter::LwStatsBuilder &builder) override { builder.AddCounter("Requests", 7); }
   void SetObject(const std::string &key, SessionObject *object) override {
      if (refuseObjects) {
         throw InvalidStateException();
      }
      SessionImpl::SetObject(key, object);
   }
   int64_t GetExpiration() override { return expiration.load(); }
   void Close() override {
      SessionImpl::Close();
      if (log) {
         log->Add(GetId());
      }
   }

   std::atomic<int64_t> expiration;
   CloseLog *const log;
   std::atomic<bool> refuseObjects{false};
};

// The test thread is a thread of a real pool, on a clock that moves only when told.
class SessionPoolTest : public System::Testing::PoolTest {
protected:
   void SetUp() override {
      threadPool = MakePool();
      threadPool->EnlistThread();
      Service::CreateScratchConfig(config);
      pool = MakeRef<SessionPoolImpl>(config.GetPtr());
   }
   void TearDown() override {
      threadPool->DelistThread();
      pool = nullptr;
      PoolTest::TearDown();
   }
   Ref<FakeSession> Register(const std::string &id, int64_t expiration, const std::string &user = {}) {
      Ref<FakeSession> session = MakeRef<FakeSession>(id, expiration, &closed, user);
      pool->RegisterSession(session.GetPtr());
      return session;
   }
   void SetTicketTimeout(int64_t seconds) {
      Ref<Service::Config::View> root;
      config->GetRootView(root);
      root->SetLong("brask/sessionTicketTimeoutSeconds", seconds);
   }
   template <class Pred>
   static bool Eventually(Pred pred) {
      const int64_t deadline = System::Testing::kGenerousMicros;
      auto start = std::chrono::steady_clock::now();
      while (!pred()) {
         if (std::chrono::steady_clock::now() - start > std::chrono::microseconds(deadline)) {
            return false;
         }
         std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      return true;
   }
   bool WaitForTicketSpent(const std::string &id) {
      return Eventually([&] { return log.Has(Service::kLogTrivia, "used ticket for session " + id); });
   }

   System::SimulatedClock clock;
   System::ScopedClock useClock{clock};
   Service::LogCapture log{{"session pool", "Default"}};
   Ref<System::ThreadPoolFair> threadPool;
   Ref<Service::Config> config;
   Ref<SessionPoolImpl> pool;
   CloseLog closed;
};

TEST_F(SessionPoolTest, LookupsAndUnregistering) {
   Register("s2", -1, "admin");
   Register("s1", -1, "admin");
   Register("s3", -1, "Admin");
   Register("s4", -1, "admin ");
   Register("s5", -1);
   Ref<FakeSession> closedOne = MakeRef<FakeSession>("s0", -1);
   closedOne->Close();
   pool->RegisterSession(closedOne.GetPtr());  // ignored

   std::vector<Ref<Session>> all;
   pool->GetSessions(all);
   std::vector<std::string> ids;
   for (const Ref<Session> &s : all) {
      ids.push_back(s->GetId());
   }
   EXPECT_EQ(ids, (std::vector<std::string>{"s1", "s2", "s3", "s4", "s5"}));

   std::vector<Ref<Session>> admins;
   pool->GetSessionsForUser("admin", admins);
   ASSERT_EQ(admins.size(), 2u);
   EXPECT_EQ(admins[0]->GetId(), "s1");
   EXPECT_EQ(admins[1]->GetId(), "s2");

   Ref<Session> found;
   EXPECT_TRUE(pool->FindSession("s3", found));
   EXPECT_EQ(found->GetId(), "s3");
   Ref<Session> untouched(closedOne.GetPtr());
   EXPECT_FALSE(pool->FindSession("s0", untouched));
   EXPECT_EQ(untouched.GetPtr(), closedOne.GetPtr());

   EXPECT_TRUE(pool->UnregisterSession("s3"));
   EXPECT_EQ(closed.Get(), std::vector<std::string>{"s3"});
   EXPECT_FALSE(pool->UnregisterSession("s3"));
   EXPECT_TRUE(log.Has(Service::kLogTrivia, "[UnregisterSession] session s3 not found"));
   EXPECT_FALSE(pool->FindSession("s3", found));
}

TEST_F(SessionPoolTest, ExpiredSessionsAreReapedInExpiryThenIdOrder) {
   const int64_t now = GetMonotonicMicros();
   Register("b", now + 10 * kSecond);
   Register("a", now + 10 * kSecond);
   Ref<FakeSession> early = Register("c", now + 30 * kSecond);
   Ref<FakeSession> forever = Register("d", now + 5 * kSecond);
   Ref<FakeSession> unchanged = Register("e", now + 60 * kSecond);

   // Re-registering: an earlier expiry re-arms the reaper, -1 takes the session out of expiry, the
   // same expiry changes nothing.
   early->expiration = now + 2 * kSecond;
   pool->RegisterSession(early.GetPtr());
   forever->expiration = -1;
   pool->RegisterSession(forever.GetPtr());
   pool->RegisterSession(unchanged.GetPtr());
   EXPECT_TRUE(log.Has(Service::kLogTrivia,
                       "[RegisterSession] found session e; oldExpiration is same as session expiration time"));
   EXPECT_EQ(pool->GetExpiringCount(), 4u);

   clock.Advance(3 * kSecond);
   ASSERT_TRUE(Eventually([&] { return closed.Get().size() == 1; }));
   clock.Advance(8 * kSecond);
   ASSERT_TRUE(Eventually([&] { return closed.Get().size() == 3; }));
   EXPECT_EQ(closed.Get(), (std::vector<std::string>{"c", "a", "b"}));
   EXPECT_TRUE(log.Has(Service::kLogTrivia, "[ReapSessions] Reaping session a"));

   clock.Advance(100 * kSecond);
   ASSERT_TRUE(Eventually([&] { return closed.Get().size() == 4; }));
   EXPECT_EQ(closed.Get().back(), "e");
   EXPECT_TRUE(Eventually([&] { return !pool->IsReaperPending(); }));  // nothing left to expire
   Ref<Session> kept;
   EXPECT_TRUE(pool->FindSession("d", kept));
   EXPECT_EQ(pool->GetExpiringCount(), 0u);
}

TEST_F(SessionPoolTest, TicketIsSpentOnceAndExpires) {
   Register("s1", -1);
   std::string ticket;
   ASSERT_TRUE(pool->AcquireTicket("s1", ticket));
   Ref<Session> session;
   EXPECT_TRUE(pool->UseTicket(ticket, session));
   EXPECT_EQ(session->GetId(), "s1");
   EXPECT_FALSE(pool->UseTicket(ticket, session));
   EXPECT_TRUE(log.Has(Service::kLogTrivia, "attempt to use invalid ticket"));

   log.Clear();
   std::string lapsing;
   ASSERT_TRUE(pool->AcquireTicket("s1", lapsing));
   EXPECT_NE(lapsing, ticket);
   clock.Advance(121 * kSecond);  // past the default lifetime of 120 seconds
   ASSERT_TRUE(WaitForTicketSpent("s1"));
   EXPECT_TRUE(log.Has(Service::kLogTrivia, "session ticket expired"));
   EXPECT_FALSE(pool->UseTicket(lapsing, session));

   std::string unchanged = "keep";
   EXPECT_FALSE(pool->AcquireTicket("nobody", unchanged));
   EXPECT_EQ(unchanged, "keep");
}

TEST_F(SessionPoolTest, TicketLifetimeComesFromTheConfiguration) {
   struct Case {
      int64_t configured;
      int64_t lifetimeSeconds;
      bool warned;
   };
   // A negative lifetime would make the expiry fail after the ticket was stored.
   const Case cases[] = {{5, 5, false}, {-3, 120, true}, {0, 0, false}};
   for (const Case &c : cases) {
      SCOPED_TRACE(c.configured);
      log.Clear();
      SetTicketTimeout(c.configured);
      const std::string id = "t" + std::to_string(c.configured);
      Register(id, -1);
      std::string ticket;
      ASSERT_TRUE(pool->AcquireTicket(id, ticket));
      EXPECT_EQ(
         log.Has(Service::kLogWarning, "Invalid value -3 for brask/sessionTicketTimeoutSeconds; using 120 seconds"),
         c.warned);
      clock.Advance(c.lifetimeSeconds * kSecond + 1);
      ASSERT_TRUE(WaitForTicketSpent(id));
      Ref<Session> session;
      EXPECT_FALSE(pool->UseTicket(ticket, session));
   }
}

TEST_F(SessionPoolTest, ClosingTheSessionSpendsItsTickets) {
   Ref<FakeSession> s1 = Register("s1", -1);
   std::string first, second;
   ASSERT_TRUE(pool->AcquireTicket("s1", first));
   ASSERT_TRUE(pool->AcquireTicket("s1", second));

   PerfCounter::LwStatsBuilderImpl builder;
   pool->CollectStats(builder);
   const auto &counters = builder.GetAccumulators();
   ASSERT_TRUE(counters.count("/SessionPool/NumSessions"));
   PerfCounter::AccumulatorStats stats;
   counters.at("/SessionPool/NumSessions")->GetStats(stats);
   EXPECT_EQ(stats.front().second.value, 1);
   EXPECT_TRUE(counters.count("/SessionPool/Session/Id='s1'/Username=''/ClientIP='10.0.0.9'/Requests"));

   EXPECT_TRUE(pool->UnregisterSession("s1"));
   Ref<Session> session;
   EXPECT_FALSE(pool->UseTicket(first, session));
   EXPECT_FALSE(pool->UseTicket(second, session));
}

TEST_F(SessionPoolTest, TicketsForSessionsThatCannotTakeThem) {
   Ref<FakeSession> closing = Register("closing", -1);
   closing->refuseObjects = true;
   std::string ticket;
   EXPECT_FALSE(pool->AcquireTicket("closing", ticket));
   EXPECT_TRUE(log.Has(Service::kLogError, "failed to add session ticket data to session closing"));
   EXPECT_TRUE(ticket.empty());

   Ref<FakeSession> odd = Register("odd", -1);
   odd->SetObject(SESSION_TICKET_DATA_KEY, MakeRef<OtherObject>().GetPtr());
   EXPECT_THROW(pool->AcquireTicket("odd", ticket), TypeMismatchException);
   // The lock was released by the throw.
   Ref<Session> found;
   EXPECT_TRUE(pool->FindSession("odd", found));
}

TEST_F(SessionPoolTest, SchedulingCallsFromOutsideAPoolChangeNothing) {
   Register("s1", -1);
   std::thread outsider([&] {
      Ref<FakeSession> s2 = MakeRef<FakeSession>("s2", GetMonotonicMicros() + kSecond);
      EXPECT_THROW(pool->RegisterSession(s2.GetPtr()), WrongThreadException);
      std::string ticket;
      EXPECT_THROW(pool->AcquireTicket("s1", ticket), WrongThreadException);
      Ref<Session> found;
      EXPECT_TRUE(pool->FindSession("s1", found));  // lookups need no pool
   });
   outsider.join();
   Ref<Session> found;
   EXPECT_FALSE(pool->FindSession("s2", found));
   EXPECT_EQ(pool->GetExpiringCount(), 0u);
}

}  // namespace
