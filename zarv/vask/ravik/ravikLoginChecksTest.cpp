// The places of the login checks: who may take one at once, who waits for one and in what order,
// and who gives way when the waiting list is full.

#include "zarv/vask/ravik/ravikLoginChecks.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tamsk/lib/brask/system/clock.h"
#include "zarv/common/zarvTestSupport.h"

namespace {

using Port = RavikLoginChecks::Port;

constexpr int64_t kSecond = 1000000;

RavikLoginChecks::Limits NoWait() {
   RavikLoginChecks::Limits limits;
   limits.waitMicros = 0;
   return limits;
}

// A login on a thread of its own that holds its place, once it has one, until told to go.
class Login {
public:
   Login(RavikLoginChecks &checks, std::string client, Port port, const RavikLoginChecks::Limits &limits,
         std::vector<std::string> *order = nullptr, std::mutex *orderLock = nullptr)
       : _thread([this, &checks, client, port, limits, order, orderLock] {
            RavikLoginChecks::Place place(checks, client, port, limits);
            if (place.Taken() && order != nullptr) {
               std::lock_guard<std::mutex> hold(*orderLock);
               order->push_back(client);
            }
            _taken.store(place.Taken());
            _decided.store(true);
            while (place.Taken() && !_leave.load()) {
               std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
         }) {}
   ~Login() {
      Leave();
      _thread.join();
   }
   bool Decided() const { return _decided.load(); }
   bool Taken() const { return _taken.load(); }
   void Leave() { _leave.store(true); }

private:
   std::atomic<bool> _decided{false};
   std::atomic<bool> _taken{false};
   std::atomic<bool> _leave{false};
   std::thread _thread;
};

TEST(RavikLoginChecksTest, ChecksOfAnotherPortAndOfOneClientTakeOnlyTheirShare) {
   struct Step {
      const char *client;
      Port port;
      bool taken;
   };
   // The defaults: 4 places, 2 of them for other ports, 3 for one client address.
   const Step steps[] = {
      {"10.0.0.1", Port::kOther, true},        {"10.0.0.1", Port::kOther, true},
      {"10.0.0.2", Port::kOther, false},       {"10.0.0.1", Port::kHostService, true},
      {"10.0.0.1", Port::kHostService, false}, {"10.0.0.2", Port::kHostService, true},
      {"10.0.0.3", Port::kHostService, false},
   };
   RavikLoginChecks checks;
   std::vector<std::unique_ptr<RavikLoginChecks::Place>> held;
   for (size_t i = 0; i < std::size(steps); ++i) {
      const Step &s = steps[i];
      held.push_back(std::make_unique<RavikLoginChecks::Place>(checks, s.client, s.port, NoWait()));
      EXPECT_EQ(held.back()->Taken(), s.taken) << "step " << i;
   }
   EXPECT_EQ(checks.Checking(), 4);
   // Every place given back is free again.
   held.clear();
   EXPECT_EQ(checks.Checking(), 0);
   RavikLoginChecks::Place again(checks, "10.0.0.3", Port::kOther, NoWait());
   EXPECT_TRUE(again.Taken());
}

TEST(RavikLoginChecksTest, AFreedPlaceGoesToTheLongestWaitingLoginThatMayTakeIt) {
   RavikLoginChecks checks;
   RavikLoginChecks::Limits limits;
   limits.places = 2;
   limits.perClient = 1;
   limits.waitMicros = 600 * kSecond;
   std::vector<std::string> order;
   std::mutex orderLock;
   auto first = std::make_unique<Login>(checks, "a", Port::kHostService, limits, &order, &orderLock);
   ASSERT_TRUE(ZarvTesting::Eventually([&] { return first->Decided(); }));
   // "a" is at its share: its second login waits, and does not hold up another address's.
   Login a2(checks, "a", Port::kHostService, limits, &order, &orderLock);
   ASSERT_TRUE(ZarvTesting::Eventually([&] { return checks.Waiting() == 1; }));
   auto b = std::make_unique<Login>(checks, "b", Port::kHostService, limits, &order, &orderLock);
   ASSERT_TRUE(ZarvTesting::Eventually([&] { return b->Decided(); }));
   EXPECT_TRUE(b->Taken());
   // Both places held: the next ones wait in arrival order.
   Login c(checks, "c", Port::kHostService, limits, &order, &orderLock);
   ASSERT_TRUE(ZarvTesting::Eventually([&] { return checks.Waiting() == 2; }));
   Login d(checks, "d", Port::kHostService, limits, &order, &orderLock);
   ASSERT_TRUE(ZarvTesting::Eventually([&] { return checks.Waiting() == 3; }));
   first.reset();
   ASSERT_TRUE(ZarvTesting::Eventually([&] { return a2.Decided(); }));
   b.reset();
   ASSERT_TRUE(ZarvTesting::Eventually([&] { return c.Decided(); }));
   a2.Leave();
   ASSERT_TRUE(ZarvTesting::Eventually([&] { return d.Decided(); }));
   std::lock_guard<std::mutex> hold(orderLock);
   EXPECT_EQ(order, (std::vector<std::string>{"a", "b", "a", "c", "d"}));
}

TEST(RavikLoginChecksTest, ALoginWaitsForItsPlaceNoLongerThanTheWaitTime) {
   // The pool's reactor reads the installed clock at any moment: one that outlives the test is
   // never read after its memory was used again.
   static Brask::System::SimulatedClock clock;
   Brask::System::ScopedClock installed(clock);
   RavikLoginChecks checks;
   RavikLoginChecks::Limits limits;
   limits.places = 1;
   limits.waitMicros = 20 * kSecond;
   RavikLoginChecks::Place holder(checks, "a", Port::kOther, limits);
   ASSERT_TRUE(holder.Taken());
   Login waiting(checks, "b", Port::kHostService, limits);
   ASSERT_TRUE(ZarvTesting::Eventually([&] { return checks.Waiting() == 1; }));
   ASSERT_TRUE(clock.AdvanceWhenIdle(20 * kSecond - 1)) << Brask::System::SimulatedClock::LastBusyThreads();
   ASSERT_TRUE(clock.WaitIdle());
   EXPECT_FALSE(waiting.Decided());
   clock.Advance(1);
   ASSERT_TRUE(ZarvTesting::Eventually([&] { return waiting.Decided(); }));
   EXPECT_FALSE(waiting.Taken());
   EXPECT_EQ(checks.Waiting(), 0u);
   EXPECT_EQ(checks.Checking(), 1);
}

// Logins of the host service's port are quick and always wait their turn; only those naming
// another port have a list of bounded room, where a full list makes room for a caller with fewer
// waiting than the one with most.
TEST(RavikLoginChecksTest, OnlyLoginsNamingAnotherPortFindTheirWaitingListFull) {
   RavikLoginChecks checks;
   RavikLoginChecks::Limits limits;
   limits.places = 1;
   limits.otherPortPlaces = 3;
   limits.waitMicros = 600 * kSecond;
   auto holder = std::make_unique<RavikLoginChecks::Place>(checks, "flood", Port::kHostService, limits);
   ASSERT_TRUE(holder->Taken());
   std::vector<std::unique_ptr<Login>> flood;
   for (size_t i = 1; i <= 2; ++i) {
      flood.push_back(std::make_unique<Login>(checks, "flood", Port::kOther, limits));
      ASSERT_TRUE(ZarvTesting::Eventually([&] { return checks.Waiting() == i; }));
   }
   Login other(checks, "other", Port::kOther, limits);
   ASSERT_TRUE(ZarvTesting::Eventually([&] { return checks.Waiting() == 3; }));
   // Full: the flood's own next login is refused at once...
   Login more(checks, "flood", Port::kOther, limits);
   ASSERT_TRUE(ZarvTesting::Eventually([&] { return more.Decided(); }));
   EXPECT_FALSE(more.Taken());
   // ...and so is one from a caller that has as many waiting as any other but one.
   Login tied(checks, "other", Port::kOther, limits);
   ASSERT_TRUE(ZarvTesting::Eventually([&] { return tied.Decided(); }));
   EXPECT_FALSE(tied.Taken());
   // A caller with none waiting takes the place of the flood's newest waiting login.
   Login admin(checks, "admin", Port::kOther, limits);
   ASSERT_TRUE(ZarvTesting::Eventually([&] { return flood[1]->Decided(); }));
   EXPECT_FALSE(flood[1]->Taken());
   EXPECT_FALSE(flood[0]->Decided());
   EXPECT_EQ(checks.Waiting(), 3u);
   // However many of the host service's port wait, from one caller or from any, the next waits
   // too and refuses nobody.
   std::vector<std::unique_ptr<Login>> quick;
   for (size_t i = 1; i <= 12; ++i) {
      quick.push_back(
         std::make_unique<Login>(checks, i % 2 == 0 ? "flood" : "q-" + std::to_string(i), Port::kHostService, limits));
      ASSERT_TRUE(ZarvTesting::Eventually([&] { return checks.Waiting() == 3 + i; })) << i;
   }
   EXPECT_FALSE(flood[0]->Decided());
   EXPECT_FALSE(other.Decided());
   EXPECT_FALSE(admin.Decided());
   // The waiting logins end once each had its turn, and each is granted.
   for (Login *login : {flood[0].get(), &other, &admin}) {
      login->Leave();
   }
   for (const auto &login : quick) {
      login->Leave();
   }
   holder.reset();
   ASSERT_TRUE(ZarvTesting::Eventually([&] { return checks.Waiting() == 0 && checks.Checking() == 0; }));
   for (const auto &login : quick) {
      EXPECT_TRUE(login->Decided() && login->Taken());
   }
}

}  // namespace
